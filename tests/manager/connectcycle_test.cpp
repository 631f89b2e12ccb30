/*
 * Tests the decisions behind reconnecting as plain function calls with hand-fed tick values, so no
 * case waits for a real pause or opens a socket. ChooseServer turns settings, a server entry and
 * the backup flag into the server to use. TZOLConnectCycle keeps the state between attempts: the
 * countdown to the next switch, the password step, the answers of the current refusal series and
 * the pause. The backup flag and the login info belong to the caller and are passed in on each
 * call, so a test must carry them along itself. The last test starts a real script and reads back
 * its arguments.
 */
#include "manager/connectcycle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../net/support/scriptfile.h"
#include "../radio/support/temp_dir.h"
#include "base/charset.h"
#include "base/utf8.h"
#include "protocol/logininfo.h"

namespace {

// Entry(u"", 0) stands for a server without a known backup, Entry(u"b", 0) for one whose backup
// address lacks a port.
TZOLServerData Entry(std::u16string backup = u"backup.host", int32_t backupPort = 5300) {
  TZOLServerData d;
  d.MainAddress = u"main.host";
  d.MainPort = 5200;
  d.BackupAddress = std::move(backup);
  d.BackupPort = backupPort;
  return d;
}
const TZOLServerData kEntry = Entry();

// The backup flag goes in and comes out: ChooseServer corrects it when the choice could not follow
// it. With an unknown backup, or forced mode without an address, a true flag returns false and the
// main server is used. Mode NONE also picks the main server but leaves the flag as it found it.
TEST(ServerChoice, ByModeFlagAndKnownServers) {
  TZOLConnectSettings forced;
  // Port and network stay unset here, so the case expects 5200 from the entry and "Net" from the
  // call; forcedFull sets both and overrides them.
  forced.BackupMode = BACKUP_MODE_FORCED;
  forced.ForcedHost = u"forced.host";
  forced.ForcedProxy = 2;
  TZOLConnectSettings forcedFull = forced;
  forcedFull.ForcedPort = 6000;
  forcedFull.ForcedNetwork = u"ForcedNet";
  TZOLConnectSettings forcedEmpty;
  forcedEmpty.BackupMode = BACKUP_MODE_FORCED;
  TZOLConnectSettings yes;
  yes.MainProxy = 1;
  yes.BackupProxy = 2;
  TZOLConnectSettings none;
  none.BackupMode = BACKUP_MODE_NONE;

  const struct {
    const char* Name;
    // A reference, so the settings objects above must outlive the table; the entry beside it is a
    // copy.
    const TZOLConnectSettings& Settings;
    TZOLServerData Entry;
    bool InUse;
    std::u16string Host;
    int32_t Port;
    std::u16string Network;
    uint8_t Proxy;
    bool InUseAfter;
  } cases[] = {
      {"main", yes, kEntry, false, u"main.host", 5200, u"Net", 1, false},
      {"backup", yes, kEntry, true, u"backup.host", 5300, u"Net", 2, true},
      {"backup unknown", yes, Entry(u"", 0), true, u"main.host", 5200, u"Net", 1, false},
      {"backup port 0", yes, Entry(u"b", 0), true, u"main.host", 5200, u"Net", 1, false},
      {"none ignores the flag", none, kEntry, true, u"main.host", 5200, u"Net", 0, true},
      {"forced", forced, kEntry, true, u"forced.host", 5200, u"Net", 2, true},
      {"forced port and network", forcedFull, kEntry, true, u"forced.host", 6000, u"ForcedNet", 2, true},
      {"forced without address", forcedEmpty, kEntry, true, u"main.host", 5200, u"Net", 0, false},
  };
  for (const auto& c : cases) {
    // The table is const and ChooseServer writes the flag, so each case works on its own copy.
    bool inUse = c.InUse;
    const TZOLServerChoice choice = ChooseServer(c.Settings, c.Entry, u"Net", inUse);
    EXPECT_EQ(choice.Host, c.Host) << c.Name;
    EXPECT_EQ(choice.Port, c.Port) << c.Name;
    EXPECT_EQ(choice.Network, c.Network) << c.Name;
    EXPECT_EQ(choice.ProxyMode, c.Proxy) << c.Name;
    EXPECT_EQ(inUse, c.InUseAfter) << c.Name;
  }

  TZOLConnectSettings bad;
  // A mode outside the known ones must throw rather than fall back silently to the main server.
  bad.BackupMode = 3;
  bool inUse = false;
  try {
    ChooseServer(bad, kEntry, u"Net", inUse);
    FAIL();
  } catch (const EZOLConnectError& e) {
    EXPECT_STREQ(e.what(), "Unknown backup server mode");
  }
}

// Runs n failed attempts (counted) and returns the server of the next one.
std::u16string NextServer(TZOLConnectCycle& cycle, bool& inUse, int failures) {
  // The order matters: CountFailure only lowers the countdown, BeginAttempt acts on it by flipping
  // the flag, and ChooseServer then reads that flag. The flag is the caller's, so successive calls
  // continue one history.
  for (int i = 0; i < failures; ++i) cycle.CountFailure();
  cycle.BeginAttempt(inUse);
  return ChooseServer(cycle.Settings(), kEntry, u"Net", inUse).Host;
}

// With a count of 3, two failures leave 1 and the main server stays; the third reaches 0, so the
// next attempt flips to the backup and the countdown is 3 again. Three more failures flip it back.
TEST(ConnectCycle, CountdownAlternatesMainAndBackup) {
  TZOLConnectSettings s;
  s.ReconnectCount = 3;
  TZOLConnectCycle cycle(s);
  bool inUse = false;
  EXPECT_EQ(NextServer(cycle, inUse, 0), u"main.host");
  EXPECT_EQ(NextServer(cycle, inUse, 2), u"main.host");
  EXPECT_EQ(NextServer(cycle, inUse, 1), u"backup.host");
  EXPECT_TRUE(inUse);
  EXPECT_EQ(cycle.Countdown(), 3);
  EXPECT_EQ(NextServer(cycle, inUse, 3), u"main.host");
  EXPECT_FALSE(inUse);
  // Failures beyond the count still switch once, and a login restores the count.
  EXPECT_EQ(NextServer(cycle, inUse, 5), u"backup.host");
  cycle.CountFailure();
  cycle.LoggedIn();
  // One failure before the login and two after it make three, which would have switched to the
  // main server. The login put the countdown back to 3, so 1 is left and the backup stays.
  EXPECT_EQ(NextServer(cycle, inUse, 2), u"backup.host");
}

TEST(ConnectCycle, NoneAndForcedWithoutAddressStayOnMain) {
  for (uint8_t mode : {BACKUP_MODE_NONE, BACKUP_MODE_FORCED}) {
    TZOLConnectSettings s;
    s.BackupMode = mode;
    TZOLConnectCycle cycle(s);
    bool inUse = false;
    // The default count is 3, so each round uses up the whole countdown and would switch servers
    // if the mode had a backup to go to.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(NextServer(cycle, inUse, 3), u"main.host") << int(mode);
      EXPECT_FALSE(inUse);
    }
  }
}

// One refusal series: the kinds answered in order, what the last answer decides.
struct TSeries {
  const char* Name;
  uint8_t Mode;
  TZOLPasswords Passwords;
  bool BackupInUse;
  std::vector<uint8_t> Answers;
  std::u16string FailedText;
  bool Script, Pause, Dynamic;
  // -1 when the series counted as a failure toward the server switch, 0 when the countdown was
  // left alone.
  int32_t CountdownChange;
};

// Mode and passwords set the length of a series: one step with dynamic passwords off or none
// known, two when both dynamic ones are equal, three when they differ. One block among the answers
// outranks wrong passwords, and the unknown error is reported only when each answer was an error.
// On the backup server a wrong static password is worded less firmly, runs no script and counts
// toward the switch.
TEST(ConnectCycle, RefusalSeriesEndInOneReport) {
  constexpr uint8_t W = LOGIN_REFUSED_WRONG, B = LOGIN_REFUSED_BLOCKED, E = LOGIN_REFUSED_ERROR;
  const TZOLPasswords staticOnly{u"sPw", u"", u""};
  const TZOLPasswords two{u"sPw", u"nPw", u"nPw"};
  const TZOLPasswords three{u"sPw", u"nPw", u"oPw"};
  const TSeries series[] = {
      {"static only wrong", DYNPASS_MODE_NO, three, false, {W}, u"WRONG AUTH DATA OR PASSWORD: Static", true, true,
       false, 0},
      {"all wrong", DYNPASS_MODE_YES, three, false, {W, W, W},
       u"WRONG AUTH DATA OR PASSWORD: Static & Dynamic", true, true, false, 0},
      {"dynamic wrong only", DYNPASS_MODE_SOFT, two, false, {E, W}, u"WRONG AUTH DATA OR PASSWORD: Dynamic", false,
       false, true, 0},
      {"block wins", DYNPASS_MODE_YES, three, false, {W, B, W}, u"ACCOUNT IS BLOCKED", false, true, false, 0},
      {"backup wrong static", DYNPASS_MODE_YES, two, true, {W, E}, u"ACCOUNT IS BLOCKED or INVALID PASSWORD", false,
       true, false, -1},
      {"all errors", DYNPASS_MODE_YES, two, false, {E, E}, u"UNKNOWN SERVER ERROR", false, true, false, -1},
      {"no dynamic known", DYNPASS_MODE_YES, staticOnly, false, {E}, u"UNKNOWN SERVER ERROR", false, true, false,
       -1},
  };
  for (const TSeries& s : series) {
    TZOLConnectSettings settings;
    settings.DynamicPasswordMode = s.Mode;
    TZOLConnectCycle cycle(settings);
    const int32_t countdown = cycle.Countdown();
    TZOLRefusalDecision d;
    // Before the last answer a refusal asks for an immediate connect with the next password; d is
    // overwritten each time, so the checks after the loop see the decision of the last answer.
    for (std::size_t i = 0; i < s.Answers.size(); ++i) {
      EXPECT_EQ(cycle.Step(), i) << s.Name;
      d = cycle.LoginRefused(s.Answers[i], s.Passwords, s.BackupInUse, true);
      EXPECT_EQ(d.Report, s.Answers[i]) << s.Name;
      EXPECT_EQ(d.ReportStep, i) << s.Name;
      const bool last = i + 1 == s.Answers.size();
      EXPECT_EQ(d.ConnectNow, !last) << s.Name << " answer " << i;
      EXPECT_EQ(d.Failed, last) << s.Name << " answer " << i;
    }
    EXPECT_EQ(d.FailedText, s.FailedText) << s.Name;
    EXPECT_EQ(d.RunScript, s.Script) << s.Name;
    EXPECT_EQ(d.StartPause, s.Pause) << s.Name;
    EXPECT_EQ(d.RequestDynamic, s.Dynamic) << s.Name;
    EXPECT_EQ(cycle.Countdown() - countdown, s.CountdownChange) << s.Name;
  }
}

// The end of a series is judged by the steps already taken, not by the number of passwords known
// now. The third answer must still enter the result: without it two errors would read as an
// unknown server error.
TEST(ConnectCycle, StepsTriedCountEvenWhenThePasswordsChange) {
  TZOLConnectSettings settings;
  settings.DynamicPasswordMode = DYNPASS_MODE_YES;
  TZOLConnectCycle cycle(settings);
  cycle.LoginRefused(LOGIN_REFUSED_ERROR, TZOLPasswords{u"s", u"n", u"o"}, false, true);
  cycle.LoginRefused(LOGIN_REFUSED_ERROR, TZOLPasswords{u"s", u"n", u"o"}, false, true);
  // Meanwhile a new password arrived as both dynamic ones: two steps now, three tried.
  const TZOLRefusalDecision d = cycle.LoginRefused(LOGIN_REFUSED_BLOCKED, TZOLPasswords{u"s", u"d", u"d"}, false, true);
  EXPECT_EQ(d.FailedText, u"ACCOUNT IS BLOCKED");
}

// The last argument says that connecting is off. The step still advances, so the second refusal
// ends the series and gives its text, but nothing is started and the countdown keeps its 3, where
// the same two errors with connecting on would cost one.
TEST(ConnectCycle, RefusalWithConnectingOffOnlyReports) {
  TZOLConnectSettings settings;
  settings.DynamicPasswordMode = DYNPASS_MODE_YES;
  TZOLConnectCycle cycle(settings);
  const TZOLPasswords pw{u"s", u"n", u"n"};
  TZOLRefusalDecision d = cycle.LoginRefused(LOGIN_REFUSED_ERROR, pw, false, false);
  EXPECT_FALSE(d.ConnectNow);
  d = cycle.LoginRefused(LOGIN_REFUSED_ERROR, pw, false, false);
  EXPECT_TRUE(d.Failed);
  EXPECT_EQ(d.FailedText, u"UNKNOWN SERVER ERROR");
  EXPECT_FALSE(d.StartPause || d.RunScript || d.RequestDynamic);
  EXPECT_EQ(cycle.Countdown(), 3);
}

TEST(ConnectCycle, PasswordOfEachStepAndThePause) {
  TZOLConnectSettings settings;
  settings.DynamicPasswordMode = DYNPASS_MODE_YES;
  settings.ReconnectIntervalMs = 5000;
  TZOLConnectCycle cycle(settings);
  const TZOLPasswords pw{u"s", u"n", u"o"};
  EXPECT_FALSE(cycle.StepNeedsDynamic());
  EXPECT_EQ(cycle.PasswordForStep(pw), u"s");
  cycle.LoginRefused(LOGIN_REFUSED_WRONG, pw, false, true);
  EXPECT_TRUE(cycle.StepNeedsDynamic());
  EXPECT_EQ(cycle.PasswordForStep(pw), u"n");
  cycle.LoginRefused(LOGIN_REFUSED_WRONG, pw, false, true);
  EXPECT_EQ(cycle.PasswordForStep(pw), u"o");
  EXPECT_EQ(PasswordStepName(cycle.Step()), u"old DYNAMIC");

  // A pause starts the cycle over; its length is the server interval unless given.
  EXPECT_EQ(cycle.StartPause(1000), 5000u);
  EXPECT_EQ(cycle.Step(), PASS_STEP_STATIC);
  EXPECT_TRUE(cycle.PauseRunning(5999));
  EXPECT_FALSE(cycle.PauseRunning(6000));
  // The start lies 256 ticks before the wrap, so 2000 ms end at 2000 - 256 = 1744. At 1000 only
  // 1256 have passed. Comparing elapsed time by unsigned subtraction gives this; comparing against
  // an end tick would not.
  EXPECT_EQ(cycle.StartPause(0xFFFFFF00u, 2000), 2000u);  // across the tick wrap
  EXPECT_TRUE(cycle.PauseRunning(1000));
  EXPECT_FALSE(cycle.PauseRunning(1744));
  // A new series after the pause does not see the old results.
  const TZOLRefusalDecision d = cycle.LoginRefused(LOGIN_REFUSED_ERROR, TZOLPasswords{u"s", u"", u""}, false, true);
  // Had the two wrong answers from before the pause survived, the text would name a wrong
  // password.
  EXPECT_EQ(d.FailedText, u"UNKNOWN SERVER ERROR");

  TZOLConnectSettings off;
  TZOLConnectCycle plain(off);
  // With dynamic passwords off, known dynamic ones are ignored.
  EXPECT_EQ(plain.PasswordForStep(pw), u"s");
}

// The search callback stands for looking up a stored dynamic password. It runs when the chosen
// server differs from the one the password is marked for, or when a dynamic step has no password;
// the counter shows when it is skipped.
TEST(ConnectCycle, LoginPasswordOfTheStepForTheChosenServer) {
  TZOLAccount account;
  account.Password = u"static";
  TZOLLoginInfo info(account);
  TZOLConnectSettings settings;
  settings.DynamicPasswordMode = DYNPASS_MODE_YES;
  TZOLConnectCycle cycle(settings);
  TZOLServerChoice choice{u"main.host", 5200, u"Net", 0, kServerKindMain};
  int searches = 0;
  const auto search = [&] { ++searches; };

  // First attempt: the static step; the password is marked for the chosen server.
  EXPECT_EQ(cycle.ChooseLoginPassword(info, choice, search), LOGIN_PASSWORD_SET);
  EXPECT_EQ(info.LoginPassword(), u"static");
  EXPECT_EQ(info.PasswordServerHost(), u"main.host");
  EXPECT_EQ(searches, 1);

  // A dynamic step without any dynamic password: one search, then a request.
  cycle.LoginRefused(LOGIN_REFUSED_WRONG, TZOLPasswords{u"static", u"x", u"x"}, false, true);
  EXPECT_EQ(cycle.CheckDynamicStep(info, search), LOGIN_PASSWORD_REQUEST);
  EXPECT_EQ(searches, 2);
  // This search fills in a password, so the step can go on without a request.
  EXPECT_EQ(cycle.CheckDynamicStep(info, [&] { info.SetDynamicPassword(u"cached"); }), LOGIN_PASSWORD_SET);
  // Same server again: no search, the newest dynamic password.
  EXPECT_EQ(cycle.ChooseLoginPassword(info, choice, search), LOGIN_PASSWORD_SET);
  EXPECT_EQ(info.LoginPassword(), u"cached");
  EXPECT_EQ(searches, 2);

  // Another server: search again and mark the password for it.
  choice.Host = u"backup.host";
  choice.Port = 5300;
  // An empty search function is accepted; the password already held is used and marked for the new
  // server.
  EXPECT_EQ(cycle.ChooseLoginPassword(info, choice, {}), LOGIN_PASSWORD_SET);
  EXPECT_EQ(info.PasswordServerHost(), u"backup.host");
  EXPECT_EQ(info.PasswordServerPort(), 5300);

  // With the password marked for this server but no dynamic one known: a request.
  TZOLLoginInfo bare(account);
  bare.SetLoginPassword(u"static");
  bare.SetPasswordServer(u"main.host", 5200);
  choice.Host = u"main.host";
  // The cycle still stands at its dynamic step, so the static login password held here is not
  // enough.
  EXPECT_EQ(cycle.ChooseLoginPassword(bare, choice, search), LOGIN_PASSWORD_REQUEST);

  // Dynamic passwords off: always the static one, no search.
  TZOLConnectCycle plain{TZOLConnectSettings{}};
  searches = 0;
  EXPECT_EQ(plain.ChooseLoginPassword(bare, choice, search), LOGIN_PASSWORD_SET);
  EXPECT_EQ(bare.LoginPassword(), u"static");
  EXPECT_EQ(searches, 0);
}

// RunAttempt turns an exception into a pause, so a caller polling it in a loop does not repeat a
// failing attempt on each pass.
TEST(ConnectCycle, AttemptThatThrowsWaitsForAPause) {
  TZOLConnectSettings settings;
  settings.ReconnectIntervalMs = 5000;
  TZOLConnectCycle cycle(settings);
  int calls = 0;
  const auto failing = [&] {
    ++calls;
    throw EZOLConnectError(std::string("server is not assigned"));
  };
  std::u16string error;
  EXPECT_EQ(cycle.RunAttempt(100, failing, error), ATTEMPT_FAILED);
  EXPECT_EQ(error, u"server is not assigned");
  // The failure at 100 blocks attempts until 5100. The polls run from 230 to 5040 and must return
  // without calling the attempt, which the counter confirms.
  for (uint32_t t = 230; t < 5100; t += 130) EXPECT_EQ(cycle.RunAttempt(t, failing, error), ATTEMPT_WAITING);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cycle.RunAttempt(5100, failing, error), ATTEMPT_FAILED);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cycle.RunAttempt(10100, [&] { ++calls; }, error), ATTEMPT_STARTED);
  EXPECT_FALSE(cycle.PauseActive());
}

// StoreDynamicPassword returns true when the password or its host is new. The first password
// received fills both dynamic slots, which makes the refusal series two steps long instead of
// three.
TEST(ConnectCycle, ReceivedAndFallbackDynamicPasswords) {
  TZOLAccount account;
  account.Password = u"static";
  TZOLLoginInfo info(account);
  EXPECT_FALSE(FallBackToDynamicPassword(info));

  EXPECT_TRUE(StoreDynamicPassword(info, u"d1", u"main.host"));
  EXPECT_EQ(info.LoginPassword(), u"d1");
  EXPECT_EQ(info.DynamicPassword(), u"d1");
  EXPECT_EQ(info.SecondDynamicPassword(), u"d1");
  EXPECT_EQ(info.PasswordServerHost(), u"main.host");
  EXPECT_FALSE(StoreDynamicPassword(info, u"d1", u"main.host"));  // same password, same host
  EXPECT_TRUE(StoreDynamicPassword(info, u"d1", u"backup.host"));
  EXPECT_TRUE(StoreDynamicPassword(info, u"d2", u"backup.host"));

  // Emptied first, so that d2 can only have come back through the fallback.
  info.SetLoginPassword(u"");
  EXPECT_TRUE(FallBackToDynamicPassword(info));
  EXPECT_EQ(info.LoginPassword(), u"d2");
  // The configured dynamic password counts when none was received.
  account.DynamicPassword = u"cfg";
  TZOLLoginInfo configured(account);
  EXPECT_TRUE(FallBackToDynamicPassword(configured));
  EXPECT_EQ(configured.LoginPassword(), u"cfg");
}

// The returned text is the line to log: the command when the script started, an error when it
// could not, and empty when the flag is false or no program is set.
TEST(InvalidPasswordScript, RunsWithEightArgumentsAndNoPassword) {
  TRadioTestDir dir;
  const std::string out = dir / "args.txt";
  TZOLInvalidPasswordScript script;
  script.Program = SysToWide(WriteScript(dir / "invalid.sh", ArgsRecorderBody(out)));
  script.ManagerAddress = u"sm.local";
  script.ManagerPort = 1500;
  script.EMail = u"op@example.org";
  script.Host = u"main.host";
  script.Port = 5200;
  // The space checks the quoting: the logged command shows the name in quotes, while the script
  // receives it as one argument without them.
  script.ConfigFileName = u"my zol.cfg";
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(EncodeUtf8(RunInvalidStaticPasswordScript(script, true)),
            "EXEC: " + (dir / "invalid.sh") + " C sm.local 1500 op@example.org main.host 5200 \"my zol.cfg\" " + pid);
  // The script runs as a process of its own, so its output may appear only after the call has
  // returned.
  ASSERT_TRUE(WaitForFile(out));
  EXPECT_EQ(ReadLines(out), (std::vector<std::string>{"8", "[C]", "[sm.local]", "[1500]", "[op@example.org]",
                                                      "[main.host]", "[5200]", "[my zol.cfg]", "[" + pid + "]"}));

  EXPECT_EQ(RunInvalidStaticPasswordScript(script, false), u"");
  script.Program = u"/nonexistent/invalid.sh";
  EXPECT_EQ(EncodeUtf8(RunInvalidStaticPasswordScript(script, true)).rfind("ERROR: EXEC: Error of execiting", 0), 0u);
  script.Program.clear();
  EXPECT_EQ(RunInvalidStaticPasswordScript(script, true), u"");
}

}  // namespace
