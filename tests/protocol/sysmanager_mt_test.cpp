// The System Manager client against the test System Manager
// (tests/server/sysmanager.py) on loopback, and once through danted.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/hostname.h"
#include "client/config.h"
#include "net/connmaker.h"
#include "protocol/managerevents.h"
#include "protocol/sysmanager.h"
#include "support/events.h"
#include "support/sysmanagerpeer.h"
#include "support/waits.h"
#include "tests/net/support/sockpeers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The static password is what the client sends, the dynamic one what the peer answers. They
// differ, so a test can tell which of them an event carries.
const std::u16string kStatic = u"St4ticPw";
const std::u16string kDynamic = u"Dyn4mic9";
// The events that can end a request. Progress events such as Resolving and Connected are left out,
// or Run would return too early.
const std::vector<std::string> kEnds = {"Result", "Password", "AuthFailed", "SocketError",
                                        "ProxyError", "Registered", "Error"};

// The manager's side: every handler into the log. It leaves OnError unset,
// as the client manager does.
struct TSysHandler : TZOLSysManagerEvents {
  explicit TSysHandler(TEventLog& log) : Log(log) {}
  void OnSysProxyError(uint8_t kind, const std::u16string& text) override { Log.Add("ProxyError", text, u"", kind); }
  void OnSysResolving(const std::u16string& host, int32_t port) override { Log.Add("Resolving", host, u"", port); }
  void OnSysConnected() override { Log.Add("Connected"); }
  void OnSysSocketError(const std::u16string& text) override { Log.Add("SocketError", text); }
  void OnSysResult(int32_t code, const std::u16string& text, const std::string& answer) override {
    // The code goes into the entry's Code, the message into Text and the manager's raw answer into
    // Extra, where the tests read them.
    Log.Add("Result", text, AnsiToUnicodeRaw(answer), code);
  }
  void OnSysPasswordRequestLine(const std::u16string& line) override { Log.Add("PasswordRequestLine", line); }
  void OnSysRegistrationRequestLine(const std::u16string& line) override {
    Log.Add("RegistrationRequestLine", line);
  }
  void OnSysRegistered() override { Log.Add("Registered"); }
  void OnSysPassword(const std::u16string& password) override { Log.Add("Password", password); }
  void OnSysAuthFailed(const std::u16string& password) override { Log.Add("AuthFailed", password); }
  void OnSysProxyConnecting(uint8_t kind, const std::u16string& host, int32_t port) override {
    // Kind and port share one number: kind 4 with port 1080 gives 401080. A port has at most five
    // digits, so the two cannot mix.
    Log.Add("ProxyConnecting", host, u"", kind * 100000 + port);
  }
  void OnSysProxyConnected() override { Log.Add("ProxyConnected"); }
  TEventLog& Log;
};

// Each test drives a real client against a peer process and reads the outcome from the event log.
// Member order matters: dp_ is declared after the parameters, maker, log and handler it works
// with, so it is destroyed before them.
class SysManager : public ::testing::Test {
 protected:
  void SetUp() override {
    inet_.ActivityTimeout = 30;  // the longest the settings allow: a peer that answers is never cut
    Make();
  }

  // Builds a fresh client from the present inet_. Tests that change inet_ call this again
  // afterwards, and must set ManagerPort after it, because the new client does not have the old
  // one's port.
  void Make() {
    // The old client was built on the old maker, so it has to go before that maker is replaced.
    dp_.reset();
    maker_ = std::make_unique<TZOLConnectionMaker>(inet_);
    // Connects and proxies on loopback must come, however slowly.
    maker_->SetConnectTimeoutMs(kEventWaitMs);
    maker_->SetProxyConnectTimeoutMs(kEventWaitMs);
    dp_ = std::make_unique<TZOLDynamicPassword>(*maker_);
    dp_->SetEvents(handler_);
    // Tests poll this count to learn that a delay has begun before they cancel or stop it.
    dp_->OnDeliveryDelay = [this] { ++delays_; };
    dp_->EMail = u"op@example.org";
    dp_->Password = kStatic;
    dp_->ServerHost = u"zol.example";
    dp_->OperatorText = u"K1ABC, Joe";
    dp_->BandChannel = u"PC Only";
    dp_->Description = u"Test";
    dp_->Country = u"Germany";
    dp_->City = u"Berlin";
    dp_->ManagerHost = u"127.0.0.1";
    dp_->Start();
  }

  // The port is known once the peer runs, so it is passed on here. A failed ASSERT leaves just
  // this helper, not the test that called it.
  void StartPeer(const std::vector<std::string>& options) {
    const std::string failure = peer_.Start(options);
    ASSERT_EQ("", failure);
    dp_->ManagerPort = peer_.Port();
  }

  // Runs one request to its end and returns the entry that ended it.
  TEventEntry Run(bool password) {
    // The outcome event may be logged shortly before the client is free again, and a request made
    // while it is busy throws.
    EXPECT_TRUE(PollUntil([&] { return dp_->Busy() == 0; }));
    // Outcomes logged before this point belong to earlier requests and must not be taken for this
    // one.
    const size_t from = log_.Entries().size();
    if (password)
      dp_->RequestPassword();
    else
      dp_->RequestRegistration();
    const int at = log_.WaitAny(kEnds, kEventWaitMs, from);
    if (at < 0) {
      ADD_FAILURE() << "no outcome:\n" << log_.Dump();
      // ASSERT cannot be used in a function that returns a value. The empty entry has no name, so
      // the caller's own comparison fails too.
      return {};
    }
    return log_.Entries()[static_cast<size_t>(at)];
  }

  // No event text but the two made for them carries either password.
  void ExpectNoSecretShown() {
    for (const TEventEntry& e : log_.Entries()) {
      // AuthFailed carries the password that was refused and Password the one received, so both
      // may hold a secret.
      if (e.Name == "AuthFailed" || e.Name == "Password") continue;
      for (const std::u16string* t : {&e.Text, &e.Extra})
        for (const std::u16string& secret : {kStatic, kDynamic})
          EXPECT_EQ(std::u16string::npos, t->find(secret)) << e.Name << ": " << U8(*t);
    }
  }

  TZOLInternetParameters inet_;
  std::unique_ptr<TZOLConnectionMaker> maker_;
  TEventLog log_;
  TSysHandler handler_{log_};
  std::unique_ptr<TZOLDynamicPassword> dp_;
  std::atomic<int> delays_{0};  // delivery delays begun
  TSysManagerPeer peer_;
};

TEST_F(SysManager, PasswordAnswers) {
  // The rows are also the peer's script: one --dp option per row, in the same order, so the nth
  // request meets the nth answer. The two repeat rows test the limit from both sides: 4096 bytes
  // pass, 4097 do not.
  const struct {
    const char* answer;
    const char* event;
    int32_t code;
    std::u16string text;
  } cases[] = {
      {"text:Dyn4mic9", "Password", 0, kDynamic},
      {"text:  Dyn4mic9 \\t", "Password", 0, kDynamic},  // trimmed
      {"A", "AuthFailed", 0, kStatic},
      {"-", "Result", 11, u"no answer"},
      {"text:", "Result", 11, u"no answer"},
      {"text:ab-12", "AuthFailed", 0, kStatic},
      {"text:ab\\x01cd", "Result", 15, u"answer holds control bytes"},
      {"repeat:4097:a", "Result", 15, u"answer longer than 4096 bytes"},
      {"repeat:4096:a", "Password", 0, std::u16string(4096, u'a')},
      {"close", "SocketError", 0, u""},  // the transport's text, checked below
  };
  std::vector<std::string> options;
  for (const auto& c : cases) options.insert(options.end(), {"--dp", c.answer});
  StartPeer(options);
  for (const auto& c : cases) {
    const TEventEntry end = Run(true);
    EXPECT_EQ(c.event, end.Name) << c.answer << "\n" << log_.Dump();
    EXPECT_EQ(c.code, end.Code) << c.answer;
    // An empty text marks the row whose message comes from the transport. Its wording depends on
    // how the close reaches the client, so two forms are accepted.
    if (!c.text.empty()) {
      EXPECT_EQ(U8(c.text), U8(end.Text)) << c.answer;
    } else {
      EXPECT_TRUE(end.Text == u"Peer disconnected" || end.Text.find(u"(104)") != std::u16string::npos)
          << U8(end.Text);
    }
  }
  const auto requests = peer_.WaitRequests(std::size(cases));
  ASSERT_EQ(std::size(cases), requests.size());
  for (const std::string& r : requests)
    EXPECT_EQ("DP:<EA>op@example.org</EA><PW>St4ticPw</PW><Sr>zol.example</Sr>", r);
  EXPECT_EQ(std::size(cases), log_.Count("PasswordRequestLine"));
  for (const TEventEntry& e : log_.Entries()) {
    if (e.Name == "PasswordRequestLine") {
      // The line given to the owner has an empty PW field, while the line on the wire, checked
      // above, has the password.
      EXPECT_EQ("DP:<EA>op@example.org</EA><PW></PW><Sr>zol.example</Sr>", U8(e.Text));
    }
  }
  // The first Result in the log comes from the fourth row, "-", and its Extra holds the answer as
  // received.
  EXPECT_EQ(u"-", log_.Entries()[static_cast<size_t>(log_.WaitAny({"Result"}))].Extra);
  ExpectNoSecretShown();
}

TEST_F(SysManager, RegistrationAnswersAndTheExactLine) {
  // One --ig option for each registration below, in order. The blanks around NOK check that the
  // answer is trimmed before it is compared.
  StartPeer({"--ig", "OK", "--ig", "text: NOK ", "--ig", "NU", "--ig", "what", "--ig", "text:N\\x02U", "--ig",
             "close"});
  ASSERT_NO_THROW(dp_->SetCharset(u"CP1251"));
  // This letter is the single byte C6 in CP1251, which the expected line below shows, while event
  // texts keep it as Unicode.
  dp_->OperatorText = u"\u0416\u0416 Joe";
  // Longer than the field allows: 43 of the 50 letters are expected on the wire.
  dp_->City = std::u16string(50, u'c');
  // A password request first: it must not change how a registration reads.
  EXPECT_EQ("Password", Run(true).Name);

  // An answer with control bytes is not passed on: its row expects an empty answer, unlike the
  // unknown "what", which is handed over as it came.
  const struct {
    const char* event;
    int32_t code;
    std::u16string text;
    std::u16string answer;
  } cases[] = {
      {"Registered", 0, u"", u""},
      {"Result", 14, u"Wrong auth value(s) or user is online", u"NOK"},
      {"Result", 13, u"Callsign/User \"\u0416\u0416 Joe\" already in use", u"NU"},
      {"Result", 12, u"got unknown answer", u"what"},
      {"Result", 15, u"answer holds control bytes", u""},
      {"Result", 12, u"got unknown answer", u""},  // closed without an answer
  };
  for (const auto& c : cases) {
    const TEventEntry end = Run(false);
    EXPECT_EQ(c.event, end.Name) << U8(c.text) << "\n" << log_.Dump();
    EXPECT_EQ(c.code, end.Code);
    EXPECT_EQ(U8(c.text), U8(end.Text));
    EXPECT_EQ(U8(c.answer), U8(end.Extra));
  }
  const std::string line = "IG:<ON>\xC6\xC6 Joe</ON><EA>op@example.org</EA><BC>PC Only</BC><DS>Test</DS>"
                           "<NN>Germany</NN><CT>" + std::string(43, 'c') + "</CT>";
  const auto requests = peer_.WaitRequests(1 + std::size(cases));
  ASSERT_EQ(1 + std::size(cases), requests.size());
  // Entry 0 is the password request made first; the six registrations follow it.
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(line, requests[i]);
  const std::string shown = U8(u"IG:<ON>\u0416\u0416 Joe</ON><EA>op@example.org</EA>");
  for (const TEventEntry& e : log_.Entries()) {
    if (e.Name == "RegistrationRequestLine") {
      EXPECT_EQ(shown, U8(e.Text).substr(0, shown.size()));
    }
  }
  ExpectNoSecretShown();
}

TEST_F(SysManager, SilentPeerIsBoundedAndASecondRequestIsBusy) {
  inet_.ActivityTimeout = 3;  // the lower limit: the silent peer costs 3 s
  // SetUp built the client with 30 s, so it is rebuilt for the new limit, and before StartPeer,
  // which sets the port in the present client.
  Make();
  StartPeer({"--ig", "silent"});
  const auto start = Clock::now();
  dp_->RequestRegistration();
  // Once the peer has the line, the client is waiting for the answer, so the two calls below
  // surely meet a busy client.
  ASSERT_EQ(1u, peer_.WaitRequests(1).size());
  EXPECT_THROW(dp_->RequestPassword(), ESysManagerBusy);
  EXPECT_THROW(dp_->RequestRegistration(), ESysManagerBusy);
  dp_->Cancel();  // a request already reading runs on
  const int at = log_.WaitAny(kEnds);
  ASSERT_GE(at, 0) << log_.Dump();
  const TEventEntry end = log_.Entries()[static_cast<size_t>(at)];
  EXPECT_EQ("SocketError", end.Name);
  EXPECT_EQ("Read timed out", U8(end.Text));
  // The bound is 100 ms under the 3 s limit to allow for coarse timing. There is no upper bound,
  // as a loaded machine may be late.
  EXPECT_GE(end.At - start, 2900ms);
  // The client is free again.
  EXPECT_EQ("Password", Run(true).Name) << log_.Dump();
}

TEST_F(SysManager, RefusedPortAndBrokenValuesReachTheOwner) {
  const TClosedLoopbackPort closed;
  dp_->ManagerPort = closed.Port();
  TEventEntry end = Run(true);
  EXPECT_EQ("SocketError", end.Name) << log_.Dump();
  EXPECT_NE(std::string::npos, U8(end.Text).find("refused")) << U8(end.Text);
  // A refused connection must not be reported as connected first.
  EXPECT_EQ(0u, log_.Count("Connected"));

  // A password that would break the line fails before connecting, unshown.
  dp_->Password = u"St4ticPw</PW>";
  end = Run(true);
  EXPECT_EQ("SocketError", end.Name) << log_.Dump();
  // The message names the field, PW, but not its value. The bad password contains the static one,
  // so the check below would find it.
  EXPECT_NE(std::string::npos, U8(end.Text).find("PW")) << U8(end.Text);
  ExpectNoSecretShown();
  EXPECT_EQ(0, dp_->Busy());
}

TEST_F(SysManager, DeliveryDelayCancelAndStop) {
  StartPeer({"--dp", "text:Dyn4mic9"});
  dp_->DeliveryDelayMs = 400;
  auto start = Clock::now();
  TEventEntry end = Run(true);
  EXPECT_EQ("Password", end.Name);
  EXPECT_GE(end.At - start, 400ms);

  // Cancel during the delay ends it; the password still comes. An hour's
  // delay: only the cancel can end it within the wait.
  dp_->DeliveryDelayMs = 3600000;
  dp_->RequestPassword();
  // The count runs over the whole test: the first request made it 1, this one makes it 2 and the
  // last one 3.
  ASSERT_TRUE(PollUntil([&] { return delays_.load() == 2; }));
  dp_->Cancel();
  // Two in all: one from the first request and one from the cancelled delay.
  ASSERT_TRUE(log_.WaitCount("Password", 2)) << log_.Dump();

  // A stop during the delay ends the request without the password.
  ASSERT_TRUE(PollUntil([&] { return dp_->Busy() == 0; }));
  dp_->RequestPassword();
  ASSERT_TRUE(PollUntil([&] { return delays_.load() == 3; }));
  dp_->StopThread();
  const bool ended = PollUntil([&] { return dp_->Finished(); });
  // Destroying a client whose thread still sleeps would hang the test, so on failure it is leaked
  // on purpose.
  if (!ended) (void)dp_.release();  // still in the hour's delay: left behind, not waited for
  ASSERT_TRUE(ended) << "the stop did not end the delay";
  dp_.reset();
  // Counted after the client is gone, when no late event can follow. The stopped request must have
  // added none.
  EXPECT_EQ(2u, log_.Count("Password"));
}

TEST_F(SysManager, StopEndsASilentRequestPromptly) {
  // The longest activity time-out, so that a stop that waited for it shows.
  inet_.ActivityTimeout = 30;
  Make();
  StartPeer({"--dp", "silent"});
  dp_->RequestPassword();
  // The stop is to meet a client that is already reading, so the test waits until the request has
  // arrived.
  ASSERT_EQ(1u, peer_.WaitRequests(1).size());
  const auto start = Clock::now();
  dp_.reset();
  // The bound lies well under the 30 s time-out, so waiting that out would fail, yet leaves room
  // for a slow machine.
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_EQ(0u, log_.Count("Password"));
}

TEST_F(SysManager, PasswordThroughDanted) {
  StartPeer({"--dp", "text:Dyn4mic9"});
  TProxyProcess dante;
  // Started as root, danted is given the accounts to run under; otherwise the setting stays empty.
  const std::string users = ::geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody" : "";
  const std::string failure =
      dante.Start(TestsDir() + "/net/data/danted.conf.in", {{"METHOD", "none"}, {"USERS", users}},
                  {"danted", "-f", "@CONF@", "-p", "@DIR@/proxy.pid", "-N", "1"});
  ASSERT_EQ("", failure);
  inet_.ProxyType = 4;  // SOCKS5
  inet_.ProxyAddress = u"127.0.0.1";
  inet_.ProxyPort = dante.Port();
  // Make replaces the client and with it the port StartPeer had set, so the port is put back
  // below.
  const uint16_t port = peer_.Port();
  Make();
  dp_->ManagerPort = port;
  dp_->ProxyMode = 2;
  const TEventEntry end = Run(true);
  EXPECT_EQ("Password", end.Name) << log_.Dump() << dante.Output();
  EXPECT_EQ(U8(kDynamic), U8(end.Text));
  EXPECT_EQ(1u, peer_.WaitRequests(1).size());
  // The route goes through the proxy: without it the request fails.
  dante.Stop();
  // With the proxy stopped, a client that fell back to a direct connection would still succeed and
  // add a second request at the peer.
  const TEventEntry failed = Run(true);
  EXPECT_TRUE(failed.Name == "SocketError" || failed.Name == "ProxyError") << log_.Dump();
  EXPECT_EQ(1u, peer_.Requests().size());
}

}  // namespace
