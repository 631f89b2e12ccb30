#pragma once
// TZOLSignaler: owns the radio lines of one client (PTT, COS, LIGHT, CONNECT,
// any number of STATIC outputs) and the interface pool they share. It is the
// only way the rest of the client touches radio hardware. Device failures go
// to the error handler and never surface as results: a failed line reads 0
// and keeps its written value for the reopen.
// Threads: configuration and most calls come from the manager thread in a
// running client (the main thread before and after it); the PTT guard's
// thread writes PTT and LIGHT when the manager stalls. One recursive lock
// makes every public operation one step against the other thread (a handler
// may call back in); the lines, the interfaces and the pool are touched only
// under it. The log, error and change handlers run under the lock, so they
// must not wait for a thread that may be calling the signaler (the client's
// handlers only post to queues). Blocks on the lock and on the drivers' own
// system calls made under it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  using TMutex = std::recursive_mutex;

  TZOLSignaler() = default;
  TZOLSignaler(const TZOLSignaler&) = delete;
  TZOLSignaler& operator=(const TZOLSignaler&) = delete;
  // Frees every line, then the pool with its interfaces.
  ~TZOLSignaler();

  // Handed to every interface the signaler creates from now on.
  void SetLogHandler(TZOLIfcTextHandler handler);
  void SetErrorHandler(TZOLIfcTextHandler handler);
  // Handed to the fixed lines set from now on.
  void SetChangeHandler(TZOLIfcChangeHandler handler);
  // Runs, under the lock, each time the PTT line's written value turns from
  // 0 to keyed; must not block (it wakes a thread that sleeps while PTT is
  // released). One handler; an empty one removes it.
  void SetPttKeyedHandler(std::function<void()> handler);
  // Supplies the level of ReadLine(lineId, tick); none reads level 0.
  void SetLevelSource(const TZOLCaptureLevelSource* source);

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

  // The value last written to the fixed line (before its inversion, also
  // while its device is closed or failed); 0 without a line or before the
  // first write. Lock-free and never touches the device: a thread that holds
  // the lock reads the settled value, another one a value just written.
  uint8_t WrittenValue(uint8_t lineId) const noexcept {
    return lineId < kFixedLines ? written_[lineId].load(std::memory_order_acquire) : 0;
  }

  // The line exists and has an interface.
  bool HasLine(uint8_t lineId) const;
  int StaticCount() const;
  void LineInfo(uint8_t lineId, TZOLSignalInfo& info) const;
  void StaticInfo(int index, TZOLSignalInfo& info) const;

  // The signaler's lock when it comes free within about `wait` (owns_lock()
  // says; tried every millisecond): the holder's calls in between form one
  // step. For a thread that must not wait for a stuck driver call on another
  // thread.
  std::unique_lock<TMutex> TryHold(std::chrono::milliseconds wait);

  // Unlocked, for the thread that configures the lines: the line stays until
  // that thread replaces or frees it; read only its fixed facts (kind,
  // interface) while another thread may write through the signaler.
  TZOLRadioIfcLine* Line(uint8_t lineId) const noexcept {
    return lineId < kFixedLines ? lines_[lineId].get() : nullptr;
  }
  // Unlocked, for the configuring thread before another one uses the signaler.
  TZOLRadioIfcPool& Pool() noexcept { return pool_; }

 private:
  using THold = std::lock_guard<TMutex>;

  // Copies the line's last written value into its lock-free mirror.
  void MirrorLine(uint8_t lineId) noexcept;
  // Stores a fixed line's written value (under the lock); PTT turning keyed
  // runs the keyed handler.
  void StoreWritten(uint8_t lineId, uint8_t value) noexcept;

  mutable TMutex lock_;    // declared first: outlives what the destructor frees under it
  TZOLRadioIfcPool pool_;  // declared before the lines: destroyed after them
  std::array<std::unique_ptr<TZOLRadioIfcLine>, kFixedLines> lines_;
  std::vector<std::unique_ptr<TZOLRadioIfcLine>> static_;
  TZOLIfcTextHandler onLog_;
  TZOLIfcTextHandler onError_;
  TZOLIfcChangeHandler onChange_;
  std::function<void()> onPttKeyed_;
  const TZOLCaptureLevelSource* levelSource_ = nullptr;
  // The fixed lines' last written values, stored under the lock.
  std::array<std::atomic<uint8_t>, kFixedLines> written_{};
};
