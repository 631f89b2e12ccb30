#pragma once
// TZOLSignaler: owns the radio lines of one client (PTT, COS, LIGHT, CONNECT,
// any number of STATIC outputs) and the interface pool they share. It is the
// only way the rest of the client touches radio hardware. Device failures go
// to the error handler and never surface as results: a failed line reads 0
// and keeps its written value for the reopen.
// No lock: every call, configuration included, comes from one thread at a
// time (the manager thread in a running client, the main thread before and
// after it). Blocks only on the drivers' own system calls.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/records.h"
#include "radio/factory.h"
#include "radio/radioifc.h"

// Where the VOX level of a COS read comes from when the caller does not pass
// one: the capture level (peak sample value 0..32767) of the audio engine's
// latest report.
class TZOLCaptureLevelSource {
 public:
  virtual ~TZOLCaptureLevelSource() = default;
  virtual int32_t CaptureLevel() const noexcept = 0;
};

class TZOLSignaler {
 public:
  static constexpr int kFixedLines = 4;  // PTT, COS, LIGHT, CONNECT

  TZOLSignaler() = default;
  TZOLSignaler(const TZOLSignaler&) = delete;
  TZOLSignaler& operator=(const TZOLSignaler&) = delete;
  // Frees every line, then the pool with its interfaces.
  ~TZOLSignaler();

  // Handed to every interface the signaler creates from now on.
  void SetLogHandler(TZOLIfcTextHandler handler) { onLog_ = std::move(handler); }
  void SetErrorHandler(TZOLIfcTextHandler handler) { onError_ = std::move(handler); }
  // Handed to the fixed lines set from now on.
  void SetChangeHandler(TZOLIfcChangeHandler handler) { onChange_ = std::move(handler); }
  // Supplies the level of ReadLine(lineId, tick); none reads level 0.
  void SetLevelSource(const TZOLCaptureLevelSource* source) noexcept { levelSource_ = source; }

  // Creates the fixed line (PTT..CONNECT) from a specification and replaces
  // the previous one; false with the READ/WRITE error text when the wire is
  // refused (the previous line stays). Parser and factory exceptions pass.
  bool SetLine(TZOLRadioIfcOwner* owner, uint8_t lineId, std::u16string_view spec, std::u16string& errorText);
  // Appends STATIC lines for the ";"-separated list (backslash escapes); one
  // record per non-empty item, its error empty when it gave a line.
  void SetStatic(TZOLRadioIfcOwner* owner, std::u16string_view list, TZOLIfcErrorList& errors);

  void FreeLine(uint8_t lineId);
  void FreeStatic();
  // The four fixed lines, then the STATIC lines.
  void FreeAll();

  // Writes through the line when it exists.
  void WriteLine(uint8_t lineId, uint8_t value, uint32_t tick);
  void WriteStatic(uint8_t value, uint32_t tick);
  // The line's value, 0 without a line or after a failure (reported).
  uint8_t ReadLine(uint8_t lineId, int32_t level, uint32_t tick);
  // The same with the level of the level source.
  uint8_t ReadLine(uint8_t lineId, uint32_t tick);
  // Puts an input's source back to inactive (FILE, CTRL).
  void ResetLine(uint8_t lineId);
  void ReapplyLine(uint8_t lineId);
  void ReapplyStatic();
  // Opens (or closes) the line's interface when the line exists.
  void OpenLine(uint8_t lineId, bool open, uint32_t tick);
  void OpenStatic(bool open, uint32_t tick);
  // LIGHT, PTT, CONNECT, COS, then the STATIC lines.
  void OpenAll(bool open, uint32_t tick);
  // STATIC lines 0, then PTT, LIGHT, CONNECT 0.
  void AllOff(uint32_t tick);
  // Polls the interface of PTT, COS, LIGHT, CONNECT, then of each STATIC line
  // (a shared interface once per line).
  void Poll(uint32_t tick);

  // The line exists and has an interface.
  bool HasLine(uint8_t lineId) const noexcept;
  int StaticCount() const noexcept { return static_cast<int>(static_.size()); }
  void LineInfo(uint8_t lineId, TZOLSignalInfo& info) const;
  void StaticInfo(int index, TZOLSignalInfo& info) const;

  TZOLRadioIfcLine* Line(uint8_t lineId) const noexcept {
    return lineId < kFixedLines ? lines_[lineId].get() : nullptr;
  }
  TZOLRadioIfcPool& Pool() noexcept { return pool_; }

 private:
  TZOLRadioIfcPool pool_;  // declared first: destroyed after the lines
  std::array<std::unique_ptr<TZOLRadioIfcLine>, kFixedLines> lines_;
  std::vector<std::unique_ptr<TZOLRadioIfcLine>> static_;
  TZOLIfcTextHandler onLog_;
  TZOLIfcTextHandler onError_;
  TZOLIfcChangeHandler onChange_;
  const TZOLCaptureLevelSource* levelSource_ = nullptr;
};
