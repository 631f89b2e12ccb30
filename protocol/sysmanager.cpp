/*
 * Runs password and registration requests against a manager host on one worker thread. Request
 * claims the busy state, copies the public fields into a locked snapshot, raises a flag and wakes
 * the worker; Execute loops over Pass, which takes the snapshot and runs ConnectFor, then
 * Exchange, then a classifier that picks the closing event. A request that reports its end calls
 * EndRequest first and fires that event afterwards, so ended_ tells Pass whether an exception
 * still needs reporting. Once termination is requested, the steps return without a closing event.
 */
#include "protocol/sysmanager.h"

#include "base/console.h"
#include "base/hostname.h"
#include "base/numbers.h"
#include "base/tag.h"
#include "base/utf8.h"
#include "net/connection.h"
#include "net/connmaker.h"
#include "net/neterrors.h"
#include "net/resolver.h"
#include "net/waiter.h"
#include "protocol/managerevents.h"

namespace {

constexpr uint8_t kBusyNone = 0;
constexpr uint8_t kBusyRegistration = 1;
constexpr uint8_t kBusyPassword = 2;

// Spelled out as ASCII ranges, so neither the locale nor bytes above 127 can count as letters.
bool IsAlnumByte(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool HasAnswerControlBytes(std::string_view answer) noexcept {
  for (char c : answer) {
    // Where char is signed, a byte such as 233 would read as -23 and pass for a control byte; the
    // unsigned cast prevents that.
    const auto b = static_cast<uint8_t>(c);
    if (b < 32 || b == 127) return true;
  }
  return false;
}

// The order of the tests decides the result. "-" and "A" must be matched before the character
// loop: "-" would otherwise give AuthFailed and "A" would count as a password. "AB1" gives
// Password, "ab-1" gives AuthFailed, and "ab", a tab, "1" gives Invalid because control bytes are
// looked for first.
TPasswordAnswer ClassifyPasswordAnswer(std::string_view answer) noexcept {
  if (answer.empty() || answer == "-") return TPasswordAnswer::NoAnswer;
  if (HasAnswerControlBytes(answer)) return TPasswordAnswer::Invalid;
  if (answer == "A") return TPasswordAnswer::AuthFailed;
  for (char c : answer)
    if (!IsAlnumByte(c)) return TPasswordAnswer::AuthFailed;
  return TPasswordAnswer::Password;
}

// Matches are exact and case-sensitive, so "ok" and an empty answer both end as Unknown. Control
// bytes are split off from Unknown because the caller passes an Unknown answer on to OnResult but
// withholds an Invalid one.
TRegistrationAnswer ClassifyRegistrationAnswer(std::string_view answer) noexcept {
  if (answer == "OK") return TRegistrationAnswer::Registered;
  if (answer == "NU") return TRegistrationAnswer::NameInUse;
  if (answer == "NOK") return TRegistrationAnswer::WrongAuth;
  if (HasAnswerControlBytes(answer)) return TRegistrationAnswer::Invalid;
  return TRegistrationAnswer::Unknown;
}

std::string BuildPasswordRequestLine(const TSysManagerRequest& r, bool withPassword) {
  std::string line = "DP:";
  line += MakeTagItem("EA", UnicodeToAnsiRaw(r.EMail));
  line += MakeTagItem("PW", withPassword ? UnicodeToAnsiRaw(r.Password) : std::string());
  line += MakeTagItem("Sr", HostToAscii(r.ServerHost));
  return line;
}

std::string BuildRegistrationRequestLine(const TSysManagerRequest& r, TAnsiUnicodeConverter& converter) {
  std::string line = "IG:";
  // Unlike the password line, these texts go through the converter, so its charset must be set
  // before this call.
  line += MakeTagItem("ON", WideToAnsiLimited(converter, 37, r.OperatorText));
  line += MakeTagItem("EA", WideToAnsiLimited(converter, 50, r.EMail));
  line += MakeTagItem("BC", WideToAnsiLimited(converter, 22, r.BandChannel));
  line += MakeTagItem("DS", WideToAnsiLimited(converter, 50, r.Description));
  line += MakeTagItem("NN", WideToAnsiLimited(converter, 64, r.Country));
  line += MakeTagItem("CT", WideToAnsiLimited(converter, 43, r.City));
  return line;
}

TZOLDynamicPassword::TZOLDynamicPassword(TZOLConnectionMaker& maker)
    : TWorkerThread("sysmanager"), maker_(maker), connection_(maker.NewConnection(false)) {}

// The worker uses the connection, the events and the other members, so it has to be joined before
// any of them is destroyed.
TZOLDynamicPassword::~TZOLDynamicPassword() {
  StopThread();
  WaitFor();
}

// Each lambda holds the handler by reference. OnDeliveryDelay is not touched here and keeps
// whatever the owner set.
void TZOLDynamicPassword::SetEvents(TZOLSysManagerEvents& h) {
  OnProxyConnecting = [&h](uint8_t kind, const std::u16string& host, int32_t port) {
    h.OnSysProxyConnecting(kind, host, port);
  };
  OnProxyError = [&h](uint8_t kind, const std::u16string& text) { h.OnSysProxyError(kind, text); };
  OnProxyConnected = [&h] { h.OnSysProxyConnected(); };
  OnResolving = [&h](const std::u16string& host, int32_t port) { h.OnSysResolving(host, port); };
  OnConnected = [&h] { h.OnSysConnected(); };
  OnSocketError = [&h](const std::u16string& text) { h.OnSysSocketError(text); };
  // The answer came as bytes, widened one to one: narrowing restores them.
  OnResult = [&h](int32_t code, const std::u16string& text, const std::u16string& answer) {
    h.OnSysResult(code, text, UnicodeToAnsiRaw(answer));
  };
  OnError = nullptr;
  OnPasswordRequestLine = [&h](const std::u16string& line) { h.OnSysPasswordRequestLine(line); };
  OnRegistrationRequestLine = [&h](const std::u16string& line) { h.OnSysRegistrationRequestLine(line); };
  OnRegistered = [&h] { h.OnSysRegistered(); };
  OnPassword = [&h](const std::u16string& password) { h.OnSysPassword(password); };
  OnAuthFailed = [&h](const std::u16string& password) { h.OnSysAuthFailed(password); };
}

void TZOLDynamicPassword::SetCharset(std::u16string_view name) {
  // Checked before the lock is taken: a name that throws leaves the earlier charset in place. A
  // new name applies from the next request on, since a pending one already carries its own copy.
  ValidateCharsetName(name, u"");
  std::lock_guard<std::mutex> g(lock_);
  charset_ = std::u16string(name);
}

void TZOLDynamicPassword::Request(uint8_t kind) {
  uint8_t idle = kBusyNone;
  // The compare-exchange lets one caller move the state from idle to busy; any other gets the
  // exception before pending_ is touched, so a running request's snapshot can't be overwritten.
  if (!busy_.compare_exchange_strong(idle, kind, std::memory_order_acq_rel)) throw ESysManagerBusy();
  {
    std::lock_guard<std::mutex> g(lock_);
    // The values are positional and must follow the member order of TSysManagerRequest. Most are
    // strings of the same type, so two swapped ones would still compile.
    pending_ = TSysManagerRequest{EMail,       OperatorText, BandChannel, Description, Country,
                                  City,        Password,     ServerHost,  ManagerHost, ManagerPort,
                                  ProxyMode,   DeliveryDelayMs, charset_};
  }
  (kind == kBusyPassword ? passwordRequested_ : registrationRequested_).store(true, std::memory_order_release);
  WakeUp();
}

void TZOLDynamicPassword::RequestPassword() { Request(kBusyPassword); }
void TZOLDynamicPassword::RequestRegistration() { Request(kBusyRegistration); }

void TZOLDynamicPassword::Cancel() noexcept {
  if (busy_.load(std::memory_order_acquire) == kBusyNone) return;
  cancelRequested_.store(true, std::memory_order_release);
  WakeUp();
}

// The terminate flag is set before the connection is aborted, so a network call that fails because
// of the abort finds Terminated() true and ends without reporting an error.
void TZOLDynamicPassword::StopThread() noexcept {
  cancelRequested_.store(true, std::memory_order_release);
  Terminate();  // sets the flag, then WakeUp()
  connection_->AbortStop();
  connection_->WakeUp();
}

// The worker sleeps on its connection, so that is where a wake-up has to go.
void TZOLDynamicPassword::WakeUp() noexcept { connection_->WakeUp(); }

void TZOLDynamicPassword::ReportFailure(const std::u16string& text) {
  // The owner may leave OnError unset; a failed request must still reach it.
  if (OnError)
    OnError(text);
  else if (OnSocketError)
    OnSocketError(text);
}

void TZOLDynamicPassword::EndRequest() noexcept {
  // Before the last event: its handler may start the next request at once.
  ended_ = true;
  // Cleared before busy_ is released: a cancel that came too late for this request must not drop
  // the next one, which can be accepted as soon as busy_ is 0.
  cancelRequested_.store(false, std::memory_order_release);
  busy_.store(kBusyNone, std::memory_order_release);
}

void TZOLDynamicPassword::Execute() {
  connection_->Sleep(kWaitInfinite);
  while (!Terminated()) {
    try {
      Pass();
    } catch (const std::exception& e) {
      try {
        // Reporting calls an owner's handler, which may throw as well; the outer catch swallows
        // that so the thread keeps running.
        ReportFailure(DecodeUtf8(e.what()));
      } catch (...) {
      }
    }
  }
  try {
    connection_->AbortClose();
  } catch (...) {
  }
}

void TZOLDynamicPassword::Pass() {
  // A cancelled request that has not started is dropped here: both flags are cleared and the state
  // returns to idle, with no event to tell the owner.
  if (cancelRequested_.exchange(false, std::memory_order_acq_rel)) {
    passwordRequested_.store(false, std::memory_order_release);
    registrationRequested_.store(false, std::memory_order_release);
    busy_.store(kBusyNone, std::memory_order_release);
  }
  uint8_t kind = kBusyNone;
  if (registrationRequested_.exchange(false, std::memory_order_acq_rel))
    kind = kBusyRegistration;
  else if (passwordRequested_.exchange(false, std::memory_order_acq_rel))
    kind = kBusyPassword;
  if (kind == kBusyNone) {
    connection_->Sleep(kWaitInfinite);
    return;
  }
  TSysManagerRequest r;
  {
    std::lock_guard<std::mutex> g(lock_);
    r = pending_;
    // The worker's copy is now the one in use, so the static password need not stay in the shared
    // snapshot.
    pending_.Password.clear();
  }
  busy_.store(kind, std::memory_order_release);
  ended_ = false;
  try {
    if (kind == kBusyPassword)
      PasswordRequest(r);
    else
      RegistrationRequest(r);
  } catch (const std::exception& e) {
    // The closing event has already fired, so this request must not be ended again; Execute's
    // catch reports the exception instead.
    if (ended_) throw;  // from an event handler after the end
    EndRequest();
    ReportFailure(DecodeUtf8(e.what()));
    return;
  }
  if (!ended_) EndRequest();  // stopped: no event
}

// Returns true only with an open connection and no stop requested. On false the request is over:
// either its failure event has fired or the thread is stopping.
bool TZOLDynamicPassword::ConnectFor(const TSysManagerRequest& r, bool passwordRequest) {
  TZOLConnection& c = *connection_;
  try {
    c.SetHost(r.ManagerHost);
    c.SetPort(r.ManagerPort);
    ApplyMakerParams(c, maker_, r.ProxyMode);
    // The registration reads its answer up to the peer's close as well; the
    // password request wants a close without answer to be an error.
    c.RaiseOnPeerClosed = passwordRequest;
    c.OnProxyConnecting = OnProxyConnecting;
    c.OnProxyConnected = OnProxyConnected;
    c.OnResolving = OnResolving;
    c.OnSocketError = OnSocketError;
    c.OnConnected = OnConnected;
    if (passwordRequest) c.ClearWakeUp();
    // The proxy error is caught ahead of the general one because it carries the ProxyKind that
    // OnProxyError needs. An exception thrown by a progress handler during the connect lands in
    // the general catch and is reported as a socket error.
    c.Connect();
  } catch (const EZOLErrorConnectionProxy& e) {
    if (Terminated()) return false;
    EndRequest();
    if (OnProxyError) OnProxyError(e.ProxyKind, DecodeUtf8(e.what()));
    return false;
  } catch (const std::exception& e) {
    if (Terminated()) return false;
    EndRequest();
    if (OnSocketError) OnSocketError(DecodeUtf8(e.what()));
    return false;
  }
  if (Terminated()) return false;
  if (!c.IsOpen()) {
    // A connect that returned without a socket.
    EndRequest();
    if (OnSocketError) OnSocketError(AnsiToUnicodeRaw(SysSocketErrorText(c.LastSocketError())));
    return false;
  }
  return true;
}

bool TZOLDynamicPassword::Exchange(const std::string& line, const TLineEvent& onLine, const std::u16string& shown,
                                   std::string& answer) {
  TZOLConnection& c = *connection_;
  std::string raw;
  try {
    if (onLine) onLine(shown);
    std::string out = line;
    out += "\r\n";
    c.WriteAll(out.data(), static_cast<int32_t>(out.size()));
    c.Flush();
    // One byte over the cap tells a line that was cut from one that fits.
    c.ReadLine(raw, kSmMaxAnswerBytes + 1);
    c.AbortClose();
  } catch (const EZOLErrorConnection& e) {
    c.AbortClose();
    if (Terminated()) return false;
    EndRequest();
    if (OnSocketError) OnSocketError(DecodeUtf8(e.what()));
    return false;
  } catch (...) {
    // Reached, for example, when the onLine handler throws: the connection is closed first, then
    // Pass ends the request and reports the failure.
    c.AbortClose();
    throw;
  }
  if (Terminated()) return false;
  // Measured before trimming, so surrounding blanks count. A line of 4096 bytes passes; a longer
  // one arrives cut to 4097 and is refused.
  if (raw.size() > static_cast<size_t>(kSmMaxAnswerBytes)) {
    EndRequest();
    if (OnResult) OnResult(kSmResultInvalidAnswer, u"answer longer than 4096 bytes", u"");
    return false;
  }
  answer = TrimA(raw);
  return true;
}

void TZOLDynamicPassword::PasswordRequest(const TSysManagerRequest& r) {
  // Emptied at the start, so a failed request doesn't leave the previous password readable.
  receivedPassword_.clear();
  // Built first: a value that would break the line fails before connecting.
  const std::string line = BuildPasswordRequestLine(r, true);
  const std::u16string shown = AnsiToUnicodeRaw(BuildPasswordRequestLine(r, false));
  std::string answer;
  if (!ConnectFor(r, true) || !Exchange(line, OnPasswordRequestLine, shown, answer)) return;
  switch (ClassifyPasswordAnswer(answer)) {
    case TPasswordAnswer::NoAnswer:
      EndRequest();
      if (OnResult) OnResult(kSmResultNoAnswer, u"no answer", AnsiToUnicodeRaw(answer));
      return;
    case TPasswordAnswer::Invalid:
      // Never echoed: it may be a password with stray bytes in it.
      EndRequest();
      if (OnResult) OnResult(kSmResultInvalidAnswer, u"answer holds control bytes", u"");
      return;
    case TPasswordAnswer::AuthFailed:
      EndRequest();
      if (OnAuthFailed) OnAuthFailed(r.Password);
      return;
    case TPasswordAnswer::Password:
      break;
  }
  // The request stays busy during the delay, so a new one is refused until the password is
  // delivered. A stop during the wait discards the password: nothing is stored and no event fires.
  if (r.DeliveryDelayMs > 0) {
    if (OnDeliveryDelay) OnDeliveryDelay();
    connection_->Sleep(WaitMsFromRemaining(r.DeliveryDelayMs));
    if (Terminated()) return;
  }
  receivedPassword_ = AnsiToUnicodeRaw(answer);
  EndRequest();
  // The state is already idle here, so the handler may start another request; it runs only after
  // this handler returns, as both use the worker thread.
  if (OnPassword) OnPassword(receivedPassword_);
}

void TZOLDynamicPassword::RegistrationRequest(const TSysManagerRequest& r) {
  converter_.SetCharset(r.CharsetName);
  const std::string line = BuildRegistrationRequestLine(r, converter_);
  // Converted back from the finished line, so the report shows the texts as the charset and the
  // byte caps left them.
  const std::u16string shown = converter_.AnsiToUnicode(line);
  std::string answer;
  if (!ConnectFor(r, false) || !Exchange(line, OnRegistrationRequestLine, shown, answer)) return;
  // One call covers every case below, since each fires at most one event and then returns.
  EndRequest();
  switch (ClassifyRegistrationAnswer(answer)) {
    case TRegistrationAnswer::Registered:
      if (OnRegistered) OnRegistered();
      return;
    case TRegistrationAnswer::NameInUse:
      if (OnResult)
        OnResult(kSmResultNameInUse, u"Callsign/User \"" + r.OperatorText + u"\" already in use",
                 AnsiToUnicodeRaw(answer));
      return;
    case TRegistrationAnswer::WrongAuth:
      if (OnResult)
        OnResult(kSmResultWrongAuth, u"Wrong auth value(s) or user is online", AnsiToUnicodeRaw(answer));
      return;
    case TRegistrationAnswer::Invalid:
      if (OnResult) OnResult(kSmResultInvalidAnswer, u"answer holds control bytes", u"");
      return;
    case TRegistrationAnswer::Unknown:
      if (OnResult) OnResult(kSmResultUnknownAnswer, u"got unknown answer", AnsiToUnicodeRaw(answer));
      return;
  }
}
