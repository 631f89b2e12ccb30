// The program as a subprocess: command-line refusals, help, configuration
// checks, configuration editing and the single-value commands.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/cmdline.h"
#include "base/utf8.h"
#include "support/shell.h"
#include "tests/interpose/nameswap.h"
#include "tests/base/support/testgroup.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool IsLink(const std::string& name) {
  struct stat st = {};
  return ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The command line of each command of the table that names a configuration,
// with cfg where it goes and placeholder parameters before it.
std::vector<std::vector<std::string>> EveryConfigurationCommand(const std::string& cfg) {
  std::vector<std::vector<std::string>> lines;
  std::size_t count = 0;
  const TCommandRecord* table = CommandTable(count);
  for (const TCommandRecord& c : std::vector<TCommandRecord>(table, table + count)) {
    int at = 0;
    for (const auto& [flag, place] : {std::pair{CF_CONFIG_AT_2, 2}, std::pair{CF_CONFIG_AT_3, 3},
                                      std::pair{CF_CONFIG_AT_4, 4}, std::pair{CF_CONFIG_AT_5, 5}})
      if (HasCommandFlag(c.Flags, flag)) at = place;
    if (at == 0 && !HasCommandFlag(c.Flags, CF_CONFIG)) continue;
    std::vector<std::string> line{EncodeUtf8(c.Name)};
    const char* params[] = {HasCommandFlag(c.Flags, CF_DURATION) ? "45" : "Auth", "Password", "pw"};
    for (int i = 0; i + 2 < at; ++i) line.emplace_back(params[i]);
    if (at == 0) line.insert(line.begin(), {"-c", cfg});
    else line.push_back(cfg);
    lines.push_back(line);
  }
  return lines;
}

// A start of the sanitized program costs a third of a second: the commands
// that take a configuration fall into this many shards, each a test of its
// own, and run in forked children of this program (RunInChild).
constexpr int kCommandShards = 4;

// A shard of the commands that take a configuration (the test's parameter).
class EveryCommand : public ::testing::TestWithParam<int> {
 protected:
  // Whether the n-th command of EveryConfigurationCommand is this shard's.
  bool Mine(size_t n) const { return static_cast<int>(n % kCommandShards) == GetParam(); }
};

TEST(Program, RefusedCommandLinesExitOneWithTheUsageText) {
  TShellFixtureDir dir;
  struct TCase {
    std::vector<std::string> Args;
    std::string Detail;
  } cases[] = {
      {{"Daemon"}, "ERROR: wrong command or flags or parameters\n"},
      {{"-w", "0", "radio"}, "ERROR: wrong command or flags or parameters: Invalid width value\n"},
      {{"-u", "-u"}, "ERROR: wrong command or flags or parameters: Multiple charset definitions\n"},
      {{"-c", "/a.cfg", "run", "/b.cfg"}, "ERROR: wrong command or flags or parameters: Ambiguous config file name\n"},
      {{"setmanager", "host"}, "ERROR: wrong command or flags or parameters\n"},
  };
  for (const auto& c : cases) {
    const TShellResult r = dir.Run(c.Args);
    EXPECT_EQ(r.ExitCode, 1) << c.Args[0];
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err.rfind("ZOLClient-console (Linux-armhf) revision 7094\n" + c.Detail + "Command line format:\n", 0),
              0u)
        << r.Err;
    EXPECT_TRUE(Has(r.Err, "Use \"help\" command for full help\n"));
  }
}

TEST(Program, HelpWithoutConfigurationExitsZero) {
  TShellFixtureDir dir;
  for (const auto& args : {std::vector<std::string>{"help"}, std::vector<std::string>{"-h", "Daemon", "x"}}) {
    const TShellResult r = dir.Run(args);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out.rfind("ZOLClient-console (Linux-armhf) revision 7094\n", 0), 0u);
    EXPECT_TRUE(Has(r.Out, "\nCommands:\n help - this help\n"));
    EXPECT_TRUE(Has(r.Out, " stop [config] - stop the running daemon, sends SIGTERM\n"));
    EXPECT_TRUE(Has(r.Out, "     example: checkinput CTRL:CTRL\n debug [config] - debug running\n"));
    EXPECT_TRUE(r.Out.ends_with(" uptime [config] - show uptime for running daemon\n"));
  }
}

TEST(Program, ConfigurationErrorsExitWithTheirCodeAndText) {
  struct TCase {
    std::map<std::string, std::string> Overrides;
    int Code;
    std::string Text;
  } cases[] = {
      {{{"Auth.Callsign", "!!!"}, {"Auth.OperatorName", "--"}},
       2,
       "ERROR: Config: Effective [Auth].Callsign & [Auth].OperatorName: Callsign and operator name are empty or "
       "wrong: \""},
      {{{"Auth.Password", "*.*.*"}}, 2, "ERROR: Config: Effective [Auth].Password: static password is empty or wrong\n"},
      {{{"Auth.Country", "<none>"}}, 2, "ERROR: Config: Effective [Auth].Country: Country is empty or wrong: \"\"\n"},
      {{{"Auth.BandChannel", "|||"}},
       2,
       "ERROR: Config: Effective [Auth].BandChannel: Band & Channel is empty or wrong: \"\"\n"},
      {{{"Server.ServerAddress", ""}}, 2, "ERROR: Config: [Server].ServerAddress: ZOL server address is not defined\n"},
      {{{"Server.ServerPort", "0"}}, 2, "ERROR: Config: [Server].ServerPort: ZOL server port is not defined\n"},
      {{{"Server.BackupServerMode", "FORCED"}},
       2,
       "ERROR: Config: [Server].ForcedBackupServerAddress: Forced backup server address is not defined\n"},
      {{{"Internet.ProxyType", "SOCKS5"}}, 2, "ERROR: Config: [Internet]: Proxy server address is not defined\n"},
      {{{"System.WriteDir", "/proc/zol-no-such-dir"}},
       18,
       "ERROR: Checking write permissions for working directory \"/proc/zol-no-such-dir"},
  };
  for (const auto& c : cases) {
    TShellFixtureDir dir;
    const std::string cfg = dir.WriteConfig(c.Overrides);
    const TShellResult r = dir.Run({"debug", cfg});
    EXPECT_EQ(r.ExitCode, c.Code) << c.Text;
    EXPECT_TRUE(Has(r.Out, c.Text)) << r.Out;
  }
  // The password never shows, and a missing file names itself.
  TShellFixtureDir dir;
  dir.WriteConfig({{"Auth.Password", "!!"}});
  EXPECT_FALSE(Has(dir.Run({"debug", dir.Config()}).Out, "!!"));
  const TShellResult missing = dir.Run({"debug", dir / "none.cfg"});
  EXPECT_EQ(missing.ExitCode, 2);
  EXPECT_EQ(missing.Out, "ERROR: Configuration file \"" + (dir / "none.cfg") + "\" not found\n");
  // Special files are refused at once instead of being read for ever.
  ASSERT_EQ(::mkfifo((dir / "fifo.cfg").c_str(), 0600), 0);
  const std::pair<std::string, std::string> special[] = {{dir / "fifo.cfg", "a FIFO"},
                                                         {"/dev/zero", "a character device"}};
  for (const auto& [name, kind] : special) {
    const TShellResult r = dir.Run({"debug", name});
    EXPECT_EQ(r.ExitCode, 2) << name;
    EXPECT_EQ(r.Out, "ERROR: File \"" + name + "\" is " + kind + ", not a regular file: refused\n");
  }
}

// A configuration name from the command line is never echoed with its
// control characters: they could clear or rewrite the operator's terminal.
TEST(Program, ControlCharactersOfTheConfigurationNameAreShownEscaped) {
  TShellFixtureDir dir;
  dir.WriteConfig();
  const std::string raw = dir / "x\x1b[2J\ty.cfg";
  const std::string shown = dir / "x\\x001B[2J\\x0009y.cfg";
  const TShellResult missing = dir.Run({"debug", raw});
  EXPECT_EQ(missing.ExitCode, 2);
  EXPECT_EQ(missing.Out, "ERROR: Configuration file \"" + shown + "\" not found\n");
  ASSERT_EQ(::mkfifo(raw.c_str(), 0600), 0);
  const TShellResult fifo = dir.Run({"uptime", raw});
  EXPECT_EQ(fifo.ExitCode, 2);
  EXPECT_EQ(fifo.Out, "ERROR: File \"" + shown + "\" is a FIFO, not a regular file: refused\n");
  ::unlink(raw.c_str());
  const TShellResult edit = dir.Run({"getparameter", "Auth", "Callsign", raw});
  EXPECT_NE(edit.ExitCode, 0);
  EXPECT_EQ((edit.Out + edit.Err).find('\x1b'), std::string::npos) << edit.Out << edit.Err;
  EXPECT_NE((edit.Out + edit.Err).find(shown), std::string::npos) << edit.Out << edit.Err;
  WriteFileText(raw, ReadFileText(dir.Config()));
  ASSERT_EQ(::chmod(raw.c_str(), 0666), 0);
  const TShellResult refused = dir.Run({"commandport", raw});
  EXPECT_EQ(refused.ExitCode, 2);
  EXPECT_EQ(refused.Out.rfind("ERROR: Configuration file \"" + shown + "\" can be written by other users", 0), 0u)
      << refused.Out;
}

// The configuration names the programs the client runs: one that another
// account could change is refused before anything is read from it, by the
// client and by the tool alike; one in a shared sticky folder is taken.
TEST(Program, AConfigurationAnotherAccountCouldChangeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  struct TCase {
    const char* What;
    const char* Folder;  // below the fixture's folder; empty: the folder itself
    mode_t FolderMode;
    uid_t Owner;
    mode_t Mode;
    std::string Refusal;  // after the name; empty: taken
  } cases[] = {
      {"a file of nobody", "", 0700, 65534, 0644,
       "belongs to another user (owner nobody, UID 65534, mode 0644): refused; run the command as that user, for "
       "example with \"sudo -u nobody\""},
      {"root's file with mode 0666", "", 0700, 0, 0666, "can be written by other users (owner root, UID 0, mode 0666)"},
      {"in a folder anyone may write", "shared", 0777, 0, 0644,
       "is in folder \"@DIR@/shared\", which can be written by other users without the sticky bit (owner root, UID "
       "0, mode 0777)"},
      {"in a sticky folder anyone may write", "sticky", 01777, 0, 0644, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TShellFixtureDir dir;
    // The file's owner can reach it: the line then tells root to run as that owner.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    std::string cfg = dir.WriteConfig();
    if (*c.Folder != 0) {
      const std::string folder = dir / c.Folder;
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(folder.c_str(), c.FolderMode), 0);
      const std::string moved = folder + "/zol.cfg";
      ASSERT_EQ(::rename(cfg.c_str(), moved.c_str()), 0);
      cfg = moved;
    }
    ASSERT_EQ(::chown(cfg.c_str(), c.Owner, c.Owner), 0);
    ASSERT_EQ(::chmod(cfg.c_str(), c.Mode), 0);
    std::string refusal = c.Refusal;
    if (const size_t at = refusal.find("@DIR@"); at != std::string::npos) refusal.replace(at, 5, dir.Path());
    for (const char* command : {"commandport", "debug", "stop"}) {
      if (c.Refusal.empty() && std::string(command) != "commandport") continue;
      const TShellResult r = dir.Run({command, cfg});
      if (c.Refusal.empty()) {
        EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
        EXPECT_FALSE(Has(r.Out + r.Err, "ERROR")) << r.Out << r.Err;
        continue;
      }
      EXPECT_EQ(r.ExitCode, 2) << command;
      const std::string end = Has(refusal, ": refused") ? "\n" : ": refused\n";
      EXPECT_EQ(r.Out + r.Err, "ERROR: Configuration file \"" + cfg + "\" " + refusal + end) << command;
    }
  }
}

// The edit and read commands check the configuration as every other command
// does, before they open it: a link another account made, a folder of
// another account or a file anyone may write is refused (exit 2), and the
// file it leads to stays as it was, byte for byte, with nothing new beside
// it. Each command meets one of the three plants, in turn (the same check
// refuses them all).
TEST_P(EveryCommand, ThatTakesAConfigurationChecksItFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const uid_t nobody = 65534;
  enum TPlant { kLink, kFolder, kMode };
  struct TCase {
    TPlant Plant;
    const char* What;
    std::string Refusal;  // a part of the reason
  } cases[] = {
      {kLink, "another account's link to a file only root may read", "is reached through link \"@CFG@\", which belongs "
                                                               "to another user (owner nobody, UID 65534"},
      {kFolder, "a configuration in a folder of another account", "is in folder \"@DIR@/theirs\", which belongs to another "
                                                          "user (owner nobody, UID 65534"},
      {kMode, "a configuration anyone may write", "can be written by other users (owner root, UID 0, mode 0666)"},
  };
  const std::vector<std::vector<std::string>> commands = EveryConfigurationCommand("@CFG@");
  for (size_t plant = 0; plant < std::size(cases); ++plant) {
    const TCase& c = cases[plant];
    SCOPED_TRACE(c.What);
    TShellFixtureDir dir;
    dir.RunInChild(true);
    // In a folder of its own: the program's output files go to the fixture's.
    const std::string folder = c.Plant == kFolder ? dir / "theirs" : dir / "root";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    std::string target = folder + (c.Plant == kLink ? "/secret.cfg" : "/zol.cfg"), cfg = target;
    ASSERT_EQ(::rename(dir.WriteConfig().c_str(), target.c_str()), 0);
    if (c.Plant == kLink) {
      ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
      ASSERT_EQ(::mkdir((dir / "shared").c_str(), 0700), 0);
      ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
      cfg = dir / "shared/x.cfg";
      ASSERT_EQ(::symlink(target.c_str(), cfg.c_str()), 0);
      ASSERT_EQ(::lchown(cfg.c_str(), nobody, nobody), 0);
    } else if (c.Plant == kFolder) {
      ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
    } else {
      ASSERT_EQ(::chmod(cfg.c_str(), 0666), 0);
    }
    std::string refusal = c.Refusal;
    for (const auto& [mark, text] : {std::pair<std::string, std::string>{"@DIR@", dir.Path()}, {"@CFG@", cfg}})
      if (const size_t at = refusal.find(mark); at != std::string::npos) refusal.replace(at, mark.size(), text);
    const std::string bytes = ReadFileText(target);
    const std::vector<std::string> entries = Entries(folder);
    for (size_t n = plant; n < commands.size(); n += std::size(cases)) {
      if (!Mine(n)) continue;
      std::vector<std::string> line = commands[n];
      std::replace(line.begin(), line.end(), std::string("@CFG@"), cfg);
      SCOPED_TRACE(line[0] == "-c" ? line[2] : line[0]);
      const TShellResult r = dir.Run(line);
      EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
      const std::string said = r.Out + r.Err;
      EXPECT_EQ(said.rfind("ERROR: Configuration file \"" + cfg + "\" ", 0), 0u) << said;
      EXPECT_TRUE(Has(said, refusal)) << said;
      EXPECT_TRUE(said.size() > 10 && said.substr(said.size() - 10) == ": refused\n") << said;
      EXPECT_EQ(ReadFileText(target), bytes);
      EXPECT_EQ(Entries(folder), entries);
      // Each command is judged on its own: what one changed goes back.
      if (ReadFileText(target) != bytes) WriteFileText(target, bytes);
      for (const std::string& name : Entries(folder))
        if (std::find(entries.begin(), entries.end(), name) == entries.end()) ::unlink((folder + "/" + name).c_str());
    }
  }
}

// A link of root's in a shared sticky folder is followed to its file, which
// each edit and read command reads or changes while the link stays.
TEST(Program, ALinkOfRootsInASharedStickyFolderIsFollowedByEachEditAndRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a shared sticky folder of root's";
  TShellFixtureDir dir;
  dir.RunInChild(true);
  const std::string target = dir.WriteConfig();
  ASSERT_EQ(::mkdir((dir / "shared").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
  const std::string cfg = dir / "shared/x.cfg";
  ASSERT_EQ(::symlink(target.c_str(), cfg.c_str()), 0);
  struct TEdit {
    std::vector<std::string> Args;
    std::vector<std::string> Get;  // section and key read back after it
    std::string Value;             // what getparameter shows then
  } edits[] = {
      {{"getparameter", "Auth", "Callsign"}, {"Auth", "Callsign"}, "N0CALL\n"},
      {{"setparameter", "Radio", "PTT", "FILE:/tmp/ptt"}, {"Radio", "PTT"}, "FILE:/tmp/ptt\n"},
      {{"clearparameter", "Radio", "PTT"}, {"Radio", "PTT"}, ""},
      {{"delparameter", "Radio", "PTT"}, {"Radio", "PTT"}, ""},
      {{"setauthpass", "n3w pass"}, {"Auth", "Password"}, "n3w pass\n"},
      {{"setmanager", "sm.example.org", "5300"}, {"Manager", "ManagerPort"}, "5300\n"},
  };
  for (TEdit& e : edits) {
    SCOPED_TRACE(e.Args[0]);
    e.Args.push_back(cfg);
    const TShellResult r = dir.Run(e.Args);
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    if (e.Args[0] == "getparameter") {
      EXPECT_EQ(r.Out, e.Value);
    }
    const TShellResult get = dir.Run({"getparameter", e.Get[0], e.Get[1], cfg});
    EXPECT_EQ(get.ExitCode, 0) << get.Out << get.Err;
    EXPECT_EQ(get.Out, e.Value);
    struct stat st = {};
    ASSERT_EQ(::lstat(cfg.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  EXPECT_FALSE(Has(ReadFileText(target), "PTT"));
  EXPECT_TRUE(Has(ReadFileText(target), "ManagerAddress=sm.example.org"));
}

// Root's read or edit of the configuration of the station's own account is
// refused, as anything another account could steer; the line tells root to
// run the command as that account, which the file's owner then may.
TEST(Program, RootRefusedAnotherAccountsConfigurationIsToldWhomToRunAs) {
  TShellFixtureDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  // A user ID no account has (the group's number is free as a user ID).
  const TTestGroup group;
  const uid_t unnamed = group.Uid();
  if (!group.Made()) GTEST_SKIP() << "needs root and groupadd";
  struct TCase {
    uid_t Owner;
    std::string Sudo;  // how the line names the account to sudo
  } cases[] = {{65534, "sudo -u nobody"}, {unnamed, "sudo -u \\#" + std::to_string(unnamed)}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sudo);
    const std::string cfg = dir.WriteConfig();
    if (WriteRunAsUserScript(dir / "as-owner", c.Owner, c.Owner).empty()) GTEST_SKIP() << "needs root and setpriv";
    ASSERT_EQ(::chown(cfg.c_str(), c.Owner, c.Owner), 0);
    ASSERT_EQ(::chmod(cfg.c_str(), 0644), 0);
    const std::string refusal = "ERROR: Configuration file \"" + cfg + "\" belongs to another user (" +
                                (c.Owner == unnamed ? std::string() : "owner nobody, ") + "UID " +
                                std::to_string(c.Owner) + ", mode 0644): refused; run the command as that user, " +
                                "for example with \"" + c.Sudo + "\"\n";
    using TArgs = std::vector<std::string>;
    for (const TArgs& args : {TArgs{"getparameter", "Auth", "Callsign", cfg},
                              TArgs{"setparameter", "Auth", "Callsign", "X", cfg}}) {
      SCOPED_TRACE(args[0]);
      const TShellResult r = dir.Run(args);
      EXPECT_EQ(r.ExitCode, 2);
      EXPECT_EQ(r.Out + r.Err, refusal);
    }
    dir.SetProgram(dir / "as-owner");
    const TShellResult owner = dir.Run({"getparameter", "Auth", "Callsign", cfg});
    dir.SetProgram(ZOLCONSOLE);
    EXPECT_EQ(owner.ExitCode, 0) << owner.Out << owner.Err;
    EXPECT_EQ(owner.Out, "N0CALL\n");
    ASSERT_EQ(::chown(cfg.c_str(), 0, 0), 0);
  }
}

// The line tells root to run the command as the file's owner only where
// the owner would be given the file: not where others may write it, or
// where it sits in a folder of a third account, as the owner's own run
// then shows.
TEST(Program, RootIsToldToRunAsTheOwnerOnlyWhereTheOwnerWouldBeGivenTheFile) {
  TShellFixtureDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const TTestGroup third;
  if (!third.Made() || WriteRunAsUserScript(dir / "as-owner", 65534, 65534).empty())
    GTEST_SKIP() << "needs root, groupadd and setpriv";
  struct TCase {
    const char* What;
    uid_t FolderOwner;
    mode_t FolderMode, Mode;
    bool Hint;
  } cases[] = {
      {"the owner's file in its own closed folder", 65534, 0700, 0644, true},
      {"the owner's file others may write", 65534, 0700, 0666, false},
      {"the owner's file in a folder of a third account", third.Uid(), 0755, 0644, false},
  };
  const std::string text = ReadFileText(dir.WriteConfig());
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string folder = dir / ("d" + std::to_string(++n)), cfg = folder + "/zol.cfg";
    ASSERT_EQ(::mkdir(folder.c_str(), c.FolderMode), 0);
    WriteFileText(cfg, text);
    ASSERT_EQ(::chmod(cfg.c_str(), c.Mode), 0);
    ASSERT_EQ(::chown(cfg.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.FolderOwner, c.FolderOwner), 0);
    const TShellResult root = dir.Run({"getparameter", "Auth", "Callsign", cfg});
    const std::string said = root.Out + root.Err;
    EXPECT_EQ(root.ExitCode, 2) << said;
    EXPECT_EQ(said.rfind("ERROR: Configuration file \"" + cfg + "\" ", 0), 0u) << said;
    EXPECT_TRUE(said.ends_with(c.Hint ? ": refused; run the command as that user, for example with \"sudo -u nobody\"\n"
                                      : ": refused\n"))
        << said;
    dir.SetProgram(dir / "as-owner");
    const TShellResult owner = dir.Run({"getparameter", "Auth", "Callsign", cfg});
    dir.SetProgram(ZOLCONSOLE);
    EXPECT_EQ(owner.ExitCode, c.Hint ? 0 : 2) << owner.Out << owner.Err;
  }
}

// A missing configuration is answered by each command as ever: getparameter
// with exit code 2 and its opening error on standard error, an edit with
// the file error (exit code 3), a command that loads the file with "not
// found" (exit code 2).
TEST_P(EveryCommand, AnswersAMissingConfigurationAsItsOwnHandlingDoes) {
  TShellFixtureDir dir;
  dir.RunInChild(true);
  const std::string missing = dir / "none.cfg";
  const std::set<std::string> edits = {"setparameter", "clearparameter", "delparameter", "setauthpass", "setmanager"};
  const std::vector<std::vector<std::string>> lines = EveryConfigurationCommand(missing);
  for (size_t n = 0; n < lines.size(); ++n) {
    if (!Mine(n)) continue;
    const std::vector<std::string>& line = lines[n];
    const std::string command = line[0] == "-c" ? line[2] : line[0];
    SCOPED_TRACE(command);
    const TShellResult r = dir.Run(line);
    if (command == "getparameter") {
      EXPECT_EQ(r.ExitCode, 2);
      EXPECT_EQ(r.Out, "");
      EXPECT_EQ(r.Err, "ERROR: error [2] of opening file \"" + missing + "\": No such file or directory\n");
    } else if (edits.count(command) != 0) {
      EXPECT_EQ(r.ExitCode, 3);
      EXPECT_EQ(r.Out, "");
      EXPECT_EQ(r.Err, "Error: error [2]: file \"" + missing + "\": No such file or directory\n");
    } else {
      EXPECT_EQ(r.ExitCode, 2);
      EXPECT_EQ(r.Out, "ERROR: Configuration file \"" + missing + "\" not found\n");
      EXPECT_EQ(r.Err, "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shard, EveryCommand, ::testing::Range(0, kCommandShards));

// Another account that may write the configuration's folder through a
// group it has as a supplementary group, while the group database lists no
// member (the check sees none): a child process under that account, which
// runs body until killed with the test.
class THiddenWriter {
 public:
  THiddenWriter(const TTestGroup& group, const std::function<void()>& body) {
    const gid_t gid = group.Gid();
    // An account of no name, whose own group is nobody's: the test group is
    // only a supplementary one.
    const uid_t uid = group.Uid();
    const gid_t own = SharedGroupId();
    pid_ = ::fork();
    if (pid_ != 0) return;
    // The parent-death signal is set after the change of account, which clears it.
    if (::setgroups(1, &gid) != 0 || ::setresgid(own, own, own) != 0 || ::setresuid(uid, uid, uid) != 0 ||
        ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() == 1)
      ::_exit(10);
    body();
    ::_exit(0);
  }
  ~THiddenWriter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  THiddenWriter(const THiddenWriter&) = delete;
  THiddenWriter& operator=(const THiddenWriter&) = delete;

  bool Started() const noexcept { return pid_ > 0; }
  bool Swapping() const { return pid_ > 0 && ProcessAlive(pid_); }

 private:
  pid_t pid_ = -1;
};

// The hidden writer exchanges the configuration with its own link, and
// back, again and again. The link leads in turn to each of targets. Each
// exchange stands for a random moment of up to a fifth of a millisecond, so
// that it meets every step of the commands, which take milliseconds each,
// while the writer leaves the processor to them most of the time.
class TConfigSwapper : public THiddenWriter {
 public:
  TConfigSwapper(const TTestGroup& group, const std::string& cfg, std::vector<std::string> targets)
      : THiddenWriter(group, [cfg, targets] { Swap(cfg, targets); }) {}

 private:
  [[noreturn]] static void Swap(const std::string& cfg, const std::vector<std::string>& targets) {
    const std::string link = cfg.substr(0, cfg.rfind('/')) + "/theirs";
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    const auto stand = [&rng] { std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200)); };
    for (size_t turn = 0;; ++turn) {
      // An edit that landed while the link stood at the name replaced it:
      // the configuration it left behind goes, and a new link is made.
      struct stat st = {};
      if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || turn % 16 == 0) {
        ::unlink(link.c_str());
        if (::symlink(targets[(turn / 16) % targets.size()].c_str(), link.c_str()) != 0) ::_exit(11);
      }
      ::renameat2(AT_FDCWD, cfg.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      stand();
      ::renameat2(AT_FDCWD, cfg.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      stand();
    }
  }
};

// Root with a configuration in a folder that another account can write
// without the check seeing it (see TConfigSwapper): the folder, and the
// configuration in it, root's.
class SwappedConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another account";
    if (!group_.Made()) GTEST_SKIP() << "groupadd cannot make a group here";
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    folder_ = dir_ / "shared";
    cfg_ = folder_ + "/zol.cfg";
    ASSERT_EQ(::mkdir(folder_.c_str(), 0775), 0);
    ASSERT_EQ(::chown(folder_.c_str(), 0, group_.Gid()), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), 0775), 0);
    ASSERT_EQ(::rename(dir_.WriteConfig().c_str(), cfg_.c_str()), 0);
  }

  // Makes the other account's link at link, leading to target, in place of
  // whatever stands there.
  void PlantLink(const std::string& link, const std::string& target) const {
    std::filesystem::remove_all(link);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), group_.Uid(), SharedGroupId()), 0);
  }
  // After a command met the link at the configuration's name: the
  // configuration goes back to its name. An edit that landed while the link
  // stood there replaced it: the configuration it left behind goes.
  void PutBack(const std::string& link) const {
    if (IsLink(cfg_)) ::renameat2(AT_FDCWD, cfg_.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    if (!IsLink(link)) std::filesystem::remove_all(link);
  }
  // Whether r is the check's refusal of the configuration.
  bool Refused(const TShellResult& r) const {
    const std::string said = r.Out + r.Err;
    return r.ExitCode == 2 && said.starts_with("ERROR: Configuration file \"" + cfg_ + "\" ") &&
           said.ends_with(": refused\n");
  }

  const TTestGroup group_;
  TShellFixtureDir dir_;
  std::string folder_, cfg_;
};

// The hidden writer after the edits' staging folders this time: it waits
// for each one an edit makes in folder, lets the edit go on for a moment of
// its choice (from none to a few milliseconds, so that every step of an
// edit meets it), then moves the folder aside and puts its own link in its
// place, leading to theirs, its own folder, where the staged copy's name is
// its link to a file only root may read.
class TStagingSwapper : public THiddenWriter {
 public:
  TStagingSwapper(const TTestGroup& group, const std::string& folder, const std::string& theirs)
      : THiddenWriter(group, [folder, theirs] { Swap(folder, theirs); }) {}

 private:
  [[noreturn]] static void Swap(const std::string& folder, const std::string& theirs) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_ONLYDIR) < 0) ::_exit(11);
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    alignas(struct inotify_event) char events[4096];
    for (unsigned taken = 0;;) {
      const ssize_t n = ::read(watch, events, sizeof events);
      if (n <= 0) ::_exit(12);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof *e + e->len);
        const std::string name = e->len > 0 ? e->name : "";
        if (!name.starts_with(".ZOL$") || (e->mask & IN_ISDIR) == 0) continue;
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
        const std::string path = folder + "/" + name;
        if (::rename(path.c_str(), (folder + "/taken" + std::to_string(++taken)).c_str()) == 0)
          [[maybe_unused]] const int linked = ::symlink(theirs.c_str(), path.c_str());
      }
    }
  }
};

// Every file and link below folder but those below skip, with what it
// holds (or where it leads) and its mode.
std::vector<std::string> FilesBelow(const std::string& folder, const std::string& skip) {
  std::vector<std::string> found;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return found;
  std::vector<std::string> names;
  while (const struct dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat st = {};
    if (path == skip || ::lstat(path.c_str(), &st) != 0) continue;
    const std::string mode = " (" + std::to_string(st.st_mode & 07777) + ")";
    if (S_ISDIR(st.st_mode)) {
      found.push_back(path + "/" + mode);
      const std::vector<std::string> inner = FilesBelow(path, skip);
      found.insert(found.end(), inner.begin(), inner.end());
    } else if (S_ISLNK(st.st_mode)) {
      char to[4096] = {};
      const ssize_t n = ::readlink(path.c_str(), to, sizeof to);
      found.push_back(path + " -> " + std::string(to, n > 0 ? static_cast<size_t>(n) : 0));
    } else {
      found.push_back(path + mode + ": " + ReadFileText(path));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The steps of a command at which the other account's object is put at the
// configuration's name (see TSwapAt).
struct TSwapStep {
  TSwapAt At;
  const char* When;
  bool Lasts;  // whether it stays at the name for good (the link's own name then holds something else)
  bool Edits;  // whether only an edit comes to it
};
const TSwapStep kSwapSteps[] = {
    {TSwapAt::WalkOpened, "from the walk's open of the entry on", true, false},
    {TSwapAt::WhileJudged, "while the check judges the entry", false, false},
    {TSwapAt::Reopened, "from the check's open of the file on", true, false},
    {TSwapAt::LaterReads, "at each later read by name", false, false},
    {TSwapAt::Staged, "from the staging of the new content on", true, true},
};

// Root's edit writes only the file the check passed. The other account's
// link to a file only root may read is put at the configuration's name at
// each step of the edit where a name could be followed again (kSwapSteps):
// each time the edit lands or is refused as the check refuses, naming the
// configuration, and that file stays as it was, byte for byte. Then, as a
// short extra, the other account exchanges the two at random while root
// runs edits three at a time.
TEST_F(SwappedConfig, AnEditWritesOnlyTheFileTheCheckPassed) {
  TShellFixtureDir& dir = dir_;
  const std::string& cfg = cfg_;
  dir.RunInChild(true);
  const std::string secret = dir / "secret.cfg", link = folder_ + "/theirs";
  WriteFileText(secret, "[Secret]\nKey=root only\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string bytes = ReadFileText(secret);
  int edits = 0;
  // Each edit lands, or is refused as the check refuses, naming the configuration.
  const auto check = [&](const TShellResult& r) {
    if (r.ExitCode != 0) {
      EXPECT_TRUE(Refused(r)) << r.ExitCode << " " << r.Out << r.Err;
    }
  };
  for (const TSwapStep& step : kSwapSteps) {
    SCOPED_TRACE(step.When);
    PlantLink(link, secret);
    TShellResult r;
    {
      const TNameSwap swap(cfg, link, step.At);
      r = dir.Run({"setauthpass", "pw" + std::to_string(++edits), cfg});
      if (step.Lasts) {
        EXPECT_FALSE(IsLink(link)) << "the link never stood at the name";
      }
    }
    check(r);
    EXPECT_EQ(ReadFileText(secret), bytes);
    PutBack(link);
  }
  const TConfigSwapper swapper(group_, cfg, {secret});
  ASSERT_TRUE(swapper.Started());
  for (int round = 0; round < 5 && swapper.Swapping(); ++round) {
    std::vector<TShellProcess> editors;
    for (int i = 0; i < 3; ++i) editors.push_back(dir.Start({"setauthpass", "pw" + std::to_string(++edits), cfg}));
    for (const TShellProcess& p : editors) check(dir.Wait(p));
  }
  EXPECT_TRUE(swapper.Swapping()) << "the other account could not swap";
  EXPECT_EQ(ReadFileText(secret), bytes) << "changed by one of the edits up to " << edits;
}

// Every command reads the configuration from the file that passed the
// check, never from what is at its name a moment later. The other account's
// link, leading to its own configuration or to a file only root may read,
// is put at the name at each step (kSwapSteps) of a key read, a password
// set and a load of the configuration to print its command port: each
// answers from root's configuration or refuses, nothing of the other files
// is read or written, and the configuration keeps its access ACL through
// the edits.
TEST_F(SwappedConfig, EveryCommandReadsOnlyTheConfigurationTheCheckPassed) {
  TShellFixtureDir& dir = dir_;
  const std::string& cfg = cfg_;
  dir.RunInChild(true);
  const bool acl = ::access("/usr/bin/setfacl", X_OK) == 0 &&
                   std::system(("setfacl -m u:nobody:r '" + cfg + "'").c_str()) == 0;
  const auto aclOf = [&] {
    std::string text;
    if (FILE* out = acl ? ::popen(("getfacl -cp '" + cfg + "' 2>/dev/null").c_str(), "r") : nullptr) {
      char buf[512];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
      ::pclose(out);
    }
    return text;
  };
  const std::string acls = aclOf();
  const TShellResult port = dir.Run({"commandport", cfg});
  ASSERT_EQ(port.ExitCode, 0) << port.Out << port.Err;
  // The other account's configuration, in its own name, and root's secret.
  const std::string theirs = dir / "theirs.cfg", secret = dir / "secret.cfg", link = folder_ + "/theirs";
  WriteFileText(theirs, "[Auth]\nCallsign=THEIRS\n[Command]\nCommandEnabled=1\nCommandPort=5999\n");
  ASSERT_EQ(::chown(theirs.c_str(), group_.Uid(), SharedGroupId()), 0);
  WriteFileText(secret, "[Auth]\nCallsign=SECRET\n[Command]\nCommandEnabled=1\nCommandPort=5998\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string theirsBytes = ReadFileText(theirs), secretBytes = ReadFileText(secret);
  struct TCommand {
    std::vector<std::string> Args;
    std::string Out;  // when it answers; empty: any
    bool Edits;
  } commands[] = {
      {{"getparameter", "Auth", "Callsign", cfg}, "N0CALL\n", false},
      {{"setauthpass", "pw", cfg}, "", true},
      {{"commandport", cfg}, port.Out, false},
  };
  for (const std::string& target : {theirs, secret}) {
    for (const TCommand& c : commands) {
      for (const TSwapStep& step : kSwapSteps) {
        if (step.Edits && !c.Edits) continue;
        SCOPED_TRACE(c.Args[0] + " " + step.When + ", to " + target);
        PlantLink(link, target);
        TShellResult r;
        {
          const TNameSwap swap(cfg, link, step.At);
          r = dir.Run(c.Args);
          if (step.Lasts) {
            EXPECT_FALSE(IsLink(link)) << "the link never stood at the name";
          }
        }
        PutBack(link);
        EXPECT_TRUE((r.ExitCode == 0 && (c.Out.empty() || r.Out == c.Out)) || Refused(r))
            << r.ExitCode << r.Out << r.Err;
        EXPECT_EQ(ReadFileText(theirs), theirsBytes);
        EXPECT_EQ(ReadFileText(secret), secretBytes);
      }
    }
  }
  EXPECT_EQ(aclOf(), acls);
}

// An edit works in the folder the check reached, never by a name there
// again. The other account's link to its own folder (where the staged
// copy's name leads to a file only root may read) is put at the name of
// root's edit's staging folder right before the edit makes it, in its place
// right after, and in its place once the edit has opened it and makes its
// first folder in it: that file keeps its bytes and mode, none of them reach
// the configuration, and nothing outside the configuration's folder
// changes. Then, as a short extra, the other account takes each staging
// folder after a moment of its choice while root sets the password again.
TEST_F(SwappedConfig, AnEditWritesNothingButInTheFolderTheCheckReached) {
  TShellFixtureDir& dir = dir_;
  dir.RunInChild(true);
  const std::string secret = dir / "secret.cfg", theirs = dir / "theirs", link = folder_ + "/theirs";
  WriteFileText(secret, "[Secret]\nKey=root only\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  for (const std::string& sub : {theirs, theirs + "/M", theirs + "/S", theirs + "/OM", theirs + "/OS"}) {
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(::chown(sub.c_str(), group_.Uid(), SharedGroupId()), 0);
  }
  for (const std::string& to : {theirs + "/M/zol.cfg", theirs + "/zol.cfg"}) {
    ASSERT_EQ(::symlink(secret.c_str(), to.c_str()), 0);
    ASSERT_EQ(::lchown(to.c_str(), group_.Uid(), SharedGroupId()), 0);
  }
  // Outside the configuration's folder, but for the shell fixture's own
  // files (its dot files, which each run writes).
  const auto outsideNow = [&] {
    std::vector<std::string> files = FilesBelow(dir.Path(), folder_);
    std::erase_if(files, [&](const std::string& f) { return f.starts_with(dir.Path() + "/."); });
    return files;
  };
  const std::vector<std::string> outside = outsideNow();
  int edits = 0, landed = 0;
  // An edit fails where its staging folder was taken before it held it; one
  // taken later is no matter.
  const auto edit = [&] {
    const std::string password = "pw" + std::to_string(++edits);
    const TShellResult r = dir.Run({"setauthpass", password, cfg_});
    EXPECT_TRUE(r.ExitCode == 0 || r.ExitCode == 3) << r.ExitCode << r.Out << r.Err;
    if (r.ExitCode == 0) ++landed;
    EXPECT_EQ(outsideNow(), outside) << "after edit " << edits;
    const std::string config = ReadFileText(cfg_);
    EXPECT_EQ(config.find("root only"), std::string::npos) << config;
    if (r.ExitCode == 0) {
      EXPECT_NE(config.find("Password=" + password), std::string::npos) << config;
    }
  };
  const std::pair<TSwapAt, const char*> steps[] = {{TSwapAt::BeforeFolderMade, "right before the staging folder is made"},
                                                   {TSwapAt::FolderMade, "right after it was made"},
                                                   {TSwapAt::FolderFilled, "once the edit fills it"}};
  for (const auto& [at, when] : steps) {
    SCOPED_TRACE(when);
    PlantLink(link, theirs);
    {
      const TNameSwap swap(folder_ + "/.ZOL$", link, at);
      edit();
      EXPECT_FALSE(IsLink(link)) << "the link never stood at a staging folder's name";
    }
    // The link, where it went, and the staging folder it stood for go.
    for (const std::string& name : Entries(folder_))
      if (name.starts_with(".ZOL$") && IsLink(folder_ + "/" + name)) ::unlink((folder_ + "/" + name).c_str());
    std::filesystem::remove_all(link);
  }
  EXPECT_GT(landed, 0);
  const TStagingSwapper swapper(group_, folder_, theirs);
  for (int i = 0; i < 10 && swapper.Swapping(); ++i) edit();
  EXPECT_TRUE(swapper.Swapping()) << "the other account could not swap";
}

// A user with a private group and umask 002 (Debian, Ubuntu, Fedora): the
// demo's own copy of the example configuration, made as the demo makes it
// into a fresh mktemp -d folder, is that user's alone and is taken by the
// real program run as that user, which has nothing to say of who may read
// its password. With a primary group another account is in, the same copy
// is refused, naming the group.
TEST(Program, TheDemosConfigurationCopyOfAUserWithUmask002IsTaken) {
  TShellFixtureDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  std::string source = ZOL_TEST_DATA;
  source.resize(source.rfind("/tests/"));
  // The demo's steps: its folder, its configuration copy, then a command.
  const std::string steps = dir / "demo-steps";
  WriteFileText(steps, "#!/bin/sh\ndemo=$(mktemp -d \"${TMPDIR:-/tmp}/zolconsole-demo.XXXXXX\") || exit 90\n"
                       "bash '" + source + "/scripts/demo-config.sh' \"$demo\" 5300 || exit 91\n"
                       "ls -ln \"$demo/zolconsole.cfg.unix\" >&2\n"
                       "'" ZOLCONSOLE "' commandport \"$demo/zolconsole.cfg.unix\"\n"
                       "rc=$?\n[ $rc -ne 0 ] || '" ZOLCONSOLE "' setauthpass demo-pw \"$demo/zolconsole.cfg.unix\" ||\n"
                       "  rc=92\n"
                       "rm -rf \"$demo\"\nexit $rc\n");
  ASSERT_EQ(::chmod(steps.c_str(), 0755), 0);
  const TTestGroup group;
  const uid_t user = group.Uid();
  if (!group.Made() || WriteRunAsUserScript(dir / "as-user", user, user, steps).empty())
    GTEST_SKIP() << "needs root, groupadd and setpriv";
  dir.SetProgram(dir / "as-user");
  const TShellResult own = dir.Run({});
  EXPECT_EQ(own.ExitCode, 0) << own.Out << own.Err;
  EXPECT_EQ(own.Out, "10022\n");
  // Written with umask 002: group-writable, in the user's own group.
  EXPECT_TRUE(Has(own.Err, "-rw-rw-r-- 1 " + std::to_string(user) + " " + std::to_string(user) + " ")) << own.Err;
  // Its password is kept from other accounts by the demo's private folder.
  EXPECT_FALSE(Has(own.Err, "holds a password")) << own.Err;

  WriteRunAsUserScript(dir / "as-user", user, SharedGroupId(), steps);
  const TShellResult shared = dir.Run({});
  EXPECT_EQ(shared.ExitCode, 2) << shared.Out << shared.Err;
  EXPECT_TRUE(Has(shared.Out + shared.Err,
                  "\" can be written by members of group \"" + GroupNameOrNumber(SharedGroupId()) + "\" (such as \""))
      << shared.Out << shared.Err;
  EXPECT_TRUE(Has(shared.Out + shared.Err, "(UID " + std::to_string(user) + ", mode 0664); mend with \"chmod g-w "))
      << shared.Out << shared.Err;
}

// A configuration, or a folder on its way, whose access ACL lets another
// account write (after the mask) is refused before anything reads it: that
// account could name its own program as a hook. An entry the mask cuts
// back, or one for a group with no member but the client's user, is not.
TEST(Program, AConfigurationAnAclLetsAnotherAccountWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "no setfacl";
  const TTestGroup own;
  ASSERT_TRUE(own.Made()) << "groupadd failed";
  TShellFixtureDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string text = ReadFileText(dir.WriteConfig({{"Command.CommandPort", "5301"}}));
  const std::string nogroup = GroupNameOrNumber(SharedGroupId());
  struct TCase {
    std::string Entries;  // setfacl's, on the configuration or its folder
    bool OnFolder;
    std::string Refusal;  // what follows the configuration's name; empty: taken
  } cases[] = {
      {"u:nobody:rw", false,
       "can be written by user \"nobody\" (UID 65534) through an ACL entry (owner root, UID 0, mode 0664); mend "
       "with \"setfacl -x u:nobody CFG\": refused"},
      {"g:" + nogroup + ":rw", false, "can be written by members of group \"" + nogroup + "\" (such as \""},
      {"u:nobody:rwx", true,
       "is in folder \"FOLDER\", which can be written by user \"nobody\" (UID 65534) through an ACL entry "
       "without the sticky bit (owner root, UID 0, mode 0775); mend with \"setfacl -x u:nobody FOLDER\": refused"},
      {"u:nobody:rw,m::r", false, ""},
      {"g:" + own.Name() + ":rw", false, ""},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Entries + (c.OnFolder ? " on the folder" : " on the configuration"));
    const std::string folder = dir / ("d" + std::to_string(++n)), cfg = folder + "/zol.cfg";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    WriteFileText(cfg, text);
    ASSERT_EQ(::chmod(cfg.c_str(), 0644), 0);
    ASSERT_EQ(std::system(("setfacl -m '" + c.Entries + "' '" + (c.OnFolder ? folder : cfg) + "'").c_str()), 0);
    const TShellResult r = dir.Run({"commandport", cfg});
    if (c.Refusal.empty()) {
      EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
      EXPECT_EQ(r.Out, "5301\n");
      continue;
    }
    std::string refusal = "Configuration file \"" + cfg + "\" " + c.Refusal;
    for (const auto& [word, by] : {std::pair<std::string, std::string>("FOLDER", folder), {"CFG", cfg}})
      for (size_t at; (at = refusal.find(word)) != std::string::npos;) refusal.replace(at, word.size(), by);
    EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
    EXPECT_TRUE(Has(r.Out + r.Err, refusal)) << r.Out << r.Err;
  }
}

// The start-up warning of a missing no-sound list quotes its path as the
// start line naming the list does: a TAB and a backslash in a folder's name
// are shown escaped, so the warning stays one line that reads back as named.
TEST(Program, TheWarningsOfAMissingOrUnfitNoSoundListEscapeItsPath) {
  TShellFixtureDir dir;
  const std::string folder = dir / "t\tab\\x", shown = dir.Path() + "/t\\x0009ab\\x005Cx";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((folder + "/fifo.txt").c_str(), 0600), 0);
  const struct {
    const char* File;
    std::string Warning;
  } cases[] = {
      {"ids.txt", "WARNING: NoSoundIdList file not found: " + shown + "/ids.txt\n"},
      {"fifo.txt", "WARNING: NoSoundIdList file \"" + shown + "/fifo.txt\" is a FIFO, not a regular file: refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string cfg = dir.WriteConfig({{"Radio.IdNoSoundListFileName", folder + "/" + c.File}});
    const TShellProcess p = dir.Start({"debug", cfg});
    ASSERT_TRUE(WaitForText(p.OutFile, "Radio interface status:", kProgramWaitMs)) << ReadFileText(p.OutFile);
    ::kill(p.Pid, SIGINT);
    const TShellResult r = dir.Wait(p);
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_TRUE(Has(r.Out, c.Warning)) << r.Out;
  }
}

// A kind of file, and the starts or the tool's commands.
class UnopenedConfig : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

// A configuration this account cannot open says why, as the commands that
// edit or read a key say it; only a missing one is "not found". The exit
// code is the configuration's either way. Each kind of file is a test of
// its own: every command is a sanitized program's start as another user.
TEST_P(UnopenedConfig, SaysWhy) {
  const std::string kind = std::get<0>(GetParam());
  const bool starts = std::get<1>(GetParam());
  TShellFixtureDir dir;
  const std::string asNobody = WriteRunAsUserScript(dir / "as-nobody", 65534, 65534);
  if (asNobody.empty()) GTEST_SKIP() << "needs root and setpriv";
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  std::string file = dir.WriteConfig(), says;
  if (kind == "RootsPrivateFile") {
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    says = "ERROR: error [13] of opening file \"" + file + "\": Permission denied\n";
  } else if (kind == "InAPrivateFolder") {
    ASSERT_EQ(::mkdir((dir / "private").c_str(), 0700), 0);
    WriteFileText(dir / "private/zol.cfg", ReadFileText(file));
    file = dir / "private/zol.cfg";
    says = "ERROR: error [13] of opening file \"" + file + "\": Permission denied\n";
  } else {
    file = dir / "none.cfg";
    says = "ERROR: Configuration file \"" + file + "\" not found\n";
  }
  dir.SetProgram(asNobody);
  if (dir.Run({"help"}).ExitCode != 0) GTEST_SKIP() << "the user nobody cannot run " << ZOLCONSOLE;
  const std::vector<std::string> commands = starts ? std::vector<std::string>{"run", "daemon", "debug"}
                                                   : std::vector<std::string>{"commandport", "uptime", "dpid", "list"};
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const TShellResult r = dir.Run({command, file});
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Out + r.Err, says);
  }
}

INSTANTIATE_TEST_SUITE_P(Program, UnopenedConfig,
                         ::testing::Combine(::testing::Values("RootsPrivateFile", "InAPrivateFolder", "Missing"),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, bool>>& p) {
                           return std::string(std::get<0>(p.param)) + (std::get<1>(p.param) ? "_Starts" : "_Tools");
                         });

// A process a test started that left its group and whose number the test
// never learnt (a daemon whose start report or PID file a failure garbled)
// ends with the test's folder when its arguments name that folder.
TEST(ShellFixture, EndsEveryProcessThatNamesItsFolder) {
  pid_t pid = 0;
  TProcessRef held;  // ends it after a failure
  {
    TShellFixtureDir dir;
    const std::string script = dir / "leave.sh", pidFile = dir / "left.pid";
    // The loop writes its number once it has a session of its own, out of
    // the group that ends with the script.
    WriteFileText(script, "#!/bin/sh\nsetsid sh -c 'echo $$ >\"$1\"; while :; do sleep 1; done' " + (dir / "loop") +
                              " " + pidFile + " </dev/null >/dev/null 2>&1 &\nwhile [ ! -s " + pidFile +
                              " ]; do sleep 0.01; done\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    dir.SetProgram(script);
    ASSERT_EQ(dir.Run({}).ExitCode, 0);
    pid = static_cast<pid_t>(std::atoi(ReadFileText(pidFile).c_str()));
    ASSERT_GT(pid, 0);
    held = TProcessRef(pid);
    ASSERT_TRUE(ProcessAlive(pid));
  }
  for (int i = 0; i < kProgramWaitMs / 10 && ProcessAlive(pid); ++i) ::usleep(10000);
  EXPECT_FALSE(ProcessAlive(pid));
  held.Kill();
}

TEST(Program, UnwritableLogDirectoryStopsTheRunWithSix) {
  TShellFixtureDir dir;
  dir.WriteConfig({{"System.LogFile", "/proc/zol-none/zol.log"}});
  const TShellResult r = dir.Run({"run", dir.Config()});
  EXPECT_EQ(r.ExitCode, 6);
  EXPECT_TRUE(Has(r.Out, "ERROR: Checking write permissions for LOG directory: /proc/zol-none: ")) << r.Out;
  EXPECT_FALSE(PathExists(dir / "zol.pid"));
}

TEST(Program, ConfigurationEditingRoundTrips) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  ::chmod(cfg.c_str(), 0640);
  auto get = [&](const std::string& section, const std::string& key) {
    return dir.Run({"getparameter", section, key, cfg});
  };
  EXPECT_EQ(get("Auth", "Callsign").Out, "N0CALL\n");
  EXPECT_EQ(dir.Run({"setparameter", "Radio", "PTT", "FILE:/tmp/ptt", cfg}).ExitCode, 0);
  EXPECT_EQ(get("Radio", "PTT").Out, "FILE:/tmp/ptt\n");
  EXPECT_EQ(dir.Run({"paramclr", "Radio", "PTT", cfg}).ExitCode, 0);
  const TShellResult cleared = get("Radio", "PTT");
  EXPECT_EQ(cleared.ExitCode, 0);
  EXPECT_EQ(cleared.Out, "");
  EXPECT_TRUE(Has(ReadFileText(cfg), "PTT="));
  EXPECT_EQ(dir.Run({"delparameter", "Radio", "PTT", cfg}).ExitCode, 0);
  EXPECT_FALSE(Has(ReadFileText(cfg), "PTT"));
  // Deleting it again says that there was nothing to delete.
  const TShellResult again = dir.Run({"delparameter", "Radio", "PTT", cfg});
  EXPECT_EQ(again.ExitCode, 0);
  EXPECT_EQ(again.Err, "WARNING: Parameter \"PTT\" of section [Radio] not found: nothing deleted\n");

  EXPECT_EQ(dir.Run({"setauthpass", "n3w pass", cfg}).ExitCode, 0);
  EXPECT_EQ(get("Auth", "Password").Out, "n3w pass\n");
  EXPECT_EQ(dir.Run({"setmanager", "sm.example.org", "5300", cfg}).ExitCode, 0);
  EXPECT_EQ(get("Manager", "ManagerAddress").Out, "sm.example.org\n");
  EXPECT_EQ(get("Manager", "ManagerPort").Out, "5300\n");
  struct stat st = {};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Refusals: a key that would not read back, and a missing file.
  const TShellResult bad = dir.Run({"setparameter", "Radio", "a=b", "x", cfg});
  EXPECT_EQ(bad.ExitCode, 2);
  EXPECT_EQ(bad.Err.rfind("ERROR: ", 0), 0u);
  // A missing file is a file error of the edit, reported as such.
  const TShellResult none = dir.Run({"setparameter", "Radio", "PTT", "x", dir / "none.cfg"});
  EXPECT_EQ(none.ExitCode, 3);
  EXPECT_EQ(none.Err, "Error: error [2]: file \"" + (dir / "none.cfg") + "\": No such file or directory\n");
  EXPECT_FALSE(PathExists(dir / "none.cfg"));
}

TEST(Program, SingleValueCommands) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig({{"System.BackupServersFileName", "bk.dat"}});
  struct TCase {
    std::string Command;
    std::string Out;
  } cases[] = {
      {"pidfilename", dir / "zol.pid\n"},
      {"logfilename", dir / "zol.log\n"},
      {"backupfilename", dir / "bk.dat\n"},
      {"dynpassfilename", dir / "dynpass1.dat\n"},
  };
  for (const auto& c : cases) {
    const TShellResult r = dir.Run({c.Command, cfg});
    EXPECT_EQ(r.ExitCode, 0) << c.Command;
    EXPECT_EQ(r.Out, c.Out);
  }
  // These name files, so they work also with an unknown [System] charset
  // (which a run refuses).
  dir.WriteConfig({{"System.BackupServersFileName", "bk.dat"}, {"System.CharsetName", "NO-SUCH-CHARSET"}});
  EXPECT_EQ(dir.Run({"debug", cfg}).ExitCode, 2);
  for (const auto& c : cases) {
    const TShellResult r = dir.Run({c.Command, cfg});
    EXPECT_EQ(r.ExitCode, 0) << c.Command << r.Out << r.Err;
    EXPECT_EQ(r.Out, c.Out);
  }
}

TEST(Program, CommandChannelSettingsAndUnreachableClient) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig({{"Command.CommandPort", "0"}});
  const TShellResult disabled = dir.Run({"dstop", cfg});
  EXPECT_EQ(disabled.ExitCode, 16);
  EXPECT_EQ(disabled.Out,
            "ERROR: Command channel is disabled in section [Command] of configuration file \"" + cfg + "\"\n");

  dir.WriteConfig({{"Command.CommandEnabled", "1"},
                   {"Command.CommandPort", "10900"},
                   {"Command.AmplitudeEnabled", "1"},
                   {"Command.AmplitudePort", "10900"}});
  const TShellResult equal = dir.Run({"debug", cfg});
  EXPECT_EQ(equal.ExitCode, 16);
  EXPECT_TRUE(Has(equal.Out, "ERROR: Command port and amplitude port are equal in section [Command]\n"));
  EXPECT_EQ(dir.Run({"commandport", cfg}).Out, "10900\n");
  EXPECT_EQ(dir.Run({"ampport", cfg}).Out, "10900\n");

  // Port 1 on loopback: nobody answers there.
  dir.WriteConfig({{"Command.CommandEnabled", "1"}, {"Command.CommandPort", "1"}});
  const TShellResult unreachable = dir.Run({"dstop", cfg});
  EXPECT_EQ(unreachable.ExitCode, 16);
  EXPECT_EQ(unreachable.Err.rfind("ERROR: stop: ", 0), 0u) << unreachable.Err;
  EXPECT_EQ(unreachable.Out, "");
}

TEST(Program, RadioListingAndDown) {
  TShellFixtureDir dir;
  const TShellResult list = dir.Run({"radio"});
  EXPECT_EQ(list.ExitCode, 0);
  EXPECT_EQ(list.Out.rfind("Names of radio interface types and names of their wires for config:\nCOM\n", 0), 0u);
  EXPECT_TRUE(Has(list.Out, "\nFILE\n  FILE - Input/Output\n"));
  EXPECT_FALSE(Has(list.Out, "UNKNOWN"));

  // FILE lines are marker files: down removes the outputs it owns and leaves COS.
  for (const char* f : {"ptt", "cos", "s1", "s2"}) WriteFileText(dir / f, "");
  const std::string cfg = dir.WriteConfig({{"Radio.PTT", "FILE:" + (dir / "ptt")},
                                           {"Radio.COS", "FILE:" + (dir / "cos")},
                                           {"Radio.STATIC", "FILE:" + (dir / "s1") + ";FILE:" + (dir / "s2")}});
  const TShellResult down = dir.Run({"down", cfg});
  EXPECT_EQ(down.ExitCode, 0) << down.Out << down.Err;
  EXPECT_FALSE(PathExists(dir / "ptt"));
  EXPECT_FALSE(PathExists(dir / "s1"));
  EXPECT_FALSE(PathExists(dir / "s2"));
  EXPECT_TRUE(PathExists(dir / "cos"));

  // A line the pre-check cannot make stops the command with 2.
  dir.WriteConfig({{"Radio.PTT", "COM:" + (dir / "no-such-tty")}});
  const TShellResult bad = dir.Run({"down", cfg});
  EXPECT_EQ(bad.ExitCode, 2);
  EXPECT_EQ(bad.Out.rfind("ERROR: PTT: ", 0), 0u) << bad.Out;
}

TEST(Program, ExampleConfigurationLoads) {
  TShellFixtureDir dir;
  std::string source = ZOL_TEST_DATA;
  source.resize(source.rfind("/tests/"));
  // A copy: a checkout may belong to another account than the one the
  // tests run as, and such a configuration is refused.
  const std::string example = dir / "zolconsole.cfg.unix";
  WriteFileText(example, ReadFileText(source + "/app/example/zolconsole.cfg.unix"));
  const TShellResult port = dir.Run({"commandport", example});
  EXPECT_EQ(port.ExitCode, 0) << port.Out << port.Err;
  EXPECT_EQ(port.Out, "10022\n");
  EXPECT_EQ(dir.Run({"getparameter", "Radio", "PTT", example}).Out, "FILE:/tmp/zolconsole-ptt\n");
}

// The commented example, saved with a byte-order mark and CRLF line ends:
// each edit changes only its key's line and keeps every other byte.
TEST(Program, EditsKeepTheCommentsAndLayoutOfTheFile) {
  TShellFixtureDir dir;
  std::string source = ZOL_TEST_DATA;
  source.resize(source.rfind("/tests/"));
  std::string original;
  for (char c : ReadFileText(source + "/app/example/zolconsole.cfg.unix")) {
    if (c == '\n') original += '\r';
    original += c;
  }
  original = "\xEF\xBB\xBF" + original;
  const std::string cfg = dir / "zol.cfg";
  WriteFileText(cfg, original);
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    return at == std::string::npos ? std::string("<missing " + from + ">") : text.replace(at, from.size(), to);
  };
  const TShellResult pass = dir.Run({"setauthpass", "n3w pass", cfg});
  EXPECT_EQ(pass.ExitCode, 0) << pass.Err;
  std::string expected = replaced(original, "\r\nPassword=change-me\r\n", "\r\nPassword=n3w pass\r\n");
  EXPECT_EQ(ReadFileText(cfg), expected);
  EXPECT_EQ(dir.Run({"setmanager", "sm.example.org", "5300", cfg}).ExitCode, 0);
  EXPECT_EQ(dir.Run({"delparameter", "Radio", "PTT", cfg}).ExitCode, 0);
  expected = replaced(expected, "\r\nPTT=FILE:/tmp/zolconsole-ptt\r\n", "\r\n");
  // The file had no such keys: they follow the last key of their section.
  expected = replaced(expected, "\r\nDynamicPasswordMode=NO\r\n",
                      "\r\nDynamicPasswordMode=NO\r\nManagerAddress=sm.example.org\r\nManagerPort=5300\r\n");
  EXPECT_EQ(ReadFileText(cfg), expected);
}

}  // namespace
