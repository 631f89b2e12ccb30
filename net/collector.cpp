/*
 * Turns a byte stream into lines through a small state machine. StartLine or StartIdle arms a
 * time-out and sets the mode, then CollectAt is called repeatedly until it returns something other
 * than kCollectMore. A running line first takes bytes left in the buffer by earlier reads, then
 * reads more through the virtual Read. A line that ends, times out or meets a stream failure puts
 * the mode back to idle, which the next start requires.
 */
#include "net/collector.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/bytes.h"
#include "base/charset.h"
#include "base/fileops.h"
#include "net/resolver.h"
#include "net/tick.h"

namespace {

// The cap keeps n + 127 within 32 bits. A request of 129 gives 256, and 0 gives 128.
uint32_t RoundBufSize(uint32_t n) {
  if (n > 0xFFFFFF80u) n = 0xFFFFFF80u;
  n = (n + 127u) / 128u * 128u;
  return n < 128u ? 128u : n;
}

}  // namespace

TCollectorBase::TCollectorBase(uint32_t bufSize) : buffer_(RoundBufSize(bufSize)) {}

TCollectorBase::~TCollectorBase() = default;

void TCollectorBase::Reset() noexcept {
  EmptyBuffer();
  mode_ = kCollectorIdle;
  atEof_ = false;
  EofDropsPartial = false;
  truncated_ = false;
  timeout_ = -1;
  errorCode_ = -1;
}

void TCollectorBase::StartLine(uint32_t startTick, uint32_t maxLen) {
  if (mode_ == kCollectorLine) throw ECollectorBusy("Collector busy");
  truncated_ = false;
  timeout_ = DefaultTimeout;
  // The start tick matters only for a finite time-out. With 0, CollectAt still uses buffered bytes
  // and tries a read before it reports the time-out.
  if (DefaultTimeout != 0 && DefaultTimeout != -1) startTick_ = startTick;
  mode_ = kCollectorLine;
  maxLen_ = maxLen;
  line_.clear();
}

void TCollectorBase::StartIdle() {
  if (mode_ == kCollectorLine) throw ECollectorBusy("Collector busy");
  timeout_ = DefaultTimeout;
  if (DefaultTimeout != 0 && DefaultTimeout != -1) startTick_ = GetTickMs();
  mode_ = kCollectorIdle;
}

int32_t TCollectorBase::Collect() { return CollectAt(GetTickMs()); }

int32_t TCollectorBase::RemainingMs() noexcept { return RemainingMsAt(GetTickMs()); }

int32_t TCollectorBase::RemainingMsAt(uint32_t tick) noexcept {
  if (timeout_ < 0) return -1;
  if (timeout_ == 0) return 0;
  const uint32_t elapsed = TickDiff(startTick_, tick);
  if (elapsed >= static_cast<uint32_t>(timeout_)) {
    // Storing 0 makes the expiry permanent, so a wrapping tick cannot revive it. The mode is left
    // alone, so the next CollectAt can still finish the line or report the time-out.
    timeout_ = 0;
    return 0;
  }
  return timeout_ - static_cast<int32_t>(elapsed);
}

uint8_t TCollectorBase::Probe() {
  uint32_t got = 0;
  return Read(buffer_.data() + dataEnd_, 0, got);
}

bool TCollectorBase::Append(const uint8_t* p, uint32_t n) {
  // The sum is 64-bit so that it cannot wrap below maxLen_.
  const uint64_t newLen = static_cast<uint64_t>(line_.size()) + n;
  if (newLen > maxLen_) {
    if (LongLinePolicy == kLongLineFail) return false;
    if (LongLinePolicy == kLongLineRaise)
      throw ECollectorExceededStringLength("Collector got too long string");
    truncated_ = true;
    // With maxLen_ 10, 8 bytes held and 5 arriving, room is 2. Later pieces of the same line get
    // room 0 and are dropped up to its LF.
    const uint32_t room = line_.size() < maxLen_ ? maxLen_ - static_cast<uint32_t>(line_.size()) : 0;
    line_.append(reinterpret_cast<const char*>(p), room);
    return true;
  }
  line_.append(reinterpret_cast<const char*>(p), n);
  return true;
}

int32_t TCollectorBase::TimeoutCheck(uint32_t tick) noexcept {
  if (timeout_ < 0) return kCollectMore;
  if (timeout_ == 0) {
    mode_ = kCollectorIdle;
    return kCollectTimeout;
  }
  if (TickDiff(startTick_, tick) >= static_cast<uint32_t>(timeout_)) {
    timeout_ = 0;
    mode_ = kCollectorIdle;
    return kCollectTimeout;
  }
  return kCollectMore;
}

int32_t TCollectorBase::CollectAt(uint32_t tick) {
  if (mode_ == kCollectorIdle) {
    // Buffered bytes are not looked at here, so kCollectEof can come while Pending() is above 0; a
    // following StartLine still delivers them.
    switch (Probe()) {
      case kCollectorReadEof:
        mode_ = kCollectorIdle;
        timeout_ = 0;
        atEof_ = true;
        return kCollectEof;
      case kCollectorReadError:
        timeout_ = 0;
        return kCollectReadError;
      default:
        return TimeoutCheck(tick);
    }
  }
  if (mode_ != kCollectorLine) throw ECollectorInvalidMode("Collector mode is invalide");

  for (;;) {
    // Step 1: consume what is buffered.
    if (readPos_ < dataEnd_) {
      const uint8_t* start = buffer_.data() + readPos_;
      const uint32_t pending = dataEnd_ - readPos_;
      const uint8_t* lf = ScanLF(start, pending);
      if (lf == nullptr) {
        // A refusal changes neither the buffer nor line_, so further calls return kCollectTooLong
        // again until Reset or a changed policy or limit.
        if (!Append(start, pending)) return kCollectTooLong;
        EmptyBuffer();
      } else {
        const uint32_t n = static_cast<uint32_t>(lf - start);
        if (!Append(start, n)) return kCollectTooLong;
        readPos_ += n + 1;
        if (readPos_ == dataEnd_) EmptyBuffer();
        // The CR is removed only after appending, so a CR and LF split across two reads still
        // work. The CR therefore counts towards maxLen_.
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        mode_ = kCollectorIdle;
        return kCollectLine;
      }
    }
    // Step 2: one read into the free space.
    const uint32_t space = static_cast<uint32_t>(buffer_.size()) - dataEnd_;
    uint32_t got = 0;
    const uint8_t r = Read(buffer_.data() + dataEnd_, space, got);
    if (r == kCollectorReadOk) {
      // The time-out is checked only when a read brings nothing, so data already waiting wins over
      // an expired limit.
      if (got == 0) return TimeoutCheck(tick);
      // Keeps dataEnd_ inside the buffer even if an override reports more than it was offered.
      if (got > space) got = space;
      fullRead_ = got == space;
      totalRead_ += got;
      dataEnd_ += got;
      continue;
    }
    if (r == kCollectorReadEof) {
      mode_ = kCollectorIdle;
      timeout_ = 0;
      atEof_ = true;
      // An unterminated last line is delivered as a normal line, and the idle probe of a later
      // call then reports the end.
      return (EofDropsPartial || line_.empty()) ? kCollectEof : kCollectLine;
    }
    if (r == kCollectorReadError) {
      mode_ = kCollectorIdle;
      timeout_ = 0;
      return kCollectReadError;
    }
    throw Exception("Unknown collector read result " + std::to_string(r));
  }
}

uint8_t TCollectorSocket::Read(uint8_t* buf, uint32_t count, uint32_t& got) {
  size_t received = 0;
  // MSG_DONTWAIT: the descriptor may have been left blocking by its maker.
  const int code = SockRecvNB(Socket, buf, count, MSG_NOSIGNAL | MSG_DONTWAIT, received);
  errorCode_ = code;
  if (code == 0) {
    got = static_cast<uint32_t>(received);
    return kCollectorReadOk;
  }
  if (code == kSockErrPeerClosed) return kCollectorReadEof;
  errorText_ = SysErrorTextW(code);
  return kCollectorReadError;
}

// Peeking leaves the byte in the socket for the next Read. A zero-byte receive could not tell a
// closed stream from a live one.
uint8_t TCollectorSocket::Probe() {
  uint8_t byte;
  size_t received = 0;
  const int code = SockRecvNB(Socket, &byte, 1, MSG_NOSIGNAL | MSG_PEEK | MSG_DONTWAIT, received);
  errorCode_ = code;
  if (code == 0) return kCollectorReadOk;
  if (code == kSockErrPeerClosed) return kCollectorReadEof;
  errorText_ = SysErrorTextW(code);
  return kCollectorReadError;
}
