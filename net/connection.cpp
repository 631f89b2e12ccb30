/*
 * Implements buffered, time-limited reading and writing on a connection, and a socket transport
 * under it. The read loops repeat one cycle: check for abort and cut, use up the buffer, look at
 * the last receive status, fetch bytes the transport already holds, and wait and receive after
 * that. The socket class supplies Recv, Send and the waits through one waiter, which other threads
 * signal to wake the owner. Flags set by those threads are stored before the signal, so a woken
 * loop finds them. Close and PrepareSocket both go through ResetState, which separates one
 * connection's buffer and flags from the next one's.
 */
#include "net/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "base/fileops.h"
#include "base/numbers.h"
#include "net/neterrors.h"
#include "net/resolver.h"
#include "net/sockaddr.h"
#include "net/tcpsocket.h"
#include "net/tick.h"
#include "net/waiter.h"

namespace {

constexpr int32_t kDefaultIoTimeoutMs = 8000;

// Runs a function on every way out of a scope.
template <class F>
class TOnExit {
 public:
  explicit TOnExit(F f) : f_(std::move(f)) {}
  // Runs during exception unwinding too. Destructors are noexcept by default, so a function that
  // throws here would end the program.
  ~TOnExit() { f_(); }
  // A copy would run the function a second time.
  TOnExit(const TOnExit&) = delete;
  TOnExit& operator=(const TOnExit&) = delete;

 private:
  F f_;
};

// SocketStep compares with ECONNRESET alone; if the constants differed, a step returning
// kSockErrPeerClosed would be reported as kConnError.
static_assert(kSockErrPeerClosed == ECONNRESET, "one code stands for the peer's close both ways");

// One non-blocking receive or send on the socket: a pending Stop or a closed
// socket fails before the call, a step that would block moves 0 bytes, and
// ECONNRESET is the peer's close. `step(fd, done)` returns 0 or an errno.
template <class Step>
uint8_t SocketStep(TTCPBlockSocket& socket, int32_t& lastError, int32_t& count, Step step) {
  // The exchange consumes the flag, so one stop request fails one step and is not seen again by
  // the next.
  if (socket.StopFlag.exchange(false)) {
    lastError = ECONNABORTED;
    return kConnError;
  }
  if (socket.Descriptor == -1) {
    lastError = EBADF;
    return kConnError;
  }
  size_t done = 0;
  const int code = step(socket.Descriptor, done);
  lastError = code;
  if (code == 0) {
    count = static_cast<int32_t>(done);
    return kConnDone;
  }
  // Nothing moved: count keeps the 0 the caller put there, and clearing lastError stops a later
  // error text from naming a mere would-block.
  if (code == EAGAIN || code == EWOULDBLOCK) {
    lastError = 0;
    return kConnDone;
  }
  return code == ECONNRESET ? kConnPeerClosed : kConnError;
}

}  // namespace

// ---------------------------------------------------------------------------
// TZOLConnection

TZOLConnection::TZOLConnection(bool raiseOnPeerClosed)
    : RaiseOnPeerClosed(raiseOnPeerClosed), buffer_(new uint8_t[kConnBufferSize]) {
  params_.ReadTimeout = kDefaultIoTimeoutMs;
  params_.WriteTimeout = kDefaultIoTimeoutMs;
}

TZOLConnection::~TZOLConnection() = default;

// An empty charset name leaves the converter on its current charset, though params_ still takes
// the empty name.
void TZOLConnection::ApplyParams(const TZOLConnectionParams& params) {
  if (!params.CharsetName.empty()) converter_.SetCharset(params.CharsetName);
  params_ = params;
}

// Clearing wakePending_ means that a read or write which closes on failure hands on no wake-up:
// PassOnWakeUp then finds nothing to do. The two time-out flags are left alone, so they can still
// be queried after a Close.
void TZOLConnection::ResetState() {
  aborted_.store(false, std::memory_order_release);
  cut_.store(false, std::memory_order_release);
  payloadActive_ = false;
  ClearWakeUp();
  wakePending_ = false;
  fillCount_ = 0;
  readPos_ = 0;
  // A leftover kConnPeerClosed would end the first read on the next connection before it received
  // anything.
  lastRecvStatus_ = kConnDone;
}

void TZOLConnection::AbortStop() {
  // Set before Stop, so that the owner, once woken, sees the abort at its next loop test.
  aborted_.store(true, std::memory_order_release);
  Stop();
}

void TZOLConnection::CutIo() {
  // Set before the wake-up: LoopWait then returns Woken, the loop starts over and CheckCut raises.
  // In the other order the owner could look too early and go back to waiting.
  cut_.store(true, std::memory_order_release);
  WakeUp();
}

void TZOLConnection::CheckCut() const {
  if (IoCut()) RaiseIoCut();
}

void TZOLConnection::BeginPayload() noexcept {
  payloadActive_ = true;
  payloadStart_ = GetTickMs();
}

// Inside a payload the start stays fixed, so successive reads share one allowance. With a time-out
// of 8000 and a payload begun at tick 1000, a read starting at tick 7000 has 2000 ms left; outside
// a payload it would have the full 8000.
void TZOLConnection::ReadWindow(uint32_t& start, int32_t& limit) const {
  limit = params_.ReadTimeout;
  start = payloadActive_ ? payloadStart_ : GetTickMs();
}

void TZOLConnection::FillBuffer() { Fill(RaiseOnPeerClosed); }

void TZOLConnection::Fill(bool raiseOnClose) {
  // Room is counted behind fillCount_, not by unread bytes: with fillCount_ 16384 and readPos_
  // 16000 there is none, although just 384 bytes are unread. Room returns when a reader empties
  // the buffer and both positions go back to 0.
  const int32_t free = kConnBufferSize - fillCount_;
  if (free <= 0) return;
  int32_t count = 0;
  const uint8_t status = Recv(buffer_.get() + fillCount_, free, count);
  lastRecvStatus_ = status;
  if (status == kConnDone) {
    if (count > 0) fillCount_ += count;
    return;
  }
  if (status == kConnPeerClosed) {
    // Bytes still buffered are handed out first; the readers report the
    // close once they need more than there is.
    if (raiseOnClose && Buffered() == 0) {
      const std::u16string text = ReadErrorText();
      Close();
      RaisePeerDisconnectedMsg(text);
    }
    return;
  }
  // Unlike a peer close, a receive error does not wait for buffered bytes to be read: Close
  // empties the buffer. The text is fetched before the transport is closed.
  const std::u16string text = ReadErrorText();
  Close();
  RaiseReadError(text);
}

// With RaiseOnPeerClosed clear, 0 can mean silence or a closed peer; LastRecvStatus tells them
// apart.
int32_t TZOLConnection::BytesAvailable() {
  FillBuffer();
  return std::max(Buffered(), 0);
}

// The remaining time is worked out again for each wait, so wake-ups and partial transfers do not
// extend the limit. A failed wait also counts as Ready: the Recv or Send that follows then meets
// the error and reports it.
TZOLConnection::TLoopWait TZOLConnection::LoopWait(bool forWrite, uint32_t start, int32_t limitMs) {
  const uint32_t ms = WaitMsFromRemaining(TickRemaining(start, GetTickMs(), limitMs));
  // A writer waits for writability only: readable input must not turn the
  // wait into a busy loop.
  const uint8_t r = forWrite ? WaitEvents(ms, kWaitWrite) : WaitReadable(ms);
  if (r == kWaitTimedOut) return TLoopWait::TimedOut;
  if (r == kWaitSignaled) {
    // The signal is consumed so that the loop's next wait can block again; wakePending_ remembers
    // that one came.
    ClearWakeUp();
    wakePending_ = true;
    return TLoopWait::Woken;
  }
  return TLoopWait::Ready;
}

// Several wake-ups taken during one call are handed on as a single one.
void TZOLConnection::PassOnWakeUp() {
  if (!wakePending_) return;
  wakePending_ = false;
  WakeUp();
}

void TZOLConnection::ReadTimeoutReached() {
  // Set before the handler or the exception, so both paths leave it readable. With a handler the
  // read returns normally, and the caller must check the flag to know the data is incomplete. The
  // connection stays open.
  readTimedOut_ = true;
  if (OnReadTimeout) {
    OnReadTimeout();
    return;
  }
  RaiseReadTimedOut();
}

// Needs at least one unread byte. With "ab\r\ncd" buffered and maxLen 10, line gains "ab\r",
// readPos_ becomes 4 and "cd" stays for the next read; with maxLen 1 line gains "a" and the same
// bytes are consumed.
void TZOLConnection::TakeLinePart(std::string& line, int32_t maxLen, bool& found) {
  const char* base = reinterpret_cast<const char*>(buffer_.get());
  const char* lf = ScanLF(base + readPos_, fillCount_ - readPos_);
  const int32_t end = lf != nullptr ? static_cast<int32_t>(lf - base) : fillCount_;
  // Counts what earlier parts of the same line added, so the limit holds for a line spread over
  // several fills. A CR counts toward it too.
  const int32_t room = maxLen - static_cast<int32_t>(line.size());
  if (room > 0) line.append(base + readPos_, static_cast<size_t>(std::min(room, end - readPos_)));
  found = lf != nullptr;
  readPos_ = found ? end + 1 : fillCount_;
  // Starting again at 0 gives Fill the whole buffer to receive into.
  if (readPos_ >= fillCount_) readPos_ = fillCount_ = 0;
}

void TZOLConnection::ReadLineInto(std::string& line, int32_t maxLen, bool raiseOnClose) {
  readTimedOut_ = false;
  uint32_t start;
  int32_t limit;
  ReadWindow(start, limit);
  // Also covers the exits by exception, so a wake-up taken by a wait is not lost when the read
  // times out.
  TOnExit passOn([this] { PassOnWakeUp(); });
  line.clear();
  bool found = false;
  while (!Aborted()) {
    CheckCut();
    if (Buffered() > 0) {
      TakeLinePart(line, maxLen, found);
      if (found) break;
    }
    // Tested after the buffer is used up, so complete lines received before the close still come
    // out.
    if (lastRecvStatus_ == kConnPeerClosed) break;
    // These bytes have already left the socket, so waiting for readability could time out while
    // they sit there.
    if (PendingInput()) {
      Fill(raiseOnClose);
      continue;
    }
    const TLoopWait w = LoopWait(false, start, limit);
    if (w == TLoopWait::TimedOut) {
      // With OnReadTimeout set, line keeps the part read so far, and that part is already gone
      // from the buffer.
      ReadTimeoutReached();
      return;
    }
    if (w == TLoopWait::Woken) continue;
    Fill(raiseOnClose);
  }
  if (!found) {
    if (Aborted()) return;
    // Fill raises by itself when a close finds the buffer empty. This case is a close noticed
    // earlier, while bytes were still unread, and those bytes then ended without an LF.
    if (lastRecvStatus_ == kConnPeerClosed && raiseOnClose) {
      Close();
      RaisePeerDisconnected();
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

void TZOLConnection::ReadLine(std::string& line, int32_t maxLen) {
  ReadLineInto(line, maxLen, RaiseOnPeerClosed);
}

// The line is collected aside, so the caller's buffer keeps its old content if the read raises.
void TZOLConnection::ReadLineBuf(TByteBuf& line, int32_t maxLen) {
  std::string collected;
  ReadLineInto(collected, maxLen, false);
  ByteBufClear(line);
  ByteBufAddBytes(line, collected);
}

// On an abort, or a time-out with a handler set, it returns with dest partly filled and gives no
// count, so the caller must check Aborted and ReadTimedOut before using the bytes.
void TZOLConnection::ReadBlock(void* dest, int32_t n) {
  readTimedOut_ = false;
  if (n <= 0) return;
  uint32_t start;
  int32_t limit;
  ReadWindow(start, limit);
  TOnExit passOn([this] { PassOnWakeUp(); });
  auto* out = static_cast<uint8_t*>(dest);
  while (n > 0 && !Aborted()) {
    CheckCut();
    const int32_t take = std::min(n, Buffered());
    if (take > 0) {
      std::memcpy(out, buffer_.get() + readPos_, static_cast<size_t>(take));
      out += take;
      n -= take;
      readPos_ += take;
      if (readPos_ >= fillCount_) readPos_ = fillCount_ = 0;
      if (n == 0) return;
    }
    // A closed peer sends nothing more: waiting for the time-out would only
    // spin on the readable end of stream.
    if (lastRecvStatus_ == kConnPeerClosed) {
      // Raises whatever RaiseOnPeerClosed says, since a short block cannot be returned as a full
      // one.
      Close();
      RaisePeerDisconnected();
    }
    if (PendingInput()) {
      FillBuffer();
      continue;
    }
    const TLoopWait w = LoopWait(false, start, limit);
    if (w == TLoopWait::TimedOut) {
      ReadTimeoutReached();
      return;
    }
    if (w == TLoopWait::Woken) continue;
    FillBuffer();
  }
}

// Sends first and waits when bytes remain: of 1000 bytes a send may take 600, then the loop waits
// for room and offers the last 400. The time limit covers the whole call, and a payload deadline
// does not apply to it.
void TZOLConnection::WriteAll(const void* data, int32_t n) {
  writeTimedOut_ = false;
  if (n <= 0) return;
  const uint32_t start = GetTickMs();
  const int32_t limit = params_.WriteTimeout;
  TOnExit passOn([this] { PassOnWakeUp(); });
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0 && !Aborted()) {
    CheckCut();
    int32_t count = 0;
    const uint8_t status = Send(p, n, count);
    if (status == kConnPeerClosed) {
      Close();
      RaisePeerDisconnected();
    }
    if (status != kConnDone) {
      const std::u16string text = WriteErrorText();
      Close();
      RaiseWriteError(text);
    }
    p += count;
    n -= count;
    if (n <= 0) return;
    if (LoopWait(true, start, limit) == TLoopWait::TimedOut) {
      // Part of the data may already be sent, and the connection is not closed here.
      writeTimedOut_ = true;
      RaiseWriteTimedOut();
    }
  }
}

// ReadLine, ReadLineBuf and ReadBlock clear the flag as they start, so this answers for the latest
// read alone.
void TZOLConnection::CheckReadTimeout() const {
  if (readTimedOut_) RaiseReadTimedOut();
}

// ---------------------------------------------------------------------------
// TZOLConnSNPS

TZOLConnSNPS::TZOLConnSNPS(bool raiseOnPeerClosed)
    : TZOLConnection(raiseOnPeerClosed),
      waiter_(std::make_unique<TWaiter2Socket>(1)),
      socket_(std::make_unique<TTCPBlockSocket>()) {
  InstallHooks();
}

TZOLConnSNPS::~TZOLConnSNPS() {
  // The hooks capture this object, so they are removed before the socket is aborted and can no
  // longer call into it while it is being destroyed.
  socket_->OnProxyStatus = nullptr;
  socket_->OnTunnelAnswer = nullptr;
  socket_->SavedOnStatus = nullptr;
  socket_->ClearHooks();
  if (socketResource_ != nullptr) {
    waiter_->Unregister(socketResource_);
    socketResource_ = nullptr;
  }
  socket_->AbortSocket();
}

// The hooks tie the socket to this object: status reports become the owner's events or exceptions,
// and the socket's blocking waits go through HookWait, where a signal from another thread can end
// them.
void TZOLConnSNPS::InstallHooks() {
  TTCPBlockSocket& s = *socket_;
  s.OnStatus = [this](TBlockSocket&, THookSocketReason reason, const std::u16string& value) {
    if (reason == HR_ResolvingBegin) {
      if (OnResolving) OnResolving(Host(), Port());
    } else if (reason == HR_Error) {
      if (OnSocketError) OnSocketError(value);
    }
  };
  s.OnProxyStatus = [this](TTCPBlockSocket& sock, TSocketProxyType type, THookSocketReason reason,
                           const std::u16string& value) {
    uint8_t kind = kProxyKindNone;
    std::u16string host;
    std::u16string port;
    if (type == spt_HttpProxy) {
      kind = kProxyKindHttp;
      host = sock.TunnelHost;
      port = sock.TunnelPort;
    } else if (type == spt_SocksProxy) {
      kind = sock.SocksVersion == kSocksVersion5 ? kProxyKindSocks5 : kProxyKindSocks4;
      host = sock.SocksHost;
      port = sock.SocksPort;
    }
    if (reason == HR_ResolvingBegin) {
      int32_t portNumber = 0;
      TryStrToInt32W(port, portNumber);
      if (OnProxyConnecting) OnProxyConnecting(kind, host, portNumber);
    } else if (reason == HR_Connect) {
      if (OnProxyConnected) OnProxyConnected();
    } else if (reason == HR_Error) {
      // A connect cut short by WakeUp can surface as a proxy error; testing this first reports the
      // interruption instead.
      if (interrupted_.load()) RaiseConnectInterrupted();
      RaiseProxyConnectError(kind, value);
    }
  };
  s.OnTunnelAnswer = [this](TTCPBlockSocket&, int32_t code, const std::string& text) {
    if (code >= 200 && code <= 299) return;
    ReleaseSocket();
    const std::u16string message =
        u"HTTP Proxy error " + IntToStrW(code) + u": " + Converter().AnsiToUnicode(text);
    // In HTTP these codes mean service unavailable and gateway time-out, so they are raised as a
    // failed connect and not as a fault of the proxy. A 407, for example, goes to the proxy error
    // below.
    if (code == 503 || code == 504) RaiseConnectError(message);
    RaiseProxyConnectError(kProxyKindHttp, message);
  };
  s.OnSocketCreated = [this](TBlockSocket&, int fd) {
    if (socketResource_ != nullptr) waiter_->Unregister(socketResource_);
    // Cleared before registering again, so no stale pointer remains if Register throws.
    socketResource_ = nullptr;
    socketResource_ = waiter_->Register(this, fd);
  };
  s.OnWaitReadable = [this](TBlockSocket&, uint32_t ms, int32_t& err) {
    return HookWait(ms, kWaitRead, err);
  };
  s.OnWaitWritable = [this](TBlockSocket&, uint32_t ms, int32_t& err) {
    return HookWait(ms, kWaitWrite, err);
  };
  s.OnWaitConnected = [this](TBlockSocket&, uint32_t ms, int32_t& err) {
    return HookWait(ms, kWaitWrite2, err);
  };
}

void TZOLConnSNPS::ApplyParams(const TZOLConnectionParams& params) {
  // The base class goes first, because the next line copies Params() into the socket and needs the
  // new values.
  TZOLConnection::ApplyParams(params);
  ApplyParamsToSocket(*socket_, Params());
}

bool TZOLConnSNPS::IsOpen() const { return socket_->Descriptor != -1; }

bool TZOLConnSNPS::PendingInput() const { return !socket_->LineBuffer.empty(); }

// If a proxy exchange left 20000 bytes, 16384 move into an empty buffer and 3616 stay in
// LineBuffer, where the read loops find them through PendingInput.
void TZOLConnSNPS::TakeOverPending() {
  // Two fills at most: the first may stop at the end of the buffer's room.
  for (int i = 0; i < 2 && PendingInput(); ++i) FillBuffer();
}

std::u16string TZOLConnSNPS::WriteErrorText() {
  return SocketErrorText(lastWriteError_, SysErrorTextW(lastWriteError_));
}

std::u16string TZOLConnSNPS::ReadErrorText() {
  return SocketErrorText(lastReadError_, SysErrorTextW(lastReadError_));
}

uint8_t TZOLConnSNPS::Recv(void* buffer, int32_t length, int32_t& count) {
  count = 0;
  if (length <= 0) return kConnDone;
  std::string& left = socket_->LineBuffer;
  // Leftover bytes arrived before anything still in the socket, so they go out first to keep the
  // stream in order. This path does not touch StopFlag.
  if (!left.empty()) {
    const size_t n = std::min(left.size(), static_cast<size_t>(length));
    std::memcpy(buffer, left.data(), n);
    left.erase(0, n);
    count = static_cast<int32_t>(n);
    lastReadError_ = 0;
    return kConnDone;
  }
  return SocketStep(*socket_, lastReadError_, count, [&](int fd, size_t& got) {
    return SockRecvNB(fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL, got);
  });
}

uint8_t TZOLConnSNPS::Send(const void* buffer, int32_t length, int32_t& count) {
  count = 0;
  if (length < 1) return kConnDone;
  // A full send buffer moves 0 bytes: WriteAll waits for room.
  return SocketStep(*socket_, lastWriteError_, count, [&](int fd, size_t& sent) {
    return SockSendNB(fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT, sent);
  });
}

void TZOLConnSNPS::ReleaseSocket() {
  // Unregistered while the descriptor is still open, because its number can be reused once it is
  // closed.
  if (socketResource_ != nullptr) {
    waiter_->Unregister(socketResource_);
    socketResource_ = nullptr;
  }
  socket_->CloseSocket();
  // Bytes of the old connection must not reach a reader of the next one.
  socket_->LineBuffer.clear();
}

void TZOLConnSNPS::PrepareSocket() {
  ReleaseSocket();
  // Clears abort, cut and payload marks left from the previous connection, which would otherwise
  // end or shorten the first read on the new one.
  ResetState();
  ApplyParamsToSocket(*socket_, Params());
  interrupted_.store(false);
}

// Aborted and IoCut are cleared as well, so an owner that needs to know them must ask before
// closing.
void TZOLConnSNPS::Close() {
  ReleaseSocket();
  ResetState();
}

void TZOLConnSNPS::Stop() {
  // Set before the signal, so the owner finds it at its next send or receive after waking.
  socket_->StopFlag.store(true);
  waiter_->Signal();
}

std::string TZOLConnSNPS::PeerAddress() {
  if (!socket_->TunnelHost.empty() || !socket_->SocksHost.empty()) return std::string();
  if (socket_->Descriptor == -1) return std::string();
  TSockAddr addr;
  if (SockPeerAddr(socket_->Descriptor, addr) != 0) return std::string();
  return SockAddrToText(addr);
}

uint8_t TZOLConnSNPS::Sleep(uint32_t ms) { return waiter_->Sleep(ms); }

uint8_t TZOLConnSNPS::WaitMask(uint32_t ms, uint8_t mask) {
  // Without a registered socket there is nothing to wait on. LoopWait takes this as Ready, and the
  // next Recv or Send reports the closed socket.
  if (socketResource_ == nullptr) return kWaitError;
  waiter_->SetEvents(socketResource_, mask);
  TWaiter2WaitParams p;
  p.Data = this;
  p.TimeoutMs = ms == kWaitInfinite ? ms : std::min(ms, kWaitMaxTimeoutMs);
  p.Passes = 1;
  return waiter_->Wait(p);
}

uint8_t TZOLConnSNPS::WaitReadable(uint32_t ms) { return WaitMask(ms, kWaitRead); }
uint8_t TZOLConnSNPS::WaitReadWrite(uint32_t ms) { return WaitMask(ms, kWaitRead | kWaitWrite); }
uint8_t TZOLConnSNPS::WaitEvents(uint32_t ms, uint8_t mask) { return WaitMask(ms, mask); }

bool TZOLConnSNPS::HookWait(uint32_t ms, uint8_t mask, int32_t& err) {
  switch (WaitMask(ms, mask)) {
    case kWaitEvents: err = 0; return true;
    case kWaitTimedOut: err = ETIMEDOUT; return false;
    // Connect recognises a signalled wait by this code and turns it into
    // EZOLErrorConnectInterrupted.
    case kWaitSignaled: err = EINTR; return false;
    // A missing registration is WaitMask's own refusal, so the waiter has no error of its own to
    // report for it.
    case kWaitError: err = socketResource_ == nullptr ? EBADF : waiter_->LastError(); return false;
    default: err = EINVAL; return false;
  }
}

void TZOLConnSNPS::WakeUp() {
  {
    std::lock_guard<std::mutex> lock(connectLock_);
    // StopFlag is set for a running connect alone; otherwise an ordinary wake-up would make the
    // owner's next receive or send fail with ECONNABORTED. The lock keeps the test and both stores
    // together against endConnecting.
    if (connecting_) {
      interrupted_.store(true);
      socket_->StopFlag.store(true);
    }
  }
  waiter_->Signal();
}

void TZOLConnSNPS::ClearWakeUp() { waiter_->ClearSignal(); }

int32_t TZOLConnSNPS::LastSocketError() const { return socket_->LastError; }

// Collects failures from two sources, exceptions thrown by the hooks and the code in LastError,
// and raises one exception for either. OnSocketError is held back meanwhile, so the failure is not
// also reported through that event.
void TZOLConnSNPS::Connect() {
  PrepareSocket();
  socket_->SetNonBlocking(true);
  const bool savedRaise = socket_->RaiseOnError;
  auto savedOnSocketError = std::move(OnSocketError);
  OnSocketError = nullptr;
  socket_->RaiseOnError = false;
  {
    std::lock_guard<std::mutex> lock(connectLock_);
    connecting_ = true;
  }
  bool interrupted = false;
  auto endConnecting = [&] {
    {
      std::lock_guard<std::mutex> lock(connectLock_);
      connecting_ = false;
    }
    // Read after connecting_ is cleared under the lock: from then on WakeUp cannot set it, so this
    // is the final answer.
    interrupted = interrupted_.exchange(false);
    socket_->RaiseOnError = savedRaise;
    OnSocketError = std::move(savedOnSocketError);
  };
  try {
    socket_->Connect(Host(), IntToStrW(Port()));
  } catch (const EZOLErrorConnectInterrupted&) {
    endConnecting();
    ReleaseSocket();
    throw;
  } catch (...) {
    endConnecting();
    ReleaseSocket();
    // Whatever the cut connect threw, the caller sees an interruption.
    if (interrupted) RaiseConnectInterrupted();
    throw;
  }
  endConnecting();
  const int32_t code = socket_->LastError;
  // EINTR also covers a wake-up that came after PrepareSocket but before connecting_ was set: it
  // only signalled the waiter and left interrupted_ clear.
  if (interrupted || code == EINTR) {
    ReleaseSocket();
    RaiseConnectInterrupted();
  }
  if (code != 0) {
    const std::u16string text = SocketErrorText(code, SysErrorTextW(code));
    ReleaseSocket();
    RaiseConnectError(text);
  }
  // A wake-up that came too late to cut the connect short is no stop request.
  socket_->StopFlag.store(false);
  socket_->SetTcpNoDelay(true);
  // Done before OnConnected, so its handler already finds the early bytes in the buffer.
  TakeOverPending();
  if (OnConnected) OnConnected();
}

// The connect may finish at once, so leftover proxy bytes are taken over here as well as in
// AsyncConnectStep. The asynchronous methods do not call OnConnected; the caller learns of success
// from kAsyncDone.
int TZOLConnSNPS::AsyncConnectStart() {
  socket_->ConnectAsyncReset();
  PrepareSocket();
  socket_->SetNonBlocking(true);
  const int r = socket_->ConnectAsyncStart(Host(), IntToStrW(Port()));
  if (r == kAsyncDone) TakeOverPending();
  return r;
}

int TZOLConnSNPS::AsyncConnectStep(uint32_t tick) {
  // After SetMode(1) the connect moves on; after SetMode(0) the socket is not ready, and just the
  // deadline is checked against tick.
  const int r = SocketReady() != 0 ? socket_->ConnectAsyncStep() : socket_->ConnectAsyncCheckAt(tick);
  if (r == kAsyncDone) TakeOverPending();
  return r;
}

int TZOLConnSNPS::AsyncConnectCheckTimeout(uint32_t tick) {
  return socket_->ConnectAsyncCheckAt(tick);
}

void TZOLConnSNPS::AsyncConnectReset() { socket_->ConnectAsyncReset(); }

void TZOLConnSNPS::AsyncConnectReportError(int32_t code) { socket_->ConnectAsyncFail(code); }

int32_t TZOLConnSNPS::AsyncRemainingMs() const {
  // A longer remainder is cut to the longest single wait, so the end of one wait need not be the
  // end of the connect; the caller asks again after each step.
  return static_cast<int32_t>(std::min<uint32_t>(socket_->AsyncRemaining, kWaitMaxTimeoutMs));
}

uint8_t TZOLConnSNPS::AsyncWaitMask() const { return socket_->AsyncWaitMask; }
