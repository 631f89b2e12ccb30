// The program's commands with another account's link to a file only root
// may read put at the configuration's name at the very step where a read by
// name would take it (see TNameSwap): each command reads and edits only the
// configuration its trust check opened. The program runs as the built one
// does (MainProgram), in a child of this test program, so that this
// program's opens watch it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/program.h"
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
  TShellResult Run(const std::vector<std::string>& args) const {
    const std::string out = dir_ / ".out", err = dir_ / ".err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(dir_.Path().c_str()) != 0) ::_exit(127);
      std::vector<const char*> argv{ZOLCONSOLE};
      for (const std::string& a : args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      ::_exit(MainProgram(static_cast<int>(args.size() + 1), argv.data()));
    }
    int status = 0;
    TShellResult r;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.ExitCode = WEXITSTATUS(status);
    r.Out = ReadFileText(out);
    r.Err = ReadFileText(err);
    return r;
  }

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

}  // namespace
