/*
 * Feeds digits to a TZOLDtmfCommander with made-up tick values and checks the action returned for
 * each, the lines logged and the deferred command left behind. Load installs settings, the log
 * sink and a table, and must come before Feed, which plays digits through OnTone. Time enters only
 * as tick arguments, so the timeout is tested without waiting. The last test reaches the same
 * OnTone calls from synthesized audio.
 */
#include "manager/dtmfcommander.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../audio/support/tools.h"
#include "../net/support/scriptfile.h"
#include "../radio/support/temp_dir.h"
#include "audio/dtmf.h"
#include "base/charset.h"
#include "base/utf8.h"

namespace {

class DtmfCommander : public ::testing::Test {
 protected:
  // A second Load in one test reuses the same commander and does not empty log, so a test that
  // compares the whole log clears it first.
  void Load(const std::u16string& table, bool logAll = false) {
    TZOLDtmfSettings s;
    s.LogTones = s.LogCommands = s.LogExec = logAll;
    s.TimeoutMs = 15000;
    s.ConfigFileName = u"/etc/zol.cfg";
    cmd.SetSettings(s);
    cmd.OnLog = [this](const std::u16string& line) { log.push_back(EncodeUtf8(line)); };
    cmd.SetDtmfCommands(table, u"/w");
  }
  // Feeds the digits one per second from tick; returns the action of each.
  std::vector<int> Feed(const std::string& digits, uint32_t tick = 1000) {
    std::vector<int> actions;
    // The tick is raised before the call, so by default the first digit arrives at 2000. It is a
    // by-value parameter: each Feed starts from there again.
    for (const char d : digits) actions.push_back(cmd.OnTone(d, tick += 1000, u"main.host", 5200));
    return actions;
  }

  TZOLDtmfCommander cmd;
  std::vector<std::string> log;
};

TEST_F(DtmfCommander, MatchesTheEndOfTheSequenceAndDropsItOnAMatch) {
  Load(u"12:R;123:N:Never");  // 123 contains 12 and is not taken
  // "1" matches nothing, "12" ends in 12 and resets, and "3" then stands alone.
  EXPECT_EQ(Feed("123"), (std::vector<int>{DTMF_ACT_NONE, DTMF_ACT_RESET, DTMF_ACT_NONE}));
  EXPECT_EQ(cmd.Sequence(), "3");  // a new sequence began after the match
  Load(u"12:R");
  EXPECT_EQ(Feed("912"), (std::vector<int>{DTMF_ACT_NONE, DTMF_ACT_NONE, DTMF_ACT_RESET}));
  EXPECT_FALSE(cmd.SequenceActive());
}

TEST_F(DtmfCommander, LogsTonesAndCommandsWhenAsked) {
  Load(u"1a:R", true);
  Feed("1A");
  // The code was given as 1a but is logged as 1A, and R is written out as RESET.
  EXPECT_EQ(log, (std::vector<std::string>{"DTMF tone: 1", "DTMF tone: A", "Detected DTMF command: 1A:RESET"}));
  log.clear();
  Load(u"1a:R", false);
  Feed("1A");
  EXPECT_TRUE(log.empty());
}

TEST_F(DtmfCommander, TimeoutCountsFromTheFirstDigit) {
  Load(u"123:R");
  cmd.OnTone('1', 1000, u"", 0);
  cmd.OnTone('2', 15000, u"", 0);
  // The first digit came at 1000, so the limit is 1000 + 15000 = 16000. At 15999 the sequence
  // still lives; the digit at 15000 has not extended it.
  cmd.CheckTimeout(15999);
  EXPECT_TRUE(cmd.SequenceActive());
  cmd.CheckTimeout(16000);
  EXPECT_FALSE(cmd.SequenceActive());
  EXPECT_EQ(cmd.OnTone('3', 16100, u"", 0), DTMF_ACT_NONE);  // "3" alone, not "123"
  cmd.DropSequence();
  EXPECT_TRUE(cmd.Sequence().empty());
}

TEST_F(DtmfCommander, NetworkAndConnectAreDeferredAndTheLaterOneWins) {
  Load(u"1:N:Europe;2:C:other.host:7000:Asia", true);
  EXPECT_EQ(Feed("1"), std::vector<int>{DTMF_ACT_DEFERRED});
  ASSERT_TRUE(cmd.DeferredPending());
  // An N entry names no host, so server and port are the ones Feed passed to OnTone.
  EXPECT_EQ(cmd.Deferred().Server, u"main.host");  // the same server, another network
  EXPECT_EQ(cmd.Deferred().Port, 5200);
  EXPECT_EQ(Feed("2"), std::vector<int>{DTMF_ACT_DEFERRED});

  // Drops the tone and detection lines, leaving only what TakeDeferred logs.
  log.clear();
  std::u16string host, network;
  int32_t port = 0;
  ASSERT_TRUE(cmd.TakeDeferred(host, port, network));
  EXPECT_EQ(host, u"other.host");
  EXPECT_EQ(port, 7000);
  EXPECT_EQ(network, u"Asia");
  EXPECT_EQ(log, std::vector<std::string>{"Execute deffered DTMF command: 2:CONNECT:other.host:7000:Asia"});
  // Taking the command consumed it, so a second take finds nothing.
  EXPECT_FALSE(cmd.TakeDeferred(host, port, network));
}

TEST_F(DtmfCommander, DeferredNetworkChangeIsLogged) {
  Load(u"3:N:Local", true);
  Feed("3");
  EXPECT_EQ(log, (std::vector<std::string>{"DTMF tone: 3", "Detected DTMF command: 3:NETWORK:Local",
                                           "Deffered DTMF command: 3:NETWORK:Local"}));
}

TEST_F(DtmfCommander, ExecuteRunsTheTableProgramWithAnArgumentVector) {
  TRadioTestDir dir;
  const std::string out = dir / "args.txt";
  WriteScript(dir / "hook.sh", ArgsRecorderBody(out));
  Load(u"7#:E:hook.sh", true);
  // A configuration file name that a shell would act on reaches the program as it is.
  TZOLDtmfSettings s = cmd.Settings();
  s.ConfigFileName = u"$(touch pwned);x y";
  cmd.SetSettings(s);
  // Load resolved hook.sh under /w; installing the table again resolves it in the temporary
  // directory, where the script is.
  cmd.SetDtmfCommands(u"7#:E:hook.sh", SysToWide(dir.path()));

  EXPECT_EQ(Feed("7#"), (std::vector<int>{DTMF_ACT_NONE, DTMF_ACT_EXECUTED}));
  ASSERT_TRUE(WaitForFile(out));
  const std::string pid = std::to_string(::getpid());
  // The argument count comes first, then the code, the configuration file name as one argument,
  // and this process's id.
  EXPECT_EQ(ReadLines(out), (std::vector<std::string>{"3", "[7#]", "[$(touch pwned);x y]", "[" + pid + "]"}));
  EXPECT_EQ(::access((dir / "pwned").c_str(), F_OK), -1);
  // The quotes around the name exist only in the log line; the recorded argument has none.
  EXPECT_EQ(log.back(), "EXEC: " + (dir / "hook.sh") + " 7# \"$(touch pwned);x y\" " + pid);
}

TEST_F(DtmfCommander, ExecuteOfAMissingProgramIsLogged) {
  Load(u"5:E:/nonexistent/hook");
  // The action says EXECUTED even when the program cannot be started; the failure shows only in
  // the log, and is written there with all three log settings off.
  EXPECT_EQ(Feed("5"), std::vector<int>{DTMF_ACT_EXECUTED});
  ASSERT_EQ(log.size(), 1u);
  // Finding the prefix at position 0 is a starts-with test; the system's error text after it is
  // left open.
  EXPECT_EQ(log[0].rfind("ERROR: EXEC: Error of execiting \"/nonexistent/hook\": ", 0), 0u) << log[0];
}

TEST_F(DtmfCommander, SetDtmfCommandsReplacesTheTable) {
  Load(u"1:R;2:R");
  cmd.SetDtmfCommands(u"3:R", u"/w");
  ASSERT_EQ(cmd.Table().size(), 1u);
  EXPECT_EQ(cmd.Table()[0].Code, "3");
  EXPECT_THROW(cmd.SetDtmfCommands(u"4:R;5:S", u"/w"), EUnknownDTMFCommand);
  EXPECT_EQ(cmd.Table().size(), 1u);
}

}  // namespace

namespace {

// Tones made by sox, decoded by the audio engine's decoder, digits handed on
// as the manager receives them.
TEST_F(DtmfCommander, SoxTonesThroughTheDecoderRunTheMatchingCommand) {
  TTempDir dir;
  // Mixes a row and a column sine into one channel. The 0.08 s of silence after each 0.12 s tone
  // separates the digits, making 200 ms a digit, which the tick step below follows.
  const auto tone = [&](int row, int col) {
    return SoxSynth(dir, 8000, "synth 0.12 sine " + std::to_string(row) + " sine " + std::to_string(col) +
                                   " remix - pad 0 0.08");
  };
  std::vector<int16_t> samples;
  for (const auto& t : {tone(852, 1477), tone(852, 1209), tone(941, 1477), tone(941, 1336)})  // 9 7 # 0
    samples.insert(samples.end(), t.begin(), t.end());

  Load(u"7#:N:Local;0:R");
  TDtmfDecoder decoder;
  decoder.LevelThreshold = 800;
  decoder.Reset();
  std::vector<int> actions;
  uint32_t tick = 0;
  decoder.OnDigit = [&](char digit, float) { actions.push_back(cmd.OnTone(digit, tick += 200, u"h", 1)); };
  // Hands the sound over in blocks of 320 samples, 40 ms at 8000 Hz; min keeps a shorter last
  // block inside the vector.
  for (std::size_t at = 0; at < samples.size(); at += 320)
    decoder.WriteI(samples.data() + at, static_cast<int32_t>(std::min<std::size_t>(320, samples.size() - at)));

  // "97#" ends in 7#, which defers and drops the sequence, so 0 starts afresh and matches 0:R.
  EXPECT_EQ(actions, (std::vector<int>{DTMF_ACT_NONE, DTMF_ACT_NONE, DTMF_ACT_DEFERRED, DTMF_ACT_RESET}));
  // The RESET that followed has not discarded the deferred network change.
  EXPECT_EQ(cmd.Deferred().Network, u"Local");
}

}  // namespace
