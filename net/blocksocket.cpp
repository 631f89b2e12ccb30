/*
 * Wraps one socket descriptor in connect, listen, accept, send and buffered receive calls with
 * poll-based timeouts; hooks can take over the waits, and a connect can also be run in steps by an
 * outside loop. Calls leave their outcome in LastError, and ReportError turns a real error into a
 * status event and, with RaiseOnError, an ESocketError. Options set before the descriptor exists
 * are queued until CreateSocket applies them. Bytes received beyond a caller's need stay in
 * LineBuffer, which RecvPacket hands out before reading the socket again. StopFlag ends one wait
 * or transfer and is cleared as it is noticed.
 */
#include "net/blocksocket.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include "base/charset.h"
#include "base/fileops.h"
#include "base/hostname.h"
#include "base/numbers.h"
#include "net/tick.h"

namespace {

// Upper bound of a single send and of what WaitingData reports, which also bounds the buffer
// RecvPacket allocates for one read.
constexpr int kChunk = 65536;

// Tags for the option queue, not system option numbers; ApplyOption maps them to the real calls.
constexpr uint8_t kOptLinger = 0;
constexpr uint8_t kOptNonBlocking = 3;
constexpr uint8_t kOptTcpNoDelay = 6;
constexpr uint8_t kOptReuseAddr = 7;
constexpr uint8_t kOptIPv6Only = 12;

}  // namespace

int FamilyToAddressFamily(TSocketFamily family) noexcept {
  switch (family) {
    case SF_IP4: return AF_INET;
    case SF_IP6: return AF_INET6;
    default: return 0;
  }
}

ESocketError::ESocketError(int32_t code, std::string systemMessage)
    : Exception(SysSocketErrorText(code)), code_(code), systemMessage_(std::move(systemMessage)) {}

TBlockSocket::TBlockSocket() = default;

TBlockSocket::~TBlockSocket() {
  // Derived classes close through their own CloseSocket first; this only
  // catches a descriptor that is still open. Hooks usually call into the
  // owner, which may be half destroyed by now: none is called any more.
  ClearHooks();
  // An exception leaving a destructor would end the program, and closing still reports through
  // DoStatus, so everything is caught.
  try {
    TBlockSocket::CloseSocket();
  } catch (...) {
  }
}

void TBlockSocket::ClearHooks() noexcept {
  OnStatus = nullptr;
  OnWaitReadable = nullptr;
  OnWaitWritable = nullptr;
  OnWaitConnected = nullptr;
  OnSocketCreated = nullptr;
}

void TBlockSocket::SetLinger(bool enabled, int32_t ms) { SetOption({kOptLinger, enabled, ms}); }
void TBlockSocket::SetNonBlocking(bool enabled) { SetOption({kOptNonBlocking, enabled, 0}); }
void TBlockSocket::SetTcpNoDelay(bool enabled) { SetOption({kOptTcpNoDelay, enabled, 0}); }
void TBlockSocket::SetReuseAddr(bool enabled) { SetOption({kOptReuseAddr, enabled, 0}); }
void TBlockSocket::SetIPv6Only(bool enabled) { SetOption({kOptIPv6Only, enabled, 0}); }

// Without a descriptor the option only waits in the queue. NonBlocking and TcpNoDelay therefore
// change when ApplyOption runs, not when the setter is called.
void TBlockSocket::SetOption(const TOption& option) {
  if (Descriptor != -1)
    ApplyOption(option);
  else
    pendingOptions_.push_back(option);
}

void TBlockSocket::ApplyOption(const TOption& option) {
  int on = option.Enabled ? 1 : 0;
  switch (option.Kind) {
    case kOptLinger: {
      linger l{};
      l.l_onoff = on;
      // SO_LINGER counts whole seconds, so the rest is cut off: 1500 ms becomes 1 and 999 ms
      // becomes 0.
      l.l_linger = option.Value / 1000;
      SockSetOpt(Descriptor, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
    case kOptNonBlocking:
      NonBlocking = option.Enabled;
      SockIoctl(Descriptor, FIONBIO, on);
      break;
    case kOptTcpNoDelay:
      TcpNoDelay = option.Enabled;
      SockSetOpt(Descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      break;
    case kOptReuseAddr:
      SockSetOpt(Descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      break;
    case kOptIPv6Only:
      SockSetOpt(Descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      break;
    default:
      break;
  }
}

void TBlockSocket::ClearError() noexcept {
  LastError = 0;
  LastErrorText.clear();
}

// Only -1 counts as failure; any other result, such as a byte count or a new descriptor, clears
// the previous error. The system's code is fetched at once, before another call can replace it.
int32_t TBlockSocket::CheckResult(long result) {
  ClearError();
  if (result == -1) {
    LastError = SockLastError();
    LastErrorText = GetErrorDescEx();
  }
  return LastError;
}

std::u16string TBlockSocket::ErrorReportText(int32_t code) {
  return SocketErrorText(code, SysErrorTextW(code));
}

void TBlockSocket::ReportError() {
  LastErrorText = GetErrorDescEx();
  // EAGAIN and EINPROGRESS mean "not yet" and are neither reported nor thrown, but LastError keeps
  // them so that callers can wait and try again.
  if (LastError == 0 || LastError == EAGAIN || LastError == EINPROGRESS) return;
  DoStatus(HR_Error, ErrorReportText(LastError));
  if (RaiseOnError) throw ESocketError(LastError, SysErrorTextA(LastError));
}

void TBlockSocket::DoStatus(THookSocketReason reason, const std::u16string& value) {
  if (OnStatus) OnStatus(*this, reason, value);
}

void TBlockSocket::CallStatus(const THookSocketStatus& hook, THookSocketReason reason,
                              const std::u16string& value) {
  if (hook) hook(*this, reason, value);
}

uint16_t TBlockSocket::ResolvePort(const std::u16string& port) {
  return ResolvePortText(DefaultWideToAnsi(port), 0, SocketProtocol(), SocketType());
}

// Leaves a failed lookup in LastError without raising it, so that the callers can skip their
// remaining steps and report once at their end.
void TBlockSocket::BuildAddress(TSockAddr& addr, const std::u16string& host,
                                const std::u16string& port) {
  DoStatus(HR_ResolvingBegin, host + u":" + port);
  ClearError();
  const std::string asciiHost = HostToAscii(host);
  LastError = MakeSockAddr(addr, asciiHost, DefaultWideToAnsi(port), SockFamilyOfText(asciiHost),
                           SocketProtocol(), SocketType(), PreferIPv4);
  DoStatus(HR_ResolvingEnd,
           AnsiToUnicodeRaw(SockAddrToText(addr)) + u":" + IntToStrW(SockAddrPort(addr)));
}

void TBlockSocket::CreateSocket(const TSockAddr& addr) {
  // A stop request left over from earlier use is dropped here, even when the descriptor already
  // exists.
  StopFlag.store(false);
  ClearError();
  if (Descriptor != -1) return;
  LineBuffer.clear();
  IPv6InUse = addr.Family() == AF_INET6;
  // A new descriptor starts blocking and without no-delay; the flags must say
  // so, or a stale non-blocking flag would let a connect block unbounded.
  NonBlocking = false;
  TcpNoDelay = false;
  Descriptor = SockCreate(addr.Family(), SocketType(), SocketProtocol());
  if (Descriptor == -1) LastError = SockLastError();
  // The hook sees the descriptor before the queued options are applied to it.
  if (LastError == 0 && OnSocketCreated) OnSocketCreated(*this, Descriptor);
  ReportError();
  if (LastError != 0) return;
  DoStatus(HR_SocketCreate, IPv6InUse ? u"IPv6" : u"IPv4");
  std::vector<TOption> pending;
  // The queue is emptied before the options are applied, so they go to this descriptor once and
  // are not repeated on the next one.
  pending.swap(pendingOptions_);
  for (const TOption& option : pending) ApplyOption(option);
}

void TBlockSocket::ReadAddresses() {
  SockLocalAddr(Descriptor, LocalAddress);
  SockPeerAddr(Descriptor, RemoteAddress);
}

void TBlockSocket::Bind(const std::u16string& host, const std::u16string& port) {
  ClearError();
  // Any address with any port is what the system picks anyway. Returning without a socket also
  // leaves the family open, so a later Connect can still create an IPv6 one after a bind to
  // 0.0.0.0.
  if (Descriptor == -1 && (host == u"0.0.0.0" || host == u"::0") && port == u"0") return;
  TSockAddr addr;
  BuildAddress(addr, host, port);
  if (LastError == 0 && Descriptor == -1) CreateSocket(addr);
  if (LastError == 0) {
    if (CheckResult(SockBind(Descriptor, addr)) == 0) SockLocalAddr(Descriptor, LocalAddress);
    LineBuffer.clear();
  }
  ReportError();
  if (LastError == 0) DoStatus(HR_Bind, host + u":" + port);
}

void TBlockSocket::Connect(const std::u16string& host, const std::u16string& port) {
  TSockAddr addr;
  BuildAddress(addr, host, port);
  if (LastError == 0 && Descriptor == -1) CreateSocket(addr);
  if (LastError == 0) {
    // Without a timeout the connect runs in the descriptor's current mode, and its duration is
    // left to the system.
    if (ConnectTimeout < 1) {
      CheckResult(SockConnect(Descriptor, addr));
    } else {
      const bool wasNonBlocking = NonBlocking;
      // A blocking connect could not be cut short, so the descriptor is made non-blocking for the
      // attempt and gets its former mode back afterwards.
      SetNonBlocking(true);
      CheckResult(SockConnect(Descriptor, addr));
      if (LastError == EINPROGRESS || LastError == EAGAIN) {
        if (WaitConnected(ConnectTimeout)) {
          int pending = 0;
          socklen_t len = sizeof pending;
          // A writable descriptor only says that the attempt is over; SO_ERROR tells how, with 0
          // for connected or a code such as ECONNREFUSED.
          if (CheckResult(SockGetOpt(Descriptor, SOL_SOCKET, SO_ERROR, &pending, len)) == 0)
            LastError = pending;
        } else if (LastError == 0) {
          // The wait ended without an error of its own, which means that the time ran out.
          LastError = ETIMEDOUT;
        }
      }
      SetNonBlocking(wasNonBlocking);
    }
  }
  if (LastError == 0) {
    ReadAddresses();
    LineBuffer.clear();
  }
  ReportError();
  if (LastError == 0) DoStatus(HR_Connect, host + u":" + port);
}

// Starts a connect that the caller drives: on kAsyncWait it waits for writability for up to
// AsyncRemaining ms, then calls ConnectAsyncStep. ConnectAsyncCheckAt recomputes the remaining
// time while the wait goes on.
int TBlockSocket::ConnectAsyncStart(const std::u16string& host, const std::u16string& port) {
  TSockAddr addr;
  BuildAddress(addr, host, port);
  if (LastError == 0 && Descriptor == -1) CreateSocket(addr);
  if (LastError == 0) {
    if (!NonBlocking) throw Exception("Async connect not allowed with blocking mode");
    // A stepwise connect needs a positive limit; without one it fails at once and does not try.
    if (ConnectTimeout < 1) {
      LastError = ETIMEDOUT;
    } else {
      CheckResult(SockConnect(Descriptor, addr));
      if (LastError == EAGAIN || LastError == EINPROGRESS) {
        // The attempt is under way, which is the expected case here and not an error.
        LastError = 0;
        AsyncStart = GetTickMs();
        AsyncRemaining = static_cast<uint32_t>(ConnectTimeout);
        AsyncWaitMask = kAsyncWaitWritable;
        AsyncConnecting = true;
        return kAsyncWait;
      }
    }
  }
  if (LastError == 0) {
    ReadAddresses();
    LineBuffer.clear();
  }
  ReportError();
  if (LastError != 0) {
    DoStatus(HR_Error, ErrorReportText(LastError));
    return kAsyncFailed;
  }
  DoStatus(HR_Connect, host + u":" + port);
  return kAsyncDone;
}

// To be called once the descriptor is writable: before that SO_ERROR can read 0 and would pass for
// a connection. The deadline is tested first, so a result that comes too late still counts as a
// timeout, and AsyncConnecting then stays set until ConnectAsyncFail or ConnectAsyncReset clears
// it.
int TBlockSocket::ConnectAsyncStep() {
  if (!AsyncConnecting) throw Exception("Invalid mode for direct async connection");
  const uint32_t elapsed = TickDiff(AsyncStart, GetTickMs());
  if (elapsed >= static_cast<uint32_t>(ConnectTimeout)) {
    LastError = ETIMEDOUT;
    return kAsyncFailed;
  }
  int pending = 0;
  const int queryError = SockGetError(Descriptor, pending);
  LastError = queryError != 0 ? queryError : pending;
  AsyncConnecting = false;
  return LastError != 0 ? kAsyncFailed : kAsyncDone;
}

int TBlockSocket::ConnectAsyncCheckAt(uint32_t now) {
  if (!AsyncConnecting) throw Exception("Invalid mode for direct async connection");
  const uint32_t elapsed = TickDiff(AsyncStart, now);
  if (elapsed >= static_cast<uint32_t>(ConnectTimeout)) {
    LastError = ETIMEDOUT;
    return kAsyncFailed;
  }
  // With a ConnectTimeout of 5000 and 1200 ms gone, 3800 ms remain. The check above keeps this
  // subtraction from going below zero.
  AsyncRemaining = static_cast<uint32_t>(ConnectTimeout) - elapsed;
  AsyncWaitMask = kAsyncWaitWritable;
  return kAsyncWait;
}

void TBlockSocket::ConnectAsyncReset() { AsyncConnecting = false; }

void TBlockSocket::ConnectAsyncFail(int32_t code) {
  DoStatus(HR_Error, ErrorReportText(code));
  AsyncConnecting = false;
}

void TBlockSocket::Listen() {
  CheckResult(SockListen(Descriptor, 1024));
  ReadAddresses();
  ReportError();
  DoStatus(HR_Listen, u"");
}

// The caller owns the returned descriptor; this object keeps its listening one. RemoteAddress is
// overwritten with each accepted peer.
int TBlockSocket::Accept() {
  const int fd = SockAccept(Descriptor, RemoteAddress);
  CheckResult(fd);
  ReportError();
  DoStatus(HR_Accept, u"");
  return fd;
}

void TBlockSocket::CloseSocket() { AbortSocket(); }

void TBlockSocket::AbortSocket() {
  if (Descriptor != -1) SockClose(Descriptor);
  Descriptor = -1;
  // Queued options do not survive a close: those meant for the next descriptor must be set after
  // this call.
  pendingOptions_.clear();
  DoStatus(HR_SocketClose, u"");
}

// A false result with LastError 0 means the time ran out; any other code means the wait itself
// failed. Since poll also returns on a hang-up or socket error, true can mean that the next
// transfer will find that error.
bool TBlockSocket::PollWait(short events, int32_t ms) {
  // poll() skips a negative descriptor and would sleep the whole time (for
  // ever with -1): a wait on a closed socket fails at once instead.
  if (Descriptor < 0) {
    ClearError();
    LastError = EBADF;
    return false;
  }
  pollfd p{};
  p.fd = Descriptor;
  p.events = events;
  const int count = ::poll(&p, 1, ms < 0 ? -1 : ms);
  CheckResult(count);
  return count > 0 && LastError == 0;
}

bool TBlockSocket::CanRead(int32_t ms) {
  if (OnWaitReadable) {
    ClearError();
    int32_t err = 0;
    // The hook replaces poll completely and returns its error through err. An endless wait of -1
    // reaches it as 0xFFFFFFFF.
    const bool ready = OnWaitReadable(*this, static_cast<uint32_t>(ms), err);
    LastError = err;
    return ready;
  }
  return PollWait(POLLIN, ms);
}

bool TBlockSocket::WaitReadable(int32_t ms) {
  bool ready = CanRead(ms);
  if (!ready) {
    // A wait can be ended by a stop request, which is consumed here and wins over data. Otherwise
    // a second look without waiting catches data that arrived just as the first wait ended.
    if (StopFlag.exchange(false))
      ready = false;
    else
      ready = CanRead(0);
  }
  ReportError();
  if (ready) DoStatus(HR_CanRead, u"");
  return ready;
}

bool TBlockSocket::CanWrite(int32_t ms) {
  if (OnWaitWritable) {
    ClearError();
    int32_t err = 0;
    const bool ready = OnWaitWritable(*this, static_cast<uint32_t>(ms), err);
    LastError = err;
    return ready;
  }
  const bool ready = PollWait(POLLOUT, ms);
  ReportError();
  if (ready) DoStatus(HR_CanWrite, u"");
  return ready;
}

bool TBlockSocket::WaitConnected(int32_t ms) {
  if (OnWaitConnected) {
    ClearError();
    int32_t err = 0;
    const bool ready = OnWaitConnected(*this, static_cast<uint32_t>(ms), err);
    LastError = err;
    if (LastError != 0) LastErrorText = GetErrorDescEx();
    return ready;
  }
  const bool ready = PollWait(POLLOUT, ms);
  ReportError();
  if (ready) DoStatus(HR_CanWrite, u"");
  return ready;
}

bool TBlockSocket::CheckStopFlag() {
  // The exchange reads and clears in one step, so one stop request aborts one call. With
  // RaiseOnError set, ReportError throws and the caller does not see the true result.
  if (!StopFlag.exchange(false)) return false;
  LastError = ECONNABORTED;
  ReportError();
  return true;
}

// Returns the bytes accepted by the system, which can be fewer than length after an error, so
// callers must look at LastError too. A block of 150000 bytes goes out as at most 65536, 65536 and
// 18928 if each send takes its full chunk.
int TBlockSocket::SendBuffer(const void* buffer, int length) {
  if (CheckStopFlag()) return 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  int total = 0;
  ClearError();
  // One deadline for the whole call: a peer that reads a byte now and then
  // must not hold the sender for longer than SendTimeout.
  const uint32_t start = GetTickMs();
  while (total < length) {
    const int chunk = std::min(length - total, kChunk);
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default; this way it comes back as an error.
    const ssize_t n = SockSend(Descriptor, p + total, static_cast<size_t>(chunk), MSG_NOSIGNAL);
    CheckResult(n);
    if (LastError == EAGAIN) {
      const int64_t left = TickRemaining(start, GetTickMs(), SendTimeout);
      if (left <= 0 || !CanWrite(static_cast<int32_t>(left))) {
        // A wait that simply ran out leaves 0, and a deadline already passed leaves EAGAIN; both
        // become ETIMEDOUT, while a real error from the wait is kept.
        if (LastError == 0 || LastError == EAGAIN) LastError = ETIMEDOUT;
        break;
      }
      continue;
    }
    if (LastError != 0) break;
    total += static_cast<int>(n);
    // The count text is only built for a hook that will see it: this runs per block sent.
    if (OnStatus) DoStatus(HR_WriteCount, Int64ToStrW(n));
  }
  ReportError();
  return total;
}

int TBlockSocket::RecvBuffer(void* buffer, int length) {
  if (CheckStopFlag()) return 0;
  const ssize_t n = SockRecv(Descriptor, buffer, static_cast<size_t>(std::max(length, 0)), MSG_NOSIGNAL);
  // Zero bytes mean that the peer closed its side in order. It is turned into ECONNRESET so that
  // callers see an end of stream as an error; length must be above 0 for this to hold.
  if (n == 0) {
    ClearError();
    LastError = ECONNRESET;
  } else {
    CheckResult(n);
  }
  ReportError();
  if (n > 0 && OnStatus) DoStatus(HR_ReadCount, Int64ToStrW(n));
  return static_cast<int>(n);
}

// A failed query also gives 0, so 0 alone does not prove an open, quiet connection. RecvPacket
// reads it as a closed one only after the socket was reported readable.
int TBlockSocket::WaitingData() {
  int count = 0;
  if (SockIoctl(Descriptor, FIONREAD, count) != 0) return 0;
  return std::clamp(count, 0, kChunk);
}

std::u16string TBlockSocket::RemoteAddressText() {
  return HostToUnicode(SockAddrToText(RemoteAddress));
}

std::string TBlockSocket::GetErrorDesc(int32_t code) {
  // ETIMEDOUT is 110 on Linux and gives "Connection timed out". A code without a case keeps its
  // number in the text: 125 gives "Other socket error (125)".
  switch (code) {
    case 0: return std::string();
    case -7: return "Host not found";
    case -6: return "Valid name, no data record of requested type";
    case -5: return "Disconnect";
    case -4: return "Winsock not initialized";
    case -3: return "Winsock DLL cannot support this application";
    case -2: return "Network subsystem is unusable";
    case -1: return "Too many processes";
    case 2: return "Non authoritative - host not found";
    case 3: return "Non recoverable error";
    case 4: return "Interrupted system call";
    case 9: return "Bad file descriptor";
    case 11: return "Operation would block";
    case 13: return "Permission denied";
    case 14: return "Bad address";
    case 22: return "Invalid argument";
    case 24: return "Too many open files";
    case 36: return "File name is too long";
    case 39: return "Directory is not empty";
    case 40: return "Too many levels of symbolic links";
    case 66: return "Too many levels of remote in path";
    case 87: return "Too many users";
    case 88: return "Socket operation on nonsocket";
    case 89: return "Destination address required";
    case 90: return "Message too long";
    case 91: return "Protocol wrong type for Socket";
    case 92: return "Protocol not available";
    case 93: return "Protocol not supported";
    case 94: return "Socket not supported";
    case 95: return "Operation not supported on Socket";
    case 96: return "Protocol family not supported";
    case 97: return "Address family not supported";
    case 98: return "Address already in use";
    case 99: return "Can't assign requested address";
    case 100: return "Network is down";
    case 101: return "Network is unreachable";
    case 102: return "Network dropped connection on reset";
    case 103: return "Software caused connection abort";
    case 104: return "Connection reset by peer";
    case 105: return "No Buffer space available";
    case 106: return "Socket is already connected";
    case 107: return "Socket is not connected";
    case 108: return "Can't send after Socket shutdown";
    case 109: return "Too many references:can't splice";
    case 110: return "Connection timed out";
    case 111: return "Connection refused";
    case 112: return "Host is down";
    case 113: return "No route to host";
    case 114: return "Operation already in progress";
    case 115: return "Operation now in progress";
    case 116: return "Stale NFS file handle";
    case 122: return "Disk quota exceeded";
    default: return "Other socket error (" + std::to_string(code) + ")";
  }
}

std::u16string TBlockSocket::GetErrorDescEx() { return AnsiToUnicodeRaw(GetErrorDesc(LastError)); }

// ---- buffered receives ----

std::string TBlockSocket::RecvPacket(int32_t ms) {
  // Returns whatever is at hand instead of a fixed amount: first the whole LineBuffer, then the
  // bytes already waiting, and only with neither does it wait for up to ms.
  ClearError();
  std::string result;
  auto receive = [&](int n) {
    result.resize(static_cast<size_t>(n));
    const int got = RecvBuffer(result.data(), n);
    // RecvBuffer can return 0 or -1; both shrink the result to empty, so no unfilled bytes are
    // passed on.
    result.resize(got > 0 ? static_cast<size_t>(got) : 0);
  };
  if (!LineBuffer.empty()) {
    result.swap(LineBuffer);
  } else {
    int n = WaitingData();
    if (n >= 1) {
      receive(n);
    } else if (WaitReadable(ms)) {
      n = WaitingData();
      // Readable with nothing to read is how a closed connection shows itself.
      if (n == 0)
        LastError = ECONNRESET;
      else
        receive(n);
    } else {
      LastError = ETIMEDOUT;
    }
  }
  ReportError();
  return result;
}

namespace {

// What is left of ms since start; -1 (no limit) stays -1, a spent time 0.
int32_t LeftOf(int32_t ms, uint32_t start) {
  if (ms < 0) return -1;
  const int64_t left = TickRemaining(start, GetTickMs(), ms);
  return left > 0 ? static_cast<int32_t>(left) : 0;
}

}  // namespace

// Collects packets until length bytes are there or an error ends the loop. All packets share the
// one time limit, because LeftOf shortens each wait by what has already passed.
int TBlockSocket::RecvBufferEx(void* buffer, int length, int32_t ms) {
  ClearError();
  if (length <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int got = 0;
  const uint32_t start = GetTickMs();
  for (;;) {
    std::string packet = RecvPacket(LeftOf(ms, start));
    const size_t take = std::min(packet.size(), static_cast<size_t>(length - got));
    std::copy_n(packet.data(), take, out + got);
    got += static_cast<int>(take);
    if (LastError != 0 || got >= length) {
      // The surplus is kept for the next receive: asking for 10 bytes from packets of 6 and 7
      // takes 6 and 4 and leaves 3. RecvPacket had emptied LineBuffer, so nothing is overwritten.
      LineBuffer = packet.substr(take);
      break;
    }
  }
  return got;
}

std::string TBlockSocket::RecvBufferStr(int length, int32_t ms) {
  if (length <= 0) {
    ClearError();
    return std::string();
  }
  std::string s(static_cast<size_t>(length), '\0');
  const int got = RecvBufferEx(s.data(), length, ms);
  // All or nothing: after an error the bytes that did arrive are not returned.
  if (LastError != 0) return std::string();
  s.resize(static_cast<size_t>(got));
  return s;
}

// A result of 0 can be a received zero byte or a failure; LastError tells them apart.
uint8_t TBlockSocket::RecvByte(int32_t ms) {
  ClearError();
  if (LineBuffer.empty()) LineBuffer = RecvPacket(ms);
  uint8_t b = 0;
  if (LastError == 0 && !LineBuffer.empty()) {
    b = static_cast<uint8_t>(LineBuffer[0]);
    LineBuffer.erase(0, 1);
  }
  ReportError();
  return b;
}

std::string TBlockSocket::RecvUntil(int32_t ms, const std::string& terminator, size_t maxLength) {
  ClearError();
  if (terminator.empty()) return std::string();
  std::string s;
  size_t found = std::string::npos;
  const uint32_t start = GetTickMs();
  for (;;) {
    // A terminator can be split between packets, so the search steps back by its length less one.
    // With "abc\r" held and "\r\n" wanted it resumes at 3 and finds the pair once "\n" arrives,
    // without scanning older text again.
    const size_t searchFrom = s.size() >= terminator.size() ? s.size() - terminator.size() + 1 : 0;
    s += RecvPacket(LeftOf(ms, start));
    if (LastError != 0) break;
    found = s.find(terminator, searchFrom);
    // When the terminator is there, its position is the length of the text before it, so the
    // terminator itself does not count towards maxLength.
    if (found != std::string::npos ? found > maxLength : s.size() > maxLength) {
      // A peer that never ends its line must not make us grow without bound.
      found = std::string::npos;
      LastError = EMSGSIZE;
      break;
    }
    if (found != std::string::npos) break;
  }
  std::string result;
  if (found != std::string::npos) {
    result = s.substr(0, found);
    s.erase(0, found + terminator.size());
  }
  // What follows the terminator is kept for the next receive; when the limit was exceeded, the
  // whole text goes back. This comes before ReportError, which may throw.
  LineBuffer = std::move(s);
  ReportError();
  return result;
}

// An empty line and a failure both give an empty string, so callers must check LastError.
std::string TBlockSocket::RecvLine(int32_t ms, size_t maxLength) {
  std::string line = RecvUntil(ms, "\r\n", maxLength);
  return LastError == 0 ? line : std::string();
}

int TBlockSocket::SendString(const std::string& data) {
  return SendBuffer(data.data(), static_cast<int>(data.size()));
}

// Reads and discards pending input, since closing a TCP socket with unread data sends a reset that
// can cost the peer the last bytes sent to it.
void TBlockSocket::Drain() {
  PauseMs(1);
  // A peer that keeps sending must not hold the close: drain a bounded amount.
  constexpr size_t kDrainLimit = 1 << 20;
  size_t drained = 0;
  try {
    // The limit is tested before each packet, so the total can pass 1 MiB by up to one packet.
    // LineBuffer is checked too because RecvPacket hands it out first.
    while (drained < kDrainLimit && (!LineBuffer.empty() || WaitingData() > 0)) {
      drained += RecvPacket(0).size();
      if (LastError != 0) break;
    }
  } catch (...) {
  }
  LineBuffer.clear();
  // Errors met while draining are dropped, and the caller continues with LastError at 0.
  ClearError();
}
