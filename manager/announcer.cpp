/*
 * Decides when an hour announcement or an informer is due and picks the informer's file. Check is
 * meant to be called again and again with the current tick and reports at most one announcement a
 * call, the hour first. Hour slots follow the corrected clock, while informer intervals are
 * measured in ticks, which NoteVoiceBurst and Check itself restart.
 */
#include "manager/announcer.h"

#include <chrono>
#include <vector>

#include "base/charset.h"
#include "base/copy.h"
#include "base/crc.h"
#include "base/numbers.h"
#include "client/normalise.h"
#include "net/tick.h"

namespace {

constexpr double kMsPerDay = 86400000.0;
constexpr int64_t kLateWindowMs = 200;

int64_t MsOfDay(const TTimestampParts& p) noexcept {
  return ((static_cast<int64_t>(p.Hour) * 60 + p.Minute) * 60 + p.Second) * 1000 + p.Millisecond;
}

}  // namespace

// A null pointer leaves its half of the settings at their defaults.
TZOLAnnounceSettings MakeAnnounceSettings(const TZOLHoursParameters* hours, const TZOLInformerWorkParams* informer) {
  TZOLAnnounceSettings s;
  if (hours != nullptr) {
    s.HoursEnabled = hours->Enabled;
    s.HoursDebug = hours->Debug;
    s.IntervalMin = ParseHoursInterval(hours->Interval);
    s.GuardTimeS = ClampHoursGuardTime(hours->GuardTime);
    s.CorrectionMs = hours->Correction;
    s.HoursRange = hours->TimeRange;
  }
  if (informer != nullptr) {
    s.InformerEnabled = informer->Enabled;
    s.InformerIntervalMs = static_cast<uint32_t>(informer->Interval);
    s.SilenceEnabled = informer->SilenceEnabled;
    s.SilenceIntervalMs = static_cast<uint32_t>(informer->SilenceInterval);
    s.SilenceTimeMs = static_cast<uint32_t>(informer->SilenceTime);
    s.InformerRange = informer->TimeRange;
  }
  return s;
}

// Both timers start at the given tick, so the first informer comes a full interval later, not at
// once.
TZOLAnnouncer::TZOLAnnouncer(const TZOLAnnounceSettings& settings, uint32_t tick, TClock clock)
    : settings_(settings), clock_(std::move(clock)), informerTick_(tick), trafficTick_(tick) {
  if (settings_.IntervalMin < 1) settings_.IntervalMin = 60;  // a slot length of 0 would divide by zero
}

// A positive correction moves the time back, the wake time moves it forward: with 500 and 200 the
// result is 300 ms earlier. DateTime counts days, hence the division.
DateTime TZOLAnnouncer::CorrectedNow() const {
  const int64_t c = static_cast<int64_t>(settings_.CorrectionMs) - wakeMs_;
  return clock_() - static_cast<double>(c) / kMsPerDay;
}

// At 13:40 with 15-minute slots this is 820 / 15 = 54.
int32_t TZOLAnnouncer::CurrentHourSlot() const {
  TTimestampParts p;
  DecodeDateTime(CorrectedNow(), p);
  return (p.Hour * 60 + p.Minute) / settings_.IntervalMin;
}

// In debug mode the minute is always "00", so the slots of one hour share a file: 13:30 gives
// "13_00".
std::u16string TZOLAnnouncer::HourFileName(int32_t hour, int32_t minute) const {
  return DigitsToStrW(hour, 2) + u"_" + (settings_.HoursDebug ? std::u16string(u"00") : DigitsToStrW(minute, 2));
}

// While blocked nothing is updated, so the intervals run on and an overdue informer may come at
// the first free call.
uint8_t TZOLAnnouncer::Check(uint32_t tick, bool blocked, std::u16string& hourName) {
  if (blocked) return ANNOUNCE_NONE;
  const bool informers = settings_.InformerEnabled || settings_.SilenceEnabled;
  if (!settings_.HoursEnabled && !informers) return ANNOUNCE_NONE;

  TTimestampParts now;
  DecodeDateTime(CorrectedNow(), now);
  const int64_t nowMs = MsOfDay(now);
  bool guard = false;

  if (settings_.HoursEnabled && InTimeRange(now.Hour, now.Minute, settings_.HoursRange)) {
    const int32_t slot = (now.Hour * 60 + now.Minute) / settings_.IntervalMin;
    const int32_t m = slot * settings_.IntervalMin;
    const int64_t startMs = static_cast<int64_t>(m) * 60000;
    if (slot != lastSlot_) {
      // Marked before the lateness test, so a missed slot is used up as well.
      lastSlot_ = slot;
      // A slot reached late (after a transmission blocked the scheduler) is not announced at all.
      if (nowMs - startMs <= kLateWindowMs) {
        // Restarting both timers keeps an informer from following right behind the hour.
        informerTick_ = trafficTick_ = tick;
        hourName = HourFileName(m / 60, m % 60);
        return ANNOUNCE_HOUR;
      }
    }
    // With a 60-minute slot from 13:00 and a guard time of 30 s, this holds after 13:59:30.
    guard = nowMs > startMs + (static_cast<int64_t>(settings_.IntervalMin) * 60 - settings_.GuardTimeS) * 1000;
  }

  if (informers && InTimeRange(now.Hour, now.Minute, settings_.InformerRange)) {
    const bool due = (settings_.InformerEnabled && TickDiff(informerTick_, tick) >= settings_.InformerIntervalMs) ||
                     (settings_.SilenceEnabled && TickDiff(trafficTick_, tick) >= settings_.SilenceIntervalMs);
    if (due) {
      // A due informer inside the guard time is dropped, not postponed.
      informerTick_ = trafficTick_ = tick;
      if (!guard) return ANNOUNCE_INFORMER;
    }
  }
  return ANNOUNCE_NONE;
}

// Bursts shorter than the silence time do not count as traffic and leave the silence timer
// running.
void TZOLAnnouncer::NoteVoiceBurst(uint32_t voiceMs, uint32_t tick) noexcept {
  if (voiceMs >= settings_.SilenceTimeMs) trafficTick_ = tick;
}

TZOLInformerPicker::TZOLInformerPicker(uint8_t mode)
    : mode_(mode), random_(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())) {}

// Returns false only for an empty listing, and then leaves the file name untouched.
bool TZOLInformerPicker::Choose(const std::u16string& dir, std::u16string& file) {
  std::vector<std::string> list;
  ForEachFile(WideToSys(dir), "*", 0, list);
  const int32_t n = static_cast<int32_t>(list.size());
  if (n == 0) return false;
  if (n == 1) {
    file = SysToWide(list[0]);
    lastCrc_ = Crc32OfWideStr(0, file);
    return true;
  }
  // Up to three files are played in turn whatever the mode.
  const bool sequence = n <= 3 || mode_ == 0;
  // One listing and at most n choices: the same file twice in a row is
  // avoided while another one exists, and the choice always ends.
  for (int32_t attempt = 0; attempt < n; ++attempt) {
    if (sequence) {
      index_ = index_ < -1 ? 0 : index_ + 1;
      // The index outlives the call, and the listing may have shrunk since.
      if (index_ >= n) index_ = 0;
    } else if (attempt == 0) {
      index_ = std::uniform_int_distribution<int32_t>(0, n - 1)(random_);
    } else {
      // After a repeat, step to the neighbour instead of drawing again, so n attempts reach every
      // file: of 5, index 4 leads to 0.
      index_ = (index_ + 1) % n;
    }
    file = SysToWide(list[static_cast<std::size_t>(index_)]);
    const uint32_t crc = Crc32OfWideStr(0, file);
    // Names are compared by CRC, not by position, since positions shift when files come or go.
    if (crc != lastCrc_) {
      lastCrc_ = crc;
      return true;
    }
  }
  return true;  // every file has the last one's CRC: play it again rather than nothing
}
