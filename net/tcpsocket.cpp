/*
 * Connects a TCP stream directly or through a proxy, chosen anew on each call by the host fields,
 * so these must not change while an asynchronous connect runs. The blocking SOCKS route does the
 * whole exchange in one call. The asynchronous one is a state machine in SocksState: 1 connects to
 * the proxy, 2 and 3 negotiate, 4 awaits the reply to the request. Start enters state 1, steps
 * advance it and say what to wait for, and the check tests the deadline against AsyncStart. The
 * reset gives back the status hook and ConnectTimeout, both of which are borrowed during proxy
 * work.
 */
#include "net/tcpsocket.h"

#include <netinet/in.h>

#include <cerrno>

#include "base/hostname.h"
#include "base/numbers.h"
#include "net/tick.h"

TTCPBlockSocket::~TTCPBlockSocket() {
  // Hooks usually call into the owner, which may be half destroyed by now.
  OnProxyStatus = nullptr;
  OnTunnelAnswer = nullptr;
  SavedOnStatus = nullptr;
  ClearHooks();
  // An exception leaving a destructor would end the program, so a failing close is swallowed.
  try {
    TTCPBlockSocket::CloseSocket();
  } catch (...) {
  }
}

int TTCPBlockSocket::SocketType() const noexcept { return SOCK_STREAM; }
int TTCPBlockSocket::SocketProtocol() const noexcept { return IPPROTO_TCP; }

void TTCPBlockSocket::Connect(const std::u16string& host, const std::u16string& port) {
  if (!SocksHost.empty())
    SocksConnect(host, port);
  else if (!TunnelHost.empty())
    TunnelConnect(host, port);
  else
    TBlockSocket::Connect(host, port);
}

int TTCPBlockSocket::ConnectAsyncStart(const std::u16string& host, const std::u16string& port) {
  if (!SocksHost.empty()) return SocksConnectAsyncStart(host, port);
  if (!TunnelHost.empty()) return TunnelConnectAsyncStart(host, port);
  return TBlockSocket::ConnectAsyncStart(host, port);
}

int TTCPBlockSocket::ConnectAsyncStep() {
  if (!SocksHost.empty()) return SocksConnectAsyncStep();
  if (!TunnelHost.empty()) return TunnelConnectAsyncStep();
  return TBlockSocket::ConnectAsyncStep();
}

int TTCPBlockSocket::ConnectAsyncCheckAt(uint32_t now) {
  if (!SocksHost.empty()) return SocksConnectAsyncCheckAt(now);
  if (!TunnelHost.empty()) return TunnelConnectAsyncCheckAt(now);
  return TBlockSocket::ConnectAsyncCheckAt(now);
}

void TTCPBlockSocket::ConnectAsyncReset() {
  if (!SocksHost.empty())
    SocksConnectAsyncReset();
  else if (!TunnelHost.empty())
    TunnelConnectAsyncReset();
  else
    TBlockSocket::ConnectAsyncReset();
}

void TTCPBlockSocket::ConnectAsyncFail(int32_t code) {
  const bool socks = !SocksHost.empty();
  if (!socks && TunnelHost.empty()) {
    TBlockSocket::ConnectAsyncReset();
    TBlockSocket::ConnectAsyncFail(code);
    return;
  }
  // The proxy hook may throw; the reset must happen all the same.
  try {
    // The hook is told before the reset, because the reset clears statusSwapped_, on which this
    // report depends.
    if (statusSwapped_ && OnProxyStatus)
      OnProxyStatus(*this, socks ? spt_SocksProxy : spt_HttpProxy, HR_Error, ErrorReportText(code));
  } catch (...) {
    socks ? SocksConnectAsyncReset() : TunnelConnectAsyncReset();
    throw;
  }
  socks ? SocksConnectAsyncReset() : TunnelConnectAsyncReset();
}

void TTCPBlockSocket::CloseSocket() {
  // Ending only the sending side tells the peer that no more data follows, while Drain can still
  // receive what is under way. After an error both steps are skipped and the socket is closed at
  // once.
  if (Descriptor != -1 && LastError == 0) {
    SockShutdown(Descriptor, SHUT_WR);
    Drain();
  }
  TBlockSocket::CloseSocket();
}

std::u16string TTCPBlockSocket::RemoteAddressText() {
  if (UsingSocks) return SocksRemoteHost;
  if (TunnelEstablished) return TunnelRemoteHost;
  return TBlockSocket::RemoteAddressText();
}

void TTCPBlockSocket::ProxyStatusForwarder(TBlockSocket& sender, THookSocketReason reason,
                                           const std::u16string& value) {
  switch (reason) {
    case HR_ResolvingBegin:
    case HR_Connect:
      if (!TunnelHost.empty() && OnProxyStatus)
        OnProxyStatus(*this, spt_HttpProxy, reason, JoinHostPort(TunnelHost, TunnelPort));
      else if (!SocksHost.empty() && OnProxyStatus)
        OnProxyStatus(*this, spt_SocksProxy, reason, JoinHostPort(SocksHost, SocksPort));
      else
        throw Exception("Proxy handlers can not be called on direct connections");
      break;
    // Errors fall back to the user's own hook when no proxy hook is set; reasons without a case
    // here are dropped.
    case HR_Error:
      if (!TunnelHost.empty() && OnProxyStatus)
        OnProxyStatus(*this, spt_HttpProxy, HR_Error, value);
      else if (!SocksHost.empty() && OnProxyStatus)
        OnProxyStatus(*this, spt_SocksProxy, HR_Error, value);
      else if (SavedOnStatus)
        SavedOnStatus(sender, HR_Error, value);
      break;
    default:
      break;
  }
}

void TTCPBlockSocket::SwapInForwarder() {
  // The flag guards against a second start without a reset, which would save the forwarder over
  // the user's hook and lose it.
  if (!statusSwapped_) {
    SavedOnStatus = OnStatus;
    statusSwapped_ = true;
  }
  OnStatus = [this](TBlockSocket& sender, THookSocketReason reason, const std::u16string& value) {
    ProxyStatusForwarder(sender, reason, value);
  };
}

void TTCPBlockSocket::RestoreStatusHook() {
  if (!statusSwapped_) return;
  OnStatus = std::move(SavedOnStatus);
  // A moved-from std::function has an unspecified value, so it is emptied explicitly.
  SavedOnStatus = nullptr;
  statusSwapped_ = false;
}

int TTCPBlockSocket::ProxyConnectAsyncStart(const std::u16string& host, const std::u16string& port) {
  return TBlockSocket::ConnectAsyncStart(host, port);
}

// Steps pass false and leave only LastError behind; the deadline check passes true and reports the
// error here.
int TTCPBlockSocket::AsyncTimedOut(bool report) {
  LastError = ETIMEDOUT;
  if (report) ReportError();
  return kAsyncFailed;
}

// Returns kAsyncWait so that a step can hand the result straight on; the mask and the remaining
// milliseconds tell the caller how to wait.
int TTCPBlockSocket::AsyncWaitReadable(uint32_t remaining) {
  AsyncWaitMask = kAsyncWaitReadable;
  AsyncRemaining = remaining;
  return kAsyncWait;
}

// ---- SOCKS ----

void TTCPBlockSocket::SocksConnect(const std::u16string& host, const std::u16string& port) {
  // The class name is needed: an unqualified Connect would dispatch back to this method without
  // end.
  TBlockSocket::Connect(SocksHost, SocksPort);
  if (LastError == 0) {
    // The chain stops at the first failing stage. A refusal that left LastError at 0 becomes
    // kSockErrProxy, so that it is not taken for success below.
    const bool done = SocksNegotiate() && SocksSendRequest(1, host, port) && SocksReadReply();
    if (!done && LastError == 0) LastError = kSockErrProxy;
  }
  // The local end is the address from the proxy's reply. The remote end is the destination as
  // asked, since the socket's actual peer is the proxy.
  SocksLocalHost = SocksReplyHost;
  SocksLocalPort = SocksReplyPort;
  SocksRemoteHost = host;
  SocksRemotePort = port;
  ReportError();
  if (LastError == 0) DoStatus(HR_Connect, host + u":" + port);
}

int TTCPBlockSocket::ProxyAsyncBegin(const std::u16string& host, const std::u16string& port,
                                     uint8_t& state, int32_t proxyTimeout,
                                     const std::u16string& proxyHost,
                                     const std::u16string& proxyPort) {
  ProxyTargetHost = host;
  // The port is resolved once here; the later steps work with the number.
  ProxyTargetPort = ResolvePort(port);
  // The forwarder goes in before the connect starts, so that status events of the proxy connection
  // do not reach the user's hook as if they concerned the destination.
  SwapInForwarder();
  state = 1;
  // The base connect runs under ConnectTimeout, so the proxy's limit is lent to it and the user's
  // value is kept for later.
  SavedConnectTimeout = ConnectTimeout;
  ConnectTimeout = proxyTimeout;
  AsyncStart = GetTickMs();
  return ProxyConnectAsyncStart(proxyHost, proxyPort);
}

// A repeated call changes neither hook nor time-out, because the first one cleared both the flag
// and the state.
void TTCPBlockSocket::ProxyAsyncEnd(uint8_t& state) {
  RestoreStatusHook();
  // Only a started proxy connect has a saved time-out to put back.
  if (state != 0) ConnectTimeout = SavedConnectTimeout;
  state = 0;
  TBlockSocket::ConnectAsyncReset();
}

int TTCPBlockSocket::SocksConnectAsyncStart(const std::u16string& host, const std::u16string& port) {
  const int result = ProxyAsyncBegin(host, port, SocksState, SocksTimeout, SocksHost, SocksPort);
  // A connect to the proxy that completes at once still needs the exchange.
  return result == kAsyncDone ? SocksConnectAsyncStep() : result;
}

int TTCPBlockSocket::SocksAsyncRequest() {
  std::string request;
  if (!SocksRequest(1, ProxyTargetHost, IntToStrW(ProxyTargetPort), request))
    return kAsyncFailed;
  SendString(request);
  if (LastError != 0) return kAsyncFailed;
  if (TickDiff(AsyncStart, GetTickMs()) >= static_cast<uint32_t>(SocksTimeout))
    return AsyncTimedOut(false);
  // The proxy now has to reach the destination, so the user's own time-out applies from here, with
  // a fresh clock. The later reset just writes the same value again.
  ConnectTimeout = SavedConnectTimeout;
  SocksState = 4;
  AsyncStart = GetTickMs();
  return AsyncWaitReadable(static_cast<uint32_t>(ConnectTimeout));
}

int TTCPBlockSocket::SocksConnectAsyncStep() {
  const uint32_t socksTimeout = static_cast<uint32_t>(SocksTimeout);
  auto elapsed = [this] { return TickDiff(AsyncStart, GetTickMs()); };
  switch (SocksState) {
    case 1: {
      // The proxy connection must really be up before anything is sent.
      if (AsyncConnecting) {
        // A result other than done, whether wait or failure, goes to the caller unchanged, and the
        // state stays 1.
        const int direct = TBlockSocket::ConnectAsyncStep();
        if (direct != kAsyncDone) return direct;
      }
      const uint32_t e = elapsed();
      // Testing before subtracting matters, as the values are unsigned: 60000 - 60005 would wrap
      // to over four billion milliseconds.
      if (e >= socksTimeout) return AsyncTimedOut(false);
      if (OnProxyStatus) OnProxyStatus(*this, spt_SocksProxy, HR_Connect, ProxyTargetHost);
      UsingSocks = false;
      if (SocksVersion == kSocksVersion4) {
        UsingSocks = true;
        return SocksAsyncRequest();
      }
      SendString(SocksMethodOffer());
      if (LastError != 0) return kAsyncFailed;
      // The saved hook is called directly, because OnStatus now holds the forwarder, which would
      // report the proxy instead of the destination.
      CallStatus(SavedOnStatus, HR_ResolvingBegin, ProxyTargetHost);
      SocksState = 2;
      return AsyncWaitReadable(socksTimeout - e);
    }
    case 2: {
      const uint32_t e = elapsed();
      if (e >= socksTimeout) return AsyncTimedOut(false);
      const std::string answer = RecvBufferStr(2, static_cast<int32_t>(socksTimeout - e));
      if (LastError != 0) return kAsyncFailed;
      // 05 00 leads straight to the request and 05 02 to the credentials and state 3; other
      // answers fail as a proxy error.
      if (answer[0] == 5 && answer[1] == 0) {
        UsingSocks = true;
        return SocksAsyncRequest();
      }
      if (answer[0] == 5 && answer[1] == 2 && !SocksUser.empty()) {
        std::string credentials;
        if (!SocksCredentials(credentials)) return kAsyncFailed;
        SendString(credentials);
        if (LastError != 0) return kAsyncFailed;
        // The time is taken again, since the read and the send have used up part of the allowance.
        const uint32_t e2 = elapsed();
        if (e2 >= socksTimeout) return AsyncTimedOut(false);
        SocksState = 3;
        return AsyncWaitReadable(socksTimeout - e2);
      }
      LastError = kSockErrProxy;
      return kAsyncFailed;
    }
    case 3: {
      const uint32_t e = elapsed();
      if (e >= socksTimeout) return AsyncTimedOut(false);
      const std::string answer = RecvBufferStr(2, static_cast<int32_t>(socksTimeout - e));
      if (LastError == 0 && answer.size() >= 2 && answer[1] == 0) {
        UsingSocks = true;
        return SocksAsyncRequest();
      }
      // A network error keeps its own code; only an answer that refuses the credentials becomes a
      // proxy error.
      if (LastError == 0) LastError = kSockErrProxy;
      return kAsyncFailed;
    }
    case 4: {
      const uint32_t limit = static_cast<uint32_t>(ConnectTimeout);
      if (elapsed() >= limit) return AsyncTimedOut(false);
      // The allowance is worked out anew for each part of the reply, so a proxy that sends it
      // slowly cannot stretch the deadline.
      const int reply = SocksReadReplyTimed([&]() -> int32_t {
        const uint32_t e = elapsed();
        return e >= limit ? -1 : static_cast<int32_t>(limit - e);
      });
      if (reply == kReplyReadError) return kAsyncFailed;
      if (reply == kReplyRefused) {
        LastError = kSockErrProxy;
        return kAsyncFailed;
      }
      SocksLocalHost = SocksReplyHost;
      SocksLocalPort = SocksReplyPort;
      SocksRemoteHost = ProxyTargetHost;
      SocksRemotePort = IntToStrW(ProxyTargetPort);
      // The state stays 4 and the forwarder stays in place until ConnectAsyncReset runs.
      return kAsyncDone;
    }
    default:
      // State 0 ends up here too, so a step without a preceding start throws.
      throw Exception("Invalid http proxy async status");
  }
}

int TTCPBlockSocket::SocksConnectAsyncCheckAt(uint32_t now) {
  const uint32_t elapsed = TickDiff(AsyncStart, now);
  uint32_t limit = 0;
  switch (SocksState) {
    case 1:
      // The base check is enough in this state, because ProxyAsyncBegin put the proxy's limit into
      // ConnectTimeout.
      return TBlockSocket::ConnectAsyncCheckAt(now);
    case 2:
    case 3:
      limit = static_cast<uint32_t>(SocksTimeout);
      break;
    case 4:
      limit = static_cast<uint32_t>(SocksTimeout) + static_cast<uint32_t>(ConnectTimeout);
      break;
    default:
      throw Exception("Invalid http proxy async status");
  }
  // In states 2 and 3, 20000 ms elapsed of 60000 gives a further wait of 40000; reaching the limit
  // exactly already counts as timed out.
  if (elapsed < limit) return AsyncWaitReadable(limit - elapsed);
  return AsyncTimedOut(true);
}

void TTCPBlockSocket::SocksConnectAsyncReset() { ProxyAsyncEnd(SocksState); }
