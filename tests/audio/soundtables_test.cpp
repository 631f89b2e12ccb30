#include "audio/soundtables.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "base/utf8.h"
#include "support/tools.h"

namespace {

// Writes a table file and gives it a distinct time, so that a rewrite within
// the same clock tick still counts as a change.
void WriteTable(const std::string& path, const std::string& text, long stamp) {
  std::ofstream(path, std::ios::binary) << text;
  struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

template <class T>
struct TTable {
  TTempDir dir;
  std::string path = dir.File("table.cfg");
  T table{DecodeUtf8(path)};
  std::vector<std::u16string> errors;
  TTable() {
    table.OnError = [this](const std::u16string& e) { errors.push_back(e); };
  }
};

}  // namespace

TEST(ConnectSounds, FirstMatchingLineWins) {
  TTable<TZOLConnectSounds> t;
  WriteTable(t.path,
             "\xEF\xBB\xBF# comment\n"
             "* | * | Test net | net.wav\n"
             "SRV1 | 10024 | * | srv.wav\n"
             "srv1 | 70000 | * | bad-port.wav\n"
             "srv2 | | * | any-port.wav | extra | fields\n"
             "srv3 | 1 | x\n"
             "srv4 | 1 | x | \n"
             "xn--bcher-kva.example | * | * | idn.wav\n"
             "; another comment\n"
             "srv5 | 2\t | * | tab.wav\n",
             1000);
  struct Case {
    const char16_t* server;
    int32_t port;
    const char16_t* network;
    const char16_t* sound;  // nullptr: no match
  } cases[] = {
      {u"srv1", 10024, u"test net", u"net.wav"},  // the first line matches any server
      {u"srv1", 10024, u"Other", u"srv.wav"},
      {u"Srv1", 10025, u"Other", nullptr},
      {u"srv1", 70000, u"Other", nullptr},  // the line with the invalid port was skipped
      {u"srv2", 5, u"Other", u"any-port.wav"},
      {u"srv3", 1, u"Other", nullptr},
      {u"srv4", 1, u"Other", nullptr},
      {u"B\u00fccher.example", 9, u"Other", u"idn.wav"},
      {u"srv5", 2, u"Other", u"tab.wav"},
  };
  for (const auto& c : cases) {
    std::u16string sound = u"unchanged";
    const bool found = t.table.FindSound(c.server, c.port, c.network, sound);
    EXPECT_EQ(found, c.sound != nullptr) << EncodeUtf8(c.server) << " " << c.port;
    if (c.sound) {
      EXPECT_EQ(sound, c.sound);
    }
  }
  EXPECT_EQ(t.table.Entries().size(), 5u);
  EXPECT_TRUE(t.errors.empty());
}

TEST(RogerSounds, KeysFormatsAndErrors) {
  TTable<TZOLRogerSounds> t;
  WriteTable(t.path, "ab1cde  roger1.wav\n# c\n\nAB1CDE other.wav\nzz9\tz.wav ; comment\n", 1000);
  std::u16string sound;
  ASSERT_TRUE(t.table.FindSound(u"AB1CDE", sound));
  EXPECT_EQ(sound, u"roger1.wav");  // the first line of a key wins
  ASSERT_TRUE(t.table.FindSound(u"zz9", sound));
  EXPECT_EQ(sound, u"z.wav");
  EXPECT_FALSE(t.table.FindSound(u"nobody", sound));
  EXPECT_TRUE(t.errors.empty());

  struct Case {
    const char* text;
    const char16_t* error;
    int kept;
  } cases[] = {
      {"a 1.wav\nlonely\nb 2.wav\n", u"line 2: Invalid format", 1},
      {"a 1.wav\n\nkey # comment\n", u"line 3: Invalid format", 1},
      {"key;x\n", u"line 1: Invalid format", 0},
      {"a 1.wav\nb\x01 2.wav\n", u"line 2: Invalid characters", 1},
  };
  long stamp = 2000;
  for (const auto& c : cases) {
    t.errors.clear();
    WriteTable(t.path, c.text, ++stamp);
    t.table.FindSound(u"a", sound);
    EXPECT_EQ(t.errors, std::vector<std::u16string>{c.error}) << c.text;
    EXPECT_EQ(t.table.Count(), c.kept) << c.text;
  }
}

TEST(SoundTables, ReloadOnlyWhenTheFileChangesAndKeepTheTableWhenItGoes) {
  TTable<TZOLRogerSounds> t;
  TTable<TZOLConnectSounds> c;
  std::u16string sound;
  t.table.FindSound(u"k", sound);
  ASSERT_EQ(t.errors.size(), 1u);  // no file yet
  EXPECT_NE(t.errors[0].find(DecodeUtf8(t.path)), std::u16string::npos);

  WriteTable(t.path, "k first.wav\n", 1000);
  WriteTable(c.path, "* | * | * | first.wav\n", 1000);
  ASSERT_TRUE(t.table.FindSound(u"k", sound));
  EXPECT_EQ(sound, u"first.wav");
  ASSERT_TRUE(c.table.FindSound(u"h", 1, u"n", sound));
  EXPECT_EQ(sound, u"first.wav");

  // Same time and size: not read again, even though the text differs.
  WriteTable(t.path, "k other.wav\n", 1000);
  ASSERT_TRUE(t.table.FindSound(u"k", sound));
  EXPECT_EQ(sound, u"first.wav");
  // Edited: the next lookup sees it.
  WriteTable(t.path, "k edited.wav\n", 1001);
  ASSERT_TRUE(t.table.FindSound(u"k", sound));
  EXPECT_EQ(sound, u"edited.wav");

  // A connect table with a faulty read is installed not at all; a deleted
  // file keeps the last table and is reported at every lookup.
  std::remove(t.path.c_str());
  std::remove(c.path.c_str());
  t.errors.clear();
  c.errors.clear();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(t.table.FindSound(u"K", sound));
    EXPECT_EQ(sound, u"edited.wav");
    ASSERT_TRUE(c.table.FindSound(u"h", 1, u"n", sound));
  }
  EXPECT_EQ(t.errors.size(), 2u);
  EXPECT_EQ(c.errors.size(), 2u);
  mkdir(c.path.c_str(), 0700);  // a directory counts as missing
  c.table.FindSound(u"h", 1, u"n", sound);
  EXPECT_EQ(c.errors.size(), 3u);
}

// A FIFO nobody writes at a table's name: the lookup neither waits on it nor
// keeps the table it replaced; it says once what is there, as for any faulty
// file that has not changed since.
TEST(SoundTables, AFifoAtTheNameIsRefusedNotWaitedOn) {
  TTable<TZOLRogerSounds> t;
  TTable<TZOLConnectSounds> c;
  auto refused = [](const std::string& name) {
    return std::vector<std::u16string>{u"File \"" + DecodeUtf8(name) + u"\" is a FIFO, not a regular file: refused"};
  };
  ASSERT_EQ(mkfifo(t.path.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0);
  std::u16string sound;
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(t.table.FindSound(u"k", sound));
    EXPECT_FALSE(c.table.FindSound(u"h", 1, u"n", sound));
  }
  EXPECT_EQ(t.errors, refused(t.path));
  EXPECT_EQ(c.errors, refused(c.path));
}
