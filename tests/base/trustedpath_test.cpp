// Whether another account could change a file the client would run: the
// file, the folders on its way and the links followed, with real files of
// root and of the user nobody.
#include "base/trustedpath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "support/file_test_util.h"

namespace {

constexpr uid_t kNobody = 65534;

// "owner nobody, UID 65534, mode 0755", as the reasons name an owner.
std::string Owner(uid_t uid, const char* mode) {
  const struct passwd* pw = ::getpwuid(uid);
  return std::string(pw != nullptr ? std::string("owner ") + pw->pw_name + ", " : "") + "UID " +
         std::to_string(uid) + ", mode " + mode;
}

std::string MakeFile(const std::string& name, mode_t mode, uid_t owner = 0) {
  WriteWholeFile(name, "#!/bin/sh\n");
  EXPECT_EQ(::chmod(name.c_str(), mode), 0);
  EXPECT_EQ(::lchown(name.c_str(), owner, owner), 0);
  return name;
}

std::string MakeDir(const std::string& name, mode_t mode, uid_t owner = 0) {
  EXPECT_EQ(::mkdir(name.c_str(), 0700), 0);
  EXPECT_EQ(::chmod(name.c_str(), mode), 0);
  EXPECT_EQ(::chown(name.c_str(), owner, owner), 0);
  return name;
}

std::string MakeLink(const std::string& target, const std::string& name, uid_t owner = 0) {
  EXPECT_EQ(::symlink(target.c_str(), name.c_str()), 0);
  EXPECT_EQ(::lchown(name.c_str(), owner, owner), 0);
  return name;
}

TEST(CheckTrustedFile, AnythingAnotherAccountCouldChangeIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  TTestDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  struct TCase {
    const char* What;
    std::function<std::string()> Make;  // the name to check
    std::function<std::string(const std::string&)> Reason;  // empty: trusted
  };
  const auto none = [](const std::string&) { return std::string(); };
  const TCase cases[] = {
      {"root's file 0755", [&] { return MakeFile(dir / "good", 0755); }, none},
      {"a file of nobody", [&] { return MakeFile(dir / "theirs", 0755, kNobody); },
       [](const std::string&) { return "belongs to another user (" + Owner(kNobody, "0755") + ")"; }},
      {"root's file 0777", [&] { return MakeFile(dir / "open", 0777); },
       [](const std::string&) { return "can be written by other users (" + Owner(0, "0777") + ")"; }},
      {"a group-writable file", [&] { return MakeFile(dir / "group", 0775); },
       [](const std::string&) { return "can be written by other users (" + Owner(0, "0775") + ")"; }},
      {"in a folder anyone may write, without the sticky bit",
       [&] { return MakeFile(MakeDir(dir / "shared", 0777) + "/hook", 0755); },
       [&](const std::string&) {
         return "is in folder \"" + (dir / "shared") + "\", which can be written by other users without the "
                "sticky bit (" + Owner(0, "0777") + ")";
       }},
      {"in a sticky folder anyone may write", [&] { return MakeFile(MakeDir(dir / "sticky", 01777) + "/hook", 0755); },
       none},
      {"in a folder of nobody", [&] { return MakeFile(MakeDir(dir / "nobodys", 0755, kNobody) + "/hook", 0755); },
       [&](const std::string&) {
         return "is in folder \"" + (dir / "nobodys") + "\", which belongs to another user (" +
                Owner(kNobody, "0755") + ")";
       }},
      // In a sticky folder the link's owner may point it elsewhere at will.
      {"through a link of nobody",
       [&] { return MakeLink(MakeFile(dir / "target1", 0755), MakeDir(dir / "tmp1", 01777) + "/hook", kNobody); },
       [&](const std::string& name) {
         return "is reached through link \"" + name + "\", which belongs to another user (" + Owner(kNobody, "0777") +
                ")";
       }},
      {"through root's link", [&] { return MakeLink(MakeFile(dir / "target2", 0755), dir / "link2"); }, none},
      // The link's target is what runs: its folders count, not the link's.
      {"through root's link to a file in a folder anyone may write",
       [&] { return MakeLink(MakeFile(MakeDir(dir / "open3", 0777) + "/hook", 0755), dir / "link3"); },
       [&](const std::string&) {
         return "is in folder \"" + (dir / "open3") + "\", which can be written by other users without the "
                "sticky bit (" + Owner(0, "0777") + ")";
       }},
      {"through a folder link and back up",
       [&] {
         MakeDir(dir / "d4", 0755);
         MakeFile(dir / "d4/hook", 0755);
         MakeLink(dir / "d4", dir / "l4");
         return dir / "l4/../d4/./hook";
       },
       none},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string name = c.Make();
    std::string reason;
    const std::string expected = c.Reason(name);
    EXPECT_EQ(CheckTrustedFile(name, reason), expected.empty() ? 0 : -1);
    EXPECT_EQ(reason, expected);
  }
}

TEST(CheckTrustedFile, PathsThatLeadNowhereGiveTheSystemError) {
  TTestDir dir;
  WriteWholeFile(dir / "file", "x");
  ASSERT_EQ(::chmod((dir / "file").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  struct TCase {
    std::string Name;
    int Error;
  } cases[] = {{dir / "missing", ENOENT}, {dir / "file/below", ENOTDIR}, {dir / "loop", ELOOP}, {"", ENOENT}};
  for (const TCase& c : cases) {
    std::string reason;
    EXPECT_EQ(CheckTrustedFile(c.Name, reason), c.Error) << c.Name;
    EXPECT_FALSE(reason.empty());
  }
  // A relative name starts at the working folder.
  std::string reason;
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(CheckTrustedFile("file", reason), 0) << reason;
  EXPECT_EQ(CheckTrustedFile("../" + std::filesystem::path(dir.path()).filename().string() + "/file", reason), 0)
      << reason;
  EXPECT_EQ(::chdir(cwd), 0);
  ::free(cwd);
}

}  // namespace
