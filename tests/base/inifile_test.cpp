/*
 * Runs TIniFileUTF8 against real files: what loading accepts, how the typed readers fall back to
 * defaults, and what a save leaves on disk. An edit changes the model in memory and marks it
 * modified; SaveIfModified() or the destructor then writes the file, which is why many tests keep
 * the object in an inner block and read the file after it. Later tests force awkward saves, with
 * links, leftover temporary files, a missing directory and a killed process, and check that a
 * failed save leaves the old content whole. The last test reads lines without the class.
 */
#include "base/inifile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_test_util.h"

namespace {

// Each test gets a fresh directory. A test's local objects are destroyed before TearDown() runs,
// so a save made by a destructor still finds the directory and leaves nothing behind.
class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X letters, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/zol-ini-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/zol.cfg";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  bool Exists(const std::string& name) const { return access((dir_ + "/" + name).c_str(), F_OK) == 0; }

  std::string dir_;
  std::string path_;
};

// key0 stands before any section and is dropped. "[Broken" has no closing bracket, so it is passed
// over and "after" still belongs to Main; "[main]" differs in case alone and continues that
// section, which gives five keys in all. The text behind "[ Main ]" and the blanks inside the
// brackets are ignored.
TEST_F(IniFileTest, LoadsHeadersKeysAndValuesByTheLineRules) {
  WriteFile(path_,
            "\xEF\xBB\xBF; comment\r\n"
            "key0=before any section\n"
            "  [ Main ]  trailing text\r\n"
            "name = value \n"
            "\tTabbed\t=x\ty\n"
            "NAME=second\n"
            "[Broken\n"
            "after=broken header\n"
            "# another comment\n"
            "=no key\n"
            "no equals sign\n"
            "empty=\n"
            "[main]\n"
            "More=merged\n"
            "[Caf\xC3\xA9]\n"
            "Cl\xC3\xA9=\xE2\x82\xAC\n");
  TIniFileUTF8 ini(path_, true);
  EXPECT_TRUE(ini.Loaded());
  EXPECT_FALSE(ini.Modified());
  ASSERT_EQ(ini.Sections().Count(), 2);
  EXPECT_EQ(ini.Sections().GetText(0), u"Main");
  const auto& keys = ini.Sections().Object(0);
  ASSERT_EQ(keys.Count(), 5);
  EXPECT_EQ(keys.GetText(0), u"name");  // spelled as first met, value of the later line
  EXPECT_EQ(keys.Object(0), u"second");
  EXPECT_EQ(keys.GetText(1), u"Tabbed");
  EXPECT_EQ(keys.Object(1), u"x\ty");
  EXPECT_EQ(keys.GetText(2), u"after");
  EXPECT_EQ(keys.GetText(3), u"empty");
  EXPECT_EQ(keys.GetText(4), u"More");
  EXPECT_EQ(ini.ReadRawValue(u"MAIN", u"Name", u"d"), u"second");
  EXPECT_EQ(ini.ReadRawValue(u"Main", u"key0", u"d"), u"d");
  EXPECT_EQ(ini.ReadRawValue(u"CAF\u00C9", u"CL\u00C9", u""), u"\u20AC");  // Latin-1 letters ignore case
}

// The raw reader keeps the blanks on both sides of the value, ReadConfigString() trims both sides
// and ReadConfigStringLeft() just the left one.
TEST_F(IniFileTest, BlanksAroundKeyAndValue) {
  WriteFile(path_, "[S]\nkey = value \nnum= 5 \nlead= 5\nempty=\n");
  TIniFileUTF8 ini(path_, true);
  EXPECT_EQ(ini.ReadRawValue(u"S", u"key", u""), u" value ");
  EXPECT_EQ(ini.ReadConfigString(u"S", u"key", u"d"), u"value");
  EXPECT_EQ(ini.ReadConfigStringLeft(u"S", u"key", u"d"), u"value ");
  EXPECT_EQ(ini.ReadConfigInteger(u"S", u"num", 7), 5);
  EXPECT_EQ(ini.ReadConfigInteger3(u"S", u"num", 1, 2, 3), 5);
  EXPECT_FALSE(ini.ReadConfigBoolOrInt(u"S", u"num", false));  // the trailing blank makes it invalid
  EXPECT_TRUE(ini.ReadConfigBoolOrInt(u"S", u"lead", false));
  EXPECT_EQ(ini.ReadConfigString(u"S", u"empty", u" d "), u" d ");
  // The first default is for a missing key, the second for an empty value.
  EXPECT_EQ(ini.ReadConfigString2(u"S", u"empty", u"missing", u"blank"), u"blank");
  EXPECT_EQ(ini.ReadConfigString2(u"S", u"nokey", u"missing", u"blank"), u"missing");
  // The three defaults stand for a missing key, an empty value and a text that is no number, in
  // this order.
  EXPECT_EQ(ini.ReadConfigInteger3(u"S", u"empty", 1, 2, 3), 2);
  EXPECT_EQ(ini.ReadConfigInteger3(u"S", u"key", 1, 2, 3), 3);
  EXPECT_EQ(ini.ReadConfigInteger3(u"X", u"num", 1, 2, 3), 1);
  EXPECT_TRUE(ini.ReadConfigBoolOrInt(u"X", u"num", true));
}

TEST_F(IniFileTest, TypedReaders) {
  WriteFile(path_,
            "[T]\nbig=-9223372036854775808\nover=2147483648\nyes= on \nword=maybe\n"
            "zero=0\nf1=1.25\nf2=1,25\nf3=+2.5e1\nbad=1.5x\nnan=nan\ninf=-Infinity\nhuge=1e39\n");
  TIniFileUTF8 ini(path_, true);
  EXPECT_EQ(ini.ReadConfigInt64(u"T", u"big", 1), INT64_MIN);
  // 2147483648 is one more than an int32_t holds, so the default is returned, not a wrapped
  // number; the 64-bit reader takes it.
  EXPECT_EQ(ini.ReadConfigInteger(u"T", u"over", 9), 9);
  EXPECT_EQ(ini.ReadConfigInt64(u"T", u"over", 9), 2147483648LL);
  EXPECT_TRUE(ini.ReadConfigBool(u"T", u"yes", false));
  EXPECT_TRUE(ini.ReadConfigBool(u"T", u"word", true));
  EXPECT_FALSE(ini.ReadConfigBool(u"T", u"zero", true));
  EXPECT_TRUE(ini.ReadConfigBool(u"T", u"missing", true));
  EXPECT_FALSE(ini.ReadConfigBoolOrInt(u"T", u"zero", true));
  EXPECT_FLOAT_EQ(ini.ReadConfigFloat(u"T", u"f1", 9.f), 1.25f);
  // The decimal separator is a point unless another is passed, and then the point is no longer
  // accepted.
  EXPECT_FLOAT_EQ(ini.ReadConfigFloat(u"T", u"f2", 9.f), 9.f);
  EXPECT_FLOAT_EQ(ini.ReadConfigFloat(u"T", u"f2", 9.f, u','), 1.25f);
  EXPECT_FLOAT_EQ(ini.ReadConfigFloat(u"T", u"f1", 9.f, u','), 9.f);
  EXPECT_FLOAT_EQ(ini.ReadConfigFloat(u"T", u"f3", 9.f), 25.f);
  EXPECT_FLOAT_EQ(ini.ReadConfigFloat(u"T", u"bad", 9.f), 9.f);
  EXPECT_FLOAT_EQ(ini.ReadConfigFloat(u"T", u"missing", 0.5f), 0.5f);
  // A gain or threshold must be a number: no NaN or infinity gets through.
  for (const char16_t* key : {u"nan", u"inf", u"huge"}) {
    // 1e39 lies above the largest float, about 3.4e38, and would turn into infinity.
    EXPECT_FLOAT_EQ(ini.ReadConfigFloat(u"T", key, 0.5f), 0.5f);
  }
}

// Lines are counted from 1, comments included. A CR is accepted before LF but is invalid inside a
// line. One byte-order mark is dropped, a second is not. A section name that is empty or blank is
// a wrong format, reported by its own exception type.
TEST_F(IniFileTest, InvalidContentNamesTheLine) {
  struct Case {
    const char* content;
    const char* message;
    bool wrongFormat;
  };
  const Case cases[] = {
      {"[S]\nok=1\nbad=\x01\n", "Invalid characters on text line 3", false},
      {"[S]\nbad=a\x04z\nnext=1\n", "Invalid characters on text line 2", false},
      {"[S]\n\x04", "Invalid characters on text line 2", false},
      {"[S]\r\nk=v\rw\r\n", "Invalid characters on text line 2", false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF[Auth]\nCallsign=x\n", "Invalid characters on text line 1", false},
      {"[S]\n[ \t ] text\n", "Wrong format on text line 2", true},
      {"; c\n[]\n", "Wrong format on text line 2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    WriteFile(path_, c.content);
    try {
      TIniFileUTF8 ini(path_, true);
      ADD_FAILURE() << "loaded";
    } catch (const EIniFileUTF8ExceptionWrongFormat& e) {
      EXPECT_TRUE(c.wrongFormat);
      EXPECT_STREQ(e.what(), c.message);
    } catch (const EIniFileUTF8ExceptionInvalidCharacters& e) {
      EXPECT_FALSE(c.wrongFormat);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(IniFileTest, MissingFile) {
  // The second argument says whether the file must exist: with true a missing file throws, with
  // false the object starts empty.
  EXPECT_THROW(TIniFileUTF8(path_, true), EFileExceptionOpenError);
  {
    TIniFileUTF8 ini(path_, false);
    EXPECT_FALSE(ini.Loaded());
    EXPECT_EQ(ini.Sections().Count(), 0);
  }
  EXPECT_FALSE(Exists("zol.cfg"));  // nothing changed, nothing written
  {
    TIniFileUTF8 ini(path_, false);
    // There is no explicit save: the destructor at the end of the block writes the file.
    ini.WriteConfigString(u"Auth", u"Password", u"secret");
  }
  EXPECT_EQ(ReadFile(path_), "[Auth]\nPassword=secret\n");
  EXPECT_EQ(ModeOf(path_), 0600u);  // a new configuration file holds a password
}

// An operator's notes are data: an edit changes only its key's line, and
// comments, blank lines, empty sections, the byte-order mark and CRLF line
// ends stay byte for byte.
TEST_F(IniFileTest, SaveChangesOnlyTheLinesOfTheEditedKeys) {
  WriteFile(path_,
            "\xEF\xBB\xBF; notes\r\n[Empty]\r\n; kept\r\n[A]\r\n  x = 1\r\ny=2\r\n\r\n; about B\r\n"
            "[B]\r\nz=3\r\nw=4");
  {
    TIniFileUTF8 ini(path_, true);
    // A key is found without regard to case, and its line keeps the old spelling and indent: "  x
    // = 1" becomes "  x = new ".
    ini.WriteConfigString(u"a", u"X", u" new ");
    // A new key goes after the last key line of its section, ahead of the blank line, so that ";
    // about B" stays next to [B].
    ini.WriteConfigString(u"A", u"n", u"6");
    // A section that does not exist yet is added at the end of the file, after an empty line.
    ini.WriteConfigString(u"C", u"\u00E9", u"\u20AC");
    EXPECT_TRUE(ini.DeleteConfigKey(u"B", u"z"));
    EXPECT_FALSE(ini.DeleteConfigKey(u"B", u"z"));
    EXPECT_FALSE(ini.DeleteConfigKey(u"None", u"z"));
    // w=4 has no line end; it gets one before v follows, in the CRLF style of the file.
    ini.WriteConfigString(u"B", u"v", u"5");
    EXPECT_EQ(ini.ReadRawValue(u"A", u"x", u"-"), u" new ");
    EXPECT_TRUE(ini.Modified());
    ini.SaveIfModified();
    EXPECT_FALSE(ini.Modified());
  }
  EXPECT_EQ(ReadFile(path_),
            "\xEF\xBB\xBF; notes\r\n[Empty]\r\n; kept\r\n[A]\r\n  x = new \r\ny=2\r\nn=6\r\n\r\n; about B\r\n"
            "[B]\r\nw=4\r\nv=5\r\n\r\n[C]\r\n\xC3\xA9=\xE2\x82\xAC\r\n");
  EXPECT_FALSE(Exists(".zol.cfg.$new"));
  EXPECT_FALSE(Exists(".zol.cfg.$old"));
  {
    TIniFileUTF8 ini(path_, true);
    // The section header stays when its last key is gone.
    EXPECT_TRUE(ini.DeleteConfigKey(u"C", u"\u00C9"));
  }
  EXPECT_EQ(ReadFile(path_),
            "\xEF\xBB\xBF; notes\r\n[Empty]\r\n; kept\r\n[A]\r\n  x = new \r\ny=2\r\nn=6\r\n\r\n; about B\r\n"
            "[B]\r\nw=4\r\nv=5\r\n\r\n[C]\r\n");
}

// A key written twice reads as its last line, so that line is the one
// changed; a deletion takes every line of the key, so that no earlier one
// comes back. A section written twice takes a new key in its last part.
TEST_F(IniFileTest, RepeatedKeysAndSections) {
  WriteFile(path_, "[S]\nk=1\nk=2\n[T]\nt=1\n[s]\nother=1\n; end\n");
  {
    TIniFileUTF8 ini(path_, true);
    ini.WriteConfigString(u"S", u"K", u"3");
    // [s] is the last part of section S, so the key lands there, after other=1 and before the
    // final comment.
    ini.WriteConfigString(u"S", u"new", u"4");
  }
  EXPECT_EQ(ReadFile(path_), "[S]\nk=1\nk=3\n[T]\nt=1\n[s]\nother=1\nnew=4\n; end\n");
  {
    TIniFileUTF8 ini(path_, true);
    EXPECT_EQ(ini.ReadRawValue(u"S", u"k", u""), u"3");
    EXPECT_TRUE(ini.DeleteConfigKey(u"S", u"k"));
    EXPECT_EQ(ini.ReadRawValue(u"S", u"k", u"gone"), u"gone");
  }
  EXPECT_EQ(ReadFile(path_), "[S]\n[T]\nt=1\n[s]\nother=1\nnew=4\n; end\n");
}

// Only a regular file (or a link to one) of bounded size is read: a FIFO
// without a writer would block for ever and a device never ends.
TEST_F(IniFileTest, RefusesSpecialAndOversizedFiles) {
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir_ + "/fifo").c_str(), (dir_ + "/fifolink").c_str()), 0);
  const std::pair<std::string, const char*> cases[] = {
      {dir_ + "/fifo", "a FIFO"},
      {dir_ + "/fifolink", "a FIFO"},
      {"/dev/zero", "a character device"},
      {dir_, "a directory"}};
  for (const auto& [name, kind] : cases) {
    try {
      // Passing false excuses a missing file, not one that is there but of the wrong kind.
      TIniFileUTF8 ini(name, false);
      ADD_FAILURE() << name;
    } catch (const EFileExceptionOpenError& e) {
      EXPECT_EQ(std::string(e.what()), "File \"" + name + "\" is " + kind + ", not a regular file: refused");
    }
  }
  // The value alone has 4194304 bytes; header, key and line end add 7, which puts the file over
  // the limit.
  WriteFile(path_, "[S]\nk=" + std::string(4 << 20, 'x') + "\n");
  try {
    TIniFileUTF8 ini(path_, true);
    ADD_FAILURE();
  } catch (const EFileException& e) {
    EXPECT_EQ(std::string(e.what()), "File \"" + path_ + "\" is larger than 4194304 bytes");
  }
  // A link to a regular file is read as the file.
  WriteFile(path_, "[S]\nk=v\n");
  ASSERT_EQ(symlink(path_.c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_EQ(TIniFileUTF8(dir_ + "/link", true).ReadRawValue(u"S", u"k", u""), u"v");
}

// Lines the loader passes over (other than comments and empty lines) are
// not in the model, but they are the operator's text: a save keeps them.
TEST_F(IniFileTest, SaveKeepsLinesTheLoaderPassedOver) {
  struct Case {
    const char* content;
    const char* saved;
  };
  // The rows also fix where a new key goes: after the last key line of the section or, when it has
  // none, straight after the header, as in the third and fourth rows.
  const Case cases[] = {
      {"Callsign=before any section\n[Auth]\nPassword=x\n", "Callsign=before any section\n[Auth]\nPassword=new\n"},
      {"[Auth]\nPassword=x\n[Broken\nCallsign=y\n", "[Auth]\nPassword=new\n[Broken\nCallsign=y\n"},
      {"; fine\n\n[Auth]\nno equals sign\n", "; fine\n\n[Auth]\nPassword=new\nno equals sign\n"},
      {"[Auth]\n=no key\n", "[Auth]\nPassword=new\n=no key\n"},
      {"[Auth]\nk=1\n[\n", "[Auth]\nk=1\nPassword=new\n[\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(path_, c.content);
    {
      TIniFileUTF8 ini(path_, true);
      ini.WriteConfigString(u"Auth", u"Password", u"new");
      ini.SaveIfModified();
    }
    EXPECT_EQ(ReadFile(path_), c.saved);
    EXPECT_EQ(TIniFileUTF8(path_, true).ReadRawValue(u"Auth", u"Password", u""), u"new");
  }
}

// What a write leaves in the model is what a load of the saved file gives,
// the blanks kept after "=" included.
TEST_F(IniFileTest, WrittenValueReadsAsTheSavedLine) {
  WriteFile(path_, "[Radio]\nPTT = GPIO:17\nCOS=\t GPIO:4\n");
  TIniFileUTF8 ini(path_, true);
  // The blank after "=" stays in the line, so the model must read " GPIO:22" and not the bare text
  // that was passed.
  ini.WriteConfigString(u"Radio", u"PTT", u"GPIO:22");
  // An empty value drops the blanks after "=" too, which leaves "COS=".
  ini.WriteConfigString(u"Radio", u"COS", u"");
  ini.SaveIfModified();
  EXPECT_EQ(ReadFile(path_), "[Radio]\nPTT = GPIO:22\nCOS=\n");
  TIniFileUTF8 again(path_, true);
  // The two defaults differ, so a key missing from both objects does not count as a match.
  for (const char16_t* key : {u"PTT", u"COS"})
    EXPECT_EQ(ini.ReadRawValue(u"Radio", key, u"-"), again.ReadRawValue(u"Radio", key, u"+"));
}

// A save never writes a file that the next load would refuse as too large.
TEST_F(IniFileTest, SaveRefusesContentOverTheReadLimit) {
  WriteFile(path_, "[S]\nk=1\n");
  TIniFileUTF8 ini(path_, true);
  ini.WriteConfigString(u"S", u"big", std::u16string(4u << 20, u'x'));
  // A refused save leaves the old file, no temporary file and a model still marked as modified.
  const std::string message = MessageOf([&] { ini.SaveIfModified(); });
  EXPECT_NE(message.find("over the limit of 4194304 bytes"), std::string::npos) << message;
  EXPECT_TRUE(ini.Modified());
  EXPECT_EQ(ReadFile(path_), "[S]\nk=1\n");
  EXPECT_FALSE(Exists(".zol.cfg.$new"));
  ini.DeleteConfigKey(u"S", u"big");  // so that the destructor's save fits
}

// A save puts a new file in place of the old one, so mode and owner have to be carried over.
// chmod() sets the starting mode exactly, whatever the umask is.
TEST_F(IniFileTest, SaveKeepsTheModeOfTheReplacedFile) {
  for (mode_t mode : {0600u, 0640u, 0604u}) {
    WriteFile(path_, "[S]\nk=1\n");
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    {
      TIniFileUTF8 ini(path_, true);
      ini.WriteConfigString(u"S", u"k", u"2");
    }
    EXPECT_EQ(ModeOf(path_), mode);
    EXPECT_EQ(ReadFile(path_), "[S]\nk=2\n");
  }
  if (geteuid() == 0) {  // root editing a file of another user leaves it that user's
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    {
      TIniFileUTF8 ini(path_, true);
      ini.WriteConfigString(u"S", u"k", u"3");
    }
    struct stat st{};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

// A configuration file reached through a link (often one under /etc) gets
// the new content and the link stays; a file with other hard links is not
// parted from them.
TEST_F(IniFileTest, SaveThroughALinkReplacesTheFileItLeadsTo) {
  ASSERT_EQ(mkdir((dir_ + "/etc").c_str(), 0700), 0);
  const std::string real = dir_ + "/etc/zol.cfg";
  WriteFile(real, "[S]\nk=1\n");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink("etc/zol.cfg", path_.c_str()), 0);
  {
    TIniFileUTF8 ini(path_, true);
    ini.WriteConfigString(u"S", u"k", u"2");
  }
  struct stat st{};
  // lstat() looks at the link itself; stat() would follow it and hide that it had been replaced by
  // a file.
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(real), "[S]\nk=2\n");
  EXPECT_EQ(ModeOf(real), 0640u);
  EXPECT_EQ(Entries(dir_ + "/etc"), std::vector<std::string>{"zol.cfg"});

  const std::string other = dir_ + "/etc/other.cfg";
  ASSERT_EQ(link(real.c_str(), other.c_str()), 0);
  const std::string message =
      "File \"" + real + "\" has 2 hard links: replacing it would leave the other names with the old content";
  // Two saves fail here: the explicit one, whose message MessageOf() returns, and the one in the
  // destructor at the end of the block, since the object is still modified. The catch is for the
  // second.
  try {
    TIniFileUTF8 ini(path_, true);
    ini.WriteConfigString(u"S", u"k", u"3");
    EXPECT_EQ(MessageOf([&] { ini.SaveIfModified(); }), message);
  } catch (const EFileException& e) {
    EXPECT_EQ(e.what(), message);  // the save on destruction refuses too
  }
  EXPECT_EQ(ReadFile(real), "[S]\nk=2\n");
  struct stat a{}, b{};
  ASSERT_EQ(stat(real.c_str(), &a), 0);
  ASSERT_EQ(stat(other.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
}

TEST_F(IniFileTest, LeftoverTemporaryFileIsNeitherFollowedNorBlocking) {
  WriteFile(path_, "[S]\nk=1\n");
  const std::string tmp = dir_ + "/.zol.cfg.$new";
  const std::string victim = dir_ + "/victim";
  WriteFile(victim, "untouched");
  // If the save wrote through this name as it stands, its bytes would end up in victim.
  ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
  {
    TIniFileUTF8 ini(path_, true);
    ini.WriteConfigString(u"S", u"k", u"2");
  }
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_EQ(ReadFile(path_), "[S]\nk=2\n");

  WriteFile(tmp, "half a file from an interrupted save");
  {
    TIniFileUTF8 ini(path_, true);
    ini.WriteConfigString(u"S", u"k", u"3");
  }
  EXPECT_EQ(ReadFile(path_), "[S]\nk=3\n");
  EXPECT_FALSE(Exists(".zol.cfg.$new"));
}

TEST_F(IniFileTest, FailedSaveKeepsModifiedAndReportsTheCreateError) {
  const std::string sub = dir_ + "/later";
  const std::string file = sub + "/zol.cfg";
  TIniFileUTF8 ini(file, false);
  ini.WriteConfigString(u"S", u"k", u"v");
  try {
    ini.SaveIfModified();
    ADD_FAILURE() << "saved into a missing directory";
  } catch (const EFileException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error [2] of creating file \"" + sub + "/.zol.cfg.$new\": No such file or directory");
  }
  EXPECT_TRUE(ini.Modified());
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  // The same object can save later, because the failed attempt kept the edit and the modified
  // mark.
  ini.SaveIfModified();
  EXPECT_EQ(ReadFile(file), "[S]\nk=v\n");
}

// Two contents of different length take turns, 30007 and 20007 bytes with header and key, so a mix
// of both or a cut file matches neither.
TEST_F(IniFileTest, KillDuringSaveLeavesOldOrNewFileWhole) {
  const std::string a(30000, 'a');
  const std::string b(20000, 'b');
  const std::string fileA = "[S]\nk=" + a + "\n";
  const std::string fileB = "[S]\nk=" + b + "\n";
  WriteFile(path_, fileA);
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  const auto checkWhole = [&](const std::string& when) {
    const std::string now = ReadFile(path_);
    EXPECT_TRUE(now == fileA || now == fileB) << when << ": " << now.size() << " bytes";
    EXPECT_EQ(ModeOf(path_), 0640u) << when;
  };

  // Killed at random points: a loaded machine decides where the kills land,
  // so this part proves only that no point breaks the file.
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    std::unique_ptr<TIniFileUTF8> ini;
    int i = 0;
    TChildLoop saver([&] {
      // The file is loaded in the child's first round, so ini stays null in the parent, which thus
      // holds no object that could write the file.
      if (!ini) ini = std::make_unique<TIniFileUTF8>(path_, true);
      ++i;
      ini->WriteConfigString(u"S", u"k", std::u16string(i % 2 ? a.size() : b.size(), i % 2 ? u'a' : u'b'));
      ini->SaveIfModified();
    });
    ASSERT_GE(saver.WaitRounds(1), 1) << "the saving child did not save";
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ASSERT_TRUE(saver.Stop()) << "the saving child did not end by SIGKILL";
    checkWhole("random kill " + std::to_string(round));
  }

  // Killed surely in the middle of writing the new file: the file size limit
  // ends the child with SIGXFSZ once that many bytes of it are written.
  for (const rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{4096}, rlim_t{12345}, rlim_t{20006}}) {
    // The random kills may leave either content. The child writes the other one, so that a save
    // that came through is noticed. The new file has at least 20007 bytes, so even the limit 20006
    // cuts it, one byte before the end.
    const bool nowA = ReadFile(path_) == fileA;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        TIniFileUTF8 ini(path_, true);
        const rlimit fsize{limit, limit};
        // Set after loading, since the limit concerns writes: going past it raises SIGXFSZ, which
        // ends the process by default.
        if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) _exit(4);
        ini.WriteConfigString(u"S", u"k", nowA ? std::u16string(b.size(), u'b') : std::u16string(a.size(), u'a'));
        ini.SaveIfModified();
      } catch (...) {
      }
      // _exit() skips the test framework's cleanup; a normal return would run TearDown() in the
      // child and delete the directory under the parent.
      _exit(3);  // the save ended without being killed
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "limit " << limit << ": status " << status;
    EXPECT_EQ(ReadFile(path_), nowA ? fileA : fileB) << "limit " << limit;
    EXPECT_EQ(ModeOf(path_), 0640u);
    // A killed process cannot tidy up, so the partial file remains, which shows that the kill came
    // after it was created.
    EXPECT_TRUE(Exists(".zol.cfg.$new")) << "limit " << limit;
  }
  {
    TIniFileUTF8 ini(path_, true);  // a leftover from a killed save does not block the next one
    ini.WriteConfigString(u"S", u"k", u"end");
  }
  EXPECT_EQ(ReadFile(path_), "[S]\nk=end\n");
  EXPECT_EQ(ModeOf(path_), 0640u);
  EXPECT_FALSE(Exists(".zol.cfg.$new"));
}

// Both CRs before LF are dropped, byte 04 is passed on and does not end the text, the empty line
// counts, and the last line needs no LF.
TEST(IniFileLineReader, SplitsLinesAndKeepsByte04) {
  char tmpl[] = "/tmp/zol-line-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string text = "one\r\r\ntwo\x04three\n\nlast";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  TTextFile f;
  ASSERT_EQ(TryOpenTextNamed(f, tmpl), 0);
  TByteBuf line;
  std::vector<std::string> lines;
  while (!f.Eof()) {
    ASSERT_EQ(ReadTextLine(f, line), 0);
    lines.push_back(line.Str());
    // Stops the loop should the end of the file never be reported.
    ASSERT_LT(lines.size(), 10u);
  }
  TryCloseText(f);
  unlink(tmpl);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two\x04three", "", "last"}));
}

}  // namespace
