// The one-shot System Manager requests of the command line: register (a new
// static password sent to the account's e-mail address) and dynpass (a new
// dynamic password, kept in the cache). Each drives its own System Manager
// client over a connection maker of the [Internet] settings; the client's
// events run on its thread and are handed to the main thread, which writes
// the lines, keeps the password and ends the run. No password is written.
#include <deque>
#include <functional>
#include <mutex>

#include "app/run.h"
#include "app/signals.h"
#include "base/console.h"
#include "base/numbers.h"
#include "client/cachefiles.h"
#include "client/logtexts.h"
#include "net/connmaker.h"
#include "net/resolver.h"
#include "protocol/sysmanager.h"

namespace {

// The code a transport failure on the way to the System Manager carries (the
// same the manager gives it); a one-shot request ends with it.
constexpr int32_t kSmTransportError = 19;

// Calls passed from the System Manager client's thread to the main thread.
class TMainQueue {
 public:
  void Post(std::function<void()> call) {
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back(std::move(call));
  }
  void Serve() {
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard<std::mutex> g(lock_);
      calls.swap(calls_);
    }
    for (auto& call : calls) call();
  }

 private:
  std::mutex lock_;
  std::deque<std::function<void()>> calls_;
};

}  // namespace

void TZOLRun::WriteAccountLines(bool withServer) {
  const TZOLAccount& a = setup_->Account;
  WriteLine(u"CallsignOpname: " + AccountLoginOperatorName(a));
  WriteLine(u"EMail: " + AccountLoginEMail(a));
  WriteLine(u"BandChannel: " + AccountLoginBandText(a));
  WriteLine(u"Description: " + AccountLoginDescription(a));
  WriteLine(u"Country: " + AccountLoginCountry(a));
  WriteLine(u"CityCityPart: " + AccountLoginCity(a));
  const auto& work = setup_->Server.Work;
  if (withServer) WriteLine(u"Server: " + FormatSockAddrPort(work.ServerAddress, work.ServerPort));
  WriteLine(u"Manager: " + FormatSockAddrPort(setup_->Manager.ManagerAddress, setup_->Manager.ManagerPort));
}

void TZOLRun::RunRegister() {
  WriteLine(u"Getting new static password for:");
  WriteAccountLines(false);
  RunSystemManagerRequest(false);
}

void TZOLRun::RunDynPass() {
  WriteLine(u"Getting new dynamic password for:");
  WriteAccountLines(true);
  RunSystemManagerRequest(true);
}

void TZOLRun::RunSystemManagerRequest(bool dynamicPassword) {
  const TZOLAccount& account = setup_->Account;
  const std::u16string email = AccountLoginEMail(account);
  const std::u16string serverHost = setup_->Server.Work.ServerAddress;
  const std::u16string managerAddress =
      FormatSockAddrPort(setup_->Manager.ManagerAddress, setup_->Manager.ManagerPort);
  TZOLConnectionMaker maker(setup_->Internet);
  TZOLDynamicPassword client(maker);
  client.EMail = email;
  client.OperatorText = AccountLoginOperatorName(account);
  client.BandChannel = AccountLoginBandText(account);
  client.Description = AccountLoginDescription(account);
  client.Country = AccountLoginCountry(account);
  client.City = AccountLoginCity(account);
  client.Password = AccountLoginPassword(account);
  client.ServerHost = serverHost;
  client.ManagerHost = setup_->Manager.ManagerAddress;
  client.ManagerPort = setup_->Manager.ManagerPort;
  if (!account.CharsetName.empty()) client.SetCharset(account.CharsetName);

  bool done = false;
  oneShot_ = true;
  oneShotStop_ = [&done](const std::u16string&) { done = true; };
  TMainQueue main;
  client.OnProxyConnecting = [&](uint8_t kind, const std::u16string& host, int32_t port) {
    main.Post([this, kind, host, port] { OnProxyConnecting(kind, host, port); });
  };
  client.OnProxyConnected = [&] { main.Post([this] { OnProxyConnected(); }); };
  client.OnProxyError = [&](uint8_t, const std::u16string& text) {
    // A request that could not reach the System Manager has failed.
    main.Post([this, text] {
      exitCode_ = kSmTransportError;
      OnProxyConnectError(0, text);
    });
  };
  client.OnResolving = [&](const std::u16string& host, int32_t port) {
    main.Post([this, host, port] {
      LogLine(u"Connecting to ZOL System Manager: " + FormatSockAddrPort(host, port) + u" ...");
    });
  };
  client.OnConnected = [&] { main.Post([this] { LogLine(u"Connected to ZOL System Manager: OK"); }); };
  client.OnSocketError = [&](const std::u16string& text) {
    main.Post([this, text, managerAddress] {
      OnManagerError(kSmTransportError, u"CONNECT: " + text, managerAddress);
    });
  };
  client.OnResult = [&](int32_t code, const std::u16string& text, const std::u16string&) {
    main.Post([this, code, text, managerAddress] { OnManagerError(code, u"PROTOCOL: " + text, managerAddress); });
  };
  client.OnPasswordRequestLine = [&](const std::u16string&) {
    main.Post([this, email] { LogLine(DynPasswordRequestedText(debugMarker_, email)); });
  };
  client.OnRegistrationRequestLine = [&](const std::u16string&) {
    main.Post([this, email] { OnStaticPasswordRequested(email); });
  };
  client.OnRegistered = [&] { main.Post([this, email] { OnStaticPasswordSent(email); }); };
  client.OnPassword = [&](const std::u16string& password) {
    main.Post([this, password, email, serverHost] {
      // A cache that cannot be read knows no password: the new one is
      // reported, and its save fails with its own line.
      std::u16string newest, exact;
      const bool known = FindCachedPasswords(email, serverHost, newest, exact) && exact == password;
      OnGotDynamicPassword(known);
      if (!known) OnDynamicPasswordSave(email, serverHost, password, true);
    });
  };
  // The refused static password itself never reaches a line.
  client.OnAuthFailed = [&](const std::u16string&) {
    main.Post([this, managerAddress] { OnManagerError(15, u"invalid static password", managerAddress); });
  };

  client.Start();
  if (dynamicPassword)
    client.RequestPassword();
  else
    client.RequestRegistration();
  while (!done && !stopRequested_) {
    main.Serve();
    if (done) break;
    for (int signo; (signo = WaitSignal(done ? 0 : 20)) != 0;) HandleSignal(signo);
  }
  client.StopThread();
  client.WaitFor();
  main.Serve();
  oneShotStop_ = nullptr;
  if (stopRequested_ && !stopReason_.empty()) LogLine(u"Aborted [" + stopReason_ + u"]");
  FlushOutput();
}
