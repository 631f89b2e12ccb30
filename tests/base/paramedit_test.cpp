#include "base/paramedit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileops.h"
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
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }

  std::string dir_;
  std::string path_;
  std::u16string wpath_;
};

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
  EXPECT_EQ(DeleteConfigParameter(wpath_, u"Radio", u"Nothing", error), 0);
  EXPECT_EQ(ReadConfig(), "; settings\n[Auth]\nCallsign =\nPassword=secret\n\n[Radio]\n\n[Server]\nHost=zol.example\n");
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"zol.cfg"});  // no staging or temporary files left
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
// mark hides the first section, and a save would delete its keys for good.
TEST_F(ParamEditTest, FileThatDidNotLoadAsWrittenIsLeftAlone) {
  for (const std::string& content : {"\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(kConfig), std::string(kConfig) + "stray\n"}) {
    WriteConfig(content);
    std::u16string error;
    EXPECT_EQ(SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:18", error), 2);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(DeleteConfigParameter(wpath_, u"Radio", u"PTT", error), 2);
    EXPECT_EQ(ReadConfig(), content);
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"zol.cfg"});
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
    if (name != "zol.cfg") {
      ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), longAgo, 0), 0);
    }
  }
  std::u16string error;
  EXPECT_EQ(SetConfigParameter(wpath_, u"Auth", u"Password", u"last", error), 0);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"zol.cfg"});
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
  EXPECT_EQ(Entries(dir_ + "/etc"), std::vector<std::string>{"zol.cfg"});
  EXPECT_EQ(DirEntries().size(), 2u);  // etc and the link

  const std::string before = ReadWholeFile(real);
  ASSERT_EQ(link(real.c_str(), (dir_ + "/etc/copy.cfg").c_str()), 0);
  EXPECT_EQ(SetConfigParameter(wpath_, u"Radio", u"PTT", u"GPIO:19", error), 2);
  EXPECT_NE(error.find(u"hard links"), std::u16string::npos);
  EXPECT_EQ(ReadWholeFile(real), before);
  EXPECT_EQ(ReadWholeFile(dir_ + "/etc/copy.cfg"), before);
  EXPECT_EQ(Entries(dir_ + "/etc").size(), 2u);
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

TEST_F(ParamEditTest, UnwritableDirectoryLeavesFileAndNoStagingBehind) {
  WriteConfig(kConfig);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root may write anywhere: drop to an unprivileged user first.
    if (geteuid() == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    } else if (chmod(dir_.c_str(), 0555) != 0) {
      _exit(11);
    }
    std::u16string error;
    int rc = 0;
    try {
      rc = SetConfigParameter(wpath_, u"Auth", u"Callsign", u"x", error);
    } catch (const EFileException&) {
      rc = 3;
    }
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3) << WEXITSTATUS(status);
  chmod(dir_.c_str(), 0700);
  EXPECT_EQ(ReadConfig(), kConfig);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"zol.cfg"});
}

}  // namespace
