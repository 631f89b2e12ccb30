/*
 * Feeds word lists to TGetopt and checks the options, leftover words and exceptions that come out.
 * ParseArgs() registers the long options, calls GetOpt() until it returns false, writing each
 * option into one text, and reads the leftover words after that loop; an EGetoptException ends the
 * reading early and its message is kept. The table test compares these results, while the other
 * two tests use TGetopt directly to look at the exception's fields and at the argc/argv
 * constructor.
 */
#include "base/getopt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TRun {
  std::string options;  // "p u w=66 [level]=3": each option read, with its argument
  std::vector<std::string> rest;
  std::string error;
};

// The program's own option set, plus an optional-argument option and two
// long options without a short character.
TRun ParseArgs(const std::vector<std::string>& args) {
  // One colon after a letter asks for an argument, two make it optional and none means no
  // argument: "w:" turns "-w 66" into w=66, while "o::" also accepts a bare "-o".
  TGetopt g("r:c:w:m:9:hupo::", args);
  const char* longs[][2] = {{"pidfile", "p"}, {"deli", "r"},  {"delimiter", "r"}, {"utf", "u"},
                            {"utf8", "u"},    {"cfg", "c"},   {"config", "c"},    {"width", "w"},
                            {"meter", "m"},   {"audio-init-catch-std", "9"},     {"help", "h"}};
  for (auto& l : longs) g.AddLongOpt(l[0], l[1][0]);
  g.AddLongOptEx("level", 0, kGetoptRequiredArgument);
  g.AddLongOptEx("verbose", 0, kGetoptNoArgument);
  TRun r;
  try {
    while (g.GetOpt()) {
      if (!r.options.empty()) r.options += ' ';
      r.options += g.OptionChar() != 0 ? std::string(1, g.OptionChar()) : "[" + g.LongName() + "]";
      // A long option with a short character is reported by that character with LongFlag() false,
      // so "--width=80" reads as w=80. A mismatch adds "!flag", which no expected text contains,
      // so the case fails.
      if (g.LongFlag() != (g.OptionChar() == 0)) r.options += "!flag";
      if (!g.OptionArgument().empty()) r.options += "=" + g.OptionArgument();
    }
    for (int32_t i = 0; i < g.RestCount(); ++i) r.rest.push_back(g.Get(i));
    // One past the last leftover word, Get() must give an empty string and not throw.
    EXPECT_EQ(g.Get(g.RestCount()), "");
  } catch (const EGetoptException& e) {
    r.error = e.what();
  }
  return r;
}

struct TCase {
  std::vector<std::string> args;
  std::string options;
  std::vector<std::string> rest;
  std::string error;
};

// Parsing stops at the first word that is no option, so "a -p" leaves both words; a lone "-" stops
// it too and is kept, while "--" is dropped. A word starting with "-" is not taken as an argument,
// which makes "-w -5" an error but "-o -p" two options. Leftover words are trimmed, arguments are
// not.
TEST(Getopt, EdgeCases) {
  const std::string kMissing = "Required argument missing!";
  const std::string kNoArgs = "This long parameter expects no arguments!";
  const std::string kBadLong = "Invalid long command line option encountered!";
  const std::string kBadShort = "Invalid command line option encountered!";
  const TCase cases[] = {
      {{}, "", {}, ""},
      {{"-pu"}, "p u", {}, ""},
      {{"-p", "-u"}, "p u", {}, ""},
      {{"-w66"}, "w=66", {}, ""},
      {{"-w", "66"}, "w=66", {}, ""},
      {{"-pw66", "run"}, "p w=66", {"run"}, ""},
      {{"-w", "-5"}, "", {}, kMissing},
      {{"-w"}, "", {}, kMissing},
      {{"--width=80"}, "w=80", {}, ""},
      {{"--width", "80"}, "w=80", {}, ""},
      {{"--width="}, "", {}, kMissing},
      {{"--width", "--help"}, "", {}, kMissing},
      {{"---width=5"}, "w=5", {}, ""},
      {{"--pidfile=1"}, "", {}, kNoArgs},
      {{"--pidfile="}, "", {}, kNoArgs},
      {{"--pidfile", "1"}, "p", {"1"}, ""},
      {{"--colour"}, "", {}, kBadLong},
      {{"--Width=80"}, "", {}, kBadLong},
      {{"--widths"}, "", {}, kBadLong},
      {{"-x"}, "", {}, kBadShort},
      {{"-:"}, "", {}, kBadShort},
      {{"-pux"}, "", {}, kBadShort},
      {{"--", "-p", "x"}, "", {"-p", "x"}, ""},
      {{"-p", "--", "--help"}, "p", {"--help"}, ""},
      {{"-"}, "", {"-"}, ""},
      {{"-p", "-", "-u"}, "p", {"-", "-u"}, ""},
      {{"a"}, "", {"a"}, ""},
      {{"a", "-p"}, "", {"a", "-p"}, ""},
      {{"-c", " my.cfg", "status", " x "}, "c= my.cfg", {"status", "x"}, ""},
      {{"--config", "a.cfg", "--utf8", "run"}, "c=a.cfg u", {"run"}, ""},
      {{"--help", "run"}, "h", {"run"}, ""},
      {{"-o"}, "o", {}, ""},
      {{"-ox"}, "o=x", {}, ""},
      {{"-o", "val", "run"}, "o=val", {"run"}, ""},
      {{"-o", "-p"}, "o p", {}, ""},
      {{"--level=3"}, "[level]=3", {}, ""},
      {{"--level"}, "", {}, kMissing},
      {{"--verbose", "x"}, "[verbose]", {"x"}, ""},
      {{"--verbose=1"}, "", {}, kNoArgs},
  };
  for (const TCase& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "<" + a + ">";
    SCOPED_TRACE(label);
    TRun r = ParseArgs(c.args);
    EXPECT_EQ(r.error, c.error);
    // On an error the options read before the throw are not compared: "-pux" leaves "p u" behind,
    // though its row holds an empty text.
    if (c.error.empty()) {
      EXPECT_EQ(r.options, c.options);
      EXPECT_EQ(r.rest, c.rest);
    }
  }
}

TEST(Getopt, ErrorNamesTheOptionAndArgument) {
  TGetopt g("hup", std::vector<std::string>{"-p", "-ux"});
  g.AddLongOpt("help", 'h');
  // The two good calls read p, then u from the cluster "-ux"; the third meets the unknown x.
  ASSERT_TRUE(g.GetOpt());
  ASSERT_TRUE(g.GetOpt());
  try {
    g.GetOpt();
    FAIL() << "no exception";
  } catch (const EGetoptException& e) {
    EXPECT_EQ(e.Option, "x");
    EXPECT_EQ(e.Argument, "-ux");
    EXPECT_EQ(e.Position, 2);
  }

  // For a long option, Option carries the bare name, without dashes or "=red", and Argument the
  // whole word.
  TGetopt l("hup", std::vector<std::string>{"--colour=red"});
  l.AddLongOpt("help", 'h');
  try {
    l.GetOpt();
    FAIL() << "no exception";
  } catch (const EGetoptException& e) {
    EXPECT_EQ(e.Option, "colour");
    EXPECT_EQ(e.Argument, "--colour=red");
  }
}

TEST(Getopt, ArgcArgvSkipsTheProgramName) {
  const char* argv[] = {"zolconsole", "-u", "status"};
  TGetopt g("u", 3, argv);
  ASSERT_TRUE(g.GetOpt());
  EXPECT_EQ(g.OptionChar(), 'u');
  EXPECT_FALSE(g.GetOpt());
  ASSERT_EQ(g.RestCount(), 1);
  EXPECT_EQ(g.Get(0), "status");
}

}  // namespace
