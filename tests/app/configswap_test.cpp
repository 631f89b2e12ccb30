// The program's commands with another account's link to a file only root
// may read put at the configuration's name at the very step where a read by
// name would take it (see TNameSwap): each command reads and edits only the
// configuration its trust check opened. The program runs as the built one
// does (MainProgram), in a child of this test program, so that this
// program's opens watch it.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/shell.h"
#include "tests/interpose/nameswap.h"

namespace {

constexpr uid_t kNobody = 65534;
const char kSecret[] =
    "[Auth]\nCallsign=SECRET\nPassword=root-only\nCharsetName=UTF-8\n[System]\nCharsetName=UTF-8\n"
    "[Command]\nCommandPort=5998\n";

// Root's configuration in a folder of root's, beside root's secret and the
// other account's link to it ("theirs"), which that account may put at the
// configuration's name.
class ConfigSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.RunInChild(true);
    cfg_ = dir_.WriteConfig({{"Command.CommandPort", "5301"}});
    WriteFileText(secret_, kSecret);
    ASSERT_EQ(::chmod(secret_.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(secret_.c_str(), theirs_.c_str()), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(theirs_.c_str(), kNobody, kNobody), 0);
    }
  }

  // Runs the program with args in a child of this process, in the folder,
  // to its end.
  TShellResult Run(const std::vector<std::string>& args) const { return dir_.Run(args); }

  TShellFixtureDir dir_;
  std::string cfg_;
  const std::string secret_ = dir_ / "secret.cfg", theirs_ = dir_ / "theirs";
};

// Every command reads the configuration from the file its check opened:
// the link stands at the name from right after that check on, and a key
// read, and a load (which every engine command makes), still answer from
// root's configuration.
TEST_F(ConfigSwap, EveryCommandReadsOnlyTheFileItsCheckOpened) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Out;
  } cases[] = {
      {{"getparameter", "Auth", "Callsign", cfg_}, "N0CALL\n"},
      {{"commandport", cfg_}, "5301\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    TShellResult r;
    bool swapped;
    {
      const TNameSwap swap(cfg_, theirs_, TSwapAt::Reopened);
      r = Run(c.Args);
      swapped = swap.SwappedIn();
    }
    EXPECT_TRUE(swapped) << "the link should stand at the name from the check on";
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, c.Out);
  }
}

// An edit copies only the file its check under the edit lock opened: each
// read of the configuration by name after that check meets the link, which
// goes again before anything looks at the name once more. The password
// lands in root's configuration, and nothing of the secret does.
TEST_F(ConfigSwap, AnEditCopiesOnlyTheFileItsCheckOpened) {
  const std::string before = ReadFileText(cfg_);
  TShellResult r;
  {
    const TNameSwap swap(cfg_, theirs_, TSwapAt::LaterReads);
    r = Run({"setauthpass", "new-pw", cfg_});
    // The trap is live: a read by name meets the secret.
    EXPECT_EQ(ReadFileText(cfg_), kSecret);
  }
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const std::string after = ReadFileText(cfg_);
  std::string expected = before;
  expected.replace(expected.find("Password=secret-pw"), 18, "Password=new-pw");
  EXPECT_EQ(after, expected);
  EXPECT_EQ(ReadFileText(secret_), kSecret);
}

// Another editor's edit that changes nothing, as every edit puts its file
// in place: under the configuration's edit lock, when no edit holds it, a
// copy of the configuration (same content and mode) is renamed over it.
// Each rename is counted by a byte added to renewed. Whether it landed.
bool RenewUnderEditLock(const std::string& cfg, const std::string& lockFile, const std::string& renewed) {
  const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return false;
  bool landed = false;
  if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
    struct stat st = {};
    const std::string copy = cfg + ".renewed";
    if (::stat(cfg.c_str(), &st) == 0) {
      WriteFileText(copy, ReadFileText(cfg));
      if (::chmod(copy.c_str(), st.st_mode & 07777) == 0 && ::rename(copy.c_str(), cfg.c_str()) == 0) {
        const int count = ::open(renewed.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        landed = count >= 0 && ::write(count, "+", 1) == 1;
        if (count >= 0) ::close(count);
      }
    }
  }
  ::close(lock);
  return landed;
}

// Edits and reads with another editor's rename landing between each
// check's look at the configuration and its open of the file it judged,
// whenever no edit holds the lock (the seam runs right before each reopen):
// the check opens the very file it judged, so every edit lands (each reads
// its own key back at once) and every read answers, one after another, each
// having met a rename. Then the same with the check opening the name again
// (as where /proc is not mounted): it walks again, up to a bound, so there
// the seam lands one rename a command. Last, as a short extra, a few
// editors and a reader beside each other: what lands keeps its key. There
// an edit may also give up on a lock the others held for its whole wait
// (the product's limit, which a loaded machine can reach): that is no
// fault, and the edits in turn above are the proof.
TEST_F(ConfigSwap, EditsAndReadsBesideEachOtherAllLandWhileOtherEditsRenameTheFile) {
  constexpr int kEditors = 3, kEdits = 3;
  const std::string renewed = dir_ / "renewed";
  // A command's fault, as a runner writes it.
  const auto failed = [](const std::string& what, const TShellResult& r) {
    return what + " exit " + std::to_string(r.ExitCode) + ": " + r.Out + r.Err;
  };
  const auto edit = [&](const std::string& key, int i) {
    return std::vector<std::string>{"setparameter", "Load", key, std::to_string(i), cfg_};
  };
  const auto landed = [&](const std::string& key, int i, const TShellResult& r) {
    const std::string line = key + "=" + std::to_string(i) + "\n";
    return r.ExitCode == 0 && ReadFileText(cfg_).find(line) != std::string::npos ? "" : failed("edit " + line, r);
  };
  const auto setPass = [&](int i) { return std::vector<std::string>{"setauthpass", "pw" + std::to_string(i), cfg_}; };
  const std::vector<std::string> read{"getparameter", "Auth", "Callsign", cfg_};
  const auto answered = [&](const TShellResult& r) {
    return r.ExitCode == 0 && r.Out == "N0CALL\n" ? "" : failed("read", r);
  };
  for (const bool hideProc : {false, true}) {
    SCOPED_TRACE(hideProc ? "the name opened again" : "the file judged reopened");
    ::unlink(renewed.c_str());
    // Each command runs in a child of its own, with its own copy of renamed.
    bool renamed = false;
    const TBeforeReopen seam(
        cfg_,
        [&] {
          if (!(hideProc && renamed)) renamed = RenewUnderEditLock(cfg_, dir_ / ".zol.cfg.lock", renewed);
        },
        hideProc);
    size_t renames = 0;
    // Each command met a rename between a look and an open.
    const auto metRename = [&](const std::string& what) {
      const size_t now = ReadFileText(renewed).size();
      EXPECT_GT(now, renames) << what << ": no rename landed between a look and an open";
      renames = now;
    };
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(landed("K1", i, Run(edit("K1", i))), "");
      metRename("edit");
      const TShellResult pass = Run(setPass(i));
      EXPECT_EQ(pass.ExitCode, 0) << pass.Out << pass.Err;
      metRename("setauthpass");
      EXPECT_EQ(answered(Run(read)), "");
      metRename("read");
    }
  }

  ::unlink(renewed.c_str());
  const TBeforeReopen seam(cfg_, [&] { RenewUnderEditLock(cfg_, dir_ / ".zol.cfg.lock", renewed); });
  // Each runner runs its commands one after another, and writes what
  // failed to its own file.
  const auto start = [&](const std::string& tag, const std::function<std::string(int)>& run) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    std::string faults;
    for (int i = 0; i < kEdits && faults.empty(); ++i) faults = run(i);
    WriteFileText(dir_ / ("faults" + tag), faults);
    ::_exit(0);
  };
  const auto gaveUp = [](const TShellResult& r) {
    return r.ExitCode == 2 && r.Err.find("\" is being changed by another process: gave up after waiting ") !=
                                  std::string::npos;
  };
  std::vector<std::pair<std::string, pid_t>> runners;
  for (int e = 1; e <= kEditors; ++e) {
    const std::string key = "K" + std::to_string(e), tag = "e" + std::to_string(e);
    runners.emplace_back(tag, start(tag, [&, key](int i) {
      const TShellResult r = Run(edit(key, i));
      return gaveUp(r) ? "" : landed(key, i, r);
    }));
  }
  runners.emplace_back("p", start("p", [&](int i) {
    const TShellResult r = Run(setPass(i));
    return r.ExitCode == 0 || gaveUp(r) ? "" : failed("setauthpass", r);
  }));
  runners.emplace_back("r", start("r", [&](int) { return answered(Run(read)); }));
  for (const auto& [tag, pid] : runners) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tag;
    EXPECT_EQ(ReadFileText(dir_ / ("faults" + tag)), "") << tag;
  }
}

// What another account puts at the name between the check's look and its
// open is never read nor edited: a read answers from the file judged, and an
// edit, whose check under its lock finds the other object, is refused and
// changes neither file. The other object is the other account's link to a
// file only root may read or, as root, that account's own file.
TEST_F(ConfigSwap, WhatAnotherAccountPutsAtTheNameAfterTheLookIsNeitherReadNorEdited) {
  const std::string own = dir_ / "theirs.cfg";
  WriteFileText(own, "[Auth]\nCallsign=THEIRS\n");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  }
  const std::string config = ReadFileText(cfg_);
  // Only root can give a file to another account.
  std::vector<std::string> spares{theirs_};
  if (::geteuid() == 0) spares.push_back(own);
  for (const std::string& spare : spares) {
    SCOPED_TRACE(spare);
    const std::string spareBefore = ReadFileText(spare);
    struct TCase {
      std::vector<std::string> Args;
      int Exit;
      std::string Out;
    } cases[] = {
        {{"getparameter", "Auth", "Callsign", cfg_}, 0, "N0CALL\n"},
        {{"setparameter", "Auth", "Callsign", "OTHER", cfg_}, 2, ""},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Args[0]);
      TShellResult r;
      {
        // Put in at the first reopen, for good.
        bool done = false;
        const TBeforeReopen seam(cfg_, [&] {
          if (!done) done = ::renameat2(AT_FDCWD, cfg_.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) == 0;
        });
        r = Run(c.Args);
        ASSERT_EQ(::renameat2(AT_FDCWD, cfg_.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE), 0)
            << "the other object never stood at the name";
      }
      EXPECT_EQ(r.ExitCode, c.Exit) << r.Out << r.Err;
      EXPECT_EQ(r.Out, c.Out);
      if (c.Exit != 0) {
        EXPECT_THAT(r.Err, ::testing::HasSubstr("refused"));
      }
      EXPECT_EQ(ReadFileText(cfg_), config);
      EXPECT_EQ(ReadFileText(spare), spareBefore);
    }
  }
}

}  // namespace
