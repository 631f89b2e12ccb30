// The trust check's walk answers a name as the system follows it, at its
// edges too: a slash after a file, a name deeper than the descriptors a
// process may hold, and a step back up from a folder moved meanwhile.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/trustedpath.h"
#include "support/file_test_util.h"
#include "tests/interpose/nameswap.h"

namespace {

class TrustedWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zol-walk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string dir_;
};

// What the system answers for name: 0 when it reaches something, else the
// error of following it.
int SystemAnswer(const std::string& name) {
  struct stat st = {};
  return ::stat(name.c_str(), &st) == 0 ? 0 : errno;
}

// A "/" (or "/.") after a file asks for a folder: the system answers "Not a
// directory", and so does the check, through a link too; after a folder it
// changes nothing.
TEST_F(TrustedWalk, ASlashAfterAFileIsAnsweredAsTheSystemAnswersIt) {
  const std::string file = dir_ + "/real.cfg", folder = dir_ + "/sub";
  std::ofstream(file) << "[Auth]\n";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(file.c_str(), (dir_ + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("sub/", (dir_ + "/to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("real.cfg/", (dir_ + "/slashed").c_str()), 0);
  for (const std::string& name : {file + "/", file + "/.", file + "//", dir_ + "/to-file/", dir_ + "/slashed",
                                  folder + "/", dir_ + "/to-folder/", dir_ + "/to-folder", file}) {
    SCOPED_TRACE(name);
    std::string reason;
    EXPECT_EQ(CheckTrustedFile(name, reason), SystemAnswer(name)) << reason;
    TRegularOpen opened;
    const int rc = OpenTrustedFile(name, opened, reason);
    EXPECT_EQ(rc, SystemAnswer(name)) << reason;
    EXPECT_EQ(opened.Ok(), name == file);
    if (opened.Ok()) ::close(opened.Fd);
  }
}

// A name 60 folders deep, with a step back up at the bottom, passes the
// check (and a program there, with its interpreter) in a process that may
// hold only 24 descriptors: the walk holds one folder at a time.
TEST_F(TrustedWalk, ANameDeeperThanTheDescriptorLimitIsJudged) {
  std::string deep = dir_;
  for (int i = 0; i < 60; ++i) {
    deep += "/d" + std::to_string(i);
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  }
  const std::string program = deep + "/hook";
  std::ofstream(program) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const std::string name = deep + "/../d59/hook";
  ASSERT_EQ(SystemAnswer(name), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const struct rlimit few = {24, 24};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(10);
    std::string reason;
    if (CheckTrustedFile(name, reason) != 0) ::_exit(11);
    TRegularOpen opened;
    if (OpenTrustedFile(name, opened, reason) != 0 || !opened.Ok()) ::_exit(12);
    ::close(opened.Fd);
    if (CheckTrustedProgram(name, reason) != 0) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit, 11: check, 12: open, 13: program";
}

// A step back up ("..") must reach the folder the walk passed on the way
// down. The folder the walk is in is moved elsewhere right after the walk
// opened it (exchanged with a folder in another one), so ".." from it leads
// to that other folder, which holds a file of the same name: the check
// refuses, saying the folder was moved, and hands no file over.
TEST_F(TrustedWalk, AStepBackUpMustReachTheFolderPassedOnTheWayDown) {
  const std::string a = dir_ + "/a", c = dir_ + "/c";
  for (const std::string& folder : {a, a + "/b", c, c + "/b2"}) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::ofstream(a + "/x.cfg") << "[Auth]\nCallsign=OURS\n";
  std::ofstream(c + "/x.cfg") << "[Auth]\nCallsign=ELSEWHERE\n";
  TRegularOpen opened;
  std::string reason;
  int rc;
  bool swapped;
  {
    const TNameSwap swap(a + "/b", c + "/b2", TSwapAt::WalkOpened);
    rc = OpenTrustedFile(a + "/b/../x.cfg", opened, reason);
    swapped = swap.SwappedIn();
  }
  ASSERT_TRUE(swapped) << "the walk did not open \"b\" from its folder";
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(reason, "is reached through folder \"" + a + "/b\", which was moved while it was checked");
  EXPECT_FALSE(opened.Ok());
  if (opened.Fd >= 0) ::close(opened.Fd);
}

}  // namespace
