/*
 * Opens a connection to a target through an HTTP proxy, once as a blocking call and once as a
 * stepwise state machine. Both paths connect to the proxy, send the CONNECT request, read the
 * status line, and on a 2xx code skip the remaining header lines up to the blank one. Only then is
 * the tunnel marked as established and the remote host and port recorded. Failures travel in
 * LastError, which is checked between the steps, and status hooks are swapped out and put back
 * along the way.
 */
#include "net/httptunnel.h"

#include <cerrno>

#include "base/charset.h"
#include "base/hostname.h"
#include "base/numbers.h"
#include "net/tcpsocket.h"
#include "net/tick.h"

std::string TunnelRequestLine(const std::string& host, uint16_t port) {
  return "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.0\r\n";
}

std::string TunnelAuthorizationLine(const std::string& user, const std::string& password) {
  return "Proxy-Authorization: Basic " + EncodeBase64(user + ":" + password) + "\r\n";
}

// For "HTTP/1.0 200 OK" the digits at positions 9 to 11 build up 2, 20, 200. A line of exactly 12
// characters, with no text after the code, still passes.
int32_t TunnelAnswerCode(const std::string& line) {
  if (line.size() <= 11 || line.compare(0, 5, "HTTP/") != 0) return -1;
  int32_t code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

std::string TunnelAnswerText(const std::string& line) {
  return line.size() > 12 ? TrimA(line.substr(12)) : std::string();
}

namespace {

bool IsSuccess(int32_t code) { return code >= 200 && code <= 299; }

// "::1" becomes "[::1]", so that the colons of the address cannot be mistaken for the one before
// the port.
std::u16string Bracketed(const std::u16string& host) {
  if (IsIPv6Text(host)) return u"[" + host + u"]";
  return host;
}

// Puts a status hook back on every way out of a scope.
class THookRestorer {
 public:
  // The saved hook is taken by value, so it stays intact when the slot is cleared afterwards.
  THookRestorer(THookSocketStatus& slot, THookSocketStatus saved)
      : slot_(slot), saved_(std::move(saved)) {}
  ~THookRestorer() { slot_ = std::move(saved_); }
  THookRestorer(const THookRestorer&) = delete;
  THookRestorer& operator=(const THookRestorer&) = delete;

 private:
  THookSocketStatus& slot_;
  THookSocketStatus saved_;
};

}  // namespace

// Each piece is sent only while LastError is 0, and callers must test it afterwards. An empty
// TunnelUser leaves out the authorization line; the final bare CR LF ends the request.
void TTCPBlockSocket::TunnelSendRequest(const std::u16string& shownHost, uint16_t port) {
  const std::string asciiHost = HostToAscii(shownHost);
  if (!CheckWireHost(asciiHost)) return;
  SendString(TunnelRequestLine(asciiHost, port));
  if (LastError == 0 && !TunnelUser.empty())
    SendString(TunnelAuthorizationLine(WideToSys(TunnelUser), WideToSys(TunnelPassword)));
  if (LastError == 0) SendString("\r\n");
}

// The time left is asked anew for each line, so many short lines cannot stretch the deadline.
// Trimming makes a lone CR count as the blank line that ends the header.
bool TTCPBlockSocket::TunnelSkipHeader(const std::function<int32_t()>& timeLeft) {
  for (;;) {
    const int32_t ms = timeLeft();
    if (ms < 0) {
      LastError = ETIMEDOUT;
      return false;
    }
    const std::string line = RecvUntil(ms, "\n", kMaxProxyLineBytes);
    if (LastError != 0) return false;
    if (TrimA(line).empty()) return true;
  }
}

void TTCPBlockSocket::TunnelConnect(const std::u16string& host, const std::u16string& port) {
  const uint16_t portNumber = ResolvePort(port);
  {
    // The proxy's own connect reports through the forwarder; the user's hook
    // comes back whatever happens.
    SwapInForwarder();
    // A destructor does the restoring, so it also happens when Connect throws.
    struct TRestore {
      TTCPBlockSocket* self;
      ~TRestore() { self->RestoreStatusHook(); }
    } restore{this};
    TBlockSocket::Connect(TunnelHost, TunnelPort);
  }
  if (LastError != 0) return;
  TunnelEstablished = false;
  const std::u16string shown = Bracketed(host);
  DoStatus(HR_ResolvingBegin, shown);
  TunnelSendRequest(shown, portNumber);
  // The answer line and the header lines share one deadline, however the
  // proxy trickles them.
  const uint32_t exchangeStart = GetTickMs();
  // Zero time left is turned into -1, which TunnelSkipHeader takes as expired. With a
  // TunnelTimeout of 5000, an answer line that took 3000 ms leaves 2000 ms for the headers.
  auto timeLeft = [&]() -> int32_t {
    const int64_t left = TickRemaining(exchangeStart, GetTickMs(), TunnelTimeout);
    return left > 0 ? static_cast<int32_t>(left) : -1;
  };
  std::string line;
  if (LastError == 0) line = TrimA(RecvUntil(TunnelTimeout, "\n", kMaxProxyLineBytes));
  DoStatus(HR_ResolvingEnd, shown);
  if (LastError == 0) {
    const int32_t code = TunnelAnswerCode(line);
    if (OnTunnelAnswer) OnTunnelAnswer(*this, code, TunnelAnswerText(line));
    if (!IsSuccess(code)) {
      // The HTTP code itself reaches only OnTunnelAnswer; LastError holds ECONNREFUSED for each
      // refusal. Code 504 (gateway timeout) is reported as a status of the connection, other codes
      // as a status of the proxy.
      LastError = ECONNREFUSED;
      if (code == 504)
        DoStatus(HR_Error, GetErrorDescEx());
      else if (OnProxyStatus)
        OnProxyStatus(*this, spt_HttpProxy, HR_Error, GetErrorDescEx());
    } else if (TunnelSkipHeader(timeLeft)) {
      TunnelEstablished = true;
      TunnelRemoteHost = shown;
      TunnelRemotePort = IntToStrW(portNumber);
      DoStatus(HR_Connect, shown + u":" + TunnelRemotePort);
    }
  }
  ReportError();
}

int TTCPBlockSocket::TunnelConnectAsyncStart(const std::u16string& host, const std::u16string& port) {
  const int result = ProxyAsyncBegin(host, port, TunnelState, TunnelTimeout, TunnelHost, TunnelPort);
  // A connect to the proxy that completes at once still needs the CONNECT.
  return result == kAsyncDone ? TunnelConnectAsyncStep() : result;
}

// State 1 finishes the connect to the proxy and sends the request, state 2 reads the answer;
// another state throws. Time is counted from AsyncStart in both, not from the start of the state.
int TTCPBlockSocket::TunnelConnectAsyncStep() {
  auto elapsed = [this] { return TickDiff(AsyncStart, GetTickMs()); };
  const uint32_t tunnelTimeout = static_cast<uint32_t>(TunnelTimeout);
  if (TunnelState == 1) {
    if (AsyncConnecting) {
      const int direct = TBlockSocket::ConnectAsyncStep();
      // Pending and failed results go straight to the caller, which calls again while the connect
      // is pending.
      if (direct != kAsyncDone) return direct;
    }
    if (elapsed() >= tunnelTimeout) return AsyncTimedOut(true);
    TunnelEstablished = false;
    ProxyTargetHost = Bracketed(ProxyTargetHost);
    if (OnProxyStatus) OnProxyStatus(*this, spt_HttpProxy, HR_Connect, ProxyTargetHost);
    TunnelSendRequest(ProxyTargetHost, ProxyTargetPort);
    if (LastError != 0) return kAsyncFailed;
    const uint32_t e = elapsed();
    if (e >= tunnelTimeout) return AsyncTimedOut(true);
    CallStatus(SavedOnStatus, HR_ResolvingBegin, ProxyTargetHost);
    // Set before the wait is returned, so that the next step reads the answer and does not send
    // the request twice.
    TunnelState = 2;
    return AsyncWaitReadable(tunnelTimeout - e);
  }
  if (TunnelState != 2) throw Exception("Invalid http proxy async status");

  // With a ConnectTimeout of 10000 and a TunnelTimeout of 5000, an answer that is read 12000 ms
  // after AsyncStart has 3000 ms left.
  const uint32_t limit = static_cast<uint32_t>(ConnectTimeout) + tunnelTimeout;
  auto timeLeft = [&]() -> int32_t {
    const uint32_t e = elapsed();
    return e >= limit ? -1 : static_cast<int32_t>(limit - e);
  };
  // Taken once: a second reading could pass the limit and give -1, which
  // the receive would take as "no limit".
  const int32_t left = timeLeft();
  if (left < 0) {
    DoStatus(HR_ResolvingEnd, ProxyTargetHost);
    return AsyncTimedOut(true);
  }
  std::string line;
  {
    // OnStatus is empty during the receive, so the receive cannot report through it. The inner
    // scope puts the hook back before the outcome is reported below.
    THookRestorer restore(OnStatus, OnStatus);
    OnStatus = nullptr;
    line = TrimA(RecvUntil(left, "\n", kMaxProxyLineBytes));
  }
  if (LastError != 0) {
    DoStatus(HR_Error, ErrorReportText(LastError));
    RestoreStatusHook();
    return kAsyncFailed;
  }
  DoStatus(HR_ResolvingEnd, ProxyTargetHost);
  const int32_t code = TunnelAnswerCode(line);
  if (OnTunnelAnswer) OnTunnelAnswer(*this, code, TunnelAnswerText(line));
  if (!IsSuccess(code)) {
    LastError = ECONNREFUSED;
    const std::u16string text = ErrorReportText(LastError);
    if (code == 504)
      DoStatus(HR_Error, text);
    else if (OnProxyStatus)
      OnProxyStatus(*this, spt_HttpProxy, HR_Error, text);
    RestoreStatusHook();
    return kAsyncFailed;
  }
  if (!TunnelSkipHeader(timeLeft)) {
    // The order decides which hook hears the error: a timeout is reported before the user's hook
    // is back in place, other failures after.
    if (LastError == ETIMEDOUT) {
      DoStatus(HR_Error, ErrorReportText(LastError));
      RestoreStatusHook();
    } else {
      RestoreStatusHook();
      DoStatus(HR_Error, ErrorReportText(LastError));
    }
    return kAsyncFailed;
  }
  DoStatus(HR_Connect, ProxyTargetHost);
  RestoreStatusHook();
  TunnelEstablished = true;
  TunnelRemotePort = IntToStrW(ProxyTargetPort);
  TunnelRemoteHost = ProxyTargetHost;
  return kAsyncDone;
}

// Works with the caller's tick instead of reading the clock. The comparison comes before the
// subtraction because limit - elapsed is unsigned and would wrap once the limit has passed.
int TTCPBlockSocket::TunnelConnectAsyncCheckAt(uint32_t now) {
  if (TunnelState == 1) return TBlockSocket::ConnectAsyncCheckAt(now);
  if (TunnelState != 2) throw Exception("Invalid http proxy async status");
  const uint32_t elapsed = TickDiff(AsyncStart, now);
  const uint32_t limit = static_cast<uint32_t>(ConnectTimeout) + static_cast<uint32_t>(TunnelTimeout);
  if (elapsed < limit) return AsyncWaitReadable(limit - elapsed);
  return AsyncTimedOut(true);
}

void TTCPBlockSocket::TunnelConnectAsyncReset() { ProxyAsyncEnd(TunnelState); }
