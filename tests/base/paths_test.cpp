/*
 * Checks how paths are expanded, resolved against a base directory and derived from the running
 * executable or the environment. The current directory and the environment belong to the whole
 * process, so tests change them through scope objects that restore them even when an assertion
 * leaves the test early. The temporary directory is declared before those scopes: destruction runs
 * in reverse, so the process has left the directory before its object goes away.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "support/file_test_util.h"

namespace {

// Sets environment variables for one test and restores them afterwards.
class TEnvScope {
 public:
  // A null value removes the variable. Only the first call for a name saves its original, so a
  // test may set HOME several times and still get the first value back.
  void Set(const std::string& name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = ::getenv(name.c_str());
      // The text is copied before setenv can invalidate the pointer from getenv; nullopt records
      // that the variable was unset, which differs from empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value, 1); else ::unsetenv(name.c_str());
  }
  ~TEnvScope() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs the test in a temporary current directory.
class TCwdScope {
 public:
  explicit TCwdScope(const std::string& dir) {
    char buf[PATH_MAX];
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    // A throw here leaves the object unconstructed, so its destructor does not run; the directory
    // has not changed at that point.
    if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir");
  }
  ~TCwdScope() { (void)::chdir(old_.c_str()); }

 private:
  std::string old_;
};

std::string RealProgram() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminating zero, so the length comes from its result; a failure gives an
  // empty string.
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST(Paths, PathKind) {
  EXPECT_EQ(PathKind(u"/x"), kPathAbsolute);
  EXPECT_EQ(PathKind(u"x/y"), kPathRelative);
  EXPECT_EQ(PathKind(u""), kPathRelative);
  EXPECT_EQ(PathKind(u"\\x"), kPathRelative);
}

TEST(Paths, ExpansionOfSeparatorsHomeAndDotSegments) {
  TTestDir dir;
  TCwdScope cwd(dir.path());
  TEnvScope env;
  env.Set("HOME", "/home/op");
  const std::string here = dir.path();
  // The tilde stands for HOME only when alone or before a slash, so "~x" is an ordinary relative
  // name. Going above the root stays at the root: /a/../../../b gives /b. A final dot segment
  // leaves a trailing slash, as /a/b/.. gives /a/.
  const std::map<std::string, std::string> cases = {
      {"a\\b", here + "/a/b"},  {"~", "/home/op"},      {"~/x", "/home/op/x"},  {"~x", here + "/~x"},
      {"/a/./b", "/a/b"},       {"/a/b/../c", "/a/c"},  {"/../a", "/a"},        {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},          {"/a/b/", "/a/b/"},     {"", here + "/"},       {"/a/../../../b", "/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ExpandFileNameA(in), out) << in;
  env.Set("HOME", "/");
  EXPECT_EQ(ExpandFileNameA("~/x"), "/x");
  // Without HOME the tilde expands as if the home were the root.
  env.Set("HOME", nullptr);
  EXPECT_EQ(ExpandFileNameA("~/x"), "/x");
}

TEST(Paths, ResolvePathAgainstABase) {
  EXPECT_EQ(ResolvePath(u"/var/log/x.log", u"/opt/app"), u"/var/log/x.log");
  EXPECT_EQ(ResolvePath(u"/a/./b", u"/opt/app"), u"/a/./b");  // absolute paths are never normalised
  // A relative path is joined to the base first and then normalised, so "logs/.." cancels out.
  EXPECT_EQ(ResolvePath(u"logs/../x.log", u"/opt/app"), u"/opt/app/x.log");
  EXPECT_EQ(ResolvePath(u"", u"/opt/app"), u"/opt/app/");
  EXPECT_EQ(ResolvePath(u"d\u00e9j\u00e0.wav", u"/opt/\u00e9t\u00e9/"), u"/opt/\u00e9t\u00e9/d\u00e9j\u00e0.wav");
}

TEST(Paths, ConfiguredPathsAndFiles) {
  EXPECT_EQ(ResolveConfiguredPath(u" \t ", u"log/zol.log", u"/opt/app"), u"/opt/app/log/zol.log");
  EXPECT_EQ(ResolveConfiguredPath(u"  x.log ", u"d", u"/opt/app"), u"/opt/app/x.log");
  EXPECT_EQ(ResolveConfiguredPath(u"", u" sp", u"/opt"), u"/opt/ sp");  // the default is not trimmed

  // A bare file name goes to the third argument's directory, but a name with a separator of either
  // kind is resolved against the fourth.
  EXPECT_EQ(ResolveConfiguredFile(u" x.pid ", u"d.pid", u"/var/run", u"/opt/app"), u"/var/run/x.pid");
  EXPECT_EQ(ResolveConfiguredFile(u"", u"d.pid", u"/var/run", u"/opt/app"), u"/var/run/d.pid");
  EXPECT_EQ(ResolveConfiguredFile(u"run/x.pid", u"d.pid", u"/var/run", u"/opt/app"), u"/opt/app/run/x.pid");
  EXPECT_EQ(ResolveConfiguredFile(u"run\\x.pid", u"d.pid", u"/var/run", u"/opt/app"), u"/opt/app/run/x.pid");
  EXPECT_EQ(ResolveConfiguredFile(u"/tmp/./x.pid", u"d.pid", u"/var/run", u"/opt/app"), u"/tmp/./x.pid");
}

TEST(Paths, ProgramLocationComesFromTheRunningFile) {
  TTestDir dir;
  std::string real = RealProgram();
  std::string before = ProgramFileNameA();
  {
    TCwdScope cwd(dir.path());
    // The name must not depend on the current directory, so it is read again from another one.
    EXPECT_EQ(ProgramFileNameA(), before);
  }
  EXPECT_EQ(before, real);
  std::string dirPart = real.substr(0, real.rfind('/') + 1);
  // Widening byte by byte gives the expected text for an ASCII path.
  EXPECT_EQ(ProgramDirSlash(), std::u16string(dirPart.begin(), dirPart.end()));
  EXPECT_EQ(ProgramDir() + u"/", ProgramDirSlash());
}

TEST(Paths, TempDirTakesTheFirstSetVariableOnly) {
  TTestDir good;
  TEnvScope env;
  std::string real = RealProgram();
  std::string programDir = real.substr(0, real.rfind('/') + 1);
  // Clears all four names so that the environment of the test run cannot decide the result.
  for (const char* v : {"TEMP", "TMP", "TMPDIR", "TEMPDIR"}) env.Set(v, nullptr);
  EXPECT_EQ(GetTempDir(), programDir);

  // Extra trailing slashes are reduced to one.
  env.Set("TMPDIR", (good.path() + "//").c_str());
  EXPECT_EQ(GetTempDir(), good.path() + "/");
  env.Set("TMP", "");  // empty counts as unset
  EXPECT_EQ(GetTempDir(), good.path() + "/");
  // The first non-empty variable decides even if its directory does not exist; the fallback is
  // then the program's directory.
  env.Set("TEMP", (good / "missing").c_str());
  EXPECT_EQ(GetTempDir(), programDir);  // TMPDIR is not looked at
  // The test never creates "sub", so the dot segments must be resolved as text before the
  // directory is looked up.
  env.Set("TEMP", (good.path() + "/sub/..").c_str());
  EXPECT_EQ(GetTempDir(), good.path() + "/");
}

}  // namespace
