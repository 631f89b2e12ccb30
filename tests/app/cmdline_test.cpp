/*
 * Checks how an argument list becomes a command id, name, flags and option values. Most tests go
 * through Parse, which calls ParseCommandLine to fill the count and options and then hands both to
 * ClassifyCommand to settle the command. The first test instead compares the spelling table with
 * the command table directly.
 */
#include "app/cmdline.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

struct TParsed {
  bool Ok = false;
  uint8_t Id = 0;
  std::u16string Name;
  uint64_t Flags = 0;
  int32_t Count = 0;
  TZOLCLICommandLineOptions Options;
};

TParsed Parse(std::vector<std::string> args) {
  // The program name takes index 0, as in a real argv, so config positions count from it. It must
  // go in before the c_str() pointers are collected, since the insert moves the strings they point
  // into.
  args.insert(args.begin(), "zolconsole");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  TParsed r;
  // When ParseCommandLine refuses, ClassifyCommand is skipped: Id, Name and Flags keep their
  // defaults, while Options still carries the error text.
  r.Ok = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), r.Count, r.Options) &&
         ClassifyCommand(r.Count, r.Options, r.Id, r.Name, r.Flags);
  return r;
}

TEST(CommandTable, EverySpellingNamesARowAndEveryRowHasItsOwnName) {
  std::size_t commands = 0, spellings = 0;
  const TCommandRecord* table = CommandTable(commands);
  const TZOLCommandLineCommandDetectRec* words = CommandSpellings(spellings);
  std::set<std::u16string_view> seen;
  for (std::size_t i = 0; i < spellings; ++i) {
    EXPECT_TRUE(seen.insert(words[i].Word).second) << "duplicate spelling";
    EXPECT_NE(FindCommand(words[i].Id), nullptr);
  }
  // Two rows sharing a name but not an id would fail here, as one lookup can give back only one of
  // the ids.
  for (std::size_t i = 0; i < commands; ++i) EXPECT_EQ(CommandIdFromWord(table[i].Name), table[i].Id);
}

TEST(CommandLine, SpellingsAndDefaults) {
  // Help wins over what follows it: "Daemon" and "-x" are refused on their own in
  // RefusalsAndTheirDetail, yet give CMD_HELP here.
  struct TCase {
    std::vector<std::string> Args;
    uint8_t Id;
  } cases[] = {
      {{}, CMD_DEBUG},
      {{"deamon"}, CMD_DAEMON},
      {{"demon"}, CMD_DAEMON},
      {{"nostdout"}, CMD_RUN},
      {{"tempclientmove", "1h", "id", "net"}, CMD_MOVETEMP},
      {{"paramclr", "S", "K"}, CMD_CLEARPARAMETER},
      {{"-p", "-u", "--width=80", "run"}, CMD_RUN},
      {{"--help", "Daemon"}, CMD_HELP},
      {{"-u", "-h", "-x"}, CMD_HELP},
  };
  for (const auto& c : cases) {
    const TParsed r = Parse(c.Args);
    // The first case has no arguments, so Args[0] may not be read there.
    EXPECT_TRUE(r.Ok) << (c.Args.empty() ? "" : c.Args[0]);
    EXPECT_EQ(r.Id, c.Id);
  }
  const TParsed none = Parse({});
  EXPECT_EQ(none.Name, u"debug");
  EXPECT_EQ(none.Options.Width, 66);
  EXPECT_EQ(none.Options.MeterFlag, 1);
  // "-pu" packs two flags into one word, and the delimiter arrives as the four characters \x2C,
  // hex 2C being the comma.
  const TParsed w = Parse({"-pu", "-w", "80", "-r", "\\x2C", "run"});
  EXPECT_TRUE(w.Options.PidFileFlag);
  EXPECT_EQ(w.Options.CharsetChoice, 1);
  EXPECT_EQ(w.Options.Width, 80);
  EXPECT_EQ(w.Options.Delimiter, u',');
}

TEST(CommandLine, RefusalsAndTheirDetail) {
  struct TCase {
    std::vector<std::string> Args;
    // Empty where the refusal leaves no detail text.
    std::u16string Error;
  } cases[] = {
      {{"Daemon"}, u""},
      {{"-x"}, u""},
      {{"--colour"}, u""},
      {{"-w"}, u""},
      {{"-w", "0"}, u"Invalid width value"},
      {{"-w", "12a"}, u"Invalid width value"},
      {{"-u", "--utf8"}, u"Multiple charset definitions"},
      {{"-c", "/a.cfg", "run", "/b.cfg"}, u"Ambiguous config file name"},
      {{"mutetemp", "1x", "id"}, u"Invalid time"},
      {{"mutetemp", "99999999999", "id"}, u"Invalid time"},
      {{"setauthpass"}, u""},
      {{"setmanager", "host"}, u""},
      {{"setparameter", "S", "K"}, u""},
      {{"checkrate", ""}, u""},
  };
  for (const auto& c : cases) {
    const TParsed r = Parse(c.Args);
    EXPECT_FALSE(r.Ok) << c.Args[0];
    EXPECT_EQ(r.Options.ErrorText, c.Error) << c.Args[0];
  }
}

TEST(CommandLine, ParametersDurationAndConfigPosition) {
  const TParsed mute = Parse({"mutetemp", "1H30M", "client7", "/x.cfg"});
  ASSERT_TRUE(mute.Ok);
  // 1H30M is 3600 + 1800 seconds; the bare 45 below counts as seconds.
  EXPECT_EQ(mute.Options.Duration, 5400);
  EXPECT_EQ(mute.Options.Params[1], u"client7");
  // mutetemp is 1, the duration 2, client7 3 and the file 4.
  EXPECT_EQ(mute.Options.ConfigPosition, 4);
  EXPECT_EQ(Parse({"blocktemp", "45", "c"}).Options.Duration, 45);

  // Options after the command word are parameters.
  const TParsed run = Parse({"run", "-p"});
  ASSERT_TRUE(run.Ok);
  EXPECT_FALSE(run.Options.PidFileFlag);
  EXPECT_EQ(run.Options.Params[0], u"-p");
  // The word after run is also taken as the config file's place, even when it starts with a dash.
  EXPECT_EQ(run.Options.ConfigPosition, 2);

  const TParsed pass = Parse({"setauthpass", "pw", "/c.cfg"});
  ASSERT_TRUE(pass.Ok);
  EXPECT_EQ(pass.Options.ConfigPosition, 3);
  // 0 means no config file was named, as that index belongs to the program.
  EXPECT_EQ(Parse({"setauthpass", "pw"}).Options.ConfigPosition, 0);

  const TParsed daemon = Parse({"daemon", "a.cfg", "ignored"});
  ASSERT_TRUE(daemon.Ok);
  EXPECT_EQ(daemon.Options.ConfigPosition, 2);

  EXPECT_TRUE(Parse({"noticeset", ""}).Ok);
  // An empty word still counts as a given parameter here, unlike for checkrate, which refuses it.
  EXPECT_TRUE(Parse({"logtext", ""}).Ok);
  EXPECT_FALSE(Parse({"logtext"}).Ok);
  EXPECT_TRUE(Parse({"-c", "/a.cfg", "run"}).Ok);
  // Parameters are trimmed.
  EXPECT_EQ(Parse({"public", "  hi  "}).Options.Params[0], u"hi");
}

TEST(CommandLine, FlagsOfTheCommandGroups) {
  const TParsed daemon = Parse({"daemon"});
  EXPECT_TRUE(HasCommandFlag(daemon.Flags, CF_USES_LOG));
  EXPECT_TRUE(HasCommandFlag(daemon.Flags, CF_CHECK_LOGIN));
  EXPECT_FALSE(HasCommandFlag(Parse({"debug"}).Flags, CF_USES_LOG));
  const TParsed list = Parse({"list"});
  EXPECT_TRUE(HasCommandFlag(list.Flags, CF_LIGHT));
  EXPECT_TRUE(HasCommandFlag(list.Flags, CF_COMMAND_ENABLED));
  // pid below must have this flag, so setting it on every command would fail here.
  EXPECT_FALSE(HasCommandFlag(list.Flags, CF_NO_COMMAND_PORTS));
  const TParsed pid = Parse({"pid"});
  EXPECT_TRUE(HasCommandFlag(pid.Flags, CF_NO_SYSTEM_CHARSET_CHECK));
  EXPECT_TRUE(HasCommandFlag(pid.Flags, CF_NO_COMMAND_PORTS));
}

}  // namespace
