#pragma once
// TZOLAnnouncer: decides, once per main-loop pass, whether an hour
// announcement or an informer announcement starts now. Hour announcements
// fall on the slots of the day (Interval minutes from midnight); informers
// come at a fixed period or after the channel has been quiet for a while,
// never inside the guard time at the end of an hour slot. TZOLInformerPicker
// chooses the informer file from its directory.
//
// Owned and run by the manager thread; the clock is injected (local time as
// a DateTime) so the schedule can be tested without waiting. Never blocks;
// the picker lists one directory.
#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "base/datetime.h"
#include "client/config.h"

// The scheduler's settings, ready for use.
struct TZOLAnnounceSettings {
  bool HoursEnabled = false;
  bool HoursDebug = false;        // every file name's minute part is 00
  int32_t IntervalMin = 60;       // slot length, 2..1440
  int32_t GuardTimeS = 120;       // no informer in a slot's last seconds, 60..300
  int32_t CorrectionMs = 0;       // the clock is read this much late (negative: early)
  TTimeRange HoursRange;
  bool InformerEnabled = false;
  uint32_t InformerIntervalMs = 900000;
  bool SilenceEnabled = false;
  uint32_t SilenceIntervalMs = 300000;
  uint32_t SilenceTimeMs = 2000;  // the shortest burst of voice that counts as traffic
  TTimeRange InformerRange;
};
// From the [Hours] section as read and [Informer] as made ready; either may be absent.
TZOLAnnounceSettings MakeAnnounceSettings(const TZOLHoursParameters* hours, const TZOLInformerWorkParams* informer);

enum : uint8_t { ANNOUNCE_NONE = 0, ANNOUNCE_HOUR = 1, ANNOUNCE_INFORMER = 2 };

class TZOLAnnouncer {
 public:
  using TClock = std::function<DateTime()>;

  // Both informer ticks start at tick; clock defaults to the local time.
  TZOLAnnouncer(const TZOLAnnounceSettings& settings, uint32_t tick, TClock clock = DateTimeNow);
  TZOLAnnouncer(const TZOLAnnouncer&) = delete;
  TZOLAnnouncer& operator=(const TZOLAnnouncer&) = delete;

  const TZOLAnnounceSettings& Settings() const noexcept { return settings_; }
  // The CTCSS wake time rounded to the play period while the radio lines are
  // open, else 0: announcements then start that much earlier.
  void SetWakeCorrection(int32_t ms) noexcept { wakeMs_ = ms; }

  // The number of the slot the corrected time lies in.
  int32_t CurrentHourSlot() const;
  // Marks the current slot as announced, so starting inside a slot announces
  // nothing (before the first pass, and when the wake time or the radio lines change).
  void ResetSlot() { lastSlot_ = CurrentHourSlot(); }
  int32_t LastSlot() const noexcept { return lastSlot_; }
  // "HH_MM", or "HH_00" with hours debug on.
  std::u16string HourFileName(int32_t hour, int32_t minute) const;

  // One pass at tick. blocked: the state blocks announcements. Returns what
  // starts now; for ANNOUNCE_HOUR, hourName is the file's base name.
  uint8_t Check(uint32_t tick, bool blocked, std::u16string& hourName);
  // A burst of voice of voiceMs ended at tick: traffic when it was long enough.
  void NoteVoiceBurst(uint32_t voiceMs, uint32_t tick) noexcept;

  uint32_t InformerTick() const noexcept { return informerTick_; }
  uint32_t LastTrafficTick() const noexcept { return trafficTick_; }

 private:
  DateTime CorrectedNow() const;

  TZOLAnnounceSettings settings_;
  TClock clock_;
  int32_t wakeMs_ = 0;
  int32_t lastSlot_ = -1;
  uint32_t informerTick_;
  uint32_t trafficTick_;
};

// Chooses informer files from a directory: in directory order (SEQUENCE, or
// three files or fewer), or at random without playing the same file twice in
// a row. The index and the last file's CRC live as long as the picker.
class TZOLInformerPicker {
 public:
  // mode: 0 SEQUENCE, 1 RANDOM.
  explicit TZOLInformerPicker(uint8_t mode);
  TZOLInformerPicker(const TZOLInformerPicker&) = delete;
  TZOLInformerPicker& operator=(const TZOLInformerPicker&) = delete;

  // The full path of the next file of dir; false when dir holds no file.
  bool Choose(const std::u16string& dir, std::u16string& file);
  int32_t Index() const noexcept { return index_; }

 private:
  uint8_t mode_;
  int32_t index_ = -1;
  uint32_t lastCrc_ = 0;
  std::mt19937 random_;
};
