// Every rewrite of a file the client keeps (the configuration saved whole,
// one parameter edited in place, the backup-server and dynamic-password
// caches) killed with SIGKILL right before and right after each of its
// changes on disk, and the rewrite after it killed at the same step:
// afterwards the file is the old or the new version, whole, with the mode it
// had, and the next rewrite lands whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "../base/support/file_test_util.h"
#include "base/inifile.h"
#include "base/paramedit.h"
#include "base/utf8.h"
#include "client/cachefiles.h"
#include "client/config.h"
#include "tests/interpose/nameswap.h"

namespace {

// More changes than any rewrite makes: a walk that gets here never ends.
constexpr long kMostChanges = 200;

// The file's text without the time stamps that end cache lines, so that
// two writes of the same records compare equal whatever second they ran in.
std::string WithoutStamps(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const size_t stop = end == std::string::npos ? text.size() : end;
    std::string line = text.substr(start, stop - start);
    const size_t bar = line.rfind('|');
    if (bar != std::string::npos && line.size() - bar - 1 == 14 &&
        line.find_first_not_of("0123456789", bar + 1) == std::string::npos) {
      line.resize(bar + 1);
    }
    out += line;
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// One kind of rewrite: write(1) and write(0) give the two versions; the file
// starts as the second version with the given mode, which every rewrite keeps.
struct TRewrite {
  const char* Name;
  const char* File;
  unsigned Mode;
  std::function<void(const std::string& dir, int version)> Write;
};

void PrintTo(const TRewrite& rewrite, std::ostream* os) { *os << rewrite.Name; }

std::u16string Big(char16_t c, size_t n) { return std::u16string(n, c); }

TZOLSystemParameters CacheSystem(const std::string& dir) {
  TZOLSystemParameters system;
  system.ProgramDir = DecodeUtf8(dir);
  system.BackupServersFileName = u"backup.dat";
  system.DynamicPasswordFileName = u"dynpass.dat";
  return system;
}

const TRewrite kRewrites[] = {
    {"configuration save", "zol.cfg", 0640,
     [](const std::string& dir, int v) {
       TIniFileUTF8 ini(dir + "/zol.cfg", false);
       ini.WriteConfigString(u"Auth", u"Callsign", u"N0CALL");
       ini.WriteConfigString(u"Radio", u"Notes", Big(v ? u'a' : u'b', v ? 30000 : 20000));
       ini.SaveIfModified();
     }},
    {"parameter edit", "zol.cfg", 0640,
     [](const std::string& dir, int v) {
       std::u16string error;
       const std::u16string path = DecodeUtf8(dir + "/zol.cfg");
       if (SetConfigParameter(path, u"Radio", u"Notes", Big(v ? u'a' : u'b', v ? 30000 : 20000), error) != 0)
         throw Exception("edit refused");
     }},
    {"backup-server cache", "backup.dat", 0640,
     [](const std::string& dir, int v) {
       SaveBackupServer(CacheSystem(dir), u"main.example", v ? u"backup-one.example" : u"b2.example", 5300,
                        v ? 5301 : 15302);
     }},
    {"dynamic-password cache", "dynpass.dat", 0600,
     [](const std::string& dir, int v) {
       SaveDynamicPassword(CacheSystem(dir), u"op@example.org", u"main.example",
                           v ? u"first-password" : u"second");
     }},
};

// Large neighbours in each cache file, and a configuration file to edit.
void FillCaches(const std::string& dir) {
  TBackupServerArray servers;
  TDynPassArray passwords;
  for (int i = 0; i < 400; ++i) {
    const std::u16string n = DecodeUtf8(std::to_string(i));
    servers.push_back({u"host" + n + u".example", u"backup" + n + u".example", "20200101000000", 5300, 5301});
    passwords.push_back({u"user" + n + u"@example.org", u"host" + n + u".example", u"pw" + n, "20200101000000"});
  }
  WriteBackupServersFile(dir + "/backup.dat", servers);
  WriteDynPassFile(dir + "/dynpass.dat", passwords);
  WriteWholeFile(dir + "/zol.cfg", "[Auth]\nCallsign=N0CALL\n");
}

// Writes version in a child that a SIGKILL ends right before (or after) its
// change number step: true when it died there, false when it wrote to the
// end (the rewrite makes fewer changes); a child that failed otherwise
// fails the test.
bool KilledAtChange(const TRewrite& rw, const std::string& dir, int version, long step, bool after) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      const TKillAtChange kill(step, after);
      rw.Write(dir, version);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
      << "status " << status;
  return WIFSIGNALED(status);
}

class KilledRewrite : public ::testing::TestWithParam<TRewrite> {};

TEST_P(KilledRewrite, LeavesTheOldOrTheNewFileWholeWithItsMode) {
  namespace fs = std::filesystem;
  const TRewrite& rw = GetParam();
  // A kill leaves the page cache as it was, so the syncs of a disk add
  // nothing here but time: the files live in memory where there is one.
  TTestDir dir(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string());
  const std::string clean = dir / "clean";
  fs::create_directory(clean);
  FillCaches(clean);
  // The two versions as an undisturbed rewrite leaves them; the folder each
  // kill starts from holds the second, with the mode.
  rw.Write(clean, 1);
  const std::string one = WithoutStamps(ReadWholeFile(clean + "/" + rw.File));
  rw.Write(clean, 0);
  const std::string two = WithoutStamps(ReadWholeFile(clean + "/" + rw.File));
  ASSERT_NE(one, two);
  ASSERT_EQ(::chmod((clean + "/" + rw.File).c_str(), rw.Mode), 0);

  int seen[2] = {0, 0};  // kills that left the old version, the new one
  long changes = 0;      // of an undisturbed rewrite
  for (long step = 1; step <= kMostChanges && changes == 0; ++step) {
    for (const bool after : {false, true}) {
      SCOPED_TRACE("killed " + std::string(after ? "after" : "before") + " change " + std::to_string(step));
      const std::string at = dir / ("at" + std::to_string(step) + (after ? "a" : "b"));
      fs::copy(clean, at, fs::copy_options::recursive);
      const std::string path = at + "/" + rw.File;
      if (!KilledAtChange(rw, at, 1, step, after)) {
        changes = step - 1;
        break;
      }
      const std::string left = WithoutStamps(ReadWholeFile(path));
      ASSERT_TRUE(left == one || left == two) << left.size() << " bytes";
      ASSERT_EQ(FileMode(path), rw.Mode);
      ++seen[left == one ? 1 : 0];
      // The next rewrite, which finds what the killed one left, killed at
      // the same step (of its own changes, its clean-up among them).
      KilledAtChange(rw, at, 0, step, after);
      const std::string next = WithoutStamps(ReadWholeFile(path));
      ASSERT_TRUE(next == one || next == two) << "next rewrite: " << next.size() << " bytes";
      ASSERT_EQ(FileMode(path), rw.Mode) << "next rewrite";
      // And one left alone lands whole.
      rw.Write(at, 1);
      EXPECT_EQ(WithoutStamps(ReadWholeFile(path)), one) << "rewrite after the kills";
      EXPECT_EQ(FileMode(path), rw.Mode) << "rewrite after the kills";
      fs::remove_all(at);
    }
  }
  ASSERT_GT(changes, 0) << "no rewrite got through its changes";
  // The kills fell before and after the file changed.
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  RecordProperty("changes", static_cast<int>(changes));
}

INSTANTIATE_TEST_SUITE_P(Files, KilledRewrite, ::testing::ValuesIn(kRewrites),
                         [](const ::testing::TestParamInfo<TRewrite>& p) {
                           std::string n;
                           for (const char* c = p.param.Name; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return n;
                         });

}  // namespace
