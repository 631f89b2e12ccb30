// A full run against the test ZOL server on loopback, the sound card being
// the virtual one (paced to real time by its preload shim): login, a received
// talk spurt keys PTT (a FILE line), a carrier on COS (a FILE line) is sent
// to the server, the command-line tool asks the running client for its
// radio status over the command channel, and the stop by signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../net/support/hookprobe.h"
#include "../protocol/support/zolserver.h"
#include "support/shell.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The virtual sound card for the programs this test starts: the ALSA
// configuration, a 700 Hz tone to capture, and the pacing shim preloaded.
class TVirtualCardEnv {
 public:
  explicit TVirtualCardEnv(const TShellFixtureDir& dir) {
    std::string source = ZOL_TEST_DATA;
    source.resize(source.rfind("/tests/"));
    const std::string shim = dir / "zolpace.so";
    const std::string build = "cc -shared -fPIC -O2 -o '" + shim + "' '" + source +
                              "/tests/audio/alsa/pace.c' -ldl -lasound 2>/dev/null";
    Ready = std::system(build.c_str()) == 0;
    std::vector<int16_t> tone(8000 * 30);
    for (size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 700 * static_cast<double>(i) / 8000));
    std::ofstream(dir / "capture.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * 2));
    Set("ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf:" + source + "/tests/audio/alsa/zolcard.conf");
    Set("ZOL_CARD_DIR", dir.Path());
    // The sound driver of a loaded machine running sanitized builds may take
    // longer than the client's usual 1.5 s to start a stream on the card.
    Set("ZOL_AUDIO_START_WAIT_MS", "30000");
    Set("LD_PRELOAD", shim);
    // The shim comes before the sanitizer's runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    Set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
  }
  ~TVirtualCardEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second.has_value())
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  bool Ready = false;

 private:
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Starts the program in debug mode on the virtual card, logging in to the
// server, with FILE lines PTT and COS in the directory and the command
// channel on; extra adds to (or replaces) those settings.
TShellProcess StartOnTheCard(TShellFixtureDir& dir, const TZolTestServer& server,
                             const std::map<std::string, std::string>& extra) {
  const auto start = [&](const std::string& commandPort) {
    std::map<std::string, std::string> settings = {{"Server.ServerPort", std::to_string(server.Port())},
                                                   {"Radio.PTT", "FILE:" + (dir / "ptt")},
                                                   {"Radio.COS", "FILE:" + (dir / "cos")},
                                                   {"Audio.InDevice", "ALSA:zolcard"},
                                                   {"Audio.OutDevice", "ALSA:zolcard"},
                                                   {"Audio.InSampleRate", "8000"},
                                                   {"Audio.OutSampleRate", "8000"},
                                                   {"Command.CommandEnabled", "1"},
                                                   {"Command.CommandIPVersion", "4"},
                                                   {"Command.CommandPort", commandPort}};
    for (const auto& [key, value] : extra) settings[key] = value;
    return dir.Start({"debug", dir.WriteConfig(settings)});
  };
  return StartWithCommandPort(dir, start, [](const TShellProcess& started) { return ReadFileText(started.OutFile); });
}

TEST(Live, LoginTalkSpurtWithPttTransmissionOnCosStatusAndStop) {
  TShellFixtureDir dir;
  TZolTestServer server;  // started before the card's preload is set
  ASSERT_EQ(server.Start(), "");
  TVirtualCardEnv card(dir);
  if (!card.Ready) GTEST_SKIP() << "no C compiler for the virtual card's pacing shim";
  const std::string hook = dir / "msg-hook.sh";
  WriteFileText(dir / "lib.sh", kHookProbeLib);
  WriteFileText(hook, "#!/bin/sh\n" + HookProbeBody());
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  const TShellProcess p =
      StartOnTheCard(dir, server, {{"System.LogPtt", "1"}, {"Message.MessageHookScript", hook}});
  const std::string cfg = dir.Config();
  ASSERT_TRUE(WaitForText(p.OutFile, ": Logged in at phase 3\n", kProgramWaitMs)) << ReadFileText(p.OutFile);
  EXPECT_TRUE(Has(ReadFileText(p.OutFile), ": Connecting to ZOL Server: 127.0.0.1:" + std::to_string(server.Port())));

  // A message starts the message hook by its path, as the system runs a
  // program: its $0, its process name, and none of the client's descriptors.
  EXPECT_EQ(server.Command("message R2 P Hello"), "OK");
  ASSERT_TRUE(WaitForFile(dir / "msg-hook.sh.out", kProgramWaitMs)) << ReadFileText(p.OutFile);
  std::istringstream probe(ReadFileText(dir / "msg-hook.sh.out"));
  std::vector<std::string> said;
  for (std::string line; std::getline(probe, line);) said.push_back(line);
  EXPECT_EQ(said, (std::vector<std::string>{hook, "msg-hook.sh", "fds:", "sourced"}));

  // Received voice keys PTT while it plays.
  EXPECT_EQ(server.Command("voice 0 10 100").rfind("OK", 0), 0u);
  EXPECT_TRUE(WaitForFile(dir / "ptt", kProgramWaitMs));
  EXPECT_TRUE(WaitForText(p.OutFile, ": RX is stopped\n", kProgramWaitMs)) << ReadFileText(p.OutFile);
  EXPECT_TRUE(WaitForText(p.OutFile, ": PTT: OFF\n", kProgramWaitMs));
  EXPECT_FALSE(PathExists(dir / "ptt"));

  // A carrier on COS: the captured tone goes to the server, then the end.
  WriteFileText(dir / "cos", "1");
  EXPECT_TRUE(WaitForText(p.OutFile, ": TX is approved and started\n", kProgramWaitMs)) << ReadFileText(p.OutFile);
  EXPECT_TRUE(server.Wait("VOICE", "", 3, kProgramWaitMs)) << ReadFileText(p.OutFile);
  ::unlink((dir / "cos").c_str());
  EXPECT_TRUE(WaitForText(p.OutFile, ": TX is stopped\n", kProgramWaitMs)) << ReadFileText(p.OutFile);

  // The tool asks the running client over its command channel.
  const TShellResult status = dir.Run({"radiostatus", cfg});
  EXPECT_EQ(status.ExitCode, 0) << status.Out << status.Err;
  EXPECT_EQ(status.Out, "COS: Enabled\nPTT: Enabled\n");

  ::kill(p.Pid, SIGTERM);
  const TShellResult r = dir.Wait(p);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(Has(r.Out, ": PTT: ON\n"));
  EXPECT_TRUE(Has(r.Out, ": Carrier ON\n"));
  EXPECT_TRUE(r.Out.ends_with(": Aborted [SIGTERM]\n")) << r.Out;
  // The password never reaches the console.
  EXPECT_FALSE(Has(r.Out, "secret-pw"));
}

// PTT lines are logged only when [System] LogPtt asks for them (off by default).
TEST(Live, PttKeyedWithoutLogPttWritesNoPttLines) {
  TShellFixtureDir dir;
  TZolTestServer server;  // started before the card's preload is set
  ASSERT_EQ(server.Start(), "");
  TVirtualCardEnv card(dir);
  if (!card.Ready) GTEST_SKIP() << "no C compiler for the virtual card's pacing shim";
  const std::string cfg = dir.WriteConfig({{"Server.ServerPort", std::to_string(server.Port())},
                                           {"Radio.PTT", "FILE:" + (dir / "ptt")},
                                           {"Audio.InDevice", "ALSA:zolcard"},
                                           {"Audio.OutDevice", "ALSA:zolcard"},
                                           {"Audio.InSampleRate", "8000"},
                                           {"Audio.OutSampleRate", "8000"}});
  const TShellProcess p = dir.Start({"debug", cfg});
  ASSERT_TRUE(WaitForText(p.OutFile, ": Logged in at phase 3\n", kProgramWaitMs)) << ReadFileText(p.OutFile);
  EXPECT_EQ(server.Command("voice 0 10 100").rfind("OK", 0), 0u);
  EXPECT_TRUE(WaitForFile(dir / "ptt", kProgramWaitMs));
  EXPECT_TRUE(WaitForText(p.OutFile, ": RX is stopped\n", kProgramWaitMs)) << ReadFileText(p.OutFile);
  for (int i = 0; i < kProgramWaitMs / 20 && PathExists(dir / "ptt"); ++i) ::usleep(20000);
  EXPECT_FALSE(PathExists(dir / "ptt"));
  ::kill(p.Pid, SIGTERM);
  const TShellResult r = dir.Wait(p);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(Has(r.Out, "PTT: ON")) << r.Out;
  EXPECT_FALSE(Has(r.Out, "PTT: OFF")) << r.Out;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Waits until the file holds part n times.
bool WaitForCount(const std::string& file, const std::string& part, size_t n) {
  for (int i = 0; i < kProgramWaitMs / 20; ++i) {
    if (Count(ReadFileText(file), part) >= n) return true;
    ::usleep(20000);
  }
  return false;
}

// A hook script that appends its action and its number (arguments 1 and
// 10) to the file hooked, one line a run; false when it cannot be made.
bool WriteActionHook(const std::string& hook, const std::string& hooked) {
  WriteFileText(hook, "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"${10}\" >> '" + hooked + "'\n");
  return ::chmod(hook.c_str(), 0700) == 0;
}

// The runs the action hook wrote: action and number, in order.
std::vector<std::pair<std::string, int>> ActionHookRuns(const std::string& hooked) {
  std::istringstream lines(ReadFileText(hooked));
  std::vector<std::pair<std::string, int>> runs;
  for (std::string action, number; lines >> action >> number;) runs.emplace_back(action, std::stoi(number));
  return runs;
}

// A reception or transmission the link's end cuts short ends as its own end
// would: its stopped line and its stop hook, once, the hook given the voice
// received or sent before the cut. Three cuts in one run: the server closes
// mid-burst, the command channel's disconnect comes mid-burst, and the
// server closes during our own transmission.
TEST(Live, AReceptionOrTransmissionCutByTheLinksEndIsReportedEnded) {
  TShellFixtureDir dir;
  TZolTestServer server;  // started before the card's preload is set
  ASSERT_EQ(server.Start(), "");
  TVirtualCardEnv card(dir);
  if (!card.Ready) GTEST_SKIP() << "no C compiler for the virtual card's pacing shim";
  const std::string hook = dir / "hook.sh", hooked = dir / "hooked";
  ASSERT_TRUE(WriteActionHook(hook, hooked));
  const TShellProcess p = StartOnTheCard(dir, server, {{"Server.RxTxHookScript", hook}});
  const std::string loggedIn = ": Logged in at phase 3\n";
  ASSERT_TRUE(WaitForCount(p.OutFile, loggedIn, 1)) << ReadFileText(p.OutFile);

  // A long burst that is still going when its reception is cut.
  const auto receiveUntilCut = [&](size_t n, const std::function<void()>& cut) {
    ASSERT_EQ(server.Command("voice 0 100 100 noend").rfind("OK", 0), 0u);
    ASSERT_TRUE(WaitForCount(hooked, "RXSTART ", n)) << ReadFileText(p.OutFile);
    ASSERT_TRUE(WaitForFile(dir / "ptt", kProgramWaitMs));
    cut();
    EXPECT_TRUE(WaitForCount(p.OutFile, ": RX is stopped\n", n)) << ReadFileText(p.OutFile);
    EXPECT_TRUE(WaitForCount(hooked, "RXSTOP ", n)) << ReadFileText(hooked);
    for (int i = 0; i < kProgramWaitMs / 20 && PathExists(dir / "ptt"); ++i) ::usleep(20000);
    EXPECT_FALSE(PathExists(dir / "ptt"));
    ASSERT_TRUE(WaitForCount(p.OutFile, loggedIn, n + 1)) << ReadFileText(p.OutFile);
  };
  receiveUntilCut(1, [&] { EXPECT_EQ(server.Command("close"), "OK"); });
  receiveUntilCut(2, [&] {
    const TShellResult r = dir.Run({"disconnect", dir.Config()});
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  });

  WriteFileText(dir / "cos", "1");
  ASSERT_TRUE(WaitForCount(hooked, "TXSTART ", 1)) << ReadFileText(p.OutFile);
  // Some of our voice has reached the server.
  EXPECT_EQ(server.Command("wait VOICE - 5 " + std::to_string(kProgramWaitMs)).rfind("OK", 0), 0u);
  EXPECT_EQ(server.Command("close"), "OK");
  EXPECT_TRUE(WaitForCount(p.OutFile, ": TX is stopped\n", 1)) << ReadFileText(p.OutFile);
  EXPECT_TRUE(WaitForCount(hooked, "TXSTOP ", 1)) << ReadFileText(hooked);
  ::unlink((dir / "cos").c_str());

  ::kill(p.Pid, SIGTERM);
  const TShellResult r = dir.Wait(p);
  EXPECT_EQ(r.ExitCode, 0);
  // Each cut reception and transmission stopped once, in order, with its
  // voice time: at least the first packet's (the server sends five blocks
  // of 40 ms a packet, our side at least one), at most what was sent.
  std::string actions;
  for (const auto& [action, voice] : ActionHookRuns(hooked)) {
    actions += action + " ";
    if (action == "RXSTOP" || action == "TXSTOP") {
      EXPECT_GE(voice, action == "RXSTOP" ? 200 : 40) << action;
      EXPECT_LE(voice, action == "RXSTOP" ? 100 * 200 : kProgramWaitMs) << action;
    }
  }
  EXPECT_EQ(actions, "RXSTART RXSTOP RXSTART RXSTOP TXSTART TXSTOP ") << ReadFileText(hooked) << r.Out;
  EXPECT_EQ(Count(r.Out, ": RX is stopped\n"), 2u) << r.Out;
  EXPECT_EQ(Count(r.Out, ": TX is stopped\n"), 1u) << r.Out;
}

// Another talker's voice aborts our own transmission: the TXSTOP hook and
// the abort's log line carry the voice the server received from us before
// it, although the reception the same packet starts publishes figures of
// its own at once. Three aborts a run, two runs: the manager may or may not
// come to the abort before that reception's start. (Two tests of three
// rather than one of six, so that each stays short under the sanitizers.)
class LiveAborts : public ::testing::TestWithParam<int> {};

TEST_P(LiveAborts, ATransmissionTheServerAbortsReportsTheVoiceSent) {
  TShellFixtureDir dir;
  TZolTestServer server;  // started before the card's preload is set
  ASSERT_EQ(server.Start(), "");
  TVirtualCardEnv card(dir);
  if (!card.Ready) GTEST_SKIP() << "no C compiler for the virtual card's pacing shim";
  const std::string hook = dir / "hook.sh", hooked = dir / "hooked";
  ASSERT_TRUE(WriteActionHook(hook, hooked));
  const TShellProcess p =
      StartOnTheCard(dir, server, {{"Server.RxTxHookScript", hook}, {"System.LogTiming", "1"}});
  ASSERT_TRUE(WaitForCount(p.OutFile, ": Logged in at phase 3\n", 1)) << ReadFileText(p.OutFile);
  const std::regex aborted(": TX have been aborted by server: LP=[^;]*; WT=[^;]*; PT=[^;]*; ST=([0-9.]+)\n");
  int sentBlocks = 0;  // what the server received from us, in 40 ms blocks
  std::vector<int> expected;
  constexpr size_t kAborts = 3;
  for (size_t n = 1; n <= kAborts; ++n) {
    WriteFileText(dir / "cos", "1");
    ASSERT_TRUE(WaitForCount(hooked, "TXSTART ", n)) << ReadFileText(p.OutFile);
    // A second of our voice (five packets) reaches the server, then the talker's voice.
    const size_t before = server.Entries("VOICE").size();
    ASSERT_TRUE(server.Wait("VOICE", "", static_cast<int>(before) + 5, kProgramWaitMs)) << ReadFileText(p.OutFile);
    ASSERT_EQ(server.Command("voice 0 3 200").rfind("OK", 0), 0u);
    ASSERT_TRUE(WaitForCount(p.OutFile, ": TX have been aborted by server", n)) << ReadFileText(p.OutFile);
    ASSERT_TRUE(WaitForCount(hooked, "TXSTOP ", n)) << ReadFileText(p.OutFile);
    ::unlink((dir / "cos").c_str());
    ASSERT_TRUE(WaitForCount(p.OutFile, ": RX is stopped: ", n)) << ReadFileText(p.OutFile);
    int blocks = 0;
    for (const TZolTestServer::TEntry& e : server.Entries("VOICE")) blocks += static_cast<int>((e.Data.size() - 1) / 65);
    expected.push_back((blocks - sentBlocks) * 40);
    sentBlocks = blocks;
  }
  ::kill(p.Pid, SIGTERM);
  const TShellResult r = dir.Wait(p);
  EXPECT_EQ(r.ExitCode, 0);
  // The hook's and the line's voice: what the server received, give or take
  // the blocks of a packet the abort left unsent.
  std::vector<int> hooks;
  for (const auto& [action, voice] : ActionHookRuns(hooked))
    if (action == "TXSTOP") hooks.push_back(voice);
  std::vector<int> logged;
  for (auto it = std::sregex_iterator(r.Out.begin(), r.Out.end(), aborted); it != std::sregex_iterator(); ++it)
    logged.push_back(static_cast<int>(std::lround(std::stod((*it)[1].str()) * 1000)));
  ASSERT_EQ(hooks.size(), kAborts) << ReadFileText(hooked);
  ASSERT_EQ(logged.size(), kAborts) << r.Out;
  for (size_t i = 0; i < kAborts; ++i) {
    SCOPED_TRACE("abort " + std::to_string(i + 1));
    EXPECT_GE(expected[i], 1000);
    EXPECT_NEAR(hooks[i], expected[i], 200);
    EXPECT_EQ(logged[i], hooks[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Live, LiveAborts, ::testing::Values(1, 2));

// The run modes that watch the capture side, each until SIGINT: the input
// check shows the COS file's wire, the meters show bars. One mode a test,
// so that they run side by side: each starts the sound library, which is
// slow under the thread sanitizer.
std::string LiveCardConfig(TShellFixtureDir& dir) {
  return dir.WriteConfig({{"Audio.InDevice", "ALSA:zolcard"},
                          {"Audio.OutDevice", "ALSA:zolcard"},
                          {"Audio.InSampleRate", "8000"},
                          {"Audio.OutSampleRate", "8000"}});
}

TEST(Live, CheckInputShowsTheCosWireOnTheVirtualCard) {
  TShellFixtureDir dir;
  TVirtualCardEnv card(dir);
  if (!card.Ready) GTEST_SKIP() << "no C compiler for the virtual card's pacing shim";
  const std::string cfg = LiveCardConfig(dir);
  {
    WriteFileText(dir / "cos", "1");
    const TShellProcess p = dir.Start({"checkinput", "FILE:" + (dir / "cos"), cfg});
    EXPECT_TRUE(WaitForText(p.OutFile, ": FILE\n", kProgramWaitMs)) << ReadFileText(p.OutFile);
    ::unlink((dir / "cos").c_str());
    EXPECT_TRUE(WaitForText(p.OutFile, ": ____\n", kProgramWaitMs)) << ReadFileText(p.OutFile);
    ::kill(p.Pid, SIGINT);
    const TShellResult r = dir.Wait(p);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(r.Out.ends_with(": ____\n")) << r.Out;
    EXPECT_FALSE(Has(r.Out, "Aborted")) << r.Out;
  }
  // A specification that cannot be opened ends the command with its text.
  const TShellResult bad = dir.Run({"checkinput", "COM:" + (dir / "no-such-tty"), cfg});
  EXPECT_EQ(bad.ExitCode, 3) << bad.Out << bad.Err;
  EXPECT_TRUE(Has(bad.Out + bad.Err, "RADIO: ")) << bad.Out << bad.Err;
}

class LiveMeters : public testing::TestWithParam<const char*> {};

TEST_P(LiveMeters, ShowBarsOnTheVirtualCard) {
  TShellFixtureDir dir;
  TVirtualCardEnv card(dir);
  if (!card.Ready) GTEST_SKIP() << "no C compiler for the virtual card's pacing shim";
  const std::string cfg = LiveCardConfig(dir);
  const std::regex bar("\\n +[0-9]+  \\|X+ +\\|\\n");
  const char* mode = GetParam();
  const TShellProcess p = dir.Start({"-w", "20", mode, cfg});
  for (int i = 0; i < kProgramWaitMs / 50 && !std::regex_search(ReadFileText(p.OutFile), bar); ++i) ::usleep(50000);
  ::kill(p.Pid, SIGINT);
  const TShellResult r = dir.Wait(p);
  EXPECT_EQ(r.ExitCode, 0) << mode << r.Err;
  EXPECT_TRUE(std::regex_search(r.Out, bar)) << mode << ": " << r.Out;
  EXPECT_FALSE(Has(r.Out, "Aborted")) << mode << ": " << r.Out;
}

INSTANTIATE_TEST_SUITE_P(Live, LiveMeters, testing::Values("audiolevel", "audiolevelgain", "serverlevel"),
                         [](const testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
