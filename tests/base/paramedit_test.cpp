#include "base/paramedit.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/charset.h"
#include "base/fileops.h"
#include "base/trustedpath.h"
#include "base/utf8.h"
#include "support/file_test_util.h"

namespace {

class ParamEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zol-param-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/zol.cfg";
    wpath_ = std::u16string(path_.begin(), path_.end());
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void WriteConfig(const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
  }
  std::string ReadConfig() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The key's value as GetConfigParameter reads it, or what went wrong.
  std::u16string ValueOf(std::u16string_view key) const {
    std::u16string text;
    return GetConfigParameter(wpath_, u"Radio", key, text) == 0 ? text : u"(failed: " + text + u")";
  }
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::string path_;
  std::u16string wpath_;
};

// A child under another account: it runs body and hands what body returns
// to the test (Report), then keeps what it opened until Release, which lets
// it end and tells whether it ended well.
class TOtherAccount {
 public:
  TOtherAccount(uid_t uid, gid_t gid, const std::function<std::string()>& body) {
    int report[2];
    if (pipe(gate_) != 0 || pipe(report) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(gate_[1]);
      ::close(report[0]);
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) ::_exit(10);
      const std::string text = body();
      [[maybe_unused]] ssize_t w = ::write(report[1], text.data(), text.size());
      ::close(report[1]);
      char c;
      [[maybe_unused]] ssize_t n = ::read(gate_[0], &c, 1);  // 0 once the test closes its end
      ::_exit(0);
    }
    ::close(gate_[0]);
    ::close(report[1]);
    char buf[256];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) report_.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
  }
  ~TOtherAccount() { Release(); }
  const std::string& Report() const { return report_; }
  bool Release() {
    if (pid_ <= 0) return false;
    ::close(gate_[1]);
    int status = 0;
    const bool ended = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ended;
  }

 private:
  pid_t pid_ = -1;
  int gate_[2] = {-1, -1};
  std::string report_;
};

// The configuration file and the lock file its edits leave beside it.
const std::vector<std::string> kConfigAndLock = {".zol.cfg.lock", "zol.cfg"};

const char kConfig[] = "; settings\n[Auth]\nCallsign = N0CALL \nPassword=secret\n\n[Radio]\nPTT=GPIO:17\n";

TEST_F(ParamEditTest, GetReturnsTrimmedValueOrEmpty) {
  WriteConfig(kConfig);
  std::u16string text = u"stale";
  EXPECT_EQ(GetConfigParameter(wpath_, u"auth", u"callsign", text), 0);
  EXPECT_EQ(text, u"N0CALL");
  EXPECT_EQ(GetConfigParameter(wpath_, u"Auth", u"Missing", text), 0);
  EXPECT_EQ(text, u"");
  EXPECT_EQ(GetConfigParameter(wpath_, u"None", u"Callsign", text), 0);
  EXPECT_EQ(text, u"");

  EXPECT_EQ(GetConfigParameter(wpath_ + u".missing", u"Auth", u"Callsign", text), 2);
  EXPECT_EQ(text, u"error [2] of opening file \"" + wpath_ + u".missing\": No such file or directory");
}

TEST_F(ParamEditTest, SetClearAndDelete) {
  WriteConfig(kConfig);
  std::u16string error = u"stale";
  EXPECT_EQ(SetConfigParameter(wpath_, u"Server", u"Host", u"zol.example", error), 0);
  EXPECT_EQ(error, u"");
  EXPECT_EQ(SetConfigParameter(wpath_, u"AUTH", u"callsign", u"", error), 0);  // clearing
  // Only the edited lines change; the comment and the blank lines stay.
  EXPECT_EQ(ReadConfig(),
            "; settings\n[Auth]\nCallsign =\nPassword=secret\n\n[Radio]\nPTT=GPIO:17\n\n[Server]\nHost=zol.example\n");

  EXPECT_EQ(DeleteConfigParameter(wpath_, u"Radio", u"PTT", error), 0);
  EXPECT_EQ(DeleteConfigParameter(wpath_, u"Radio", u"Nothing", error), kParamNotFound);
  EXPECT_EQ(ReadConfig(), "; settings\n[Auth]\nCallsign =\nPassword=secret\n\n[Radio]\n\n[Server]\nHost=zol.example\n");
  // No staging or temporary files are left; the lock file stays for the next edit.
  EXPECT_EQ(DirEntries(), kConfigAndLock);
}

TEST_F(ParamEditTest, KeepsThePermissionsOfTheFile) {
  for (mode_t mode : {0600u, 0640u}) {
    WriteConfig(kConfig, mode);
    std::u16string error;
    EXPECT_EQ(SetConfigParameter(wpath_, u"Auth", u"Password", u"new", error), 0) << std::string(error.begin(), error.end());
    struct stat st{};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

// An access ACL (a named user who may read, a group of the operator's)
// stays through an edit, with the mode its mask shows.
TEST_F(ParamEditTest, KeepsTheAccessAclOfTheFile) {
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "no setfacl";
  WriteConfig(kConfig, 0640);
  const auto acl = [&] {
    std::string text;
    if (FILE* out = ::popen(("getfacl -cp '" + path_ + "' 2>/dev/null").c_str(), "r")) {
      char buf[512];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
      ::pclose(out);
    }
    return text;
  };
  if (std::system(("setfacl -m u:nobody:r,g:nogroup:r '" + path_ + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no ACLs on this file system";
  const std::string before = acl();
  ASSERT_NE(before.find("user:nobody:r--"), std::string::npos) << before;
  std::u16string error;
  EXPECT_EQ(SetConfigParameter(wpath_, u"Auth", u"Password", u"new", error), 0) << EncodeUtf8(error);
  EXPECT_EQ(acl(), before);
}

TEST_F(ParamEditTest, RefusesTextThatWouldNotReadBackTheSame) {
  WriteConfig(kConfig);
  struct Case {
    std::u16string section, key, value;
  };
  const Case cases[] = {
      {u"Auth", u"Password", u"x\ny=1"},   {u"Auth", u"Password", u"x\r"},   {u"Auth", u"Password", u"\x01"},
      {u"Auth", u"Pass\nword", u"x"},      {u"Auth", u"a=b", u"x"},          {u"Auth", u";key", u"x"},
      {u"Auth", u"#key", u"x"},            {u"Auth", u"[key", u"x"},         {u"Auth", u" key", u"x"},
      {u"Auth", u"key\t", u"x"},           {u"Auth", u"", u"x"},             {u"A]b", u"key", u"x"},
      {u"", u"key", u"x"},                 {u" Auth", u"key", u"x"},         {u"Au\nth", u"key", u"x"},
      // An unpaired surrogate has no UTF-8 form: it would be written as "?".
      {u"Auth", u"k\xD800", u"x"},        {u"Auth", u"Password", u"x\xDC00y"}, {u"A\xD83D", u"key", u"x"},
      {u"Auth", u"Password", u"\xDE00\xD83D"},
  };
  for (const Case& c : cases) {
    std::u16string error;
    EXPECT_EQ(SetConfigParameter(wpath_, c.section, c.key, c.value, error), 2)
        << std::string(c.section.begin(), c.section.end()) << "/" << std::string(c.key.begin(), c.key.end());
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(ReadConfig(), kConfig);  // untouched, comments and all

  std::u16string error;
  EXPECT_EQ(SetConfigParameter(wpath_, u"A[b", u"k]ey", u" tab\tand blanks ", error), 0);
  std::u16string text;
  EXPECT_EQ(GetConfigParameter(wpath_, u"A[b", u"k]ey", text), 0);
  EXPECT_EQ(text, u"tab\tand blanks");
  // A character beyond U+FFFF (a surrogate pair) is text like any other.
  EXPECT_EQ(SetConfigParameter(wpath_, u"Auth", u"\xD83D\xDCFB", u"\xD83D\xDCE1", error), 0);
  EXPECT_EQ(GetConfigParameter(wpath_, u"Auth", u"\xD83D\xDCFB", text), 0);
  EXPECT_EQ(text, u"\xD83D\xDCE1");
}

// A file that did not load as written is never saved: a double byte-order
// mark hides the first section, and a save would delete its keys for good;
// a control character stays refused too.
TEST_F(ParamEditTest, FileThatDidNotLoadAsWrittenIsLeftAlone) {
  for (const std::string& content :
       {"\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(kConfig), std::string(kConfig) + "bell\x07=1\n"}) {
    WriteConfig(content);
    std::u16string error;
    EXPECT_EQ(SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:18", error), 2);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(DeleteConfigParameter(wpath_, u"Radio", u"PTT", error), 2);
    EXPECT_EQ(ReadConfig(), content);
    EXPECT_EQ(DirEntries(), kConfigAndLock);
  }
}

// Lines the loader passes over (a key before any section, a header without
// "]", a line without "=") are the operator's text: an edit keeps them as
// they are.
TEST_F(ParamEditTest, LinesTheLoaderPassesOverAreKept) {
  const std::string head = "Stray=before any section\n[Auth\nnote without equals\n";
  WriteConfig(head + kConfig);
  std::u16string error;
  EXPECT_EQ(SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:18", error), 0)
      << std::string(error.begin(), error.end());
  EXPECT_EQ(ReadConfig(), head + "; settings\n[Auth]\nCallsign = N0CALL \nPassword=secret\n\n[Radio]\nPTT=GPIO:18\n");
}

// A changed value keeps the blanks the operator put after "="; a cleared one
// leaves "key =" (no trailing blanks).
TEST_F(ParamEditTest, EditedLineKeepsTheBlanksAroundTheEqualsSign) {
  struct Case {
    const char* line;
    std::u16string value;
    const char* expected;
  };
  const Case cases[] = {
      {"PTT = GPIO:17", u"GPIO:22", "PTT = GPIO:22"},
      {"PTT=GPIO:17", u"GPIO:22", "PTT=GPIO:22"},
      {"PTT =\t GPIO:17  ", u"GPIO:22", "PTT =\t GPIO:22"},
      {"PTT = GPIO:17", u"", "PTT ="},
      {"PTT = GPIO:17", u"  GPIO:22", "PTT =  GPIO:22"},  // blanks of the value's own are kept as given
  };
  for (const Case& c : cases) {
    WriteConfig(std::string("[Radio]\n") + c.line + "\n");
    std::u16string error;
    EXPECT_EQ(SetConfigParameter(wpath_, u"Radio", u"PTT", c.value, error), 0);
    EXPECT_EQ(ReadConfig(), std::string("[Radio]\n") + c.expected + "\n") << c.line;
  }
}

// The client reads at most 4 MiB of configuration: an edit that would grow
// the file past that is refused before anything is written, so the client
// still starts and later edits still work.
TEST_F(ParamEditTest, EditThatWouldPassTheReadLimitIsRefused) {
  std::string content = kConfig;
  const std::string comment = "; " + std::string(1021, 'x') + "\n";  // 1 KiB a line
  while (content.size() + comment.size() <= (4u << 20) - 100) content += comment;
  content += "; " + std::string((4u << 20) - 50 - content.size() - 3, 'x') + "\n";  // 50 bytes short
  WriteConfig(content);
  std::u16string error;
  EXPECT_EQ(SetConfigParameter(wpath_, u"Radio", u"Notes", std::u16string(200, u'n'), error), 2);
  EXPECT_NE(error.find(u"4194304"), std::u16string::npos) << std::string(error.begin(), error.end());
  EXPECT_TRUE(ReadConfig() == content);  // (not printed: 4 MiB)
  EXPECT_EQ(DirEntries(), kConfigAndLock);
  // An edit that fits still lands.
  EXPECT_EQ(SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:22", error), 0);
  std::u16string text;
  EXPECT_EQ(GetConfigParameter(wpath_, u"Radio", u"PTT", text), 0);
  EXPECT_EQ(text, u"GPIO:22");
}

// Deleting a key that is not there says so and leaves the file alone.
TEST_F(ParamEditTest, DeletingAMissingKeyReportsIt) {
  WriteConfig(kConfig);
  struct stat before{};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  for (const auto& [section, key] : {std::pair<std::u16string, std::u16string>{u"Radio", u"PTX"}, {u"None", u"PTT"}}) {
    std::u16string error;
    EXPECT_EQ(DeleteConfigParameter(wpath_, section, key, error), kParamNotFound);
    EXPECT_EQ(error, u"Parameter \"" + key + u"\" of section [" + section + u"] not found: nothing deleted");
  }
  struct stat after{};
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not even rewritten
  EXPECT_EQ(ReadConfig(), kConfig);
}

// Two editors at once on different keys, each making 100 edits in a row in
// its own process (as setmanager makes two), so that an edit of one starts at
// every point of the other's: every edit lands (none gives up on the other's
// lock, none takes the backup link of the other's edit in progress for a
// second name of the file), and none is lost (none writes back content the
// other replaced): before each edit, its editor finds its last value still
// in the file. On a disk's file system, not a memory one: there the syncs of
// an edit in progress keep its backup link long enough to be seen.
TEST_F(ParamEditTest, ConcurrentEditsOfDifferentKeysBothLand) {
  constexpr int kRounds = 100;
  WriteConfig(kConfig);
  const std::u16string keys[2] = {u"Left", u"Right"};
  auto value = [](int round) {
    const std::string digits = std::to_string(round);
    return u"v" + std::u16string(digits.begin(), digits.end());
  };
  int gate[2], report[2];
  ASSERT_EQ(pipe(gate), 0);
  ASSERT_EQ(pipe(report), 0);
  pid_t editors[2];
  for (int k = 0; k < 2; ++k) {
    editors[k] = fork();
    ASSERT_GE(editors[k], 0);
    if (editors[k] != 0) continue;
    ::close(gate[1]);
    ::close(report[0]);
    char c;
    [[maybe_unused]] ssize_t n = ::read(gate[0], &c, 1);  // 0 once the test closes its end
    // One line on the report pipe for the first failure, then the exit.
    auto fail = [&](int round, const std::string& what) {
      const std::string line =
          std::string(k ? "Right" : "Left") + " round " + std::to_string(round) + ": " + what + "\n";
      [[maybe_unused]] ssize_t w = ::write(report[1], line.data(), line.size());
      ::_exit(1);
    };
    std::mt19937 rng(static_cast<unsigned>(k + 1));
    try {
      for (int round = 0; round < kRounds; ++round) {
        // Spreads the starts of one editor's edits over the other's (an edit
        // takes a few milliseconds).
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
        std::u16string text;
        if (round > 0 && (GetConfigParameter(wpath_, u"Radio", keys[k], text) != 0 || text != value(round - 1)))
          fail(round, "lost, read \"" + std::string(text.begin(), text.end()) + "\"");
        if (SetConfigParameter(wpath_, u"Radio", keys[k], value(round), text) != 0)
          fail(round, "failed: " + std::string(text.begin(), text.end()));
      }
    } catch (const std::exception& e) {
      fail(-1, e.what());
    }
    ::_exit(0);
  }
  ::close(gate[0]);
  ::close(report[1]);
  ::close(gate[1]);  // both start now
  std::string failures;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) failures.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  for (pid_t editor : editors) {
    int status = 0;
    ASSERT_EQ(waitpid(editor, &status, 0), editor);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << failures;
  }
  for (const std::u16string& key : keys) EXPECT_EQ(ValueOf(key), value(kRounds - 1));
}

// An edit waits for the one in progress; a wait that runs out says why and
// changes nothing.
TEST_F(ParamEditTest, EditWaitsForTheLockAndSaysWhenTheWaitRunsOut) {
  WriteConfig(kConfig);
  std::u16string error;
  {
    TConfigEditLock held(path_, 0);
    EXPECT_EQ(SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:22", error, 50), 2);
    EXPECT_EQ(error, u"Configuration file \"" + wpath_ +
                         u"\" is being changed by another process: gave up after waiting 50 ms");
    EXPECT_EQ(DeleteConfigParameter(wpath_, u"Radio", u"PTT", error, 50), 2);
    EXPECT_EQ(ReadConfig(), kConfig);
    EXPECT_THROW(TConfigEditLock(path_, 0), Exception);
  }
  // Released while an edit waits: the edit goes on.
  std::optional<TConfigEditLock> held(std::in_place, path_, 0);
  int rc = -1;
  std::thread editor([&] { rc = SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:23", error); });
  held.reset();
  editor.join();
  EXPECT_EQ(rc, 0) << std::string(error.begin(), error.end());
  std::u16string text;
  EXPECT_EQ(GetConfigParameter(wpath_, u"Radio", u"PTT", text), 0);
  EXPECT_EQ(text, u"GPIO:23");
}

// Another account may read the configuration but hold up no edit: a shared
// lock it takes on the file stops none, and it cannot open the edit lock file
// (nor one an older version made readable to everyone, once an edit ran).
TEST_F(ParamEditTest, AnotherAccountCannotHoldEditsUp) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  WriteConfig(kConfig, 0644);
  const std::string lockFile = dir_ + "/.zol.cfg.lock";
  for (const bool olderLockFile : {false, true}) {
    SCOPED_TRACE(olderLockFile ? "lock file readable by everyone" : "no lock file");
    unlink(lockFile.c_str());
    if (olderLockFile) {
      const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fchmod(fd, 0644), 0);
      close(fd);
    }
    std::u16string error;
    ASSERT_EQ(SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:20", error), 0);
    EXPECT_EQ(FileMode(lockFile), 0600u);

    // The other account takes what shared locks it can, says which, and
    // holds them until the test lets it go.
    TOtherAccount holder(uid, gid, [&] {
      std::string got;
      const int config = ::open(path_.c_str(), O_RDONLY);
      if (config >= 0 && flock(config, LOCK_SH | LOCK_NB) == 0) got += "config ";
      const int lock = ::open(lockFile.c_str(), O_RDONLY | O_NONBLOCK);
      if (lock >= 0 && flock(lock, LOCK_SH | LOCK_NB) == 0) got += "lock file";
      return got;
    });
    EXPECT_EQ(holder.Report(), "config ");
    // Waits at most a second where the lock is held; with none, not at all.
    int rc = -1;
    try {
      rc = SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:21", error, 1000);
    } catch (const std::exception& e) {
      error = std::u16string(e.what(), e.what() + std::strlen(e.what()));
    }
    EXPECT_TRUE(holder.Release());
    EXPECT_EQ(rc, 0) << std::string(error.begin(), error.end());
    EXPECT_EQ(ValueOf(u"PTT"), u"GPIO:21");
  }
}

// The lock file root makes for another user's configuration is that user's,
// who edits on as before; a lock file name that is a hard link of another
// file (the user could put one there) leaves that file's owner and mode alone.
TEST_F(ParamEditTest, LockFileOfRootsEditBelongsToTheConfigurationsOwner) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  WriteConfig(kConfig, 0600);
  ASSERT_EQ(chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chown(path_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  std::u16string error;
  const std::string system = dir_ + "/system";  // root's, elsewhere in a real attack
  WriteWholeFile(system, "");
  ASSERT_EQ(chmod(system.c_str(), 0644), 0);
  ASSERT_EQ(link(system.c_str(), (dir_ + "/.zol.cfg.lock").c_str()), 0);
  ASSERT_EQ(SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:19", error), 0);
  struct stat sys{};
  ASSERT_EQ(stat(system.c_str(), &sys), 0);
  EXPECT_EQ(sys.st_uid, 0u);
  EXPECT_EQ(sys.st_mode & 07777, 0644u);
  ASSERT_EQ(unlink((dir_ + "/.zol.cfg.lock").c_str()), 0);

  ASSERT_EQ(SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:20", error), 0);
  struct stat st{};
  ASSERT_EQ(stat((dir_ + "/.zol.cfg.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(RunAsUnprivileged([&] {
              try {
                return SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:21", error);
              } catch (...) {
                return 3;  // the lock file could not be opened
              }
            }),
            0);
  EXPECT_EQ(ValueOf(u"PTT"), u"GPIO:21");
}

// In a shared folder with the sticky bit another account may make the lock
// file first and hold a lock on it. Nobody waits on that lock: an editor
// allowed to remove the file (root here) puts a fresh one of its own in its
// place; one that is not (the configuration's owner, an ordinary user) is
// refused at once, told which file is in the way and whose it is.
TEST_F(ParamEditTest, ALockFileOfAnotherAccountHoldsUpNoEdit) {
  struct TAccount {
    uid_t Uid = 0;
    gid_t Gid = 0;
  };
  // getpwnam hands out one buffer: each account is copied before the next look-up.
  auto account = [](const char* name) -> std::optional<TAccount> {
    const passwd* pw = getpwnam(name);
    if (pw == nullptr) return std::nullopt;
    return TAccount{pw->pw_uid, pw->pw_gid};
  };
  const std::optional<TAccount> nobody = account("nobody"), owner = account("daemon");
  if (geteuid() != 0 || !nobody || !owner) GTEST_SKIP() << "needs root, nobody and daemon";
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  const std::string lockFile = dir_ + "/.zol.cfg.lock";
  struct TCase {
    const char* Name;
    TAccount ConfigOwner;
    bool EditAsOwner;
    bool Replaced;
  };
  for (const TCase& c : {TCase{"root edits its own", TAccount{}, false, true},
                         TCase{"root edits the owner's", *owner, false, true},
                         TCase{"the owner edits", *owner, true, false}}) {
    SCOPED_TRACE(c.Name);
    unlink(lockFile.c_str());
    WriteConfig(kConfig, 0644);
    ASSERT_EQ(chown(path_.c_str(), c.ConfigOwner.Uid, c.ConfigOwner.Gid), 0);
    // The other account makes the lock file and holds an exclusive lock on
    // it until the test lets it go.
    TOtherAccount holder(nobody->Uid, nobody->Gid, [&] {
      const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? "held" : "";
    });
    ASSERT_EQ(holder.Report(), "held");

    // Without a way past the foreign lock, each edit would wait the whole
    // 20 s and then fail.
    auto edit = [&] {
      std::u16string error;
      int rc = 3;
      try {
        rc = SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:24", error, 20000);
      } catch (const std::exception& e) {
        error = IconvUtf8ToWide(e.what());
      }
      return std::to_string(rc) + " " + EncodeUtf8(error);
    };
    const std::string outcome = c.EditAsOwner ? TOtherAccount(owner->Uid, owner->Gid, edit).Report() : edit();
    EXPECT_TRUE(holder.Release());

    struct stat st{};
    ASSERT_EQ(lstat(lockFile.c_str(), &st), 0);
    if (c.Replaced) {
      EXPECT_EQ(outcome, "0 ");
      EXPECT_EQ(ValueOf(u"PTT"), u"GPIO:24");
      EXPECT_EQ(st.st_uid, c.ConfigOwner.Uid);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(DirEntries(), kConfigAndLock);  // the foreign file is gone, no spare name left
    } else {
      EXPECT_EQ(outcome, "2 Edit lock file \"" + lockFile + "\" belongs to user " +
                                       std::to_string(nobody->Uid) + ", not to this configuration's owner, " +
                                       "and cannot be replaced (Operation not permitted): its owner or root " +
                                       "may remove it");
      EXPECT_EQ(ReadConfig(), kConfig);
      EXPECT_EQ(st.st_uid, nobody->Uid);
      EXPECT_EQ(DirEntries(), kConfigAndLock);
    }
  }
}

// A folder another account made at the lock file's name in a shared sticky
// folder, empty or not, holds up no edit of root's: it is swapped out as a
// foreign lock file is. An empty one goes as that file goes; a full one is
// left whole under the spare name, as root never empties another account's
// tree in a folder that account can write. An ordinary user, who may not
// move it, is refused at once and told whose it is.
TEST_F(ParamEditTest, AFolderAtTheLockNameHoldsUpNoEdit) {
  const uid_t nobody = 65534, owner = 1;  // the folder's maker, an ordinary user with a configuration
  if (geteuid() != 0 || getpwuid(nobody) == nullptr || getpwuid(owner) == nullptr)
    GTEST_SKIP() << "needs root and UIDs 1 and 65534";
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  const std::string lockFile = dir_ + "/.zol.cfg.lock";
  struct TCase {
    const char* Name;
    bool Full;
    bool EditAsOwner;
  };
  for (const TCase& c : {TCase{"an empty folder", false, false}, TCase{"a folder with a tree in it", true, false},
                         TCase{"the owner edits its own", false, true}}) {
    SCOPED_TRACE(c.Name);
    std::system(("rm -rf '" + dir_ + "'/.zol.cfg.lock*").c_str());
    WriteConfig(kConfig, 0644);
    const uid_t configOwner = c.EditAsOwner ? owner : 0;
    ASSERT_EQ(chown(path_.c_str(), configOwner, configOwner), 0);
    ASSERT_EQ(mkdir(lockFile.c_str(), 0755), 0);
    if (c.Full) {
      ASSERT_EQ(mkdir((lockFile + "/sub").c_str(), 0755), 0);
      WriteWholeFile(lockFile + "/sub/data", "theirs");
      ASSERT_EQ(chown((lockFile + "/sub/data").c_str(), nobody, nobody), 0);
      ASSERT_EQ(chown((lockFile + "/sub").c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(chown(lockFile.c_str(), nobody, nobody), 0);

    auto edit = [&] {
      std::u16string error;
      int rc = 3;  // an exception: what is at the lock's name could not be used
      try {
        rc = SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:24", error, 20000);
      } catch (const std::exception& e) {
        error = IconvUtf8ToWide(e.what());
      }
      return std::to_string(rc) + " " + EncodeUtf8(error);
    };
    if (c.EditAsOwner) {
      EXPECT_EQ(TOtherAccount(owner, owner, edit).Report(),
                "2 Edit lock file \"" + lockFile + "\" belongs to user " + std::to_string(nobody) +
                    ", not to this configuration's owner, and cannot be replaced (Operation not permitted): its " +
                    "owner or root may remove it");
      EXPECT_EQ(ReadConfig(), kConfig);
      continue;
    }
    EXPECT_EQ(edit(), "0 ");
    EXPECT_EQ(ValueOf(u"PTT"), u"GPIO:24");
    struct stat st{};
    ASSERT_EQ(lstat(lockFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::vector<std::string> entries = DirEntries();
    if (!c.Full) {
      EXPECT_EQ(entries, kConfigAndLock);
      continue;
    }
    // The folder, whole, under the spare name beside the lock file.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].rfind(".zol.cfg.lock.", 0), 0u) << entries[1];
    const std::string aside = dir_ + "/" + entries[1];
    ASSERT_EQ(lstat(aside.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(ReadWholeFile(aside + "/sub/data"), "theirs");
  }
}

// Edits killed at any point leave the file whole, with its mode, and the
// next edit removes the staging directories they left.
TEST_F(ParamEditTest, KilledEditsLeaveNothingBehindAfterTheNextEdit) {
  WriteConfig(kConfig, 0640);
  std::mt19937 rng(7);
  const std::string big(20000, 'x');
  for (int round = 0; round < 8; ++round) {
    TChildLoop editor([&, i = 0]() mutable {
      std::u16string error;
      ++i;
      if (SetConfigParameter(wpath_, u"Auth", u"Password", i % 2 ? u"one" : u"two", error) != 0) ::_exit(4);
      if (SetConfigParameter(wpath_, u"Radio", u"Notes", std::u16string(big.begin(), big.end()), error) != 0) ::_exit(5);
    });
    ASSERT_GE(editor.WaitRounds(1), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
    ASSERT_TRUE(editor.Stop()) << "the editing child did not end by SIGKILL";
    std::u16string text;
    ASSERT_EQ(GetConfigParameter(wpath_, u"Auth", u"Callsign", text), 0);
    EXPECT_EQ(text, u"N0CALL");
  }
  // A kill in the instant between making a staging directory and locking it
  // leaves one that only age tells from one in the making: the next edit
  // comes later.
  struct timespec longAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const std::string& name : DirEntries()) {
    if (name != "zol.cfg" && name != ".zol.cfg.lock") {
      ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), longAgo, 0), 0);
    }
  }
  std::u16string error;
  EXPECT_EQ(SetConfigParameter(wpath_, u"Auth", u"Password", u"last", error), 0);
  EXPECT_EQ(DirEntries(), kConfigAndLock);
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_nlink, 1u);  // no backup link of a killed edit is left either
}

// An edit through a link reaches the file it leads to and the link stays;
// a file with other hard links is refused, not parted from them.
TEST_F(ParamEditTest, EditsThroughALinkReachTheFileItLeadsTo) {
  ASSERT_EQ(mkdir((dir_ + "/etc").c_str(), 0700), 0);
  const std::string real = dir_ + "/etc/zol.cfg";
  std::ofstream(real, std::ios::binary) << kConfig;
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink(real.c_str(), path_.c_str()), 0);
  std::u16string error;
  EXPECT_EQ(SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:18", error), 0) << std::string(error.begin(), error.end());
  struct stat st{};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(FileMode(real), 0640u);
  std::u16string text;
  EXPECT_EQ(GetConfigParameter(wpath_, u"Radio", u"PTT", text), 0);
  EXPECT_EQ(text, u"GPIO:18");
  // The lock belongs to the file the link leads to.
  std::vector<std::string> inEtc = Entries(dir_ + "/etc");
  std::sort(inEtc.begin(), inEtc.end());
  EXPECT_EQ(inEtc, kConfigAndLock);
  EXPECT_EQ(DirEntries().size(), 2u);  // etc and the link

  const std::string before = ReadWholeFile(real);
  ASSERT_EQ(link(real.c_str(), (dir_ + "/etc/copy.cfg").c_str()), 0);
  EXPECT_EQ(SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:19", error), 2);
  EXPECT_NE(error.find(u"hard links"), std::u16string::npos);
  EXPECT_EQ(ReadWholeFile(real), before);
  EXPECT_EQ(ReadWholeFile(dir_ + "/etc/copy.cfg"), before);
  EXPECT_EQ(Entries(dir_ + "/etc").size(), 3u);
}

// Given the caller's check, an edit runs it again under its lock and writes
// only a file that passed: the check's refusal is the edit's failure, and so
// is a name that leads elsewhere once the check ran (another file put in its
// place, a link put there, another account's link even to the same file).
// The files stay as they were.
TEST_F(ParamEditTest, ARecheckedEditWritesOnlyTheFileThatPassed) {
  const std::string real = dir_ + "/etc/zol.cfg", other = dir_ + "/other.cfg";
  const std::u16string replaced = u"Configuration file \"" + wpath_ + u"\" was replaced while the edit took its lock: refused";
  const std::u16string refusal = u"Configuration file \"" + wpath_ + u"\" is bad: refused";
  // The name becomes a link of owner's to the file at target.
  auto linkInstead = [&](const std::string& target, uid_t owner) {
    std::rename(path_.c_str(), (dir_ + "/moved.cfg").c_str());
    return symlink(target.c_str(), path_.c_str()) == 0 && lchown(path_.c_str(), owner, owner) == 0;
  };
  struct TCase {
    const char* What;
    bool ViaLink;  // the name is a link to etc/zol.cfg, else the file itself
    std::function<bool()> During;  // what happens while the check runs again
    bool Refused;
    std::u16string Error;
  } cases[] = {
      {"the check passes", true, [] { return true; }, false, u""},
      {"the check refuses", false, [] { return true; }, true, refusal},
      {"another file is put in its place", false,
       [&] {
         std::rename(path_.c_str(), (dir_ + "/moved.cfg").c_str());
         std::ofstream(path_, std::ios::binary) << "[Radio]\nPTT=another\n";
         return PathExists(path_);
       },
       false, replaced},
      {"a link is put in its place", false, [&] { return linkInstead(other, geteuid()); }, false, replaced},
      {"another account's link to the same file", true, [&] { return linkInstead(real, 65534); }, false, replaced},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.ViaLink && !c.Error.empty() && geteuid() != 0) continue;  // only root gives a link away
    std::system(("rm -rf '" + dir_ + "'/* '" + dir_ + "'/.[!.]*").c_str());
    ASSERT_EQ(mkdir((dir_ + "/etc").c_str(), 0700), 0);
    std::ofstream(real, std::ios::binary) << kConfig;
    std::ofstream(other, std::ios::binary) << "[Radio]\nPTT=other\n";
    if (c.ViaLink) {
      ASSERT_EQ(symlink(real.c_str(), path_.c_str()), 0);
    } else {
      ASSERT_EQ(std::rename(real.c_str(), path_.c_str()), 0);
    }
    const std::string edited = c.ViaLink ? real : path_;
    std::u16string checked, error;
    bool during = false;
    int calls = 0;
    // As the program's check, which finds the folder the edit works in, then
    // runs again under the lock: what it opens is what passes the check then.
    const TConfigRecheck recheck = [&](std::u16string_view name, TRegularOpen& opened, TEntryAt& at) {
      checked = name;
      if (++calls == 2 || c.Refused) during = c.During();
      std::string reason;
      if (!c.Refused) OpenTrustedFile(EncodeUtf8(name), opened, reason, &at);
      return c.Refused ? refusal : std::u16string();
    };
    const int rc = SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:18", error, kConfigEditWaitMs, recheck);
    EXPECT_TRUE(during);
    EXPECT_EQ(checked, wpath_);
    EXPECT_EQ(rc, c.Error.empty() ? kParamOk : kParamFailed);
    EXPECT_EQ(EncodeUtf8(error), EncodeUtf8(c.Error));
    // Only the file edited holds the new value, and only when the edit landed.
    std::vector<std::string> holders;
    for (const std::string& folder : {dir_, dir_ + "/etc"})
      for (const std::string& name : Entries(folder)) {
        struct stat st{};
        const std::string file = folder + "/" + name;
        if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ReadWholeFile(file).find("PTT=GPIO:18") != std::string::npos)
          holders.push_back(file);
      }
    EXPECT_EQ(holders, c.Error.empty() ? std::vector<std::string>{edited} : std::vector<std::string>{});
  }
}

// Every way of naming one configuration edits the file the system reaches
// by that name, which is the file read, wherever the name's text points
// (top/LNK/.. is not top when LNK leads elsewhere): after each edit that
// file holds the new value, every other file in both folders is as it was
// (a decoy at the text's place too), no link was replaced, and nothing is
// left in either folder but the lock file beside the configuration. Without
// a check, and with one that finds the folder the edit works in.
TEST_F(ParamEditTest, EverySpellingOfANameEditsTheFileItReaches) {
  const std::string top = dir_ + "/top", etc = dir_ + "/a/etc", real = etc + "/zol.cfg";
  struct TCase {
    const char* What;
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Links;  // at, leading to
    bool Decoy;  // a file at the name's text: top/etc/zol.cfg
  } cases[] = {
      {"a folder's link, then ..", top + "/LNK/../etc/zol.cfg", {{top + "/LNK", dir_ + "/a/sub"}}, true},
      {"the same with no folder at the text's place", top + "/LNK/../etc/zol.cfg", {{top + "/LNK", dir_ + "/a/sub"}},
       false},
      {"./", dir_ + "/./a/./etc/./zol.cfg", {}, false},
      {"//", dir_ + "//a//etc//zol.cfg", {}, false},
      {"a relative link to the folder", top + "/rel/zol.cfg", {{top + "/rel", "../a/etc"}}, false},
      {"an absolute link to the folder", top + "/abs/zol.cfg", {{top + "/abs", etc}}, false},
      {"a chain of links",
       top + "/c1/zol.cfg",
       {{top + "/c1", "c2"}, {top + "/c2", "../a/sub/../c3"}, {dir_ + "/a/c3", "etc"}},
       false},
      {"a link to the file", top + "/file.cfg", {{top + "/file.cfg", "../a/etc/zol.cfg"}}, true},
      {"a chain to the file", top + "/f1", {{top + "/f1", "f2"}, {top + "/f2", real}}, false},
  };
  // Every file and link below the test's folder, with what it holds.
  const auto tree = [&] {
    std::vector<std::string> found;
    std::function<void(const std::string&)> walk = [&](const std::string& folder) {
      for (const std::string& name : Entries(folder)) {
        const std::string path = folder + "/" + name;
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          walk(path);
        } else if (S_ISLNK(st.st_mode)) {
          char to[PATH_MAX] = {};
          found.push_back(path + " -> " + std::string(to, std::max<ssize_t>(0, readlink(path.c_str(), to, sizeof to))));
        } else if (path != real) {
          found.push_back(path + ": " + ReadWholeFile(path));
        }
      }
    };
    walk(dir_);
    std::sort(found.begin(), found.end());
    return found;
  };
  for (const bool checked : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.What) + (checked ? ", checked" : ""));
      std::system(("rm -rf '" + dir_ + "'/*").c_str());
      for (const std::string& folder : {top, dir_ + "/a", etc, dir_ + "/a/sub"})
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
      std::ofstream(real, std::ios::binary) << kConfig;
      std::ofstream(dir_ + "/a/other.cfg", std::ios::binary) << "[Radio]\nPTT=beside\n";
      if (c.Decoy) {
        ASSERT_EQ(mkdir((top + "/etc").c_str(), 0700), 0);
        std::ofstream(top + "/etc/zol.cfg", std::ios::binary) << "[Radio]\nPTT=decoy\n";
        std::ofstream(top + "/zol.cfg", std::ios::binary) << "[Radio]\nPTT=decoy\n";
      }
      for (const auto& [at, to] : c.Links) ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0) << at;
      const std::string name = c.Name;
      ASSERT_EQ(ReadWholeFile(name), kConfig) << "the system does not reach the file by " << name;
      const std::vector<std::string> before = tree();
      const std::u16string wname(name.begin(), name.end());
      const TConfigRecheck recheck = [&](std::u16string_view, TRegularOpen& opened, TEntryAt& at) {
        std::string reason;
        const int rc = OpenTrustedFile(name, opened, reason, &at);
        return rc == 0 ? std::u16string() : u"refused: " + std::u16string(reason.begin(), reason.end());
      };
      std::u16string error;
      EXPECT_EQ(SetConfigParameter(wname, u"Radio", u"PTT", u"GPIO:18", error, kConfigEditWaitMs,
                                   checked ? recheck : TConfigRecheck()),
                kParamOk)
          << EncodeUtf8(error);
      std::u16string text;
      EXPECT_EQ(GetConfigParameter(wname, u"Radio", u"PTT", text), kParamOk);
      EXPECT_EQ(text, u"GPIO:18");
      EXPECT_NE(ReadWholeFile(real).find("PTT=GPIO:18"), std::string::npos);
      std::vector<std::string> after = tree();
      after.erase(std::remove(after.begin(), after.end(), etc + "/.zol.cfg.lock: "), after.end());
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(ParamEditTest, MissingFileThrows) {
  std::u16string error;
  try {
    SetConfigParameter(wpath_, u"Auth", u"Callsign", u"x", error);
    ADD_FAILURE() << "no exception";
  } catch (const EFileException& e) {
    EXPECT_EQ(std::string(e.what()), "error [2]: file \"" + path_ + "\": No such file or directory");
  }
  EXPECT_THROW(DeleteConfigParameter(wpath_, u"Auth", u"Callsign", error), EFileException);
  EXPECT_TRUE(DirEntries().empty());
}

// An editor that may not write the folder is told so: the cause is the
// refused creation of the lock file, not what a second try found missing.
TEST_F(ParamEditTest, UnwritableDirectoryLeavesFileAndNoStagingBehind) {
  WriteConfig(kConfig);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string said = SaidByChild([&] {
    // Root may write anywhere: drop to an unprivileged user first.
    if (geteuid() == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) return std::string("no drop");
    } else if (chmod(dir_.c_str(), 0555) != 0) {
      return std::string("no chmod");
    }
    std::u16string error;
    try {
      return "code " + std::to_string(SetConfigParameter(wpath_, u"Auth", u"Callsign", u"x", error)) + ": " +
             WideToSys(error);
    } catch (const EFileException& e) {
      return std::string("thrown: ") + e.what();
    }
  });
  chmod(dir_.c_str(), 0700);
  EXPECT_EQ(said, "thrown: Error [13] of creating file \"" + dir_ + "/.zol.cfg.lock\": Permission denied");
  EXPECT_EQ(ReadConfig(), kConfig);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"zol.cfg"});
}

}  // namespace
