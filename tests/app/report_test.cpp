// The lines of the manager's events, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sys/stat.h>
#include <sstream>

#include "app/run.h"
#include "base/fileops.h"
#include "base/numbers.h"
#include "client/records.h"
#include "net/hookrunner.h"
#include "protocol/logininfo.h"
#include "protocol/message.h"
#include "../net/support/hunghook.h"
#include "base/utf8.h"
#include "support/shell.h"
#include "tests/net/support/waits.h"

namespace {

class Report : public ::testing::Test {
 protected:
  Report() {
    EXPECT_EQ(TryRewriteTextNamed(file_, dir_ / "out.txt"), 0);
    setup_.System.LogRxDelimiter = u';';
    setup_.System.LogClientListDelimiter = u';';
    setup_.System.LogRx = setup_.System.LogTx = setup_.System.LogControlSound = true;
    setup_.System.WriteDir = IncludeSlash(std::u16string(dir_.Path().begin(), dir_.Path().end()));
  }
  // The lines written so far without their time stamps.
  std::vector<std::string> Lines() {
    TextFlush(file_);
    std::vector<std::string> lines;
    std::istringstream in(ReadFileText(dir_ / "out.txt"));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line.size() >= 25 ? line.substr(25) : line);
    return lines;
  }
  std::vector<std::string> Stamps() {
    TextFlush(file_);
    std::vector<std::string> stamps;
    std::istringstream in(ReadFileText(dir_ / "out.txt"));
    std::string line;
    while (std::getline(in, line)) stamps.push_back(line.substr(0, 25));
    return stamps;
  }
  static TZOLClientRec Client(const char16_t* id, const char16_t* op, const char16_t* city) {
    TZOLClientRec r;
    r.Id = id;
    r.Operator = op;
    r.City = city;
    r.Country = u"XX";
    r.BandChannel = u"2m";
    return r;
  }

  TShellFixtureDir dir_;
  TTextFile file_;
  TZOLSetupData setup_;
};

TEST_F(Report, MessagesAreOneGroupAndTheAutomaticReplyGoesOut) {
  setup_.Message.PrivateAutoResponse = u"away";
  TZOLRun run(setup_, &file_);
  TZOLMessage m(1);
  m.Private = 1;
  m.AnswerAllowed = 1;
  m.Sender = Client(u"42", u"N1X, Ann", u"Town");
  for (const char16_t* l : {u"one", u"two", u"three"}) m.AddLine(l);
  std::unique_ptr<TZOLMessage> reply;
  run.OnMessage(m, [&](std::unique_ptr<TZOLMessage> r) { reply = std::move(r); });
  const std::vector<std::string> expected = {"Private message from: N1X, Ann; Town", "> one", "> two", "> three",
                                             "Automatic private reply is sent"};
  EXPECT_EQ(Lines(), expected);
  const auto stamps = Stamps();
  EXPECT_EQ(std::count(stamps.begin(), stamps.end(), stamps[0]), 5);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ReceiverId, u"42");
  EXPECT_EQ(reply->Lines.at(0), u"away");

  TZOLMessage sent(1);
  sent.AddLine(u"hello");
  sent.AddLine(u"not shown");
  run.OnMessageSent(sent);
  EXPECT_EQ(Lines().at(5), "Sent public message: ");
  EXPECT_EQ(Lines().at(6), ">> hello");
  EXPECT_EQ(Lines().size(), 7u);
}

// Message hooks: the program line is logged when a hook starts, once per
// run; at the client's stop the hooks still running are ended with their
// children, one line each, and the runs still queued never start.
TEST_F(Report, MessageHookLinesComeWithTheRunsAndHungHooksEndAtStop) {
  const std::string hung = WriteHungScript(dir_.Path());
  THungGroups reaper(dir_.Path(), {"m1", "m2"});
  setup_.Message.MessageHookScript = DecodeUtf8(hung);
  setup_.System.LogExec = true;
  {
    TZOLRun run(setup_, &file_);
    for (const char16_t* text : {u"m1", u"m2", u"m3", u"m4"}) {
      TZOLMessage m(1);
      m.Sender = Client(u"42", u"N1X", u"Town");
      m.AddLine(text);
      run.OnMessage(m, nullptr);
    }
    // Two run at once; the other two wait in the queue.
    ASSERT_TRUE(WaitForFile(dir_ / "child.m1", 120000));
    ASSERT_TRUE(WaitForFile(dir_ / "child.m2", 120000));
  }
  std::vector<std::string> exec, ended;
  for (const std::string& line : Lines()) {
    if (line.rfind("EXEC: ", 0) == 0) exec.push_back(line);
    if (line.find("still running at stop: terminated") != std::string::npos) ended.push_back(line);
  }
  std::sort(exec.begin(), exec.end());
  ASSERT_EQ(exec.size(), 2u) << "one program line per run that started";
  EXPECT_EQ(exec[0].rfind("EXEC: " + hung + " m1 ", 0), 0u) << exec[0];
  EXPECT_EQ(exec[1].rfind("EXEC: " + hung + " m2 ", 0), 0u) << exec[1];
  EXPECT_EQ(ended.size(), 2u);
  for (const char* name : {"m1", "m2"}) {
    EXPECT_TRUE(ProcessGone(HungPid(dir_.Path(), "leader", name))) << name;
    EXPECT_TRUE(ProcessGone(HungPid(dir_.Path(), "child", name))) << name;
  }
  EXPECT_FALSE(PathExists(dir_ / "leader.m3"));
}

// A message hook runs as the system reads its "#!" line, as far as the
// system reads it: blanks past that end, after the name or after an
// argument, are no reason to refuse it, and it runs; a name longer than
// that is refused, saying so, and never runs. The hooks run in turn, so
// the refusal is told by the time the later ones have run.
TEST_F(Report, AHookRunsAsTheSystemReadsItsHashBangLine) {
  const struct {
    const char* Name;
    std::string Line;
  } hooks[] = {
      {"long", "#!/bin" + std::string(262, '/') + "sh"},
      {"blanks", "#!/bin/sh" + std::string(300, ' ')},
      {"arg", "#!/bin/sh -e" + std::string(300, ' ')},
  };
  {
    TZOLRun run(setup_, &file_);
    for (const auto& hook : hooks) {
      const std::string script = dir_ / (std::string(hook.Name) + ".sh");
      WriteFileText(script, hook.Line + "\ntouch '" + dir_.Path() + "/ran.'\"$1\"\n");
      ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
      setup_.Message.MessageHookScript = DecodeUtf8(script);
      TZOLMessage m(0);
      m.Sender = Client(u"42", u"N1X", u"Town");
      m.AddLine(DecodeUtf8(hook.Name));
      run.OnMessage(m, nullptr);
    }
    EXPECT_TRUE(WaitForFile(dir_ / "ran.blanks", 120000));
    EXPECT_TRUE(WaitForFile(dir_ / "ran.arg", 120000));
  }
  EXPECT_FALSE(PathExists(dir_ / "ran.long"));
  const std::vector<std::string> lines = Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "ERROR: EXEC: Error of execiting \"" + (dir_ / "long.sh") +
                           "\": has a \"#!\" line too long to run: refused"),
            1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("ERROR"); }), 1)
      << ::testing::PrintToString(lines);
}

// A refused hook's line quotes its name and the folder the reason names,
// each with a backslash, a TAB and a line end in it: one record in the log,
// each shown escaped, the same way in both places.
TEST_F(Report, TheExecLineOfARefusedHookIsOneRecordWithItsNamesEscaped) {
  if (::geteuid() != 0) GTEST_SKIP() << "the reason names the owner root";
  const std::string folder = dir_ / "a\\b\tc\nd", hook = folder + "/hook.sh";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  WriteFileText(hook, "#!/bin/sh\ntrue\n");
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  // A sound hook after it: the runs start in turn, so once it has run the
  // refusal is told.
  const std::string after = dir_ / "after.sh";
  WriteFileText(after, "#!/bin/sh\ntouch '" + (dir_ / "after.ran") + "'\n");
  ASSERT_EQ(::chmod(after.c_str(), 0755), 0);
  {
    TZOLRun run(setup_, &file_);
    for (const std::string& script : {hook, after}) {
      setup_.Message.MessageHookScript = DecodeUtf8(script);
      TZOLMessage m(0);
      m.Sender = Client(u"42", u"N1X", u"Town");
      m.AddLine(u"m1");
      run.OnMessage(m, nullptr);
    }
    ASSERT_TRUE(WaitForFile(dir_ / "after.ran", 120000));
  }
  const std::string shown = dir_ / "a\\x005Cb\\x0009c\\x000Ad";
  const std::vector<std::string> message = {"Public message from: N1X; Town", "> m1"};
  std::vector<std::string> expected = message;
  expected.insert(expected.end(), message.begin(), message.end());
  expected.push_back("ERROR: EXEC: Error of execiting \"" + shown + "/hook.sh\": is in folder \"" + shown +
                     "\", which can be written by other users without the sticky bit (owner root, UID 0, mode 0777): "
                     "refused");
  EXPECT_EQ(Lines(), expected);
}

// A flood of messages with a hook that never ends: two runs start, the queue
// fills, and every run that did not start is counted in the log, in lines
// the flood budget (spent by the flood) does not leave out: the runs that
// found the queue full once the flood has been over a while, with no later
// message, and those still queued at the stop.
TEST_F(Report, EveryHookRunThatDidNotStartIsCounted) {
  const std::string hung = WriteHungScript(dir_.Path());
  THungGroups reaper(dir_.Path(), {"m0", "m1"});
  setup_.Message.MessageHookScript = DecodeUtf8(hung);
  static const std::regex count("WARNING: Message hook queue: (\\d+) hook runs dropped");
  const auto counted = [&] {
    std::vector<int> counts;
    for (const std::string& line : Lines()) {
      std::smatch m;
      if (std::regex_match(line, m, count)) counts.push_back(std::stoi(m[1].str()));
    }
    return counts;
  };
  const int messages = 600;
  uint32_t tick = 1000;
  std::vector<int> afterTheFlood;
  {
    TZOLRun run(setup_, &file_);
    run.SetLogClock([&] { return tick; });
    for (int i = 0; i < messages; ++i) {
      TZOLMessage m(0);
      m.Sender = Client(u"1234", u"N1X, Ann", u"Town");
      m.AddLine(u"m" + IntToStrW(i));
      run.OnMessage(m, nullptr);
    }
    ASSERT_TRUE(WaitForFile(dir_ / "child.m0", 120000));
    ASSERT_TRUE(WaitForFile(dir_ / "child.m1", 120000));
    EXPECT_TRUE(run.LogOwing());  // the main thread polls while a count is owed
    tick += 5000;
    run.PollLog();
    afterTheFlood = counted();
  }
  ASSERT_EQ(afterTheFlood.size(), 1u);
  EXPECT_GE(afterTheFlood[0], messages - 2 - TZOLHookRunner::kDefaultQueueMax);
  const std::vector<int> atTheEnd = counted();
  ASSERT_EQ(atTheEnd.size(), 2u) << "the runs still queued at the stop";
  EXPECT_EQ(atTheEnd[0] + atTheEnd[1], messages - 2);
  const auto lines = Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("WARNING: Log lines left out in a flood: ");
  })) << "the flood spent the budget";
}

TEST_F(Report, ClientListByMode) {
  const std::vector<TZOLClientRec> list = {Client(u"1", u"A", u"X"), Client(u"2", u"B", u"Y")};
  setup_.System.LogClientList = 0;
  {
    TZOLRun run(setup_, &file_);
    run.OnClientList(list);
    EXPECT_TRUE(Lines().empty());
  }
  setup_.System.LogClientList = 1;
  TZOLRun counting(setup_, &file_);
  counting.OnClientList(list);
  EXPECT_EQ(Lines(), std::vector<std::string>{"Clients: 2"});
  setup_.System.LogClientList = 3;
  TZOLRun full(setup_, &file_);
  full.OnClientList(list);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Clients: 2");
  EXPECT_EQ(lines[2].rfind("Client: ", 0), 0u);
  EXPECT_TRUE(lines[3].ends_with(";1") || lines[3].ends_with(";2")) << lines[3];
}

// Texts from outside as they must not reach a terminal raw, and the escaped
// form the log shows; other letters pass unchanged.
struct THostileText {
  std::u16string Raw;
  std::string Shown;
};
const THostileText kHostileTexts[] = {
    {u"E\x1B[31mVIL", "E\\x001B[31mVIL"},
    {u"te\rxt\x1B]0;pwn\x07", "te\\x000Dxt\\x001B]0;pwn\\x0007"},
    {std::u16string(u"nul\0here", 8), "nul\\x0000here"},
    {u"file\u202Etxt.exe", "file\\x202Etxt.exe"},
    {u"del\x7F", "del\\x007F"},
    {u"\u009B31m\u0080\u009D0;x\u009C", "\\x009B31m\\x0080\\x009D0;x\\x009C"},
    {u"Z\u00FCrich \u0416 \u2013 ok", "Z\xC3\xBCrich \xD0\x96 \xE2\x80\x93 ok"},
};

// Messages, client lists, answers, network names and access information
// from outside are written with their control characters escaped.
TEST_F(Report, ControlCharactersFromOutsideAreEscaped) {
  setup_.System.LogClientList = 3;
  setup_.System.LogClientListDelimiter = u'\t';
  TZOLRun run(setup_, &file_);
  run.SetCharset(u"UTF-8");
  for (const THostileText& h : kHostileTexts) {
    TZOLMessage m(1);
    m.Sender = Client(u"7", u"", u"Town");
    m.Sender.Operator = h.Raw;
    m.AddLine(h.Raw);
    run.OnMessage(m, nullptr);
    TZOLClientRec listed = Client(u"8", u"N1X", u"Town");
    listed.Description = h.Raw;
    run.OnClientList({listed});
    run.OnServerAnswer(h.Raw);
    run.OnAccessInfo(h.Raw);
    TZOLLinkFacts f;
    f.Network = h.Raw;
    run.OnNetworkChanged(f);
    const std::vector<std::string> expected = {"Public message from: " + h.Shown + "; Town",
                                               "> " + h.Shown,
                                               "Clients: 1",
                                               "Client: AV\t\t\t2m\t" + h.Shown + "\tN1X\tTown\tXX\t8",
                                               "ZOL server answer: " + h.Shown,
                                               "Access information: " + h.Shown,
                                               "Network is changed by server: " + h.Shown};
    std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), expected.size());
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(expected.size()));
    EXPECT_EQ(lines, expected) << h.Shown;
  }
}

TEST_F(Report, PasswordsNeverShowAndOneShotStops) {
  TZOLRun run(setup_, &file_);
  run.SetDebugMarker(true);
  run.OnLoginWrong(1, u"s3cret-pw", u"detail");
  run.OnDynamicPasswordSave(u"a@b.c", u"host", u"dyn-s3cret", false);
  TZOLAccount account;
  TZOLLoginInfo info(account);
  run.OnSearchDynamicPassword(u"a@b.c", u"host", info);
  EXPECT_EQ(info.DynamicPassword(), u"dyn-s3cret");
  run.OnServiceSoundStarted(4, u"");
  const std::vector<std::string> expected = {"ZOL server answer: WRONG AUTH DATA OR PASSWORD: Dynamic/EMail",
                                             "New dynamic password is saved",
                                             "Search for dynamic password: [a@b.c/host]: found",
                                             "Service sound is started: REJECT [INTERNAL]"};
  EXPECT_EQ(Lines(), expected);
  EXPECT_EQ(ReadFileText(dir_ / "out.txt").find("s3cret"), std::string::npos);

  std::vector<std::u16string> stops;
  run.SetOneShot(true);
  run.SetOneShotStop([&](const std::u16string& reason) { stops.push_back(reason); });
  run.OnManagerError(-1, u"refused", u"addr");
  EXPECT_EQ(run.ExitCode(), 0);
  run.OnManagerError(15, u"invalid static password", u"addr");
  EXPECT_EQ(run.ExitCode(), 15);
  EXPECT_EQ(stops, (std::vector<std::u16string>{u"Internal error", u"Internal error"}));
}

TEST_F(Report, AudioFailureScriptGetsTheProgramsFacts) {
  setup_.System.LogExec = true;
  setup_.Audio.AudioDeadScript = std::u16string(u"dead.sh");
  setup_.System.ProgramDir = std::u16string(dir_.Path().begin(), dir_.Path().end());
  TZOLRun run(setup_, &file_);
  run.SetProgramInfo(u"/etc/zol.cfg", u"/usr/bin/zolconsole", u"run", 4242);
  run.OnAudioNotResponding();
  WriteFileText(dir_ / "dead.sh", "#!/bin/sh\necho \"$@\" > '" + (dir_ / "args") + "'\n");
  ::chmod((dir_ / "dead.sh").c_str(), 0755);
  run.OnAudioNotResponding();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "FATAL: Audio is not responding: check your sound card or power supply");
  EXPECT_EQ(lines[1], "ERROR: EXEC: " + (dir_ / "dead.sh") + " not found");
  EXPECT_EQ(lines[3], "EXEC: " + (dir_ / "dead.sh") + " 4242 /usr/bin/zolconsole run /etc/zol.cfg");
  EXPECT_TRUE(WaitForText(dir_ / "args", "4242 /usr/bin/zolconsole run /etc/zol.cfg\n", kProgramWaitMs));
}

// The lines a log stands for: a written line itself, a count line the
// lines it counts, a left-out note the lines it says were left out.
size_t LinesAccountedFor(const std::vector<std::string>& lines) {
  size_t n = 0;
  static const std::regex count("Repeated (\\d+) times: .*"), note("WARNING: Log lines left out in a flood: (\\d+)");
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, count) || std::regex_match(line, m, note))
      n += std::stoul(m[1].str());
    else
      ++n;
  }
  return n;
}

// A transmitter keyed and released quickly, again and again: whatever the
// log left out, its last PTT line tells the state the transmitter is in,
// once the client has been idle a while or at the end of the run.
TEST_F(Report, QuickPttPairsEndWithTheKeyedStateInTheLog) {
  struct TCase {
    int Pairs;
    bool Idle;  // the log is read while the run goes on
  };
  for (const TCase c : {TCase{3, false}, TCase{2000, true}, TCase{2000, false}}) {
    SCOPED_TRACE(c.Pairs);
    SCOPED_TRACE(c.Idle);
    ASSERT_EQ(TryRewriteTextNamed(file_, dir_ / "out.txt"), 0);
    const auto lastPttLine = [&] {
      const auto lines = Lines();
      const auto last =
          std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) { return l.starts_with("PTT: "); });
      return last == lines.rend() ? std::string() : *last;
    };
    {
      TZOLRun run(setup_, &file_);
      uint32_t tick = 5000;
      run.SetLogClock([&] { return tick; });  // all in one moment
      for (int i = 0; i < c.Pairs; ++i) {
        run.OnPtt(true);
        run.OnPtt(false);
      }
      run.OnPtt(true);
      if (c.Idle) {
        tick += 60000;
        run.PollLog();  // as the main thread does while it waits
        EXPECT_EQ(lastPttLine(), "PTT: ON");
      }
    }
    EXPECT_EQ(lastPttLine(), "PTT: ON");
    EXPECT_EQ(LinesAccountedFor(Lines()), static_cast<size_t>(2 * c.Pairs + 1));
  }
}

// Every line of a flood is in the log or counted there once the run ends:
// runs of one message, messages that differ, and both in turns.
TEST_F(Report, EveryLineOfAFloodIsAccountedForAtTheEnd) {
  setup_.System.LogRxLong = false;
  uint32_t tick = 1000;
  size_t produced = 0;
  {
    TZOLRun run(setup_, &file_);
    run.SetLogClock([&] { return tick; });
    TZOLMessage same(0);
    same.Sender = Client(u"7", u"N1X, Ann", u"Town");
    same.AddLine(u"hello");
    for (int i = 0; i < 3000; ++i) {
      // A second and a half of one message, then one that differs.
      run.OnMessage(same, nullptr);
      if (i % 37 == 0) {
        TZOLMessage other(0);
        other.Sender = same.Sender;
        other.AddLine(u"number " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                      std::u16string(static_cast<size_t>(i % 200), u'x'));
        run.OnMessage(other, nullptr);
        produced += 2;
      }
      produced += 2;
      tick += 1;
    }
    run.LogLine(u"an own line");
    ++produced;
    for (int i = 0; i < 500; ++i) run.OnMessage(same, nullptr);
    produced += 1000;
  }
  const auto lines = Lines();
  EXPECT_EQ(lines.back().rfind("Repeated ", 0), 0u) << lines.back();
  EXPECT_EQ(LinesAccountedFor(lines), produced);
}

// A server that sends a minute of messages that all differ fills about a
// megabyte of log at most, and the log says how many lines it left out.
TEST_F(Report, AMinuteOfDifferentMessagesWritesAboutAMegabyteAtMost) {
  setup_.System.LogRxLong = true;
  uint32_t tick = 1000;
  const int messages = 60000;
  {
    TZOLRun run(setup_, &file_);
    run.SetLogClock([&] { return tick; });
    for (int i = 0; i < messages; ++i) {
      TZOLMessage m(0);
      m.Sender = Client(u"1234", u"N1X, Ann", u"Town");
      m.AddLine(u"flood " + IntToStrW(i) + u" " + std::u16string(80, u'x'));
      run.OnMessage(m, nullptr);
      tick += 1;  // a thousand a second
    }
  }
  const std::string text = ReadFileText(dir_ / "out.txt");
  EXPECT_LE(text.size(), 1000000u);
  const auto lines = Lines();
  EXPECT_EQ(LinesAccountedFor(lines), static_cast<size_t>(2 * messages));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("WARNING: Log lines left out in a flood: "); }));
}

}  // namespace

TEST_F(Report, LoginAndNetworkChangeLinesFollowWhatTheServerSent) {
  TZOLRun run(setup_, &file_);
  TZOLLinkFacts f;
  f.Host = u"127.0.0.1";
  f.Port = 5200;
  f.Network = u"TEST";
  // Nothing beyond the server: only the first line.
  run.OnLoggedIn(f);
  EXPECT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(Lines()[0].starts_with("ZOL protocol is initiated: MAIN SERVER: ")) << Lines()[0];

  f.Network = u"ROOM2";
  f.Privilege = 1;
  f.ManagerMode = 1;
  f.Uptime = 61;
  f.Version = u"3.1";
  run.OnNetworkChanged(f);
  run.OnNetworkChanged(f);  // the level is shown once, when it changes
  run.OnAccessInfo(u"");
  run.OnAccessInfo(u"members only");
  run.OnServerList(95, 2);
  run.OnServerList(107, 4);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[1], "Network is changed by server: ROOM2");
  EXPECT_EQ(lines[2], "New privilege: ADMIN");
  EXPECT_EQ(lines[4], "Network is changed by server: ROOM2");
  EXPECT_NE(lines[5], "New privilege: ADMIN");
  EXPECT_EQ(lines[6], "Access information: members only");
  EXPECT_EQ(lines[7], "Muted clients: 2");
  EXPECT_EQ(lines[8], "Networks: 4");

  f.Version.clear();
  run.OnLoggedIn(f);
  EXPECT_TRUE(Lines().back().starts_with("ZOL server info: ")) << Lines().back();
}

TEST(MeterLine, BarsRoundToTheWidth) {
  struct TCase {
    int32_t Level, Width;
    size_t Bars, Blanks;
  };
  for (const TCase& c : {TCase{16384, 66, 33, 33}, TCase{0, 66, 0, 66}, TCase{32767, 66, 66, 0}, TCase{9000, 20, 5, 15}}) {
    const std::u16string line = TZOLRun::MeterLine(c.Level, c.Width);
    char head[16];
    std::snprintf(head, sizeof head, "%7d  |", c.Level);
    const std::u16string expected = std::u16string(head, head + std::strlen(head)) + std::u16string(c.Bars, u'X') +
                                    std::u16string(c.Blanks, u' ') + u"|";
    EXPECT_EQ(line, expected) << c.Level << " " << c.Width;
  }
}
