// The program's answer to an edit of the configuration that fails after the
// file was found and checked: exit code 3 and a line beginning "Error: ",
// with the configuration as it was and nothing of the edit left beside it
// but its lock file. Exit code 2 stays for a configuration that is missing,
// unreadable or refused.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/shell.h"
#include "tests/base/support/testgroup.h"

namespace {

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The first line of text that begins with "Error: ", or "" when none does.
std::string ErrorLine(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("Error: ")) return line;
  return {};
}

// A small memory file system of its own, mounted in the test's folder for
// the test's length (root only): a disk the test can fill.
class FullDiskEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = dir_ / "disk";
    ASSERT_EQ(::mkdir(disk_.c_str(), 0755), 0);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }

  // Writes name on the disk until the disk is full.
  void Fill(const std::string& name) {
    const int fd = ::open((disk_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    ssize_t n;
    while ((n = ::write(fd, block.data(), block.size())) > 0) {
    }
    const int code = errno;
    ::close(fd);
    ASSERT_EQ(n, -1);
    ASSERT_EQ(code, ENOSPC);
  }

  TShellFixtureDir dir_;
  std::string disk_;
  bool mounted_ = false;
};

// The new content does not fit on the disk: the program says so on a line
// of its own and exits with 3; the configuration is byte for byte the same
// and no staging folder is left.
TEST_F(FullDiskEditTest, FailsWithThreeAndChangesNothing) {
  const std::string cfg = disk_ + "/zol.cfg";
  WriteFileText(cfg, ReadFileText(dir_.WriteConfig()));
  ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
  const TShellResult taken = dir_.Run({"getparameter", "Auth", "Callsign", cfg});
  ASSERT_EQ(taken.ExitCode, 0) << taken.Out << taken.Err;
  // Not a page is free: the edit's lock file and staging folders need none
  // on this file system, its new content does.
  Fill("filler");
  const std::string before = ReadFileText(cfg);
  const TShellResult r = dir_.Run({"setparameter", "Auth", "Password", std::string(6000, 'p'), cfg});
  EXPECT_EQ(r.ExitCode, 3) << r.Out << r.Err;
  const std::string line = ErrorLine(r.Out + r.Err);
  EXPECT_NE(line.find("No space left on device"), std::string::npos) << r.Out << r.Err;
  EXPECT_EQ(ReadFileText(cfg), before);
  EXPECT_EQ(Entries(disk_), (std::vector<std::string>{".zol.cfg.lock", "filler", "zol.cfg"}));
}

// An ordinary account's own configuration whose group it is not in (root
// gave it so): the new file could not keep that group, so the edit is
// refused with 3, on a line naming the file and the group and what the user
// can do, and nothing changes.
TEST(EditPermProgram, AnEditThatCannotKeepTheGroupFailsWithThree) {
  TShellFixtureDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const TTestGroup user, other;
  if (!user.Made() || !other.Made() || WriteRunAsUserScript(dir / "as-user", user.Uid(), user.Gid()).empty())
    GTEST_SKIP() << "needs root, groupadd and setpriv";
  const std::string folder = dir / "own", cfg = folder + "/zol.cfg";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  WriteFileText(cfg, ReadFileText(dir.WriteConfig()));
  ASSERT_EQ(::chmod(cfg.c_str(), 0640), 0);
  ASSERT_EQ(::chown(cfg.c_str(), user.Uid(), other.Gid()), 0);
  ASSERT_EQ(::chown(folder.c_str(), user.Uid(), user.Gid()), 0);
  dir.SetProgram(dir / "as-user");
  const TShellResult taken = dir.Run({"getparameter", "Auth", "Callsign", cfg});
  ASSERT_EQ(taken.ExitCode, 0) << taken.Out << taken.Err;
  const std::string before = ReadFileText(cfg);
  const TShellResult r = dir.Run({"setparameter", "Auth", "Password", "n3w", cfg});
  EXPECT_EQ(r.ExitCode, 3) << r.Out << r.Err;
  const std::string said = r.Out + r.Err;
  EXPECT_NE(said.find(cfg), std::string::npos) << said;
  EXPECT_NE(said.find("Error: File \"" + cfg + "\" cannot keep its group \"" + other.Name() + "\" (GID " +
                      std::to_string(other.Gid()) +
                      ") when it is replaced: this user may not give a file to a group it is not a member of: "
                      "refused; give the file one of this user's own groups first (chgrp), or ask the "
                      "administrator to make the change\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(ReadFileText(cfg), before);
  struct stat st{};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.Uid());
  EXPECT_EQ(st.st_gid, other.Gid());
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(folder), (std::vector<std::string>{".zol.cfg.lock", "zol.cfg"}));
}

// Root's file in an ordinary account's own folder (as "sudo cp" into a home
// leaves one): the new file could not keep its owner, and root may not edit
// in that folder either (the check refuses another user's folder), so the
// line names the owner and the one way out, the administrator giving the
// file to this user. Nothing changes; once the file is given, the edit lands.
TEST(EditPermProgram, RootsFileInTheUsersOwnFolderNamesTheOwnerAndTheWayOut) {
  TShellFixtureDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const TTestGroup user;
  if (!user.Made() || WriteRunAsUserScript(dir / "as-user", user.Uid(), user.Gid()).empty())
    GTEST_SKIP() << "needs root, groupadd and setpriv";
  const std::string folder = dir / "home", cfg = folder + "/zol.cfg";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  WriteFileText(cfg, ReadFileText(dir.WriteConfig()));
  ASSERT_EQ(::chmod(cfg.c_str(), 0644), 0);
  ASSERT_EQ(::chown(cfg.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(folder.c_str(), user.Uid(), user.Gid()), 0);
  const std::string before = ReadFileText(cfg);
  const TShellResult asRoot = dir.Run({"setparameter", "Auth", "Password", "n3w", cfg});
  EXPECT_EQ(asRoot.ExitCode, 2) << asRoot.Out << asRoot.Err;
  dir.SetProgram(dir / "as-user");
  const TShellResult r = dir.Run({"setparameter", "Auth", "Password", "n3w", cfg});
  EXPECT_EQ(r.ExitCode, 3) << r.Out << r.Err;
  const std::string said = r.Out + r.Err;
  EXPECT_NE(said.find("Error: File \"" + cfg +
                      "\" cannot keep its owner \"root\" (UID 0) when it is replaced: this user may not give a file "
                      "to another user: refused; only the administrator can give the file to this user (chown), "
                      "after which this user can make the change\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(ReadFileText(cfg), before);
  EXPECT_EQ(Entries(folder), (std::vector<std::string>{".zol.cfg.lock", "zol.cfg"}));
  ASSERT_EQ(::chown(cfg.c_str(), user.Uid(), user.Gid()), 0);
  const TShellResult given = dir.Run({"setparameter", "Auth", "Password", "n3w", cfg});
  EXPECT_EQ(given.ExitCode, 0) << given.Out << given.Err;
}

}  // namespace
