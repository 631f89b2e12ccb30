// The main-server checker against the test probe peer
// (tests/server/sysmanager.py) on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/config.h"
#include "net/connmaker.h"
#include "net/linkattr.h"
#include "protocol/checker.h"
#include "protocol/logininfo.h"
#include "protocol/managerevents.h"
#include "protocol/server.h"
#include "support/events.h"
#include "support/sysmanagerpeer.h"
#include "support/waits.h"
#include "tests/net/support/sockpeers.h"

namespace {

using namespace std::chrono_literals;

// The probe line: the anonymous identity, no network, option word 0.
const std::string kProbeLine =
    "CT:<VX>2014004</VX><EA>@</EA><PW></PW><ON></ON><CL>2</CL><BC>PC Only</BC><DS></DS><NN></NN><CT></CT><NT></NT>";

// The manager's side: every handler into the log.
struct TCheckerHandler : TZOLCheckerEvents {
  explicit TCheckerHandler(TEventLog& log) : Log(log) {}
  void OnCheckerMainAvailable(bool alt) override { Log.Add("MainAvailable", u"", u"", alt); }
  void OnCheckerProbeResult(bool alt, const std::u16string& host, int32_t port, bool ok,
                            const std::u16string& text) override {
    // A backup server's port is logged with 100000 added. Ports end at 65535, so port 5000 of the
    // backup shows as 105000 and cannot be taken for one of the main server.
    Log.Add(ok ? "ProbeOK" : "ProbeFailed", text, host, port + (alt ? 100000 : 0));
  }
  void OnCheckerError(const std::u16string& text) override { Log.Add("Error", text); }
  // The notes are only counted: the log holds what the manager acts on.
  void OnCheckerInfo(const std::u16string&) override { ++Infos; }
  TEventLog& Log;
  // Atomic because the checker's thread counts up while the test reads.
  std::atomic<int> Infos{0};
};

class Checker : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.Internet.ActivityTimeout = 3;  // the lower limit: a silent peer costs 3 s
    settings_.Internet.ConnectTimeout = 2;
    settings_.Server.Conn.CheckServerInterval = 1;  // 3 s, the lower limit
    // The account is filled in on purpose: kProbeLine has @ as identity and an empty password, so
    // comparing requests with it proves that a probe sends none of this.
    settings_.Account.Callsign = u"K1ABC";
    settings_.Account.Password = u"St4ticPw";
    settings_.Account.CharsetName = u"CP1251";
    maker_ = std::make_unique<TZOLConnectionMaker>(settings_.Internet);
    info_ = std::make_unique<TZOLLoginInfo>(settings_.Account);
    info_->SetLoginPassword(u"St4ticPw");
    // Port 0 only holds the place. The real port is known once a peer listens, and it has to be
    // set before StartCheck.
    server_.SetMain(u"127.0.0.1", 0);
    // The attributes refer to server_, so a later SetMain on it also decides where the next probe
    // goes.
    attrs_.SetServer(&server_);
    attrs_.SetLoginInfo(info_.get());
    attrs_.SetClientVersion(2014004);
  }

  // Creates and starts a checker that stays idle until StartCheck. Pauses, handler and attributes
  // are set before Start, so the thread finds them in place from its first step.
  void Make(int32_t checkIntervalMs = 0, int32_t probePauseMs = 0) {
    checker_ = std::make_unique<TZOLCheckMain>(settings_, *maker_);
    // With the default of 0 the checker keeps the pauses that follow from the settings, 3 s each
    // in this fixture.
    if (checkIntervalMs > 0) checker_->SetPauses(checkIntervalMs, probePauseMs);
    checker_->SetEvents(handler_);
    checker_->SetConnectAttributes(&attrs_);
    checker_->Start();
  }

  // Starts the shared peer and points the main server at the port it got.
  void StartPeer(const std::vector<std::string>& options) {
    const std::string failure = peer_.Start(options);
    ASSERT_EQ("", failure);
    server_.SetMain(u"127.0.0.1", peer_.Port());
  }

  TZOLSetupData settings_;
  std::unique_ptr<TZOLConnectionMaker> maker_;
  std::unique_ptr<TZOLLoginInfo> info_;
  TZOLServer server_;
  TZOLLinkAttr attrs_;
  TEventLog log_;
  TCheckerHandler handler_{log_};
  TSysManagerPeer peer_;
  // Declared last and so destroyed first: its thread ends while the handler, log, attributes and
  // connection maker it uses are still alive.
  std::unique_ptr<TZOLCheckMain> checker_;
};

// Values below 1 give the default of 10 s, 1 is raised to 3 and 1000 is cut to 300. The pause
// between the probes of one series stays at 3 s whatever the setting. The checkers here are never
// started.
TEST_F(Checker, IntervalComesFromTheSettingWithinItsLimits) {
  const struct {
    int32_t setting, seconds;
  } cases[] = {{-1, 10}, {0, 10}, {1, 3}, {3, 3}, {60, 60}, {1000, 300}};
  for (const auto& c : cases) {
    settings_.Server.Conn.CheckServerInterval = c.setting;
    TZOLCheckMain checker(settings_, *maker_);
    EXPECT_EQ(c.seconds, checker.CheckIntervalSec()) << c.setting;
    EXPECT_EQ(c.seconds * 1000, checker.CheckIntervalMs()) << c.setting;
    EXPECT_EQ(3000, checker.ProbePauseMs());
  }
}

TEST_F(Checker, ThreeGoodProbesThreeSecondsApartReportTheMainServer) {
  StartPeer({"--probe", "good"});
  // The real pauses are kept because the spacing of the probes is what this test measures.
  Make();
  checker_->StartCheck();
  ASSERT_TRUE(log_.WaitCount("MainAvailable", 1, kEventWaitMs)) << log_.Dump();
  checker_->StopCheck();
  // The checker probes on at its interval until the stop is taken: the
  // entries up to the verdict are the ones that count.
  const auto entries = log_.Entries();
  ASSERT_GE(entries.size(), 4u) << log_.Dump();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ("ProbeOK", entries[i].Name);
    EXPECT_EQ("OK", U8(entries[i].Text));
    EXPECT_EQ("127.0.0.1", U8(entries[i].Extra));
    // The bare port, without the 100000 added, also shows that the main server was probed.
    EXPECT_EQ(peer_.Port(), entries[i].Code);
  }
  EXPECT_EQ("MainAvailable", entries[3].Name);
  EXPECT_EQ(0, entries[3].Code);  // not the backup server
  // 100 ms less than the 3 s pause leaves room for the time between a probe's end and its log
  // entry.
  EXPECT_GE(entries[1].At - entries[0].At, 2900ms);
  EXPECT_GE(entries[2].At - entries[1].At, 2900ms);
  const auto requests = peer_.WaitRequests(3);
  ASSERT_GE(requests.size(), 3u);
  for (const std::string& r : requests) EXPECT_EQ(kProbeLine, r);
}

TEST_F(Checker, FailedProbesSayWhy) {
  // The close case has two accepted texts because the same event can be seen as an orderly end or
  // as a connection reset, which is error 104 on Linux.
  const struct {
    const char* answer;  // nullptr: a port where nothing listens
    const char* text;  // alternatives split by '|'
  } cases[] = {
      {"badversion", "Invalid last client version"},
      {"nosv", "Could be not ZOL server"},
      {"noal", "Could be not ZOL server"},
      {"notags", "Could be not ZOL server"},
      {"close", "Peer disconnected|(104)"},
      {"silent", "Read timed out"},
      {nullptr, "refused"},
  };
  for (const auto& c : cases) {
    // Each case gets its own peer, so answers cannot carry over from the case before.
    TSysManagerPeer peer;
    if (c.answer) {
      ASSERT_EQ("", peer.Start({"--probe", c.answer}));
    }
    const TClosedLoopbackPort closed;
    const int32_t port = c.answer ? peer.Port() : closed.Port();
    server_.SetMain(u"127.0.0.1", port);
    log_.Clear();
    // With 60 s pauses a second probe cannot start before the checker is destroyed, which is what
    // makes exactly one log entry a fair demand.
    Make(60000, 60000);
    checker_->StartCheck();
    // ProbeOK is waited for too, so an unexpected success fails the case at once without using up
    // the whole wait.
    ASSERT_GE(log_.WaitAny({"ProbeFailed", "ProbeOK"}, kEventWaitMs), 0) << c.text;
    // Destroying the checker ends its thread, so the log is final when it is read.
    checker_.reset();
    const auto entries = log_.Entries();
    ASSERT_EQ(1u, entries.size()) << log_.Dump();
    EXPECT_EQ("ProbeFailed", entries[0].Name);
    const std::string text = U8(entries[0].Text), wanted = c.text;
    bool found = false;
    // Tries each alternative between the bars. For "Peer disconnected|(104)" the first bar is at
    // 17, so the first piece is characters 0 to 16 and from becomes 18. No further bar is found,
    // min gives the length 23, the piece is "(104)", and from becomes 24, which ends the loop.
    for (size_t from = 0; from <= wanted.size();) {
      const size_t bar = std::min(wanted.find('|', from), wanted.size());
      found = found || text.find(wanted.substr(from, bar - from)) != std::string::npos;
      from = bar + 1;
    }
    EXPECT_TRUE(found) << text;
    EXPECT_EQ(port, entries[0].Code);
  }
}

TEST_F(Checker, AFailureStartsTheCountAgain) {
  // The peer uses its answers in order and repeats the last one, so the fourth and all later
  // probes succeed.
  StartPeer({"--probe", "good", "--probe", "good", "--probe", "close", "--probe", "good"});
  Make(50, 50);
  checker_->StartCheck();
  ASSERT_TRUE(log_.WaitCount("MainAvailable", 1, kEventWaitMs)) << log_.Dump();
  checker_->StopCheck();
  std::vector<std::string> names;
  for (const auto& e : log_.Entries()) names.push_back(e.Name);
  const std::vector<std::string> expected = {"ProbeOK",     "ProbeOK", "ProbeFailed", "ProbeOK",
                                             "ProbeOK",     "ProbeOK", "MainAvailable"};
  // More probes may be logged before the stop is taken, so only the first seven names count. The
  // min keeps the range valid if there are fewer, and the comparison then fails cleanly.
  EXPECT_EQ(expected, std::vector<std::string>(names.begin(), names.begin() + std::min(names.size(), expected.size())));
}

TEST_F(Checker, StopCheckEndsProbingAndStartCheckNeedsThreeAgain) {
  StartPeer({"--probe", "good"});
  Make(60000, 60000);  // long pauses: only the commands move it on
  checker_->StartCheck();
  ASSERT_TRUE(log_.WaitCount("ProbeOK", 1)) << log_.Dump();
  checker_->StopCheck();
  // The stop is a command to the checker's thread, and Mode 0 shows that it has been carried out.
  EXPECT_TRUE(PollUntil([&] { return checker_->Mode() == 0; }));
  // Gives a probe that wrongly goes on after the stop the time to show up in the log.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(1u, log_.Count("ProbeOK"));
  // Started again: it probes at once, and a good server needs three probes.
  checker_->SetPauses(60000, 50);
  // Now 50 ms separate the probes of a series, while the interval after a verdict is still 60 s.
  // No extra probe can slip in before the count below.
  checker_->StartCheck();
  ASSERT_TRUE(log_.WaitCount("MainAvailable", 1, kEventWaitMs)) << log_.Dump();
  // One probe from before the stop and three new ones: the earlier success did not count towards
  // the new verdict.
  EXPECT_EQ(4u, log_.Count("ProbeOK"));
  // Each start and stop of probing is noted once.
  EXPECT_EQ(3, handler_.Infos.load());
}

TEST_F(Checker, StopThreadEndsASilentProbePromptly) {
  StartPeer({"--probe", "silent"});
  // The longest activity time-out, so that a stop that waited for it shows.
  maker_->SetIoTimeout(30);
  Make();
  checker_->StartCheck();
  // Once the peer has the request, the checker is waiting for an answer that will not come, which
  // is the state the stop has to break.
  ASSERT_EQ(1u, peer_.WaitRequests(1).size());
  const auto start = std::chrono::steady_clock::now();
  checker_.reset();
  // Well under the 30 s time-out, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // A probe cut off by the stop says nothing about the server, so it must not be reported as
  // failed.
  EXPECT_EQ(0u, log_.Count("ProbeFailed"));
}

}  // namespace
