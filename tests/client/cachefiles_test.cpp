#include "client/cachefiles.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../base/support/file_test_util.h"
#include "base/datetime.h"
#include "base/error.h"
#include "base/fileops.h"
#include "base/utf8.h"
#include "client/config.h"

namespace {

const std::string kHeader = "# This file was created automatically.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n";
bool IsStamp(const std::string& s) {
  return s.size() == 14 && s.find_first_not_of("0123456789") == std::string::npos;
}

std::string Now() { return FormatFileTimestamp(DateTimeNow()); }

// Each line's last field that is a time stamp not older than since becomes
// "NOW", so files with fresh stamps compare byte for byte.
std::string MaskNewStamps(const std::string& text, const std::string& since) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t stop = end == std::string::npos ? text.size() : end;
    std::string line = text.substr(start, stop - start);
    std::size_t bar = line.rfind('|');
    if (bar != std::string::npos && IsStamp(line.substr(bar + 1)) && line.substr(bar + 1) >= since) {
      line = line.substr(0, bar + 1) + "NOW";
    }
    out += line;
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// A [System] record whose write directory is a fresh temporary directory.
struct TCacheDir {
  TTestDir dir;
  TZOLSystemParameters system;
  TCacheDir() {
    system.ProgramDir = DecodeUtf8(dir.path());
    system.BackupServersFileName = u"backup.dat";
    system.DynamicPasswordFileName = u"dynpass.dat";
  }
  std::string Backup() const { return dir / "backup.dat"; }
  std::string DynPass() const { return dir / "dynpass.dat"; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    return names;
  }
};

class TUmask {
 public:
  explicit TUmask(mode_t mask) : old_(::umask(mask)) {}
  ~TUmask() { ::umask(old_); }
  TUmask(const TUmask&) = delete;
  TUmask& operator=(const TUmask&) = delete;

 private:
  mode_t old_;
};

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TBackupServerArrayRecord Backup(std::u16string main, int32_t mainPort, std::u16string backup, int32_t backupPort,
                                std::string stamp) {
  return {std::move(main), std::move(backup), std::move(stamp), mainPort, backupPort};
}

TEST(BackupServersFile, WrittenByteForByte) {
  TCacheDir d;
  WriteBackupServersFile(d.Backup(), {Backup(u"m\u00fcnchen.example", 20000, u"b.example", 20001, "20260102030405"),
                                      Backup(u"a.example", 1, u"c.example", 65535, "20251231235959")});
  EXPECT_EQ(kHeader.size(), 65u);
  EXPECT_EQ(ReadWholeFile(d.Backup()), kHeader +
                                           "m\xC3\xBCnchen.example|20000|b.example|20001|20260102030405\n"
                                           "a.example|1|c.example|65535|20251231235959\n");
  WriteBackupServersFile(d.Backup(), {});
  EXPECT_EQ(ReadWholeFile(d.Backup()), kHeader);
}

TEST(BackupServersFile, ReadsOneLine) {
  struct TCase {
    std::string line;
    bool taken;
    bool rewrite;
    std::u16string main = u"a.example";
    std::u16string backup = u"b.example";
    std::string stamp = "20260101120000";  // empty: made up now
  };
  const std::string s = "20260101120000";
  const TCase cases[] = {
      {"a.example|20000|b.example|20001|" + s, true, false},
      {"  a.example | 20000 | b.example | 20001 | " + s + "  ", true, false},
      {"A.Example|20000|B.EXAMPLE|20001|" + s, true, false},
      {"\xEF\xBB\xBF" "a.example|20000|b.example|20001|" + s, true, false},
      {"xn--mnchen-3ya.example|20000|b.example|20001|" + s, true, true, u"m\u00fcnchen.example"},
      {"m\xC3\xBCnchen.example|20000|b.example|20001|" + s, true, false, u"m\u00fcnchen.example"},
      {"a.example|20000|b.example|20001|" + s + "|extra", true, false},
      {"a.example|20000|b.example|20001", true, true, u"a.example", u"b.example", ""},
      {"a.example|20000|b.example|20001|2026", true, true, u"a.example", u"b.example", ""},
      {"a.example|20000|b.example|20001|20261399999999", true, true, u"a.example", u"b.example", ""},
      {"a.example|0|b.example|20001|" + s, false, true},
      {"a.example|20000|b.example|65536|" + s, false, true},
      {"a.example|x|b.example|20001|" + s, false, true},
      {"a.example|20000|b.example", false, true},
      {"a.example| |b.example|20001|" + s, false, true},
      {"a.example|20000| |20001|" + s, false, true},
      {"|20000|b.example|20001|" + s, false, true},
      {"a.ex\x01mple|20000|b.example|20001|" + s, false, true},
      {"# a.example|20000|b.example|20001", false, false},
      {"; a.example|20000|b.example|20001", false, false},
      {"   ", false, false},
  };
  TCacheDir d;
  const std::string since = Now();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.line);
    WriteWholeFile(d.Backup(), c.line + "\r\n");
    TBackupServerArray list;
    bool rewrite = !c.rewrite;
    ReadBackupServersFile(d.Backup(), list, rewrite);
    EXPECT_EQ(rewrite, c.rewrite);
    ASSERT_EQ(list.size(), c.taken ? 1u : 0u);
    if (!c.taken) continue;
    EXPECT_EQ(list[0].MainServer, c.main);
    EXPECT_EQ(list[0].BackupServer, c.backup);
    EXPECT_EQ(list[0].MainPort, 20000);
    EXPECT_EQ(list[0].BackupPort, 20001);
    if (c.stamp.empty()) {
      EXPECT_TRUE(IsStamp(list[0].TimeStamp)) << list[0].TimeStamp;
      EXPECT_GE(list[0].TimeStamp, since);
    } else {
      EXPECT_EQ(list[0].TimeStamp, c.stamp);
    }
  }
}

TEST(BackupServersFile, MissingFileIsAnEmptyCache) {
  TCacheDir d;
  TBackupServerArray list{Backup(u"x", 1, u"y", 2, "20260101000000")};
  bool rewrite = true;
  ReadBackupServersFile(d.Backup(), list, rewrite);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(rewrite);
  std::u16string server = u"unchanged";
  int32_t port = 7;
  EXPECT_FALSE(LoadBackupServer(d.system, u"a.example", 20000, server, port));
  EXPECT_EQ(server, u"unchanged");
  EXPECT_EQ(port, 7);
  EXPECT_FALSE(PathExists(d.Backup()));
}

TEST(BackupServersFile, BadLinesAreDroppedAndTheFileRewrittenThroughTheProtector) {
  TCacheDir d;
  WriteWholeFile(d.Backup(), kHeader +
                                 "a.example|20000|b.example|20001|20260101120000\r\n"
                                 "a.example|0|b.example|20001|20260101120000\r\n"
                                 "xn--mnchen-3ya.example|20000|c.example|20002|20260101120001\r\n"
                                 "only|three|fields\r\n");
  ino_t before = Inode(d.Backup());
  std::u16string server;
  int32_t port = 0;
  ASSERT_TRUE(LoadBackupServer(d.system, u"A.EXAMPLE", 20000, server, port));
  EXPECT_EQ(server, u"b.example");
  EXPECT_EQ(port, 20001);
  EXPECT_EQ(ReadWholeFile(d.Backup()), kHeader +
                                           "a.example|20000|b.example|20001|20260101120000\n"
                                           "m\xC3\xBCnchen.example|20000|c.example|20002|20260101120001\n");
  // Replaced by a new file (renamed over), not rewritten in place; no staging left.
  EXPECT_NE(Inode(d.Backup()), before);
  EXPECT_EQ(d.Entries(), std::vector<std::string>{"backup.dat"});

  // A clean file is left alone.
  before = Inode(d.Backup());
  ASSERT_TRUE(LoadBackupServer(d.system, u"m\u00fcnchen.example", 20000, server, port));
  EXPECT_EQ(server, u"c.example");
  EXPECT_EQ(Inode(d.Backup()), before);
}

TEST(BackupServersFile, LineWithoutStampIsRewrittenWithFiveFields) {
  TCacheDir d;
  WriteWholeFile(d.Backup(), "a.example|20000|b.example|20001\n");
  const std::string since = Now();
  std::u16string server;
  int32_t port = 0;
  ASSERT_TRUE(LoadBackupServer(d.system, u"a.example", 20000, server, port));
  EXPECT_EQ(MaskNewStamps(ReadWholeFile(d.Backup()), since), kHeader + "a.example|20000|b.example|20001|NOW\n");
}

TEST(BackupServersFile, LoadPrefersTheSamePortElseTheNewestOfTheHost) {
  TCacheDir d;
  WriteBackupServersFile(d.Backup(), {Backup(u"a.example", 20001, u"old.example", 1, "20250101000000"),
                                      Backup(u"a.example", 20002, u"new.example", 2, "20260101000000"),
                                      Backup(u"a.example", 20003, u"tie.example", 3, "20260101000000"),
                                      Backup(u"a.example", 20000, u"same.example", 4, "20200101000000"),
                                      Backup(u"z.example", 20000, u"other.example", 5, "20270101000000")});
  std::u16string server;
  int32_t port = 0;
  ASSERT_TRUE(LoadBackupServer(d.system, u"A.Example", 20000, server, port));
  EXPECT_EQ(server, u"same.example");
  EXPECT_EQ(port, 4);
  ASSERT_TRUE(LoadBackupServer(d.system, u"A.EXAMPLE", 30000, server, port));
  EXPECT_EQ(server, u"new.example");  // the first of equal stamps
  EXPECT_EQ(port, 2);
  EXPECT_FALSE(LoadBackupServer(d.system, u"b.example", 20000, server, port));
}

TEST(BackupServersFile, SaveReplacesTheHostWrittenInAnyCaseAndKeepsTheOrder) {
  TCacheDir d;
  WriteBackupServersFile(d.Backup(), {Backup(u"a.example", 20000, u"b.example", 20001, "20250101000000"),
                                      Backup(u"c.example", 20000, u"d.example", 20001, "20250101000000")});
  const std::string since = Now();
  SaveBackupServer(d.system, u"A.Example", u"e.example", 20000, 20005);
  SaveBackupServer(d.system, u"f.example", u"g.example", 1, 2);
  EXPECT_EQ(MaskNewStamps(ReadWholeFile(d.Backup()), since), kHeader +
                                                                "a.example|20000|e.example|20005|NOW\n"
                                                                "c.example|20000|d.example|20001|20250101000000\n"
                                                                "f.example|1|g.example|2|NOW\n");
  EXPECT_EQ(d.Entries(), std::vector<std::string>{"backup.dat"});
}

TEST(BackupServersFile, EmptyKeyUsesTheDefaultNameForSaveAndLoad) {
  TCacheDir d;
  d.system.BackupServersFileName.clear();
  EXPECT_EQ(BackupServersFilePath(d.system), DecodeUtf8(d.dir / "backupserver1.dat"));
  SaveBackupServer(d.system, u"a.example", u"b.example", 20000, 20001);
  EXPECT_TRUE(PathExists(d.dir / "backupserver1.dat"));
  std::u16string server;
  int32_t port = 0;
  ASSERT_TRUE(LoadBackupServer(d.system, u"a.example", 20000, server, port));
  EXPECT_EQ(server, u"b.example");
  EXPECT_EQ(port, 20001);
}

TEST(DynPassFile, ReadsAndSkipsLines) {
  TCacheDir d;
  WriteWholeFile(d.DynPass(),
                 "# comment\n"
                 "; comment\n"
                 "\n"
                 " a@x.example | s1.example | pw1 | 20260101120000 \n"
                 "b@x.example||pw2|20260101120001\r\n"
                 "c@x.example|s.example||20260101120002\n"
                 "d@x.example|s.example\n"
                 "|s.example|pw|20260101120003\n"
                 "e@x.example|s.example|p\xC3\xA4ss|20260101120004|more\n");
  TDynPassArray list;
  EXPECT_FALSE(ReadDynPassFile(d.DynPass(), list));
  TDynPassArray expected{{u"a@x.example", u"s1.example", u"pw1", "20260101120000"},
                         {u"b@x.example", u"", u"pw2", "20260101120001"},
                         {u"e@x.example", u"s.example", u"p\u00e4ss", "20260101120004"}};
  EXPECT_EQ(list, expected);

  WriteWholeFile(d.DynPass(), "a@x.example|s.example|pw\nb@x.example|s.example|pw|2026\n");
  const std::string since = Now();
  EXPECT_TRUE(ReadDynPassFile(d.DynPass(), list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(IsStamp(list[0].TimeStamp) && list[0].TimeStamp >= since) << list[0].TimeStamp;
  EXPECT_TRUE(IsStamp(list[1].TimeStamp) && list[1].TimeStamp >= since) << list[1].TimeStamp;

  EXPECT_FALSE(ReadDynPassFile(d.dir / "missing.dat", list));
  EXPECT_TRUE(list.empty());
}

TEST(DynPassFile, WrittenByteForByteWithoutHeader) {
  TCacheDir d;
  WriteDynPassFile(d.DynPass(), {{u"a@x.example", u"s.example", u"p\u00e4ss", "20260101120000"},
                                 {u"b@x.example", u"", u"pw", "20260101120001"}});
  EXPECT_EQ(ReadWholeFile(d.DynPass()),
            "a@x.example|s.example|p\xC3\xA4ss|20260101120000\n"
            "b@x.example||pw|20260101120001\n");
}

TEST(DynPassFile, AlwaysMode0600WhateverTheUmask) {
  // Under umask 0277 the folders the staged save makes are read-only to
  // their maker: only root can still write into them, as for any program.
  std::vector<mode_t> masks = {0, 022, 077};
  if (::geteuid() == 0) masks.push_back(0277);
  for (mode_t mask : masks) {
    SCOPED_TRACE(mask);
    TCacheDir d;
    TUmask guard(mask);
    const TDynPassArray one{{u"a@x.example", u"s.example", u"pw", "20260101120000"}};

    // Direct write: new file, and an existing wider one.
    WriteDynPassFile(d.DynPass(), one);
    EXPECT_EQ(FileMode(d.DynPass()), 0600u);
    ::chmod(d.DynPass().c_str(), 0644);
    WriteDynPassFile(d.DynPass(), one);
    EXPECT_EQ(FileMode(d.DynPass()), 0600u);
    EXPECT_EQ(ReadWholeFile(d.DynPass()), "a@x.example|s.example|pw|20260101120000\n");

    // Staged save: new file, and an existing wider one.
    ::unlink(d.DynPass().c_str());
    SaveDynamicPassword(d.system, u"a@x.example", u"s.example", u"pw1");
    EXPECT_EQ(FileMode(d.DynPass()), 0600u);
    ::chmod(d.DynPass().c_str(), 0666);
    SaveDynamicPassword(d.system, u"a@x.example", u"s.example", u"pw2");
    EXPECT_EQ(FileMode(d.DynPass()), 0600u);

    // The rewrite a lookup asks for.
    WriteWholeFile(d.DynPass(), "a@x.example|s.example|pw3\n");
    const std::string since = Now();
    ::chmod(d.DynPass().c_str(), 0644);
    std::u16string newest, exact;
    FindDynamicPassword(d.system, u"a@x.example", u"s.example", newest, exact);
    EXPECT_EQ(exact, u"pw3");
    EXPECT_EQ(FileMode(d.DynPass()), 0600u);
    EXPECT_EQ(MaskNewStamps(ReadWholeFile(d.DynPass()), since), "a@x.example|s.example|pw3|NOW\n");
    EXPECT_EQ(d.Entries(), std::vector<std::string>{"dynpass.dat"});
  }
}

TEST(DynPassFile, SaveAndFind) {
  TCacheDir d;
  WriteDynPassFile(d.DynPass(), {{u"a@x.example", u"s1.example", u"older", "20250101000000"},
                                 {u"A@X.example", u"s2.example", u"newer", "20260101000000"},
                                 {u"b@x.example", u"s3.example", u"others", "20270101000000"}});
  std::u16string newest = u"stale", exact = u"stale";
  FindDynamicPassword(d.system, u"a@x.EXAMPLE", u"s3.example", newest, exact);
  EXPECT_EQ(exact, u"");
  EXPECT_EQ(newest, u"newer");
  FindDynamicPassword(d.system, u"a@x.example", u"S1.EXAMPLE", newest, exact);
  EXPECT_EQ(exact, u"older");
  FindDynamicPassword(d.system, u"nobody@x.example", u"s1.example", newest, exact);
  EXPECT_EQ(exact, u"");
  EXPECT_EQ(newest, u"");

  // The same account and server in other letter case is replaced in place.
  SaveDynamicPassword(d.system, u"A@x.example", u"S1.example", u"fresh");
  SaveDynamicPassword(d.system, u"c@x.example", u"s1.example", u"added");
  TDynPassArray list;
  EXPECT_FALSE(ReadDynPassFile(d.DynPass(), list));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].EMail, u"a@x.example");
  EXPECT_EQ(list[0].Password, u"fresh");
  EXPECT_GT(list[0].TimeStamp, "20260101000000");
  EXPECT_EQ(list[3].EMail, u"c@x.example");
  FindDynamicPassword(d.system, u"a@x.example", u"s9.example", newest, exact);
  EXPECT_EQ(newest, u"fresh");

  EXPECT_EQ(DynPassKeyText(u"a@x.example", u"s1.example"), u"[a@x.example/s1.example]");
}

// The rewrite a lookup asks for replaces the file in one step: a planted
// link is replaced, never followed, and a reader never finds the cache empty.
TEST(DynPassFile, LookupRewriteNeverFollowsALinkNorEmptiesTheFile) {
  TCacheDir d;
  const std::string victim = d.dir / "victim";
  const std::string stampless = "a@x.example|s.example|pw\n";
  WriteWholeFile(victim, stampless);
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(victim.c_str(), d.DynPass().c_str()), 0);
  std::u16string newest, exact;
  FindDynamicPassword(d.system, u"a@x.example", u"s.example", newest, exact);
  EXPECT_EQ(exact, u"pw");
  EXPECT_EQ(ReadWholeFile(victim), stampless);
  EXPECT_EQ(FileMode(victim), 0644u);
  struct stat st;
  ASSERT_EQ(::lstat(d.DynPass().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadWholeFile(d.DynPass()).substr(0, stampless.size()), "a@x.example|s.example|pw|");

  // The direct writer refuses a link rather than writing through it.
  const std::string link = d.dir / "link.dat";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_THROW(WriteDynPassFile(link, {{u"b@x.example", u"s", u"pw2", "20260101000000"}}), EFileException);
  EXPECT_THROW(WriteBackupServersFile(link, {}), EFileException);
  EXPECT_EQ(ReadWholeFile(victim), stampless);
  EXPECT_EQ(FileMode(victim), 0644u);

  // Readers racing the rewrite see every record, every time.
  const int records = 400;
  std::string many;
  for (int i = 0; i < records; ++i) many += "user" + std::to_string(i) + "@x.example|s.example|password" + std::to_string(i) + "\n";
  const std::string fresh = d.dir / "fresh";
  ::unlink(d.DynPass().c_str());
  WriteWholeFile(d.DynPass(), many);
  TChildLoop writer([&] {
    WriteWholeFile(fresh, many);  // stampless again, so the lookup rewrites it
    ::rename(fresh.c_str(), d.DynPass().c_str());
    std::u16string n, e;
    FindDynamicPassword(d.system, u"user1@x.example", u"s.example", n, e);
  });
  int bad = 0, reads = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until || writer.Rounds() < 5) {
    const std::string now = ReadWholeFile(d.DynPass());
    if (std::count(now.begin(), now.end(), '\n') != records) ++bad;
    ++reads;
    if (writer.Rounds() == 0 && std::chrono::steady_clock::now() > until + std::chrono::seconds(10)) break;
  }
  EXPECT_GE(writer.Rounds(), 5);
  EXPECT_TRUE(writer.Stop());
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

// A backup server comes from a server's login answer, whose values may hold
// any byte: a line break or "|" in it must not forge lines of the cache.
TEST(CacheFiles, TextsThatWouldBreakTheLineFormatAreRefused) {
  TCacheDir d;
  const std::string backupBefore = kHeader + "a.example|20000|b.example|20001|20250101000000\n";
  WriteWholeFile(d.Backup(), backupBefore);
  const std::string dynBefore = "a@x.example|s.example|pw|20250101000000\n";
  WriteWholeFile(d.DynPass(), dynBefore);
  for (const std::u16string& bad : {std::u16string(u"evil.example\rz.example|20000|evil.example|1|29991231235959"),
                                    std::u16string(u"evil.example\nz.example"), std::u16string(u"evil|1")}) {
    SCOPED_TRACE(EncodeUtf8(bad));
    EXPECT_THROW(SaveBackupServer(d.system, u"a.example", bad, 20000, 20001), Exception);
    EXPECT_THROW(SaveBackupServer(d.system, bad, u"b.example", 20000, 20001), Exception);
    EXPECT_THROW(SaveDynamicPassword(d.system, u"a@x.example", bad, u"pw2"), Exception);
    EXPECT_THROW(WriteBackupServersFile(d.Backup(), {Backup(u"a.example", 1, bad, 2, "20260101000000")}), Exception);
    EXPECT_THROW(WriteDynPassFile(d.DynPass(), {{bad, u"s", u"pw", "20260101000000"}}), Exception);
    EXPECT_EQ(ReadWholeFile(d.Backup()), backupBefore);
    EXPECT_EQ(ReadWholeFile(d.DynPass()), dynBefore);
  }
  EXPECT_EQ(d.Entries().size(), 2u);  // no staging left behind

  // Other control bytes break no line: a cached dynamic-password line that
  // holds one is still written back when a lookup asks for a rewrite.
  WriteWholeFile(d.DynPass(), "a@x.example|s\x01.example|pw\n");
  std::u16string newest, exact;
  FindDynamicPassword(d.system, u"a@x.example", u"s\x01.example", newest, exact);
  EXPECT_EQ(exact, u"pw");
  EXPECT_EQ(ReadWholeFile(d.DynPass()).substr(0, 26), "a@x.example|s\x01.example|pw|");
}

// Both writers delete what they wrote when the file cannot be completed (a
// file size limit makes the write fail after creation).
TEST(CacheFiles, FailedWriteDeletesThePartlyWrittenFile) {
  TCacheDir d;
  std::string longPassword(8192, 'p');
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int failures = 0;
    try {
      WriteBackupServersFile(d.Backup(), {Backup(u"a.example", 1, u"b.example", 2, "20260101000000")});
    } catch (const Exception&) {
      failures += PathExists(d.Backup()) ? 0 : 1;
    }
    try {
      WriteDynPassFile(d.DynPass(), {{u"a@x.example", u"s", std::u16string(longPassword.begin(), longPassword.end()),
                                      "20260101000000"}});
    } catch (const Exception&) {
      failures += PathExists(d.DynPass()) ? 0 : 1;
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace

// A FIFO at a cache's name (another account may make one in a shared write
// folder): every reader and the direct writers refuse it at once with the
// name, none waits for its other end or writes into it.
TEST(CacheFiles, AFifoAtTheNameIsRefusedNotWaitedOn) {
  TCacheDir d;
  ASSERT_EQ(::mkfifo(d.Backup().c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(d.DynPass().c_str(), 0600), 0);
  auto refused = [](const std::string& name) {
    return "File \"" + name + "\" is a FIFO, not a regular file: refused";
  };
  TBackupServerArray backups;
  TDynPassArray passwords;
  bool rewrite = false;
  std::u16string text, other;
  int32_t port = 0;
  const std::pair<std::string, std::function<void()>> cases[] = {
      {d.Backup(), [&] { ReadBackupServersFile(d.Backup(), backups, rewrite); }},
      {d.Backup(), [&] { LoadBackupServer(d.system, u"a.example", 1, text, port); }},
      {d.Backup(), [&] { SaveBackupServer(d.system, u"a.example", u"b.example", 1, 2); }},
      {d.Backup(), [&] { WriteBackupServersFile(d.Backup(), {}); }},
      {d.DynPass(), [&] { ReadDynPassFile(d.DynPass(), passwords); }},
      {d.DynPass(), [&] { FindDynamicPassword(d.system, u"e@x.example", u"s", text, other); }},
      {d.DynPass(), [&] { SaveDynamicPassword(d.system, u"e@x.example", u"s", u"pw"); }},
      {d.DynPass(), [&] { WriteDynPassFile(d.DynPass(), {}); }},
  };
  for (const auto& [name, call] : cases) {
    try {
      call();
      ADD_FAILURE() << name;
    } catch (const EFileException& e) {
      EXPECT_EQ(std::string(e.what()), refused(name));
    }
    struct stat st;
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
  }
}
