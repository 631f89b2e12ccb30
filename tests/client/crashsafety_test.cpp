// Every rewrite of a file the client keeps (the configuration saved whole,
// one parameter edited in place, the backup-server and dynamic-password
// caches) killed with SIGKILL at random moments: afterwards the file is the
// old or the new version, whole, with the mode it had.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "../base/support/file_test_util.h"
#include "base/inifile.h"
#include "base/paramedit.h"
#include "base/utf8.h"
#include "client/cachefiles.h"
#include "client/config.h"

namespace {

constexpr int kRounds = 100;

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

// Large neighbours in each cache file, so that a rewrite takes long enough
// for the kills to land inside it, and a configuration file to edit.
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

class KilledRewrite : public ::testing::TestWithParam<TRewrite> {};

TEST_P(KilledRewrite, LeavesTheOldOrTheNewFileWholeWithItsMode) {
  const TRewrite& rw = GetParam();
  // A kill leaves the page cache as it was, so the syncs of a disk add
  // nothing here but time: the files live in memory where there is one.
  TTestDir dir(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string());
  const std::string path = dir / rw.File;
  FillCaches(dir.path());
  // The two versions as an undisturbed rewrite leaves them.
  rw.Write(dir.path(), 1);
  const std::string one = WithoutStamps(ReadWholeFile(path));
  rw.Write(dir.path(), 0);
  const std::string two = WithoutStamps(ReadWholeFile(path));
  ASSERT_NE(one, two);
  ASSERT_EQ(::chmod(path.c_str(), rw.Mode), 0);

  // Once the child has rewritten the file, kills spread over its next two
  // rewrites, however fast this build runs them.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) rw.Write(dir.path(), i % 2);
  const auto cycle = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) / 4;
  std::mt19937 rng(20);
  int seen[2] = {0, 0};
  int current = 1;  // the version the file holds; the child writes the other one first
  for (int round = 0; round < kRounds; ++round) {
    TChildLoop writer([&, v = current]() mutable { rw.Write(dir.path(), v = 1 - v); });
    ASSERT_GE(writer.WaitRounds(1), 1) << "the writing child did not write";
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (2 * cycle.count() + 1)));
    ASSERT_TRUE(writer.Stop()) << "the writing child did not end by SIGKILL";
    const std::string now = WithoutStamps(ReadWholeFile(path));
    ASSERT_TRUE(now == one || now == two) << "round " << round << ": " << now.size() << " bytes";
    ASSERT_EQ(FileMode(path), rw.Mode) << "round " << round;
    current = now == one ? 1 : 0;
    ++seen[current];
  }
  // Both versions were left by some kill: the kills fell all over the loop.
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  rw.Write(dir.path(), 1);
  EXPECT_EQ(WithoutStamps(ReadWholeFile(path)), one);
  EXPECT_EQ(FileMode(path), rw.Mode);
}

INSTANTIATE_TEST_SUITE_P(Files, KilledRewrite, ::testing::ValuesIn(kRewrites),
                         [](const ::testing::TestParamInfo<TRewrite>& p) {
                           std::string n;
                           for (const char* c = p.param.Name; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return n;
                         });

}  // namespace
