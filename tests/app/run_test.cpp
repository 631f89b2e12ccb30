// TZOLRun's output and the configuration summary, in process.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>

#include <regex>

#include "app/run.h"
#include "app/setup.h"
#include "base/fileops.h"
#include "base/utf8.h"
#include "client/cachefiles.h"
#include "protocol/server.h"
#include "support/shell.h"

namespace {

struct TOutputFile {
  TShellFixtureDir Dir;
  TTextFile File;
  TOutputFile() { EXPECT_EQ(TryRewriteTextNamed(File, Dir / "out.txt"), 0); }
  std::string Text() {
    TextFlush(File);
    return ReadFileText(Dir / "out.txt");
  }
};

TEST(RunOutput, LinesCarryTheRealTimeAndTheText) {
  TOutputFile out;
  TZOLSetupData setup;
  TZOLRun run(setup, &out.File);
  EXPECT_EQ(run.TimePrefix(), "9999-99-99 99:99:99.999: ");
  run.LogLine(u"first");
  run.WritePrefixedLine(u"same stamp");
  run.WriteLine(u"plain");
  run.WriteLineUtf8(u"\u00e9");
  const std::string text = out.Text();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}: )first\n"
                                          "(.{25})same stamp\nplain\n\xC3\xA9\n")))
      << text;
  EXPECT_EQ(m[1].str(), m[2].str());
  EXPECT_NE(m[1].str().substr(0, 4), "9999");
}

TEST(ConfigSummary, WarningsRatesAndTheSystemManagerCheck) {
  TOutputFile out;
  TZOLSetupData setup;
  InitAudioParams(setup.Audio);
  setup.Audio.InSampleRate = -8000;
  setup.Audio.OutSampleRate = 48000;
  setup.Manager.DynamicPasswordMode = 0;
  TSetupWarningsArray warnings = {u"one", u"two"};
  ASSERT_TRUE(PrintConfigSummary(out.File, nullptr, setup, warnings));
  EXPECT_TRUE(warnings.empty());
  const std::string text = out.Text();
  EXPECT_EQ(text.rfind("WARNING: one\nWARNING: two\n", 0), 0u);
  EXPECT_NE(text.find(": Input audio sample rate (Hz): 8000\n"), std::string::npos);
  EXPECT_EQ(text.find("Input audio sample rate conversion"), std::string::npos);
  EXPECT_NE(text.find(": Output audio sample rate conversion (8000->48000) quality: SUPER\n"), std::string::npos);

  TOutputFile out2;
  setup.Manager.DynamicPasswordMode = 2;
  setup.Manager.ManagerAddress.clear();
  EXPECT_FALSE(PrintConfigSummary(out2.File, nullptr, setup, warnings));
  EXPECT_TRUE(std::regex_match(out2.Text(), std::regex(".{23}: Error: ZOLSystemManager address is empty\n")));
}

// The start lines that name the hooks and the list file quote their paths
// as every other line does: a TAB, a line end or a backslash in a folder's
// name is shown escaped, so each line stays one record.
TEST(ConfigSummary, TheLinesNamingTheHooksEscapeTheirPaths) {
  TOutputFile out;
  TZOLSetupData setup;
  InitAudioParams(setup.Audio);
  setup.Manager.DynamicPasswordMode = 0;
  setup.Message.MessageHookScript = u"/srv/t\tab/msg-hook.sh";
  setup.Server.Work.RxTxHookScript = u"/srv/a\nERROR: b\\c/rxtx.sh";
  setup.Radio.IdNoSoundListFileName = u"/srv/t\tab/ids.txt";
  TSetupWarningsArray warnings;
  ASSERT_TRUE(PrintConfigSummary(out.File, nullptr, setup, warnings));
  const std::string text = out.Text();
  for (const char* line : {": Messages hook script: /srv/t\\x0009ab/msg-hook.sh\n",
                           ": RX/TX hook script: /srv/a\\x000AERROR: b\\x005Cc/rxtx.sh\n",
                           ": NoSoundIdList file: /srv/t\\x0009ab/ids.txt\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find("\nERROR"), std::string::npos) << text;
}

// A program that will not run is told with each character of its refusal
// shown once: a "#!" line's carriage return as the check writes it ("\r"),
// a control character or a backslash of a name, in the setting and in the
// reason alike, escaped as every line escapes one (so a backslash and an
// "r" in a name never read as a carriage return).
TEST(ConfigSummary, AProgramsRefusalShowsEachCharacterOnce) {
  TShellFixtureDir dir;
  const std::string tabbed = dir / "a\tb\\rin", cr = dir / "cr.sh";
  ASSERT_EQ(::mkdir(tabbed.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(tabbed.c_str(), 0777), 0);
  WriteFileText(cr, "#!/bin/sh\r\nexit 0\n");
  WriteFileText(tabbed + "/hook.sh", "#!/bin/sh\nexit 0\n");
  for (const std::string& hook : {cr, tabbed + "/hook.sh"}) ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  TZOLSetupData setup;
  setup.Message.MessageHookScript = DecodeUtf8(cr);
  setup.Server.Work.RxTxHookScript = DecodeUtf8(tabbed + "/hook.sh");
  const struct passwd* pw = ::getpwuid(::geteuid());
  const std::string owner = (pw != nullptr ? "owner " + std::string(pw->pw_name) + ", " : std::string()) + "UID " +
                            std::to_string(::geteuid());
  const std::string shown = dir / "a\\x0009b\\x005Crin";
  const std::vector<std::string> expected = {
      "ERROR: [Message] MessageHookScript \"" + cr + "\" will not run: has interpreter \"/bin/sh\\r\", which cannot "
      "be checked: No such file or directory",
      "ERROR: [Server] RxTxHookScript \"" + shown + "/hook.sh\" will not run: is in folder \"" + shown + "\", which "
      "can be written by other users without the sticky bit (" + owner + ", mode 0777): refused"};
  std::vector<std::string> lines;
  for (const std::u16string& line : UnstartableProgramLines(setup)) lines.push_back(EncodeUtf8(line));
  EXPECT_EQ(lines, expected);
}

// A log that cannot be written (a full disk; here the file size limit) loses
// lines. The next line that can be written is preceded, once, by a note with
// the count; a line the failure cut is ended first, so later lines start whole.
TEST(RunOutput, LostLinesAreToldOnceWhenTheLogCanBeWrittenAgain) {
  TOutputFile out;
  TZOLSetupData setup;
  TZOLRun run(setup, &out.File);
  run.LogLine(u"before");
  const std::string first = out.Text();

  struct sigaction ignore{}, oldAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &oldAction), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit full = saved;
  full.rlim_cur = first.size() + 40;  // the next line is cut after 15 of its x
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
  run.LogLine(std::u16string(100, u'x'));
  run.LogLine(u"lost two");
  run.WritePrefixedLine(u"lost three");
  run.LogLine(u"lost four");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &oldAction, nullptr), 0);
  run.LogLine(u"after");
  run.LogLine(u"again");

  const std::string text = out.Text();
  ASSERT_EQ(text.substr(0, first.size()), first);
  const std::string stamp = ".{23}: ";
  EXPECT_TRUE(std::regex_match(text.substr(first.size()),
                               std::regex(stamp + "x{15}\n" + stamp +
                                          "WARNING: Log lines lost: 4 \\(write error \\[27\\]: File too large\\)\n" +
                                          stamp + "after\n" + stamp + "again\n")))
      << text;
}

TEST(RunOutput, RateLine) {
  EXPECT_EQ(FormatRateLine(0, 1600, 5, 5), u"LP=INF; WT=INF; PT=0.000; ST=1.60");
  EXPECT_EQ(FormatRateLine(2000, 1600, 100, 50), u"LP=50.0; WT=25.0; PT=2.000; ST=1.60");
}

TEST(RunOutput, AnnouncedBackupServerIsCachedAndLogged) {
  TOutputFile out;
  TZOLSetupData setup;
  setup.System.WriteDir = IncludeSlash(std::u16string(out.Dir.Path().begin(), out.Dir.Path().end()));
  setup.Server.Work.ServerAddress = u"main.example.org";
  setup.Server.Work.ServerPort = 5200;
  TZOLRun run(setup, &out.File);
  std::unique_ptr<TZOLServer> server = run.MakeServerEntry();
  EXPECT_EQ(server->Snapshot().MainAddress, u"main.example.org");
  server->SetBackup(u"::1", 5300);
  run.DrainBackupChanges();
  EXPECT_TRUE(run.BackupFound());
  EXPECT_EQ(run.BackupPort(), 5300);
  EXPECT_TRUE(std::regex_search(out.Text(), std::regex(": New Backup server: \\[::1\\]:5300\n$"))) << out.Text();
  std::u16string backup;
  int32_t port = 0;
  ASSERT_TRUE(LoadBackupServer(setup.System, u"main.example.org", 5200, backup, port));
  EXPECT_EQ(backup, u"::1");
  EXPECT_EQ(port, 5300);
}

}  // namespace
