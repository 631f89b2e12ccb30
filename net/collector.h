#pragma once
// Assembles input lines from a non-blocking byte stream, one read per call,
// under a time-out measured with the millisecond tick. The owner calls
// Collect whenever its waiter reports the stream readable; in idle mode the
// collector is a plain time-out tracker. TCollectorBase owns the buffer and
// the logic and reads through Read; TCollectorSocket reads a socket it does
// not own. A collector belongs to the thread that owns its stream; never blocks.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

class ECollectorError : public Exception {
 public:
  using Exception::Exception;
};
class ECollectorBusy : public ECollectorError {
 public:
  using ECollectorError::ECollectorError;
};
class ECollectorInvalidMode : public ECollectorError {
 public:
  using ECollectorError::ECollectorError;
};
class ECollectorExceededStringLength : public ECollectorError {
 public:
  using ECollectorError::ECollectorError;
};

// Collect results.
constexpr int32_t kCollectMore = 0;
constexpr int32_t kCollectLine = 1;      // the line is in Line()
constexpr int32_t kCollectEof = 2;
constexpr int32_t kCollectReadError = 3;
constexpr int32_t kCollectTimeout = 4;
constexpr int32_t kCollectTooLong = 5;   // policy kLongLineFail; mode stays line

// Read results.
constexpr uint8_t kCollectorReadOk = 0;
constexpr uint8_t kCollectorReadEof = 1;
constexpr uint8_t kCollectorReadError = 2;

// Modes.
constexpr uint8_t kCollectorIdle = 0;
constexpr uint8_t kCollectorLine = 1;

// What happens to a line longer than its maximum.
constexpr uint8_t kLongLineTruncate = 0;  // keep the first MaxLen bytes, set Truncated
constexpr uint8_t kLongLineFail = 1;      // result kCollectTooLong
constexpr uint8_t kLongLineRaise = 2;     // throw ECollectorExceededStringLength

class TCollectorBase {
 public:
  // Buffer of bufSize rounded up to a multiple of 128 (at least 128).
  explicit TCollectorBase(uint32_t bufSize);
  TCollectorBase(const TCollectorBase&) = delete;
  TCollectorBase& operator=(const TCollectorBase&) = delete;
  virtual ~TCollectorBase();

  // Forgets buffered bytes and state for a new stream; Line keeps its text.
  void Reset() noexcept;
  // Starts a line of at most maxLen bytes; buffered bytes belong to it.
  // Throws ECollectorBusy while a line runs.
  void StartLine(uint32_t startTick, uint32_t maxLen);
  // (Re)starts the time-out only; throws ECollectorBusy while a line runs.
  void StartIdle();
  // Advances the running operation; one of the kCollect... results.
  int32_t CollectAt(uint32_t tick);
  int32_t Collect();
  // -1 no time-out, else the milliseconds left (0 once expired).
  int32_t RemainingMsAt(uint32_t tick) noexcept;
  int32_t RemainingMs() noexcept;

  // Set directly by the owner.
  int32_t DefaultTimeout = 0;          // ms copied by each start; -1 none, 0 no waiting
  uint8_t LongLinePolicy = kLongLineTruncate;
  bool EofDropsPartial = false;        // end of stream gives kCollectEof even with a partial line

  const std::string& Line() const noexcept { return line_; }
  uint32_t BufSize() const noexcept { return static_cast<uint32_t>(buffer_.size()); }
  uint32_t Pending() const noexcept { return dataEnd_ - readPos_; }
  uint8_t Mode() const noexcept { return mode_; }
  int32_t Timeout() const noexcept { return timeout_; }
  bool AtEof() const noexcept { return atEof_; }
  bool Truncated() const noexcept { return truncated_; }
  bool FullRead() const noexcept { return fullRead_; }
  int32_t ErrorCode() const noexcept { return errorCode_; }
  const std::u16string& ErrorText() const noexcept { return errorText_; }
  uint32_t TotalRead() const noexcept { return totalRead_; }

 protected:
  // One read of at most count bytes: kCollectorReadOk with got (0 = nothing
  // now), kCollectorReadEof or kCollectorReadError.
  virtual uint8_t Read(uint8_t* buf, uint32_t count, uint32_t& got) = 0;
  // Tells whether the stream ended or failed without consuming data; the
  // default asks Read for zero bytes.
  virtual uint8_t Probe();

  int32_t errorCode_ = 0;
  std::u16string errorText_;
  uint8_t mode_ = kCollectorIdle;

 private:
  // Appends under the length rule; false when policy kLongLineFail refuses.
  bool Append(const uint8_t* p, uint32_t n);
  int32_t TimeoutCheck(uint32_t tick) noexcept;
  void EmptyBuffer() noexcept { readPos_ = dataEnd_ = 0; }

  std::vector<uint8_t> buffer_;
  std::string line_;
  uint32_t dataEnd_ = 0;
  uint32_t readPos_ = 0;
  uint32_t maxLen_ = 0;
  int32_t timeout_ = 0;
  uint32_t startTick_ = 0;
  bool atEof_ = false;
  bool truncated_ = false;
  bool fullRead_ = false;
  uint32_t totalRead_ = 0;
};

class TCollectorSocket : public TCollectorBase {
 public:
  using TCollectorBase::TCollectorBase;
  int32_t Socket = -1;  // set by the owner before use; never closed here

 protected:
  uint8_t Read(uint8_t* buf, uint32_t count, uint32_t& got) override;
  // A one-byte peek: a live socket with or without data is not at its end.
  uint8_t Probe() override;
};
