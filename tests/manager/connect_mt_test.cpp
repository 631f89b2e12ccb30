// Connecting end to end with the real protocol thread on loopback: the
// switch to the backup server after failed connects and back when the
// checker finds the main server again, the password cycle's outcomes, a
// dynamic password from the test System Manager, DTMF commands and the
// announcement scheduler on an injected clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sys/stat.h>

#include "../protocol/support/sysmanagerpeer.h"
#include "../protocol/support/zolserver.h"
#include "base/utf8.h"
#include "protocol/logininfo.h"
#include "protocol/server.h"
#include "support/fakeworkers.h"
#include "support/rigsteps.h"

namespace {

// What the connection events reported, in order.
struct TConnectLog {
  std::mutex lock;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(std::move(e));
  }
  int32_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(lock);
    int32_t n = 0;
    for (const auto& e : events) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> g(lock);
    return events;
  }
};

void Watch(TZOLManager& m, TConnectLog& log) {
  TZOLShellEvents& e = m.Events();
  e.OnBackupServerMode = [&log](bool on) { log.Add(on ? "backup ON" : "backup OFF"); };
  e.OnServerConnecting = [&log](const std::u16string& host, int32_t port) {
    log.Add("connecting " + EncodeUtf8(host) + ":" + std::to_string(port));
  };
  e.OnLoggedIn = [&log] { log.Add("logged in"); };
  e.OnLoginWrong = [&log](uint8_t step, const std::u16string& t1, const std::u16string&) {
    log.Add("wrong " + std::to_string(step) + (t1.empty() ? "" : " WITH TEXT " + EncodeUtf8(t1)));
  };
  e.OnLoginBlocked = [&log](const std::u16string&) { log.Add("blocked"); };
  e.OnLoginError = [&log](const std::u16string&) { log.Add("error"); };
  e.OnLoginDuplicate = [&log](const std::u16string&) { log.Add("duplicate"); };
  e.OnLoginFailed = [&log](int32_t, const std::u16string& t1, const std::u16string& t2) {
    log.Add("failed " + EncodeUtf8(t1) + (t2.empty() ? "" : " / " + EncodeUtf8(t2)));
  };
  e.OnDynPassRequestStarted = [&log] { log.Add("dynpass request"); };
  e.OnGotDynamicPassword = [&log](const std::u16string&, bool known) { log.Add(known ? "got known" : "got new"); };
  e.OnDynamicPasswordSave = [&log](const std::u16string&, const std::u16string&, const std::u16string&, bool) {
    log.Add("save");
  };
  e.OnServerSwitch = [&log](const std::u16string& host, int32_t port, const std::u16string& network) {
    log.Add("switch " + EncodeUtf8(host) + ":" + std::to_string(port) + " " + EncodeUtf8(network));
  };
}

// No log line of the run holds one of the secrets.
void ExpectNoSecretLogged(TManagerRig& rig, std::initializer_list<std::u16string> secrets) {
  for (const std::u16string& line : rig.Lines())
    for (const std::u16string& s : secrets)
      EXPECT_EQ(line.find(s), std::u16string::npos) << EncodeUtf8(line);
}

void ExpectCleanStop(TManagerRig& rig) {
  rig.Stop();
  EXPECT_FALSE(rig.FileExists("ptt"));
  EXPECT_EQ(rig.FreeBuffers(), TZOLManager::kPoolBuffers);
}

// The client's own logins (the checker's probes log in anonymously).
int32_t Logins(TZolTestServer& server) {
  int32_t n = 0;
  for (const auto& e : server.Entries("LOGIN")) n += e.Data.find("r1tst@example.org") != std::string::npos ? 1 : 0;
  return n;
}

// The test System Manager hands out Ab12cd, which the test server takes for the account.
void StartDynamicPasswordPeers(TSysManagerPeer& peer, TZolTestServer& server) {
  ASSERT_EQ(peer.Start({"--dp", "text:Ab12cd"}), "");
  ASSERT_EQ(server.Start({"--keepalive", "0", "--account", "r1tst@example.org:Ab12cd:OK"}), "");
}

// [Manager] aimed at the test System Manager on loopback.
std::function<void(TZOLSetupData&)> ManagerAt(uint16_t port, uint8_t dynamicPasswordMode) {
  return [port, dynamicPasswordMode](TZOLSetupData& s) {
    s.Manager.DynamicPasswordMode = dynamicPasswordMode;
    s.Manager.ManagerAddress = u"127.0.0.1";
    s.Manager.ManagerPort = port;
  };
}

}  // namespace

TEST(ManagerConnect, ThreeFailedConnectsSwitchToBackupAndTheCheckerBringsTheClientBack) {
  TZolTestServer main, backup;
  ASSERT_EQ(main.Start({"--keepalive", "0"}), "");
  const uint16_t mainPort = main.Port();
  // The main server is down: connects are refused, and the server keeps its
  // port for the comeback.
  ASSERT_EQ(main.Command("down"), "OK");
  ASSERT_EQ(backup.Start({"--keepalive", "0"}), "");

  TManagerRig rig([](TZOLSetupData& s) { s.Server.Conn.ServerReconnectCount = 3; }, 0, mainPort);
  TConnectLog log;
  Watch(*rig.m, log);
  rig.server->SetBackupPair(u"127.0.0.1", backup.Port());
  rig.m->SetReconnectIntervalUnclamped(30);
  rig.m->SetCheckerPauses(100, 10);
  rig.StartLoggedIn();
  ASSERT_TRUE(WaitUntil([&] { return log.Count("logged in") == 1; }));
  EXPECT_TRUE(rig.m->BackupInUse());
  EXPECT_EQ(Logins(backup), 1);
  const std::string toMain = "connecting 127.0.0.1:" + std::to_string(mainPort);
  const std::string toBackup = "connecting 127.0.0.1:" + std::to_string(backup.Port());
  {
    const auto all = log.All();
    // Three refused connects to the main server, then the backup.
    const std::vector<std::string> want = {toMain, toMain, toMain, "backup ON", toBackup, "logged in"};
    EXPECT_EQ(all, want);
  }

  // The main server answers again on its port: the checker's verdict moves the client back.
  ASSERT_EQ(main.Command("up"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return log.Count("logged in") == 2; }));
  EXPECT_FALSE(rig.m->BackupInUse());
  EXPECT_EQ(log.Count("backup OFF"), 1);
  EXPECT_EQ(Logins(main), 1);
  EXPECT_EQ(log.All().back(), "logged in");
  EXPECT_EQ(rig.m->State(), MNGR_STATE_IDLE);
  ExpectCleanStop(rig);
}

namespace {

struct TCycleCase {
  const char* name;
  uint8_t dynamicMode;
  const char16_t* newest;  // dynamic passwords the login info holds
  const char16_t* second;
  std::string rule;        // the server's account rule: PASSWORD:ANSWER (WRONG for any other password)
  std::vector<std::string> events;
  int32_t logins;
  bool script;
  bool pause;
};

}  // namespace

// A login the server still holds (a quick restart of the client) is no
// failure of the server: each attempt waits a pause and none counts toward
// the switch to the backup server.
TEST(ManagerConnect, DuplicateLoginsWaitAPauseAndNeverSwitchToTheBackup) {
  TZolTestServer main, backup;
  ASSERT_EQ(main.Start({"--keepalive", "0"}), "");
  ASSERT_EQ(main.Command("reply AL DUPL"), "OK");
  ASSERT_EQ(backup.Start({"--keepalive", "0"}), "");
  TManagerRig rig([](TZOLSetupData& s) { s.Server.Conn.ServerReconnectCount = 2; }, 0, main.Port());
  TConnectLog log;
  Watch(*rig.m, log);
  rig.server->SetBackupPair(u"127.0.0.1", backup.Port());
  rig.m->SetReconnectIntervalUnclamped(30);
  rig.m->StartAll();
  rig.m->WaitThreadsStarted();
  rig.m->RequestConnectEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return log.Count("duplicate") >= 4; }));
  EXPECT_EQ(log.Count("backup ON"), 0);
  EXPECT_EQ(log.Count("failed"), 0);
  EXPECT_FALSE(rig.m->BackupInUse());
  EXPECT_EQ(Logins(backup), 0);
  ExpectCleanStop(rig);
}

namespace {

// Each case starts a test server and a manager: the cases run side by side.
const std::vector<TCycleCase>& CycleCases() {
  static const std::vector<TCycleCase> cases = {
      {"static wrong", 0, u"", u"", "other:OK",
       {"wrong 0", "failed WRONG AUTH DATA OR PASSWORD: Static"}, 1, true, true},
      {"static blocked", 0, u"", u"", "pass:BLOCK", {"blocked", "failed ACCOUNT IS BLOCKED"}, 1, false, true},
      {"server error", 0, u"", u"", "pass:ERROR", {"error", "failed UNKNOWN SERVER ERROR"}, 1, false, true},
      {"all three wrong", 2, u"dyn1", u"dyn2", "other:OK",
       {"wrong 0", "wrong 1", "wrong 2", "failed WRONG AUTH DATA OR PASSWORD: Static & Dynamic"}, 3, true, true},
      {"a block wins", 2, u"dyn1", u"dyn2", "dyn1:BLOCK",
       {"wrong 0", "blocked", "wrong 2", "failed ACCOUNT IS BLOCKED"}, 3, false, true},
      {"one dynamic, errors only", 2, u"dyn1", u"dyn1", "other:OK",
       {"wrong 0", "wrong 1", "failed WRONG AUTH DATA OR PASSWORD: Static & Dynamic"}, 2, true, true},
      {"the dynamic one logs in", 2, u"dyn1", u"dyn2", "dyn1:OK", {"wrong 0", "logged in"}, 2, false, false},
  };
  return cases;
}

}  // namespace

class ManagerConnectRefusals : public ::testing::TestWithParam<size_t> {};

TEST_P(ManagerConnectRefusals, RefusalsThroughThePasswordCycleEndInTheirReport) {
  const TCycleCase& c = CycleCases()[GetParam()];
  TZolTestServer server;
  ASSERT_EQ(server.Start({"--keepalive", "0", "--account", "r1tst@example.org:" + c.rule}), "");
  TManagerRig rig(
      [&](TZOLSetupData& s) {
        s.Manager.DynamicPasswordMode = c.dynamicMode;
        s.Server.Conn.InvalidStaticPasswordScript = u"hook.sh";
        s.Server.Conn.ServerReconnectInterval = 60000;  // the pause outlasts the test
      },
      0, server.Port());
  TConnectLog log;
  Watch(*rig.m, log);
  rig.login->SetDynamicPassword(c.newest);
  rig.login->SetSecondDynamicPassword(c.second);
  rig.m->StartAll();
  rig.m->WaitThreadsStarted();
  rig.m->RequestRadioEnabled(true);
  rig.m->RequestConnectEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return log.Count("failed") + log.Count("logged in") == 1; }));
  std::vector<std::string> got;
  for (const std::string& e : log.All())
    if (e.rfind("connecting", 0) != 0) got.push_back(e);
  EXPECT_EQ(got, c.events);
  EXPECT_EQ(Logins(server), c.logins);
  // The pause starts right after the report's handler returned.
  if (c.pause) {
    EXPECT_TRUE(WaitUntil([&] { return rig.m->ReconnectPauseActive(); }));
  } else {
    EXPECT_FALSE(WaitUntil([&] { return rig.m->ReconnectPauseActive(); }, 100));
  }
  if (c.script) {
    std::vector<std::vector<std::string>> runs;
    ASSERT_TRUE(WaitUntil([&] {
      runs = rig.HookRuns();
      return !runs.empty();
    }));
    ASSERT_EQ(runs[0].size(), 8u);
    EXPECT_EQ(runs[0][0], "C");
    EXPECT_EQ(runs[0][3], "r1tst@example.org");
    EXPECT_EQ(runs[0][5], std::to_string(server.Port()));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(rig.HookRuns().empty());
  }
  ExpectNoSecretLogged(rig, {u"pass", u"dyn1", u"dyn2"});
  ExpectCleanStop(rig);
}

INSTANTIATE_TEST_SUITE_P(Cycle, ManagerConnectRefusals, ::testing::Range<size_t>(0, CycleCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                           // "a block wins": ABlockWins
                           std::string name;
                           bool up = true;
                           for (const char ch : std::string(CycleCases()[p.param].name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch)))
                               name += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
                             up = ch == ' ';
                           }
                           return name;
                         });

TEST(ManagerConnect, DynamicPasswordFromTheSystemManagerLogsIn) {
  TSysManagerPeer peer;
  TZolTestServer server;
  ASSERT_NO_FATAL_FAILURE(StartDynamicPasswordPeers(peer, server));
  TManagerRig rig(ManagerAt(peer.Port(), 2), 0, server.Port());
  TConnectLog log;
  Watch(*rig.m, log);
  // A password chosen for this server before, but no dynamic one known: ask first.
  rig.login->SetPasswordServer(u"127.0.0.1", server.Port());
  rig.StartLoggedIn();
  ASSERT_TRUE(WaitUntil([&] { return log.Count("logged in") == 1; }));
  std::vector<std::string> got;
  for (const std::string& e : log.All())
    if (e.rfind("connecting", 0) != 0) got.push_back(e);
  // The static password goes first and is refused; the new dynamic one logs in.
  const std::vector<std::string> want = {"dynpass request", "got new", "save", "wrong 0", "logged in"};
  EXPECT_EQ(got, want);
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0].rfind("DP:", 0), 0u);
  ExpectNoSecretLogged(rig, {u"pass", u"Ab12cd"});
  ExpectCleanStop(rig);
}

TEST(ManagerConnect, AskingTheSystemManagerFirstComesBeforeAnyConnect) {
  TSysManagerPeer peer;
  TZolTestServer server;
  ASSERT_NO_FATAL_FAILURE(StartDynamicPasswordPeers(peer, server));
  TManagerRig rig(ManagerAt(peer.Port(), 1), 0, server.Port());
  rig.m->SetPasswordCycleOptions(TZOLManager::kAskManagerFirst);
  TConnectLog log;
  Watch(*rig.m, log);
  rig.StartLoggedIn();
  ASSERT_TRUE(WaitUntil([&] { return log.Count("logged in") == 1; }));
  const std::vector<std::string> want = {"dynpass request", "got new", "save", "connecting 127.0.0.1:" +
                                         std::to_string(server.Port()), "wrong 0", "connecting 127.0.0.1:" +
                                         std::to_string(server.Port()), "logged in"};
  EXPECT_EQ(log.All(), want);
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0].rfind("DP:", 0), 0u);
  ExpectNoSecretLogged(rig, {u"pass", u"Ab12cd"});
  ExpectCleanStop(rig);
}

TEST(ManagerSysManager, RegistrationReportsTheRequestAndTheMailedPassword) {
  TSysManagerPeer peer;
  ASSERT_EQ(peer.Start({"--ig", "text:OK"}), "");
  TManagerRig rig(ManagerAt(peer.Port(), 0));
  TConnectLog log;
  Watch(*rig.m, log);
  rig.m->Events().OnStaticPasswordRequested = [&log](const std::u16string& email) {
    log.Add("static requested " + EncodeUtf8(email));
  };
  rig.m->Events().OnStaticPasswordSent = [&log](const std::u16string& email) {
    log.Add("static sent " + EncodeUtf8(email));
  };
  rig.m->StartAll();
  rig.m->WaitThreadsStarted();
  TZOLAccount account;
  account.Callsign = u"R1TST";
  account.EMailAddress = u"reg@example.org";
  account.Password = u"secret1";
  account.ClientType = 2;
  rig.m->RequestRegistration(account);
  ASSERT_TRUE(WaitUntil([&] { return log.Count("static sent") == 1; }));
  const std::vector<std::string> want = {"static requested reg@example.org", "static sent reg@example.org"};
  EXPECT_EQ(log.All(), want);
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0].rfind("IG:", 0), 0u);
  EXPECT_EQ(peer.Requests()[0].find("secret1"), std::string::npos);
  ExpectNoSecretLogged(rig, {u"secret1"});
  ExpectCleanStop(rig);
}

TEST(ManagerDtmf, DigitsResetExecuteAndSwitchServerOnceTheCourtesySoundEnds) {
  TZolTestServer first, second;
  ASSERT_EQ(first.Start({"--keepalive", "0"}), "");
  ASSERT_EQ(second.Start({"--keepalive", "0"}), "");
  TManagerRig rig(nullptr, 0, first.Port());
  TConnectLog log;
  Watch(*rig.m, log);
  rig.sounds->enabled_ = {SOUND_COURTESY};
  rig.m->SetDtmfCommands(u"1#:RESET;3#:EXECUTE:hook.sh;4#:CONNECT:127.0.0.1:" +
                         DecodeUtf8(std::to_string(second.Port())) + u":NETB;5#:N:NETA");
  rig.m->SetDtmfReconnectInterval(500);
  rig.StartLoggedIn();
  ASSERT_EQ(rig.m->State(), MNGR_STATE_IDLE);

  for (char d : std::string("31#3")) rig.m->PostDtmfDigit(d);  // RESET drops "3" and "1#"
  Fence(rig, rig.keepAlives);
  EXPECT_TRUE(rig.HookRuns().empty());
  for (char d : std::string("#")) rig.m->PostDtmfDigit(d);  // "3#" after the reset
  std::vector<std::vector<std::string>> runs;
  ASSERT_TRUE(WaitUntil([&] {
    runs = rig.HookRuns();
    return runs.size() == 1;
  }));
  ASSERT_EQ(runs[0].size(), 3u);
  EXPECT_EQ(runs[0][0], "3#");
  EXPECT_EQ(runs[0][1], "test.cfg");

  // A change typed during a transmission waits for its courtesy sound.
  rig.SetCos(true);
  ASSERT_TRUE(WaitUntil([&] { return rig.FileExists("light"); }));
  for (char d : std::string("5#4#")) rig.m->PostDtmfDigit(d);  // the later change replaces the first
  Fence(rig, rig.keepAlives);  // the digits are served while the transmission lasts
  EXPECT_EQ(log.Count("switch"), 0);
  EXPECT_EQ(rig.m->State(), MNGR_STATE_TX);
  rig.SetCos(false);
  ASSERT_TRUE(WaitUntil([&] { return log.Count("switch") == 1; }));
  EXPECT_EQ(rig.sounds->Played(), std::vector<uint8_t>{SOUND_COURTESY});
  ASSERT_TRUE(WaitUntil([&] { return log.Count("logged in") == 2; }));
  {
    // The one switch, then the link to the new server.
    const auto all = log.All();
    const std::string toSecond = "127.0.0.1:" + std::to_string(second.Port());
    const auto from =
        std::find_if(all.begin(), all.end(), [](const std::string& e) { return e.rfind("switch", 0) == 0; });
    const std::vector<std::string> want = {"switch " + toSecond + " NETB", "connecting " + toSecond, "logged in"};
    EXPECT_EQ(std::vector<std::string>(from, all.end()), want);
  }
  EXPECT_EQ(Logins(second), 1);
  EXPECT_EQ(EncodeUtf8(rig.m->LinkAttr().Network()), "NETB");
  EXPECT_EQ(rig.server->Snapshot().MainPort, second.Port());
  ExpectCleanStop(rig);
}

namespace {

DateTime At(int h, int m, int s, int ms) {
  DateTime t = 0;
  TryEncodeDateTime(2026, 12, 14, h, m, s, ms, t);
  return t;
}

// The scheduler's clock, set by the test, counting the scheduler's looks at it.
class TAnnounceClock {
 public:
  explicit TAnnounceClock(DateTime t) : now_(t) {}
  TZOLAnnouncer::TClock Reader() {
    return [this] {
      ++reads_;  // before the time is read: a look counted after a Set sees the time set
      return now_.load();
    };
  }
  void Set(DateTime t) { now_ = t; }
  // Waits until the scheduler has looked at the time set last and the pass
  // that looked is over: a fence queued after the look is served in a later pass.
  void WaitLooked(TManagerRig& rig) {
    const int32_t before = reads_;
    ASSERT_TRUE(WaitUntil([&] { return reads_ > before; }));
    Fence(rig, rig.keepAlives);
  }

 private:
  std::atomic<double> now_;
  std::atomic<int32_t> reads_{0};
};

// Radio lines on; waits until the manager has served it, which takes the
// slot the clock shows now as announced (the test's later time must not be
// read in its place).
void OpenRadioLines(TManagerRig& rig) {
  rig.m->RequestRadioEnabled(true);
  Fence(rig, rig.keepAlives);
}

}  // namespace

TEST(ManagerAnnounce, HourFileOnTheSlotStartOfTheInjectedClock) {
  TManagerRig rig([](TZOLSetupData& s) {
    s.Hours.Enabled = true;
    s.Hours.Interval = u"60";
  });
  TAnnounceClock clock(At(13, 59, 59, 900));
  rig.m->SetAnnounceClock(clock.Reader());
  rig.m->StartAll();
  rig.m->WaitThreadsStarted();
  OpenRadioLines(rig);
  clock.WaitLooked(rig);
  EXPECT_TRUE(rig.sounds->Queued().empty());  // started inside the slot: nothing
  clock.Set(At(14, 0, 0, 50));
  ASSERT_TRUE(WaitUntil([&] { return rig.sounds->Queued().size() == 1; }));
  EXPECT_EQ(EncodeUtf8(rig.sounds->Queued()[0]), rig.Dir() + "/hours/14_00.wav");
  ASSERT_TRUE(WaitUntil([&] { return rig.m->SoundMode() == SOUND_MODE_NORMAL && !rig.m->PttKeyed(); }));
  clock.Set(At(15, 0, 40, 0));  // reached late: not announced
  clock.WaitLooked(rig);
  EXPECT_EQ(rig.sounds->Queued().size(), 1u);
  ExpectCleanStop(rig);
}

TEST(ManagerAnnounce, OpenLinesStartTheHourEarlierByTheRoundedWakeTime) {
  TManagerRig rig([](TZOLSetupData& s) {
    s.Hours.Enabled = true;
    s.Hours.Interval = u"60";
  });
  rig.m->SetCtcssWakeTime(300);  // the engine rounds it to 320 ms of play periods
  TAnnounceClock clock(At(13, 59, 59, 0));
  rig.m->SetAnnounceClock(clock.Reader());
  rig.m->StartAll();
  rig.m->WaitThreadsStarted();
  OpenRadioLines(rig);
  clock.Set(At(13, 59, 59, 600));  // corrected: 13:59:59.920
  clock.WaitLooked(rig);
  EXPECT_TRUE(rig.sounds->Queued().empty());
  clock.Set(At(13, 59, 59, 700));  // corrected: 14:00:00.020
  ASSERT_TRUE(WaitUntil([&] { return rig.sounds->Queued().size() == 1; }));
  EXPECT_EQ(EncodeUtf8(rig.sounds->Queued()[0]), rig.Dir() + "/hours/14_00.wav");
  ASSERT_TRUE(WaitUntil([&] { return rig.m->SoundMode() == SOUND_MODE_NORMAL && !rig.m->PttKeyed(); }));
  ExpectCleanStop(rig);
}

TEST(ManagerAnnounce, InformerFilesTakeTurnsAndWaitForTheEndOfTheLast) {
  TManagerRig rig([](TZOLSetupData& s) { s.Informer.Enabled = 1; });
  mkdir((rig.Dir() + "/informer").c_str(), 0755);
  for (const char* name : {"a.wav", "b.wav"}) std::ofstream(rig.Dir() + "/informer/" + name) << "x";
  rig.m->SetAnnounceClock([] { return At(12, 0, 0, 0); });
  TZOLAnnounceSettings a = rig.m->AnnounceSettings();
  ASSERT_TRUE(a.InformerEnabled);
  a.InformerIntervalMs = 150;  // the configured floor is 20 s
  rig.m->SetAnnounceSettings(a);
  rig.m->StartAll();
  rig.m->WaitThreadsStarted();
  rig.m->RequestRadioEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return rig.sounds->Queued().size() >= 3; }));
  const auto q = rig.sounds->Queued();
  EXPECT_NE(q[0], q[1]);
  EXPECT_EQ(q[0], q[2]);
  EXPECT_EQ(EncodeUtf8(q[0]).rfind(rig.Dir() + "/informer/", 0), 0u);
  ExpectCleanStop(rig);
}

TEST(ManagerAnnounce, HourScriptsLinesPlayAfterTheHourFile) {
  TManagerRig rig([](TZOLSetupData& s) {
    s.Hours.Enabled = true;
    s.Hours.Interval = u"60";
    s.Hours.ExtEnabled = true;
    s.Hours.ExtScript = u"hours.sh";
  });
  {
    std::ofstream f(rig.Dir() + "/hours.sh");
    f << "#!/bin/sh\n[ \"$5\" = HOURS ] && [ \"$6\" = 09_00 ] && printf 'a\\nb.WAV\\n' > \"$2\"\n";
  }
  chmod((rig.Dir() + "/hours.sh").c_str(), 0755);
  // The hour file ends only once the script has: the lines of a script
  // that ends after the file are dropped, however loaded the machine.
  rig.sounds->hold_ = 1;
  rig.sounds->holdFrom_ = TFakeSounds::kFromEnd;
  TAnnounceClock clock(At(8, 59, 59, 900));
  rig.m->SetAnnounceClock(clock.Reader());
  rig.m->StartAll();
  rig.m->WaitThreadsStarted();
  OpenRadioLines(rig);
  clock.Set(At(9, 0, 0, 0));
  // Both, in either order: the player has made the file's end (held), and
  // the script's lines are ready.
  ASSERT_TRUE(WaitUntil([&] { return rig.sounds->Holding() && TZOLManagerTest::ScriptOutputReady(*rig.m); }));
  EXPECT_TRUE(rig.sounds->ReleaseReports());
  ASSERT_TRUE(WaitUntil([&] { return rig.sounds->Queued().size() == 3; }));
  const std::string hours = rig.Dir() + "/hours/";
  const auto q = rig.sounds->Queued();
  EXPECT_EQ(EncodeUtf8(q[0]), hours + "09_00.wav");
  EXPECT_EQ(EncodeUtf8(q[1]), hours + "a.wav");
  EXPECT_EQ(EncodeUtf8(q[2]), hours + "b.WAV");
  ASSERT_TRUE(WaitUntil([&] { return rig.m->SoundMode() == SOUND_MODE_NORMAL && !rig.m->PttKeyed(); }));
  ExpectCleanStop(rig);
}

TEST(ManagerConnect, AConnectThatKeepsFailingIsRetriedOncePerPause) {
  TManagerRig rig;
  rig.m->SetServer(nullptr);
  rig.m->SetReconnectIntervalUnclamped(200);
  rig.m->StartAll();
  rig.m->WaitThreadsStarted();
  const auto errors = [&] {
    int32_t n = 0;
    for (const auto& line : rig.Lines()) n += line == u"ERROR: ZOL main loop: server is not assigned" ? 1 : 0;
    return n;
  };
  const auto begun = std::chrono::steady_clock::now();
  rig.m->RequestConnectEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return errors() >= 3; }));
  const int32_t seen = errors();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  // Each attempt waits out the pause (the audio reports wake the loop every
  // few ms): no more attempts than pauses fit in the time they took.
  EXPECT_LE(seen, ms.count() / 190 + 1) << seen << " attempts in " << ms.count() << " ms";
  EXPECT_EQ(rig.m->State(), MNGR_STATE_DISCONNECTED);
  ExpectCleanStop(rig);
}

TEST(ManagerConnect, ConnectSoundAfterTheLoginEnablesReceptionAtItsEnd) {
  for (const bool supremacy : {true, false}) {
    SCOPED_TRACE(supremacy ? "supremacy" : "no supremacy");
    TManagerRig rig([&](TZOLSetupData& s) { s.Sounds.ConnectSoundSupremacy = supremacy; });
    rig.sounds->enabled_ = {SOUND_CONNECT};
    rig.StartLoggedIn();
    ASSERT_TRUE(WaitUntil([&] {
      return rig.sounds->Played().size() == 1 && rig.m->SoundMode() == SOUND_MODE_NORMAL && !rig.m->PttKeyed();
    }));
    EXPECT_EQ(rig.sounds->Played()[0], SOUND_CONNECT);
    // Held back until the sound's end with supremacy; let through at once, and again at the end, without.
    EXPECT_TRUE(WaitUntil([&] { return rig.proto->Count("EnableReceive") == (supremacy ? 1 : 2); }));
    ExpectCleanStop(rig);
  }
}

// A link's end that reaches the manager only after the next link began (a
// busy machine delays the protocol thread's last reports) belongs to the
// link the manager has left: the new link stays, and stopping connecting
// still closes it.
TEST(ManagerConnect, ALateEndOfTheLastLinkLeavesTheNewOneAlone) {
  TZolTestServer server;
  ASSERT_EQ(server.Start({}), "");  // its keep-alives hold an open link open
  TManagerRig rig(nullptr, 0, server.Port());
  TConnectLog log;
  Watch(*rig.m, log);
  rig.m->SetReconnectIntervalUnclamped(30);
  rig.m->StartAll();
  rig.m->WaitThreadsStarted();
  rig.m->RequestConnectEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return log.Count("logged in") == 1; }));
  ASSERT_EQ(server.Command("close"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return log.Count("logged in") == 2 && rig.m->State() == MNGR_STATE_IDLE; }));

  auto late = std::make_unique<TZOLCLIManagerQueueRecord>();
  late->Code = MCMD_PROTO_DISCONNECTED;
  late->Link = 1;  // the first link's number
  rig.m->PostRecord(std::move(late));
  const int32_t disables = rig.connectDisables;
  rig.m->RequestConnectEnabled(false);  // served after the late report
  ASSERT_TRUE(WaitUntil([&] { return rig.connectDisables > disables; }));
  EXPECT_TRUE(WaitUntil([&] { return server.Command("state").find("connected=0") != std::string::npos; }))
      << "the second link stayed open: " << server.Command("state");
  EXPECT_EQ(rig.m->State(), MNGR_STATE_DISCONNECTED);
  ExpectCleanStop(rig);
}
