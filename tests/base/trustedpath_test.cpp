// Whether another account could change a file the client would run: the
// file, the folders on its way and the links followed, with real files of
// root and of the user nobody.
#include "base/trustedpath.h"

#include <dlfcn.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "support/file_test_util.h"
#include "support/testgroup.h"

// The group database, the walk over the accounts and the reading of ACLs,
// each made to fail while its flag is set: this program's own functions
// come before the C library's, for the ACL library too.
namespace {
std::atomic<bool> gFailGroupLookups{false};
std::atomic<bool> gFailAccountWalk{false};
std::atomic<bool> gFailAclReads{false};

template <typename T>
T Next(const char* name) {
  return reinterpret_cast<T>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int getpwent_r(struct passwd* pw, char* buf, size_t size, struct passwd** found) {
  using TWalk = int (*)(struct passwd*, char*, size_t, struct passwd**);
  static const auto next = Next<TWalk>("getpwent_r");
  if (gFailAccountWalk.load() || next == nullptr) {
    *found = nullptr;
    return EIO;
  }
  return next(pw, buf, size, found);
}

extern "C" ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  using TGet = ssize_t (*)(const char*, const char*, void*, size_t);
  static const auto next = Next<TGet>("getxattr");
  if (gFailAclReads.load() || next == nullptr) {
    errno = EIO;
    return -1;
  }
  return next(path, name, value, size);
}

extern "C" ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  using TGet = ssize_t (*)(int, const char*, void*, size_t);
  static const auto next = Next<TGet>("fgetxattr");
  if (gFailAclReads.load() || next == nullptr) {
    errno = EIO;
    return -1;
  }
  return next(fd, name, value, size);
}

extern "C" int getgrgid_r(gid_t gid, struct group* gr, char* buf, size_t size, struct group** found) {
  using TLookup = int (*)(gid_t, struct group*, char*, size_t, struct group**);
  static const auto next = reinterpret_cast<TLookup>(::dlsym(RTLD_NEXT, "getgrgid_r"));
  if (gFailGroupLookups.load() || next == nullptr) {
    *found = nullptr;
    return EIO;
  }
  return next(gid, gr, buf, size, found);
}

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

// The accounts other than root that belong to group gid: listed for it, or
// with it as their primary group.
std::vector<std::string> MembersBesidesRoot(gid_t gid) {
  std::vector<std::string> members;
  if (const struct group* gr = ::getgrgid(gid))
    for (char** m = gr->gr_mem; *m != nullptr; ++m) {
      const struct passwd* pw = ::getpwnam(*m);
      if (pw == nullptr || pw->pw_uid != 0) members.push_back(*m);
    }
  ::setpwent();
  while (const struct passwd* pw = ::getpwent())
    if (pw->pw_gid == gid && pw->pw_uid != 0) members.push_back(pw->pw_name);
  ::endpwent();
  return members;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// An ID no account and no group uses, and so no one else shares.
unsigned UnusedId() {
  for (unsigned id = 43210;; ++id)
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr && MembersBesidesRoot(id).empty()) return id;
}

// A group with another account in it: the user nobody's primary group.
gid_t SharedGroup() {
  const struct passwd* nobody = ::getpwnam("nobody");
  return nobody != nullptr ? nobody->pw_gid : 65534;
}

// A group whose only other members are listed for it (no account has it as
// its primary group), or 0 when this system has none.
gid_t GroupWithListedMembersOnly() {
  std::vector<gid_t> listed;
  ::setgrent();
  while (const struct group* gr = ::getgrent())
    if (gr->gr_gid != 0 && gr->gr_mem != nullptr && gr->gr_mem[0] != nullptr) listed.push_back(gr->gr_gid);
  ::endgrent();
  for (const gid_t gid : listed) {
    bool primary = false;
    ::setpwent();
    while (const struct passwd* pw = ::getpwent()) primary = primary || (pw->pw_gid == gid && pw->pw_uid != 0);
    ::endpwent();
    if (!primary && !MembersBesidesRoot(gid).empty()) return gid;
  }
  return 0;
}

// The reason group write gives, up to the member it names; that member.
std::string GroupMemberNamed(const std::string& reason, const std::string& prefix) {
  if (reason.rfind(prefix, 0) != 0) return "(reason does not start with " + prefix + ")";
  const size_t end = reason.find('"', prefix.size());
  return end == std::string::npos ? std::string() : reason.substr(prefix.size(), end - prefix.size());
}

// Group write access counts only when the group has a member other than the
// file's owner: a private group shares nothing, root's own group included;
// a group with another account in it (as its primary group, or listed) is
// refused, naming the group and one such member, and how to mend it.
TEST(CheckTrustedFile, GroupWriteCountsOnlyWhenTheGroupHasAnotherMember) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other groups";
  TTestDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const TTestGroup private_;
  ASSERT_TRUE(private_.Made()) << "groupadd failed";
  const gid_t mine = private_.Gid(), shared = SharedGroup(), listed = GroupWithListedMembersOnly();
  const auto make = [&](const std::string& name, mode_t mode, gid_t gid, bool folder = false) {
    if (folder) {
      EXPECT_EQ(::mkdir(name.c_str(), 0700), 0);
    } else {
      WriteWholeFile(name, "#!/bin/sh\n");
    }
    EXPECT_EQ(::chown(name.c_str(), 0, gid), 0);
    EXPECT_EQ(::chmod(name.c_str(), mode), 0);
    return name;
  };
  std::string reason;
  // A private group, for the file and for the folder on its way.
  EXPECT_EQ(CheckTrustedFile(make(dir / "private", 0664, mine), reason), 0) << reason;
  make(dir / "mine", 0775, mine, true);
  EXPECT_EQ(CheckTrustedFile(make(dir / "mine/hook", 0775, mine), reason), 0) << reason;
  // Root's own group, judged the same way.
  const std::string rootGroup = make(dir / "rootgroup", 0664, 0);
  EXPECT_EQ(CheckTrustedFile(rootGroup, reason), MembersBesidesRoot(0).empty() ? 0 : -1) << reason;

  // A group the database does not know may have members it cannot show.
  const gid_t unknown = UnusedId();
  const std::string lost = make(dir / "lost", 0664, unknown);
  EXPECT_EQ(CheckTrustedFile(lost, reason), -1);
  EXPECT_EQ(reason, "can be written by members of group " + std::to_string(unknown) + " (which cannot be looked up) (" +
                        Owner(0, "0664") + "); mend with \"chmod g-w " + lost + "\"");

  std::vector<gid_t> sharedGroups = {shared};
  if (listed != 0) sharedGroups.push_back(listed);
  for (const gid_t gid : sharedGroups) {
    SCOPED_TRACE("group " + std::to_string(gid));
    const std::string group = "group \"" + std::string(::getgrgid(gid) ? ::getgrgid(gid)->gr_name : "?") + "\"";
    const std::string file = make(dir / ("shared" + std::to_string(gid)), 0664, gid);
    ASSERT_EQ(CheckTrustedFile(file, reason), -1);
    const std::string member = GroupMemberNamed(reason, "can be written by members of " + group + " (such as \"");
    EXPECT_TRUE(Contains(MembersBesidesRoot(gid), member)) << reason;
    EXPECT_EQ(reason, "can be written by members of " + group + " (such as \"" + member + "\") (" +
                          Owner(0, "0664") + "); mend with \"chmod g-w " + file + "\"");

    const std::string folder = make(dir / ("folder" + std::to_string(gid)), 0775, gid, true);
    ASSERT_EQ(CheckTrustedFile(make(folder + "/hook", 0755, 0), reason), -1);
    EXPECT_EQ(reason, "is in folder \"" + folder + "\", which can be written by members of " + group +
                          " (such as \"" + member + "\") without the sticky bit (" + Owner(0, "0775") +
                          "); mend with \"chmod g-w " + folder + "\"");
    // With the sticky bit only an entry's owner may replace it.
    ASSERT_EQ(::chmod(folder.c_str(), 01775), 0);
    EXPECT_EQ(CheckTrustedFile(folder + "/hook", reason), 0) << reason;
    // Others' write access is refused whatever the group.
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(CheckTrustedFile(file, reason), -1);
    EXPECT_EQ(reason, "can be written by other users (" + Owner(0, "0666") + ")");
  }
}

// What the check says when run by a user of gid, umask 002, for a
// configuration that user wrote into a fresh folder of its own: "0" when
// taken, else the reason (or how the child failed).
std::string CheckAsUserWithUmask002(uid_t uid, gid_t gid) {
  return SaidByChild([&]() -> std::string {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
      return "could not become the user";
    ::umask(002);
    char folder[] = "/tmp/zoltrustXXXXXX";
    if (::mkdtemp(folder) == nullptr) return "mkdtemp failed";
    const std::string sub = std::string(folder) + "/station", cfg = sub + "/zol.cfg";
    const int fd = ::mkdir(sub.c_str(), 0777) == 0 ? ::open(cfg.c_str(), O_WRONLY | O_CREAT, 0666) : -1;
    std::string reason;
    const int rc = fd >= 0 ? CheckTrustedFile(cfg, reason) : -2;
    if (fd >= 0) ::close(fd);
    ::unlink(cfg.c_str());
    ::rmdir(sub.c_str());
    ::rmdir(folder);
    return rc == 0 ? "0" : reason;
  });
}

// A user with a private group and umask 002 (files 0664, folders 0775), as
// Debian, Ubuntu and Fedora set users up: its own files are its own. With
// a primary group shared with another account the same files are refused.
TEST(CheckTrustedFile, AUserWithAPrivateGroupAndUmask002KeepsItsFilesToItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const TTestGroup own;
  ASSERT_TRUE(own.Made()) << "groupadd failed";
  const unsigned id = own.Uid();
  EXPECT_EQ(CheckAsUserWithUmask002(id, own.Gid()), "0");
  const std::string shared = CheckAsUserWithUmask002(id, SharedGroup());
  const std::string group = ::getgrgid(SharedGroup()) != nullptr ? ::getgrgid(SharedGroup())->gr_name : "?";
  EXPECT_NE(shared.find("which can be written by members of group \"" + group + "\" (such as \""), std::string::npos)
      << shared;
}

// A script (root's, 0755) with text as its first line, in folder.
std::string MakeScript(const std::string& name, const std::string& line, uid_t owner = 0) {
  WriteWholeFile(name, line + "\nexit 0\n");
  EXPECT_EQ(::chmod(name.c_str(), 0755), 0);
  EXPECT_EQ(::chown(name.c_str(), owner, owner), 0);
  return name;
}

// PATH for the time of a test.
struct TPathSetting {
  explicit TPathSetting(const std::string& value) {
    if (const char* old = ::getenv("PATH")) Old = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~TPathSetting() { ::setenv("PATH", Old.c_str(), 1); }
  std::string Old = "/usr/bin:/bin";
};

// Checks hook as a program about to start: trusted when expected is empty,
// else refused with a reason that starts with expected.
void ExpectProgramCheck(const std::string& hook, const std::string& expected) {
  std::string reason;
  const int rc = CheckTrustedProgram(hook, reason);
  if (expected.empty()) {
    EXPECT_EQ(rc, 0) << reason;
    return;
  }
  EXPECT_NE(rc, 0);
  EXPECT_EQ(reason.substr(0, expected.size()), expected);
}

// A "#!" line, checked with PATH set to Path from the working folder Cwd.
struct TLineCase {
  std::string Line;
  std::string Path;
  std::string Cwd;
  std::string Reason;  // the start of the refusal; empty: trusted
};

// Checks a script at hook with each case's line, as ExpectProgramCheck.
void ExpectLineChecks(const std::string& hook, std::span<const TLineCase> cases) {
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  for (const TLineCase& c : cases) {
    SCOPED_TRACE(c.Line + " with PATH " + c.Path + " from " + c.Cwd);
    const TPathSetting path(c.Path);
    ASSERT_EQ(::chdir(c.Cwd.c_str()), 0);
    ExpectProgramCheck(MakeScript(hook, c.Line), c.Reason);
  }
  EXPECT_EQ(::chdir(cwd), 0);
  ::free(cwd);
}

// A program's "#!" interpreter, and what env would start, pass the same
// check as the program itself, through every level the system follows.
TEST(CheckTrustedProgram, TheInterpreterAndWhatEnvFindsAreCheckedToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  TTestDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string env = ::access("/usr/bin/env", X_OK) == 0 ? "/usr/bin/env" : "/bin/env";
  const std::string theirs = MakeScript(dir / "theirs", "#!/bin/sh", kNobody);
  const std::string theirsReason = "belongs to another user (" + Owner(kNobody, "0755") + ")";
  MakeDir(dir / "bin", 0755);
  MakeScript(dir / "bin/tool", "#!/bin/sh");
  MakeDir(dir / "nobodys", 0755, kNobody);
  MakeScript(dir / "nobodys/tool", "#!/bin/sh", kNobody);
  MakeDir(dir / "open", 01777);
  const std::string safePath = dir / "bin:/usr/bin:/bin";
  struct TCase {
    const char* What;
    std::string Line;  // the program's first line
    std::string Path;  // PATH meanwhile
    std::string Reason;  // empty: trusted
  } cases[] = {
      {"no interpreter line", "echo", safePath, ""},
      {"a sound interpreter", "#!/bin/sh", safePath, ""},
      {"an interpreter with an argument", "#! /bin/sh -e ", safePath, ""},
      {"another account's interpreter", "#!" + theirs + " -x", safePath,
       "has interpreter \"" + theirs + "\", which " + theirsReason},
      {"a sound script as interpreter, whose own is another account's",
       "#!" + MakeScript(dir / "middle", "#!" + theirs), safePath,
       "has interpreter \"" + (dir / "middle") + "\", which has interpreter \"" + theirs + "\", which " +
           theirsReason},
      {"a relative interpreter, from the working folder", "#!theirs", safePath,
       "has interpreter \"theirs\", which " + theirsReason},
      {"a missing interpreter", "#!" + (dir / "none"), safePath,
       "has interpreter \"" + (dir / "none") + "\", which cannot be checked: No such file or directory"},
      {"an interpreter line naming none", "#!  ", safePath, "has a \"#!\" line that names no interpreter"},
      {"a script that is its own interpreter", "#!" + (dir / "hook"), safePath,
       "has interpreter \"" + (dir / "hook") + "\", which has interpreter"},
      {"env and a sound program", "#!" + env + " tool", safePath, ""},
      {"env -S and a sound program", "#!" + env + " -S tool -x 'a b'", safePath, ""},
      {"env and a program of another account on PATH", "#!" + env + " tool", dir / "nobodys:" + safePath,
       "has interpreter \"" + env + " tool\", which runs \"" + (dir / "nobodys/tool") + "\", which " +
           "is in folder \"" + (dir / "nobodys") + "\", which belongs to another user (" + Owner(kNobody, "0755") +
           ")"},
      {"env -S and a program of another account on PATH", "#!" + env + " -S tool -x", dir / "nobodys:" + safePath,
       "has interpreter \"" + env + " -S tool -x\", which runs \"" + (dir / "nobodys/tool") + "\""},
      {"env searching a folder anyone may add to first", "#!" + env + " tool", dir / "open:" + safePath,
       "has interpreter \"" + env + " tool\", which looks for \"tool\" in folder \"" + (dir / "open") +
           "\" of PATH first, where that folder can be written by other users (" + Owner(0, "1777") + ")"},
      {"env searching a missing folder another account could make", "#!" + env + " tool",
       dir / "open/bin:" + safePath,
       "has interpreter \"" + env + " tool\", which looks for \"tool\" in folder \"" + (dir / "open/bin") +
           "\" of PATH first, where folder \"" + (dir / "open") + "\", which would hold it, can be written by other "
           "users (" + Owner(0, "1777") + ")"},
      {"env and a program nowhere on PATH", "#!" + env + " no-such-tool", safePath,
       "has interpreter \"" + env + " no-such-tool\", which finds no program \"no-such-tool\" on PATH"},
      {"env and a path to another account's program", "#!" + env + " " + theirs, safePath,
       "has interpreter \"" + env + " " + theirs + "\", which runs \"" + theirs + "\", which " + theirsReason},
      {"env alone", "#!" + env, safePath, "has interpreter \"" + env + "\", which gives env no program to run"},
      {"env with options that change the search", "#!" + env + " -S PATH=/tmp tool", safePath,
       "has interpreter \"" + env + " -S PATH=/tmp tool\", which gives env a setting (\"PATH=/tmp\"): the program "
       "it runs is uncertain"},
      {"env with an option it cannot follow", "#!" + env + " -i tool", safePath,
       "has interpreter \"" + env + " -i tool\", which gives env an option the check does not follow (\"-i tool\"): "
       "the program it runs is uncertain"},
  };
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const TPathSetting path(c.Path);
    ExpectProgramCheck(MakeScript(dir / "hook", c.Line), c.Reason);
  }
  EXPECT_EQ(::chdir(cwd), 0);
  ::free(cwd);
}

// Whether the system runs program to its end with status 0, started as
// the client starts its hooks.
bool SystemRuns(const std::string& program) {
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A "#!" line is read as far as the system reads it, its first 255 bytes:
// blanks or an argument past them are cut, and a line with no line end in
// them runs when the interpreter's name ends there, at a blank or a NUL.
// What the system runs passes; a name that does not end in time is refused
// as the system refuses it, saying so. Each line is run by the system too.
TEST(CheckTrustedProgram, AHashBangLineIsReadAsFarAsTheSystemReadsIt) {
  TTestDir dir;
  // /bin/sh, by a name of so many bytes: 253 end at the last byte read.
  const auto sh = [](size_t bytes) { return "/bin" + std::string(bytes - 6, '/') + "sh"; };
  const std::string tooLong = "has a \"#!\" line too long to run";
  const struct {
    const char* What;
    std::string Line;  // the program's first line, its line end after it
    std::string Reason;  // empty: trusted
  } cases[] = {
      {"blanks past the end after the name", "#!/bin/sh" + std::string(300, ' '), ""},
      {"blanks past the end after an argument", "#!/bin/sh -e" + std::string(300, ' '), ""},
      {"a NUL ending the name, no line end read", std::string("#!/bin/sh\0", 10) + std::string(300, 'x'), ""},
      {"the line end as the last byte read", "#!" + sh(253), ""},
      {"a blank as the last byte read, the argument cut", "#!" + sh(253) + " -e" + std::string(300, 'x'), ""},
      {"a name ending past what is read", "#!" + sh(254), tooLong},
      {"a name of 268 bytes", "#!" + sh(268) + " -e", tooLong},
      {"blanks alone past the end", "#!" + std::string(300, ' '), "has a \"#!\" line that names no interpreter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string hook = MakeScript(dir / "hook", c.Line, ::geteuid());
    std::string reason;
    const int rc = CheckTrustedProgram(hook, reason);
    if (c.Reason.empty()) {
      EXPECT_EQ(rc, 0) << reason;
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(reason, c.Reason);
    }
    EXPECT_EQ(SystemRuns(hook), c.Reason.empty());
  }
}

// Whatever exec could take instead of the program found is judged: a file
// at the name in a folder searched first, executable or not (its owner may
// set the bits at any moment); a folder on PATH that is not there, by the
// folder its links lead to, which would hold it; and every word a "#!" line
// hands on (after env -S too), on PATH and in the working folder.
TEST(CheckTrustedProgram, EverythingExecCouldTakeInsteadIsJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  TTestDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string env = ::access("/usr/bin/env", X_OK) == 0 ? "/usr/bin/env" : "/bin/env";
  MakeDir(dir / "bin", 0755);
  MakeScript(dir / "bin/zolhelp", "#!/bin/sh");
  const std::string open = MakeDir(dir / "open", 01777);
  MakeDir(dir / "theirs", 0755);
  MakeFile(dir / "theirs/zolhelp", 0644, kNobody);
  MakeDir(dir / "own", 0755);
  MakeFile(dir / "own/zolhelp", 0644);
  MakeDir(dir / "r", 0755);
  MakeLink(open + "/new", dir / "r/new");
  MakeLink(MakeFile(open + "/file", 0644, kNobody), dir / "r/file");
  MakeLink(dir / "bin/none", dir / "r/closed");
  const std::string safe = "/usr/bin:/bin:" + (dir / "bin");
  const std::string openLast = "/usr/bin:/bin:" + open + ":" + (dir / "bin");
  const std::string openHolds = " of PATH first, where that folder can be written by other users (" +
                                Owner(0, "1777") + ")";
  const TLineCase cases[] = {
      {"#!" + env + " zolhelp", (dir / "theirs:") + safe, dir.path(),
       "has interpreter \"" + env + " zolhelp\", which looks for \"zolhelp\" in folder \"" + (dir / "theirs") +
           "\" of PATH first, where \"" + (dir / "theirs/zolhelp") + "\" belongs to another user (" +
           Owner(kNobody, "0644") + ")"},
      {"#!" + env + " zolhelp", (dir / "own:") + safe, dir.path(), ""},
      {"#!" + env + " zolhelp", (dir / "r/new/bin:") + safe, dir.path(),
       "has interpreter \"" + env + " zolhelp\", which looks for \"zolhelp\" in folder \"" + (dir / "r/new/bin") +
           "\" of PATH first, where folder \"" + open + "\", which would hold it, can be written by other users (" +
           Owner(0, "1777") + ")"},
      {"#!" + env + " zolhelp", (dir / "r/file/bin:") + safe, dir.path(),
       "has interpreter \"" + env + " zolhelp\", which looks for \"zolhelp\" in folder \"" + (dir / "r/file/bin") +
           "\" of PATH first, where that folder is reached through \"" + open + "/file\", which belongs to another "
           "user"},
      {"#!" + env + " zolhelp", (dir / "r/closed/bin:") + safe, dir.path(), ""},
      {"#!" + env + " -S nice zolhelp", openLast, dir.path(),
       "has interpreter \"" + env + " -S nice zolhelp\", which looks for \"zolhelp\" in folder \"" + open + "\"" +
           openHolds},
      {"#!" + env + " -S nice -n 10 zolhelp", openLast, dir.path(),
       "has interpreter \"" + env + " -S nice -n 10 zolhelp\", which looks for \"zolhelp\" in folder \"" + open + "\"" +
           openHolds},
      {"#!" + env + " -S timeout 30 zolhelp", openLast, dir.path(),
       "has interpreter \"" + env + " -S timeout 30 zolhelp\", which looks for \"zolhelp\" in folder \"" + open +
           "\"" +
           openHolds},
      {"#!" + env + " -S setsid zolhelp", openLast, dir.path(),
       "has interpreter \"" + env + " -S setsid zolhelp\", which looks for \"zolhelp\""},
      {"#!" + env + " -S env zolhelp", openLast, dir.path(),
       "has interpreter \"" + env + " -S env zolhelp\", which looks for \"zolhelp\""},
      {"#!" + env + " -S /usr/bin/nice zolhelp", openLast, dir.path(),
       "has interpreter \"" + env + " -S /usr/bin/nice zolhelp\", which looks for \"zolhelp\""},
      {"#!" + env + " -S nice -n 10 zolhelp 'a b'", safe, dir.path(), ""},
      {"#!" + env + " -S nice \\zolhelp", safe, dir.path(),
       "has interpreter \"" + env + " -S nice \\x005Czolhelp\", which gives env a -S line with escapes"},
      {"#!/bin/bash zolhelp", safe, open,
       "has interpreter \"/bin/bash zolhelp\", which hands on \"zolhelp\", where folder \"" + open +
           "\", which would hold it, can be written by other users (" + Owner(0, "1777") + ")"},
      {"#!/bin/bash zolhelp", safe, dir.path(), ""},
      {"#!/bin/sh " + open + "/x.sh", safe, dir.path(),
       "has interpreter \"/bin/sh " + open + "/x.sh\", which hands on \"" + open + "/x.sh\", where that folder "
       "can be written by other users"},
  };
  ExpectLineChecks(dir / "hook", cases);
}

// A wrapper's words are read as the wrapper reads them: an option's value
// is no file, timeout's duration neither, and the program it runs is
// judged on PATH and its own words in turn. So hooks that wrap a program run
// from a working folder anyone may add to, as a daemon started in /tmp
// keeps it; a word of a program whose options are not known is still
// judged there. What a wrapper is given that the check does not follow is
// refused, and env -S parts words wherever env parts them.
TEST(CheckTrustedProgram, AWrappersWordsAreReadAsTheWrapperReadsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  TTestDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string env = ::access("/usr/bin/env", X_OK) == 0 ? "/usr/bin/env" : "/bin/env";
  const std::string open = MakeDir(dir / "open", 01777);
  // Another account's sh, left in a folder of root's searched first.
  const std::string shadow = MakeDir(dir / "shadow", 0755);
  MakeScript(shadow + "/sh", "#!/bin/sh", kNobody);
  const std::string safe = "/usr/bin:/bin", shadowed = shadow + ":" + safe;
  const std::string openHolds = "where folder \"" + open + "\", which would hold it, can be written by other users (" +
                                Owner(0, "1777") + ")";
  const std::string theirsRun = "runs \"" + shadow + "/sh\", which belongs to another user (" +
                                Owner(kNobody, "0755") + ")";
  const auto refused = [&](const std::string& line, const std::string& rest) {
    return "has interpreter \"" + line + "\", which " + rest;
  };
  const auto uncertain = [&](const std::string& line, const std::string& wrapper, const std::string& what) {
    return refused(line, "gives " + wrapper + " " + what + ": the program it runs is uncertain");
  };
  std::vector<TLineCase> cases = {
      {"#!" + env + " -S timeout 30 sh", safe, open, ""},
      {"#!" + env + " -S nice -n 10 sh", safe, open, ""},
      {"#!" + env + " -S ionice -c 3 sh", safe, open, ""},
      {"#!" + env + " -S python3 -u", safe, open, ""},
      {"#!/bin/sh -e", safe, open, ""},
      {"#!/usr/bin/nice sh", safe, open, ""},
      {"#!" + env + " -S nice -n10 sh", safe, open, ""},
      {"#!" + env + " -S nice --adjustment=10 sh", safe, open, ""},
      {"#!" + env + " -S nice --adj 10 sh", safe, open, ""},
      {"#!" + env + " -S nice -10 -- sh", safe, open, ""},
      {"#!" + env + " -S nice -n 10 timeout -vs KILL --kill-after 5 30 ionice -tc3 setsid -fw sh", safe, open, ""},
      {"#!" + env + " -S env -v -S 'nice -n 10 sh'", safe, open, ""},
      // Words a program may open from the working folder.
      {"#!" + env + " -S timeout 30 sh zolscript", safe, open,
       refused(env + " -S timeout 30 sh zolscript", "hands on \"zolscript\", " + openHolds)},
      {"#!" + env + " -S python3 -u zolscript", safe, open,
       refused(env + " -S python3 -u zolscript", "hands on \"zolscript\", " + openHolds)},
      {"#!" + env + " -S nohup sh", safe, open,
       refused(env + " -S nohup sh", "lets nohup write \"nohup.out\", " + openHolds)},
      {"#!" + env + " -S nohup sh", safe, dir.path(), ""},
      // What the check does not follow.
      {"#!" + env + " -S nice --frob sh", safe, open,
       uncertain(env + " -S nice --frob sh", "nice", "an option the check does not follow (\"--frob\")")},
      {"#!" + env + " -S ionice --cla 3 sh", safe, open,
       uncertain(env + " -S ionice --cla 3 sh", "ionice", "an option the check does not follow (\"--cla\")")},
      {"#!" + env + " -S ionice -p 1 sh", safe, open,
       uncertain(env + " -S ionice -p 1 sh", "ionice", "an option the check does not follow (\"-p\")")},
      {"#!" + env + " -S timeout --foreground=1 30 sh", safe, open,
       uncertain(env + " -S timeout --foreground=1 30 sh", "timeout",
                 "an option the check does not follow (\"--foreground=1\")")},
      {"#!" + env + " -S nice -n", safe, open,
       uncertain(env + " -S nice -n", "nice", "option \"-n\" without its value")},
      {"#!" + env + " -S env PATH=/tmp sh", safe, open,
       uncertain(env + " -S env PATH=/tmp sh", "env", "a setting (\"PATH=/tmp\")")},
      {"#!" + env + " -S timeout 30", safe, open, refused(env + " -S timeout 30", "gives timeout no program to run")},
      // env parts words at carriage returns and vertical tabs too.
      {"#!" + env + " -S nice sh\r", shadowed, dir.path(),
       refused(env + " -S nice sh\\r", theirsRun)},
      {"#!" + env + " -S nice -n 10 sh\v", shadowed, dir.path(),
       refused(env + " -S nice -n 10 sh\\v", theirsRun)},
      {"#!" + env + " -S nice -n 10 timeout 30 sh", shadowed, dir.path(),
       refused(env + " -S nice -n 10 timeout 30 sh", theirsRun)},
      {"#!/usr/bin/nice sh", shadowed, dir.path(),
       refused("/usr/bin/nice sh", theirsRun)},
  };
  if (::access("/usr/bin/python3", X_OK) == 0) cases.push_back({"#!" + env + " -S nice -n 10 python3", safe, open, ""});
  ExpectLineChecks(dir / "hook", cases);
}

// While the group database cannot answer, a group's members cannot be
// known, and the group is named by its number; where the accounts cannot
// all be walked, a group no account lists may still be another's primary
// group; where an access ACL cannot be read, who may write cannot be told.
// Each way group write is refused, saying so.
TEST(CheckTrustedFile, GroupWriteIsRefusedWhileItsWritersCannotBeTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other groups";
  TTestDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const TTestGroup private_;
  ASSERT_TRUE(private_.Made()) << "groupadd failed";
  const std::string hook = MakeFile(dir / "hook", 0775);
  ASSERT_EQ(::chown(hook.c_str(), 0, private_.Gid()), 0);
  const std::string mend = " (" + Owner(0, "0775") + "); mend with \"chmod g-w " + hook + "\"";
  const struct {
    const char* What;
    std::atomic<bool>* Fail;
    std::string Reason;
  } cases[] = {
      {"the group lookup fails", &gFailGroupLookups,
       "can be written by members of group " + std::to_string(private_.Gid()) + " (which cannot be looked up)" +
           mend},
      {"the account walk fails", &gFailAccountWalk,
       "can be written by members of group \"" + private_.Name() + "\" (whose accounts cannot all be looked up)" +
           mend},
      {"the ACL cannot be read", &gFailAclReads,
       "has an access ACL that cannot be read (Input/output error) (" + Owner(0, "0775") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    std::string reason;
    ASSERT_EQ(CheckTrustedFile(hook, reason), 0) << reason;
    *c.Fail = true;
    const int rc = CheckTrustedFile(hook, reason);
    *c.Fail = false;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(reason, c.Reason);
  }
}

// text with the first place of word replaced.
std::string Replaced(std::string text, const std::string& word, const std::string& by) {
  if (const size_t at = text.find(word); at != std::string::npos) text.replace(at, word.size(), by);
  return text;
}

// Runs setfacl with the entries on name; false when it failed.
bool SetAcl(const std::string& entries, const std::string& name) {
  return std::system(("setfacl -m '" + entries + "' '" + name + "'").c_str()) == 0;
}

// An access ACL entry that lets another account write (after the mask) is
// refused as group write is, on the file and on a folder on its way, naming
// the entry and how to remove it. The mask, a group with no other member
// and the sticky bit are judged as for the mode's bits.
TEST(CheckTrustedFile, AnAclEntryThatLetsAnotherAccountWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other groups";
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "no setfacl";
  TTestDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const TTestGroup private_;
  ASSERT_TRUE(private_.Made()) << "groupadd failed";
  const std::string nobody = ::getpwuid(kNobody) != nullptr ? ::getpwuid(kNobody)->pw_name : "65534";
  const std::string shared = ::getgrgid(SharedGroup()) != nullptr ? ::getgrgid(SharedGroup())->gr_name : "?";
  const std::string byNobody = "can be written by user \"" + nobody + "\" (UID 65534) through an ACL entry";
  struct TCase {
    const char* What;
    std::string Entries;  // setfacl's entries on the file, or on its folder
    bool OnFolder;
    mode_t FolderMode;
    std::string Reason;  // up to the owner and mode; empty: trusted
    std::string Mend;    // what follows them
  } cases[] = {
      {"a named user", "u:" + nobody + ":rwx", false, 0755, byNobody,
       "; mend with \"setfacl -x u:" + nobody + " FILE\""},
      {"a named group with another member", "g:" + shared + ":rw", false, 0755,
       "can be written by members of group \"" + shared + "\" (such as \"", ""},
      {"a named user whose write the mask takes away", "u:" + nobody + ":rwx,m::rx", false, 0755, "", ""},
      {"a named group with no other member", "g:" + private_.Name() + ":rwx", false, 0755, "", ""},
      {"the client's own user", "u:root:rwx", false, 0755, "", ""},
      {"the owning group's entry, the group shared", "u:root:rwx,g::rwx", false, 0755,
       "can be written by members of group \"" + shared + "\" (such as \"", ""},
      {"a named user on a folder on the way", "u:" + nobody + ":rwx", true, 0755,
       "is in folder \"DIR\", which " + byNobody + " without the sticky bit",
       "; mend with \"setfacl -x u:" + nobody + " DIR\""},
      {"a named user on a sticky folder on the way", "u:" + nobody + ":rwx", true, 01755, "", ""},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string folder = MakeDir(dir / ("d" + std::to_string(++n)), c.FolderMode);
    const std::string file = MakeFile(folder + "/hook", 0755);
    ASSERT_EQ(::chown(file.c_str(), 0, SharedGroup()), 0);
    ASSERT_TRUE(SetAcl(c.Entries, c.OnFolder ? folder : file));
    std::string reason;
    const int rc = CheckTrustedFile(file, reason);
    if (c.Reason.empty()) {
      EXPECT_EQ(rc, 0) << reason;
      continue;
    }
    EXPECT_EQ(rc, -1);
    const std::string expected = Replaced(c.Reason, "DIR", folder);
    EXPECT_EQ(reason.substr(0, expected.size()), expected);
    if (!c.Mend.empty()) {
      const std::string mend = Replaced(Replaced(c.Mend, "DIR", folder), "FILE", file);
      EXPECT_TRUE(reason.ends_with(" (" + Owner(0, "0775") + ")" + mend)) << reason;
    }
  }
}

// What CheckTrustedProgram says of name in a child process whose working
// folder has been removed, with PATH set to path: "0" or the reason; or
// "(no answer)" when the child did not answer within a minute.
std::string CheckFromARemovedFolder(const std::string& name, const std::string& path) {
  return SaidByChild([&]() -> std::string {
    char folder[] = "/tmp/zolgoneXXXXXX";
    if (::mkdtemp(folder) == nullptr || ::chdir(folder) != 0 || ::rmdir(folder) != 0)
      return "could not leave a removed folder";
    ::setenv("PATH", path.c_str(), 1);
    std::string reason;
    return CheckTrustedProgram(name, reason) == 0 ? "0" : reason;
  });
}

// A PATH folder relative to a working folder that has been removed cannot
// be judged: the check ends at once with a refusal that names it.
TEST(CheckTrustedProgram, AFolderThatCannotBeJudgedEndsTheCheck) {
  TTestDir dir;
  const std::string env = ::access("/usr/bin/env", X_OK) == 0 ? "/usr/bin/env" : "/bin/env";
  const std::string hook = MakeScript(dir / "hook", "#!" + env + " sh", ::geteuid());
  const std::string gone = "where that folder is relative to the working folder, which cannot be found (";
  const struct {
    std::string Path;
    std::string Folder;  // as named in the reason
  } cases[] = {{":/usr/bin:/bin", "."}, {"/usr/lib/zol-none::/usr/bin:/bin", "."}, {".:/usr/bin", "."},
               {"bin:/usr/bin:/bin", "bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const std::string said = CheckFromARemovedFolder(hook, c.Path);
    EXPECT_EQ(said.substr(0, said.find(gone) + gone.size()),
              "has interpreter \"" + env + " sh\", which looks for \"sh\" in folder \"" + c.Folder +
                  "\" of PATH first, " + gone);
  }
  // A folder searched after the program is found does not count.
  EXPECT_EQ(CheckFromARemovedFolder(hook, "/usr/bin:/bin:"), "0");
}

}  // namespace
