// The log's flood filter, driven through a clock the test sets. The lines
// are taken from the sink the filter writes to, as the program's log does,
// count lines and notes included.
#include "app/logfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "base/numbers.h"
#include "support/shell.h"

namespace {

struct TLine {
  std::string Stamp;
  std::u16string Text;
  bool operator==(const TLine&) const = default;
};

class LogFilter : public ::testing::Test {
 protected:
  // Every test's filter collapses repeats in a window of a second.
  static TLogFilter::TLimits Limits() {
    TLogFilter::TLimits l;
    l.RepeatWindowMs = 1000;
    return l;
  }
  // A line at tick now; the stamp names the tick.
  void Own(uint32_t now, std::u16string_view text) {
    filter_.Write(text, TLogLineKind::Own, now, Stamp(now), sink_);
  }
  void Server(uint32_t now, std::u16string_view text) {
    filter_.BeginGroup();
    filter_.Write(text, TLogLineKind::Server, now, Stamp(now), sink_);
  }
  void State(uint32_t now, TLogState state, std::u16string_view text) {
    filter_.WriteState(state, text, now, Stamp(now), sink_);
  }
  void Poll(uint32_t now) { filter_.Poll(now, Stamp(now), sink_); }
  void Flush(uint32_t now) { filter_.Flush(Stamp(now), sink_); }
  static std::string Stamp(uint32_t now) { return "t" + std::to_string(now); }
  std::vector<std::u16string> Texts() const {
    std::vector<std::u16string> texts;
    for (const TLine& l : written_) texts.push_back(l.Text);
    return texts;
  }
  // The lines the log stands for: a count line's or a note's count, one
  // for any other line.
  uint64_t Accounted() const {
    static const std::regex count("Repeated (\\d+) times: .*"), note("WARNING: Log lines left out in a flood: (\\d+)");
    uint64_t n = 0;
    for (const TLine& l : written_) {
      const std::string text(l.Text.begin(), l.Text.end());
      std::smatch m;
      n += std::regex_match(text, m, count) || std::regex_match(text, m, note) ? std::stoull(m[1].str()) : 1;
    }
    return n;
  }
  // Bytes in the log: stamp, UTF-8 text (ASCII here) and line feed.
  static size_t Bytes(const std::vector<TLine>& lines) {
    size_t n = 0;
    for (const TLine& l : lines) n += 25 + l.Text.size() + 1;
    return n;
  }

  TLogFilter filter_{Limits()};
  std::vector<TLine> written_;
  const TLogSink sink_ = [this](std::string_view stamp, std::u16string_view text) {
    written_.push_back({std::string(stamp), std::u16string(text)});
  };
};

TEST_F(LogFilter, AFloodOfOneLineIsWrittenAFewTimesAWindowAndCounted) {
  const std::u16string u = u"RX: Buffer pool underflow";
  for (uint32_t t = 0; t < 2500; ++t) Own(t, u);
  // A count whose window still runs is not due yet.
  Poll(2600);
  EXPECT_EQ(filter_.Owing(), true);
  // The other line finds the count told before it.
  Own(2700, u"other");
  EXPECT_EQ(Texts(), (std::vector<std::u16string>{u, u, u, u"Repeated 997 times: " + u, u, u, u,
                                                  u"Repeated 997 times: " + u, u, u, u,
                                                  u"Repeated 497 times: " + u, u"other"}));
  EXPECT_FALSE(filter_.Owing());
  // Once the window has passed, Poll tells the count with nothing after it.
  written_.clear();
  for (uint32_t t = 4000; t < 4010; ++t) Own(t, u);
  Poll(4500);
  EXPECT_EQ(Texts().size(), 3u);
  Poll(5000);
  EXPECT_EQ(Texts().back(), u"Repeated 7 times: " + u);
}

TEST_F(LogFilter, LinesInTurnsCollapseAndACountOfOneIsTheLineItself) {
  const std::u16string from = u"Public message from: S", text = u"> hello";
  for (uint32_t t = 0; t < 10; ++t) {
    Server(t, from);
    Server(t, text);
  }
  Own(20, u"line 0");
  EXPECT_EQ(Texts(), (std::vector<std::u16string>{from, text, from, text, from, text, u"Repeated 7 times: " + from,
                                                  u"Repeated 7 times: " + text, u"line 0"}));
  // A single repeat goes out as the line itself, where it stood: the log
  // reads as if nothing had been held back.
  written_.clear();
  for (int i = 0; i < 3; ++i) {
    Server(30, from);
    Server(30, u"> text " + std::u16string(1, static_cast<char16_t>(u'a' + i)));
  }
  EXPECT_EQ(Texts(), (std::vector<std::u16string>{from, u"> text a", from, u"> text b", from, u"> text c"}));
}

// The transmitter keyed and released faster than the log takes state lines:
// the newest line of each state is held and comes out, with its own stamp,
// once the budget allows, before any later line, or at the end.
TEST_F(LogFilter, TheLastLineOfAStateIsAlwaysWritten) {
  uint32_t t = 100;
  for (int i = 0; i < 1000; ++i) {
    State(t, TLogState::Ptt, u"PTT: ON");
    State(t, TLogState::Carrier, u"Carrier ON");
    State(t, TLogState::Ptt, u"PTT: OFF");
  }
  State(t, TLogState::Ptt, u"PTT: ON");
  ASSERT_TRUE(filter_.Owing());  // the budget ran out on the way
  // While the budget is spent the lines wait; later they come out.
  const size_t before = written_.size();
  Poll(t);
  ASSERT_EQ(written_.size(), before);
  Poll(t + 60000);
  const size_t n = written_.size();
  EXPECT_EQ(written_[n - 3], (TLine{"t100", u"Carrier ON"}));
  EXPECT_EQ(written_[n - 2], (TLine{"t100", u"PTT: ON"}));
  EXPECT_EQ(written_[n - 1].Text.rfind(u"WARNING: Log lines left out in a flood: ", 0), 0u);
  EXPECT_EQ(Accounted(), 3001u);

  // Held and then passed by another line: the held one comes first.
  for (int i = 0; i < 1000; ++i) State(t + 60000, TLogState::Rx, i % 2 ? u"RX is stopped" : u"RX is started: A");
  Own(t + 60001, u"next");
  EXPECT_EQ(written_[written_.size() - 3], (TLine{"t60100", u"RX is stopped"}));
  EXPECT_EQ(written_.back(), (TLine{"t60101", u"next"}));
  // And at the end, whatever the budget.
  State(t + 60001, TLogState::Tx, u"TX is approved and started");
  for (int i = 0; i < 1000; ++i)
    State(t + 60001, TLogState::Tx, i % 2 ? u"TX is approved and started" : u"TX is stopped");
  Flush(t + 60001);
  EXPECT_EQ(written_[written_.size() - 2].Text, u"TX is approved and started");
  EXPECT_FALSE(filter_.Owing());
}

// However lines of every kind come, each one is written or counted in a
// line that is, once Flush ran: as the filter let a later line through, at
// Poll, or at Flush.
TEST_F(LogFilter, EveryLineIsWrittenOrCounted) {
  uint64_t produced = 0;
  uint32_t seed = 12345, t = 0xFFFFF000u;  // the tick wraps on the way
  const auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int i = 0; i < 40000; ++i) {
    const uint32_t r = next();
    t += r % 7 == 0 ? r % 400 : 0;
    const std::u16string n(1, static_cast<char16_t>(u'a' + r % 9));
    switch (r % 6) {
      case 0: Own(t, u"own " + n); break;
      case 1: Server(t, u"same server line"); break;
      case 2: Server(t, u"server " + std::u16string(r % 300, u'x')); break;
      case 3:
        // A group: two lines with one stamp and one decision.
        Server(t, u"Public message from: " + n);
        filter_.Write(u"> text " + std::u16string(r % 100, u'y'), TLogLineKind::Server, t, Stamp(t), sink_);
        ++produced;
        break;
      case 4: State(t, static_cast<TLogState>(r % kLogStates), n); break;
      default:
        Poll(t);
        continue;
    }
    ++produced;
  }
  Flush(t);
  EXPECT_EQ(Accounted(), produced);
  EXPECT_FALSE(filter_.Owing());
}

// A server sending a minute of lines that all differ, a thousand a second:
// about a megabyte a minute at most, and once the flood is over the log
// says how many lines it left out, before the next line.
TEST_F(LogFilter, AFloodOfDifferentServerLinesIsBounded) {
  uint32_t t = 0xFFFF0000u;
  for (int i = 0; i < 60000; ++i, ++t) Server(t, u"> flood " + std::u16string(100 + i % 50, u'x') + u"#" +
                                                     std::u16string(1, static_cast<char16_t>(u'0' + i % 10)));
  EXPECT_LE(Bytes(written_), 1000000u);
  EXPECT_GT(Bytes(written_), 500000u);  // the budget refills: the flood is sampled all along
  // A while later the budget has room again.
  Server(t + 5000, u"after");
  ASSERT_GE(written_.size(), 2u);
  EXPECT_EQ(written_[written_.size() - 2].Text.rfind(u"WARNING: Log lines left out in a flood: ", 0), 0u);
  EXPECT_EQ(written_.back().Text, u"after");
  EXPECT_EQ(Accounted(), 60001u);

  // A group that began goes on past the budget (up to a burst more), and the
  // next group waits until the debt is earned back.
  written_.clear();
  Server(t + 60000, u"Clients: 1000");
  for (int i = 0; i < 1000; ++i)
    filter_.Write(u"Client: " + std::u16string(70, u'c') + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)),
                  TLogLineKind::Server, t + 60000, Stamp(t + 60000), sink_);
  const size_t group = written_.size();
  EXPECT_GT(Bytes(written_), TLogFilter::TLimits{}.ServerBurstBytes);
  Server(t + 60001, u"too soon");
  EXPECT_EQ(written_.size(), group);
}

// A line carrying a count of what was dropped before the log reaches it as
// it came, whatever the flood around it: budget spent or overdrawn inside a
// group, the same count again and again, more counts than are followed.
TEST_F(LogFilter, CountsOfDroppedItemsAreWrittenAsTheyCameInAFlood) {
  uint32_t t = 1000;
  uint64_t produced = 0;
  for (int k = 0; k < 40; ++k, t += 10) {
    for (int i = 0; i < 300; ++i, ++produced)
      Server(t, u"> flood " + std::u16string(100, u'x') + IntToStrW(k * 1000 + i));
    // Every other count the same as the last; the others all differ.
    const std::u16string tally = u"WARNING: PROTO: Incoming messages backlog full: " +
                                 IntToStrW(k % 2 == 0 ? 256 : 1000 + k) + u" oldest messages dropped";
    if (k % 4 == 1) {
      Server(t, u"Public message from: a group");
      filter_.Write(tally, TLogLineKind::Tally, t, Stamp(t), sink_);
      filter_.Write(u"> the group's text", TLogLineKind::Server, t, Stamp(t), sink_);
      produced += 2;
    } else {
      filter_.Write(tally, TLogLineKind::Tally, t, Stamp(t), sink_);
    }
    ++produced;
    ASSERT_TRUE(std::any_of(written_.end() - std::min<ptrdiff_t>(2, std::ssize(written_)), written_.end(),
                            [&](const TLine& l) { return l.Text == tally && l.Stamp == Stamp(t); }))
        << k;
  }
  Flush(t);
  EXPECT_EQ(Accounted(), produced);
  EXPECT_LE(Bytes(written_), 100000u) << "the counts spend the budget the flood has";
}

// What may be at the log's name: only a regular file is taken, and the open
// never waits on what is there (a FIFO without a reader would hold a
// blocking open for ever).
TEST(OpenLogFile, OnlyARegularFileIsTakenAndNothingHoldsTheOpen) {
  TShellFixtureDir dir;
  const std::string name = dir / "zol.log";
  int reader = -1, listener = -1;
  struct TCase {
    const char* What;
    std::function<void()> Make;
    int Error;
    const char* Refused;
  };
  const TCase cases[] = {
      {"nothing: created", [] {}, 0, nullptr},
      {"a regular file", [&] { WriteFileText(name, "old\n"); }, 0, nullptr},
      {"a FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }, 0, "a FIFO"},
      {"a FIFO with a reader",
       [&] {
         ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
         reader = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       },
       0, "a FIFO"},
      {"a socket",
       [&] {
         listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un a = {};
         a.sun_family = AF_UNIX;
         std::strncpy(a.sun_path, name.c_str(), sizeof a.sun_path - 1);
         ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
       },
       0, "a socket"},
      {"a directory", [&] { ASSERT_EQ(::mkdir(name.c_str(), 0700), 0); }, 0, "a directory"},
      {"a symbolic link", [&] { ASSERT_EQ(::symlink("/dev/null", name.c_str()), 0); }, 0, "a symbolic link"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    c.Make();
    const TLogFileOpen r = OpenLogFile(name);
    EXPECT_EQ(r.Error, c.Error);
    if (c.Refused != nullptr) {
      ASSERT_NE(r.Refused, nullptr);
      EXPECT_STREQ(r.Refused, c.Refused);
      EXPECT_EQ(r.Reason(name), "\"" + name + "\" is " + c.Refused + ", not a regular file: refused");
    } else {
      EXPECT_EQ(r.Refused, nullptr);
    }
    if (c.Error == 0 && c.Refused == nullptr) {
      ASSERT_GE(r.Fd, 0);
      // Appending, and blocking again: the writes may wait, the open may not.
      EXPECT_EQ(::fcntl(r.Fd, F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);
      ::close(r.Fd);
    } else {
      EXPECT_EQ(r.Fd, -1);
      EXPECT_FALSE(r.Reason(name).empty());
    }
    if (reader >= 0) ::close(std::exchange(reader, -1));
    if (listener >= 0) ::close(std::exchange(listener, -1));
    ::rmdir(name.c_str());
    ::unlink(name.c_str());
  }
}

// A log file another account made first (in a shared folder) is refused as
// theirs, not written into: they could read every line, cut or forge it.
TEST(OpenLogFile, AFileOfAnotherUserIsRefusedAndStaysAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  TShellFixtureDir dir;
  const std::string name = dir / "zol.log";
  const uid_t nobody = 65534;
  WriteFileText(name, "theirs\n");
  ASSERT_EQ(::chown(name.c_str(), nobody, nobody), 0);
  const TLogFileOpen r = OpenLogFile(name);
  EXPECT_EQ(r.Fd, -1);
  EXPECT_EQ(r.Reason(name), "\"" + name + "\" belongs to another user (UID 65534): refused");

  // The program itself: the run ends with the log's exit code and says why.
  dir.WriteConfig();
  const TShellResult run = dir.Run({"run", dir.Config()});
  EXPECT_EQ(run.ExitCode, 6);
  EXPECT_EQ(run.Out + run.Err, "ERROR: Log file \"" + name + "\" belongs to another user (UID 65534): refused\n");
  EXPECT_EQ(ReadFileText(name), "theirs\n");
  struct stat st = {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
}

}  // namespace
