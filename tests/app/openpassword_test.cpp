// A configuration that holds a password and that every local account can
// read: the engine's start and the edits that write a password say so on
// standard error (and in the log), and change nothing else; a private copy,
// one read by a group, one in a private folder and one without a password
// are met in silence. The program runs as a user runs it, as a subprocess.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/shell.h"
#include "tests/base/support/testgroup.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Whether an account that owns none of them may search every folder from the
// root down to folder.
bool OthersMaySearchDownTo(std::string folder) {
  for (;;) {
    struct stat st = {};
    if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (folder == "/") return true;
    const size_t slash = folder.rfind('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
  }
}

mode_t ModeOf(const std::string& name) {
  struct stat st = {};
  return ::stat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// This process's account as the warning names a file's owner.
std::string OwnName() {
  const struct passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "UID " + std::to_string(::geteuid());
}

std::string Warning(const std::string& cfg, const std::string& owner, const char* mode) {
  return "WARNING: Configuration file \"" + cfg + "\" holds a password that every account can read (owner " + owner +
         ", mode " + mode + "): make it readable by its owner only (\"chmod 600\").\n";
}

// Where the configuration lies and who may read it: Make writes it (with
// password as [Auth] Password) below the test's folder, which others may
// search, and gives the name the commands take.
struct TPlace {
  const char* Name;
  std::function<std::string(TShellFixtureDir& dir, const std::string& password)> Make;
  const char* Password;  // the one written first, and the new one's stem
  const char* Mode;      // the configuration's mode as the warning shows it; null: quiet
  bool Acl = false;      // needs setfacl
};

void PrintTo(const TPlace& place, std::ostream* out) { *out << place.Name; }

std::string Plain(TShellFixtureDir& dir, const std::string& password, mode_t mode) {
  const std::string cfg = dir.WriteConfig({{"Auth.Password", password}});
  EXPECT_EQ(::chmod(cfg.c_str(), mode), 0);
  return cfg;
}

// A configuration of mode 0644 at folder/zol.cfg (folder made with mode),
// with the test's own settings.
std::string InFolder(TShellFixtureDir& dir, const std::string& password, const std::string& folder, mode_t mode) {
  EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
  EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
  const std::string cfg = folder + "/zol.cfg";
  EXPECT_EQ(::rename(Plain(dir, password, 0644).c_str(), cfg.c_str()), 0);
  return cfg;
}

const TPlace kPlaces[] = {
    {"OpenToAll", [](TShellFixtureDir& d, const std::string& pw) { return Plain(d, pw, 0644); }, "pw-a", "0644"},
    {"OwnerOnly", [](TShellFixtureDir& d, const std::string& pw) { return Plain(d, pw, 0600); }, "pw-b", nullptr},
    {"ReadByAGroup",
     [](TShellFixtureDir& d, const std::string& pw) {
       const std::string cfg = Plain(d, pw, 0640);
       EXPECT_EQ(::chown(cfg.c_str(), ::geteuid(), SharedGroupId()), 0);
       return cfg;
     },
     "pw-c", nullptr},
    {"InAPrivateFolder",
     [](TShellFixtureDir& d, const std::string& pw) { return InFolder(d, pw, d / "private", 0700); }, "pw-d",
     nullptr},
    // An open folder does not open what a closed one above it keeps out.
    {"InAnOpenFolderOfAPrivateOne",
     [](TShellFixtureDir& d, const std::string& pw) {
       EXPECT_EQ(::mkdir((d / "private").c_str(), 0700), 0);
       return InFolder(d, pw, d / "private/open", 0755);
     },
     "pw-h", nullptr},
    {"WithoutAPassword", [](TShellFixtureDir& d, const std::string& pw) { return Plain(d, pw, 0644); }, "",
     nullptr},
    // Reached through a link in an open folder: the private folder the file
    // is in keeps every other account out.
    {"LinkedIntoAPrivateFolder",
     [](TShellFixtureDir& d, const std::string& pw) {
       const std::string cfg = InFolder(d, pw, d / "private", 0700), link = d / "linked.cfg";
       EXPECT_EQ(::symlink(cfg.c_str(), link.c_str()), 0);
       return link;
     },
     "pw-e", nullptr},
    // Reached through a private folder's link: the file itself is in an
    // open folder, where any account may go without the link.
    {"LinkedFromAPrivateFolder",
     [](TShellFixtureDir& d, const std::string& pw) {
       const std::string cfg = InFolder(d, pw, d / "open", 0755), link = d / "private/linked.cfg";
       EXPECT_EQ(::mkdir((d / "private").c_str(), 0700), 0);
       EXPECT_EQ(::symlink("../open/zol.cfg", link.c_str()), 0);
       return link;
     },
     "pw-f", "0644"},
    // Others get search through the ACL's "other" entry, beside a named
    // account's.
    {"InAFolderAnAclOpens",
     [](TShellFixtureDir& d, const std::string& pw) {
       const std::string cfg = InFolder(d, pw, d / "acl", 0700);
       EXPECT_EQ(std::system(("setfacl -m u:nobody:rx,o::x '" + d / "acl" + "'").c_str()), 0);
       return cfg;
     },
     "pw-g", "0644", true},
};

class OpenPassword : public ::testing::TestWithParam<TPlace> {
 protected:
  void SetUp() override {
    if (GetParam().Acl && ::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "no setfacl";
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    if (!OthersMaySearchDownTo(dir_.Path())) GTEST_SKIP() << "the temporary folder is not open to others";
    cfg_ = GetParam().Make(dir_, GetParam().Password);
    mode_ = ModeOf(cfg_);
    warning_ = GetParam().Mode == nullptr ? std::string() : Warning(cfg_, OwnName(), GetParam().Mode);
  }

  TShellFixtureDir dir_;
  std::string cfg_;
  mode_t mode_ = 0;
  std::string warning_;  // what a password every account can read gives
};

// The edits that write a password write it, keep the file's mode and exit
// code, and then warn; getparameter reads as ever; the engine's start warns
// once, on standard error and in its log, before its radio lines.
TEST_P(OpenPassword, TheStartAndThePasswordEditsSayItAndChangeNothingElse) {
  const TPlace& place = GetParam();
  const std::string stem = place.Password;
  struct TEdit {
    std::vector<std::string> Args;
    std::string Key;
    std::string Value;
  };
  const std::string set = stem.empty() ? "" : stem + "-set", dynamic = stem.empty() ? "" : stem + "-dyn";
  std::vector<TEdit> edits = {{{"setparameter", "Auth", "DynamicPassword", dynamic, cfg_}, "DynamicPassword", dynamic},
                              {{"setparameter", "Auth", "Password", set, cfg_}, "Password", set}};
  // setauthpass takes no empty password.
  if (!stem.empty())
    edits.insert(edits.begin(), {{"setauthpass", stem + "-new", cfg_}, "Password", stem + "-new"});
  for (const TEdit& edit : edits) {
    SCOPED_TRACE(edit.Args[0] + " " + edit.Key);
    const TShellResult r = dir_.Run(edit.Args);
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, edit.Value.empty() ? "" : warning_);
    EXPECT_EQ(ModeOf(cfg_), mode_);
    const TShellResult read = dir_.Run({"getparameter", "Auth", edit.Key, cfg_});
    EXPECT_EQ(read.ExitCode, 0);
    EXPECT_EQ(read.Out, edit.Value.empty() ? "" : edit.Value + "\n");
    EXPECT_EQ(read.Err, "") << "getparameter only reads";
  }

  if (stem.empty()) {
    // The engine does not start without the account's password.
    const TShellResult refused = dir_.Run({"run", cfg_});
    EXPECT_EQ(refused.ExitCode, 2) << refused.Out << refused.Err;
    EXPECT_FALSE(Has(refused.Out + refused.Err + ReadFileText(dir_ / "zol.log"), "holds a password"));
    return;
  }
  const TShellProcess p = dir_.Start({"run", cfg_});
  ASSERT_TRUE(WaitForText(dir_ / "zol.log", "Radio interface status:", kProgramWaitMs))
      << ReadFileText(dir_ / "zol.log");
  ::kill(p.Pid, SIGTERM);
  const TShellResult run = dir_.Wait(p);
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  const std::string log = ReadFileText(dir_ / "zol.log");
  EXPECT_EQ(run.Err, warning_);
  EXPECT_EQ(Count(log, "holds a password"), warning_.empty() ? 0u : 1u) << log;
  if (!warning_.empty()) {
    EXPECT_TRUE(Has(log, ": " + warning_)) << log;
  }
  EXPECT_EQ(ModeOf(cfg_), mode_);
}

INSTANTIATE_TEST_SUITE_P(Places, OpenPassword, ::testing::ValuesIn(kPlaces),
                         [](const ::testing::TestParamInfo<TPlace>& place) { return place.param.Name; });

// Only the keys that hold a password warn, and only while one is written:
// the proxy's password, in any case of its names, does; a key of another
// kind, a blank password, clearing and deleting do not. debug, whose log is
// its standard output, tells it there once.
TEST(OpenPasswordEdits, OnlyAnEditThatWritesAPasswordWarns) {
  TShellFixtureDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  if (!OthersMaySearchDownTo(dir.Path())) GTEST_SKIP() << "the temporary folder is not open to others";
  const std::string cfg = dir.WriteConfig({{"Auth.Password", ""}});
  ASSERT_EQ(::chmod(cfg.c_str(), 0644), 0);
  const std::string warning = Warning(cfg, OwnName(), "0644");
  struct TCase {
    std::vector<std::string> Args;
    bool Warns;
  } cases[] = {
      {{"setparameter", "internet", "PROXYPASSWORD", "proxy-pw", cfg}, true},
      {{"setparameter", "Auth", "DynamicPassword", "dynamic-pw", cfg}, true},
      {{"setparameter", "Server", "ServerPort", "5201", cfg}, false},
      {{"setparameter", "Auth", "Password", "  ", cfg}, false},
      {{"setmanager", "127.0.0.1", "10025", cfg}, false},
      {{"clearparameter", "Auth", "Password", cfg}, false},
      {{"delparameter", "Auth", "Password", cfg}, false},
      {{"commandport", cfg}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args[0] + " " + c.Args[1]);
    const TShellResult r = dir.Run(c.Args);
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Err, c.Warns ? warning : "");
    EXPECT_EQ(ModeOf(cfg), 0644u);
  }
  EXPECT_EQ(dir.Run({"getparameter", "Internet", "ProxyPassword", cfg}).Out, "proxy-pw\n");

  // debug writes its log on standard output: the warning is one line there.
  ASSERT_EQ(dir.Run({"setauthpass", "account-pw", cfg}).Err, warning);
  const TShellProcess p = dir.Start({"debug", cfg});
  ASSERT_TRUE(WaitForText(p.OutFile, "Radio interface status:", kProgramWaitMs)) << ReadFileText(p.OutFile);
  ::kill(p.Pid, SIGINT);
  const TShellResult run = dir.Wait(p);
  EXPECT_EQ(run.ExitCode, 0) << run.Out;
  EXPECT_EQ(Count(run.Out, "holds a password"), 1u) << run.Out;
  EXPECT_TRUE(Has(run.Out, ": " + warning)) << run.Out;
  EXPECT_EQ(run.Err, "");
}

// An operator's own copy, as a user with a private group and umask 002
// makes it in a home folder others may search: the copy is the user's and
// is taken; its password is told, naming the owner by number where no
// account name is known.
TEST(OpenPasswordEdits, AnOperatorsOwnCopyIsToldToItsOwner) {
  TShellFixtureDir dir;
  const TTestGroup group;
  const uid_t user = group.Uid();
  if (!group.Made() || WriteRunAsUserScript(dir / "as-user", user, user).empty())
    GTEST_SKIP() << "needs root, groupadd and setpriv";
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  if (!OthersMaySearchDownTo(dir.Path())) GTEST_SKIP() << "the temporary folder is not open to others";
  const std::string home = dir / "home", cfg = home + "/zol.cfg";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), user, user), 0);
  WriteFileText(home + "/copy.sh", "#!/bin/sh\numask 022\ncp '" + dir.WriteConfig() + "' '" + cfg + "'\n");
  ASSERT_EQ(::chmod((home + "/copy.sh").c_str(), 0755), 0);
  WriteRunAsUserScript(dir / "copy-as-user", user, user, home + "/copy.sh");
  dir.SetProgram(dir / "copy-as-user");
  ASSERT_EQ(dir.Run({}).ExitCode, 0);
  ASSERT_EQ(ModeOf(cfg), 0644u);
  dir.SetProgram(dir / "as-user");
  const TShellResult r = dir.Run({"setauthpass", "operators-own", cfg});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Err, Warning(cfg, "UID " + std::to_string(user), "0644"));
  EXPECT_EQ(ModeOf(cfg), 0644u);
  ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
  const TShellResult kept = dir.Run({"setauthpass", "operators-own", cfg});
  EXPECT_EQ(kept.ExitCode, 0) << kept.Out << kept.Err;
  EXPECT_EQ(kept.Err, "");
}

}  // namespace
