/*
 * Checks the line collector twice over: against a scripted in-memory stream, then against real
 * socket pairs. The pattern is to set the policy fields, start a line or idle mode, call CollectAt
 * with a made-up tick until it gives a result, then look at Line, Mode, Pending and the flags.
 * Since the tick is an argument, timeouts and the wrap of the 32-bit clock are tested without
 * waiting. Bytes read past one line stay in the collector's buffer and serve the next StartLine,
 * so the order of calls within a test matters.
 */
#include "net/collector.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "support/sockpeers.h"

namespace {

// A scripted stream: each Read hands out the next chunk (cut to the space
// offered), an empty chunk means "nothing now", then the end result.
class ScriptCollector : public TCollectorBase {
 public:
  explicit ScriptCollector(uint32_t size = 128) : TCollectorBase(size) {}
  std::deque<std::string> chunks;
  // With this default, a stream that has run out of chunks keeps answering "nothing now"; set it
  // to an end or error code to finish the stream.
  uint8_t endResult = kCollectorReadOk;  // after the chunks
  int reads = 0;
  // Writes the base's mode directly, so that a test can reach a value that StartLine and StartIdle
  // do not set.
  void ForceMode(uint8_t m) { mode_ = m; }

 protected:
  uint8_t Read(uint8_t* buf, uint32_t count, uint32_t& got) override {
    ++reads;
    // Cleared first, so that the end result is reported with zero bytes.
    got = 0;
    if (chunks.empty()) return endResult;
    std::string& c = chunks.front();
    const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(c.size()));
    std::copy(c.begin(), c.begin() + n, buf);
    got = n;
    c.erase(0, n);
    // A chunk larger than the space offered stays at the front with its rest: 300 bytes read 128
    // at a time come out as 128, 128 and 44. An empty chunk is dropped after giving one empty
    // read.
    if (c.empty() || n == 0) chunks.pop_front();
    return kCollectorReadOk;
  }
};

TEST(Collector, BufferSizeRoundsUpTo128) {
  // Zero still yields one full block of 128, and 129 needs a second one.
  EXPECT_EQ(128u, ScriptCollector(0).BufSize());
  EXPECT_EQ(128u, ScriptCollector(100).BufSize());
  EXPECT_EQ(128u, ScriptCollector(128).BufSize());
  EXPECT_EQ(256u, ScriptCollector(129).BufSize());
}

TEST(Collector, LineEnds) {
  struct Case {
    std::string in;
    std::string line;
  } cases[] = {
      {"abc\r\n", "abc"},
      {"abc\r\r\n", "abc\r"},  // only one CR is removed
      {"\n", ""},
      {"abc\n", "abc"},
      {"a\rb\n", "a\rb"},
  };
  for (const auto& c : cases) {
    ScriptCollector col;
    col.DefaultTimeout = -1;
    col.chunks = {c.in};
    col.StartLine(0, 100);
    EXPECT_EQ(kCollectLine, col.CollectAt(0)) << c.in;
    EXPECT_EQ(c.line, col.Line());
    EXPECT_EQ(kCollectorIdle, col.Mode());
  }
}

TEST(Collector, LineSpreadOverReadsAndTwoLinesInOneRead) {
  ScriptCollector col;
  // No time limit. With the default of 0, the first empty read would end the line with a timeout
  // instead of kCollectMore.
  col.DefaultTimeout = -1;
  col.chunks = {"he", "", "llo\r", "\nsecond\nthi"};
  col.StartLine(0, 100);
  // Takes "he", then stops at the empty chunk; the partial line is kept for the next call.
  EXPECT_EQ(kCollectMore, col.CollectAt(0));
  EXPECT_EQ(kCollectLine, col.CollectAt(0));
  EXPECT_EQ("hello", col.Line());
  // Taken after "hello": the last read also brought "second" and "thi", so the next line must not
  // raise the count.
  const int reads = col.reads;
  col.StartLine(0, 100);
  EXPECT_EQ(kCollectLine, col.CollectAt(0));
  EXPECT_EQ("second", col.Line());
  EXPECT_EQ(reads, col.reads);  // served from the buffer
  EXPECT_EQ(3u, col.Pending());
  col.StartLine(0, 100);
  EXPECT_EQ(kCollectMore, col.CollectAt(0));
  // The unfinished "thi" has left the buffer for the line being built.
  EXPECT_EQ(0u, col.Pending());
  // The chunks add up to 2 + 0 + 4 + 11 bytes, line ends included.
  EXPECT_EQ(17u, col.TotalRead());
}

TEST(Collector, LongLinePolicies) {
  {
    ScriptCollector col;
    col.DefaultTimeout = -1;
    col.chunks = {"abcdefg\nok\n"};
    col.StartLine(0, 4);
    EXPECT_EQ(kCollectLine, col.CollectAt(0));
    // The limit of 4 keeps "abcd"; "efg" is thrown away up to the line end, so the next line
    // starts cleanly at "ok".
    EXPECT_EQ("abcd", col.Line());
    EXPECT_TRUE(col.Truncated());
    col.StartLine(0, 4);
    EXPECT_FALSE(col.Truncated());
    EXPECT_EQ(kCollectLine, col.CollectAt(0));
    EXPECT_EQ("ok", col.Line());
  }
  {
    // Truncation across reads: the cut bytes are discarded, the line ends later.
    ScriptCollector col;
    col.DefaultTimeout = -1;
    col.chunks = {"abc", "defg", "hi\n"};
    col.StartLine(0, 4);
    EXPECT_EQ(kCollectLine, col.CollectAt(0));
    EXPECT_EQ("abcd", col.Line());
    EXPECT_TRUE(col.Truncated());
  }
  {
    ScriptCollector col;
    col.DefaultTimeout = -1;
    col.LongLinePolicy = kLongLineFail;
    col.chunks = {"abcdefg\n"};
    col.StartLine(0, 4);
    EXPECT_EQ(kCollectTooLong, col.CollectAt(0));
    // Seven letters and the LF.
    EXPECT_EQ(8u, col.Pending());  // nothing consumed
    // Unlike a timeout or a read error, this result leaves the line running, so a new start is
    // refused until Reset.
    EXPECT_EQ(kCollectorLine, col.Mode());
    EXPECT_THROW(col.StartLine(0, 4), ECollectorBusy);
    col.Reset();
    EXPECT_EQ(kCollectorIdle, col.Mode());
  }
  {
    ScriptCollector col;
    col.DefaultTimeout = -1;
    col.LongLinePolicy = kLongLineRaise;
    col.chunks = {"abcdefg\n"};
    col.StartLine(0, 4);
    try {
      col.CollectAt(0);
      FAIL() << "no exception";
    } catch (const ECollectorExceededStringLength& e) {
      EXPECT_STREQ("Collector got too long string", e.what());
    }
  }
}

TEST(Collector, EndOfStream) {
  {
    ScriptCollector col;
    col.DefaultTimeout = -1;
    col.chunks = {"abc"};
    col.endResult = kCollectorReadEof;
    col.StartLine(0, 100);
    EXPECT_EQ(kCollectLine, col.CollectAt(0));  // the partial line is delivered
    EXPECT_EQ("abc", col.Line());
    EXPECT_TRUE(col.AtEof());
    // Once the end is seen the timeout drops to 0, even though DefaultTimeout is -1: nothing more
    // can arrive.
    EXPECT_EQ(0, col.Timeout());
  }
  {
    ScriptCollector col;
    col.DefaultTimeout = -1;
    col.endResult = kCollectorReadEof;
    col.StartLine(0, 100);
    EXPECT_EQ(kCollectEof, col.CollectAt(0));
  }
  {
    ScriptCollector col;
    col.DefaultTimeout = -1;
    col.chunks = {"abc"};
    col.endResult = kCollectorReadEof;
    col.EofDropsPartial = true;
    col.StartLine(0, 100);
    EXPECT_EQ(kCollectEof, col.CollectAt(0));
    col.Reset();
    // Reset also clears this option, so it has to be set again afterwards, while DefaultTimeout
    // survives and gives the -1 below.
    EXPECT_FALSE(col.EofDropsPartial);
    EXPECT_FALSE(col.AtEof());
    EXPECT_EQ(-1, col.ErrorCode());
    EXPECT_EQ(-1, col.Timeout());
  }
  {
    ScriptCollector col;
    col.DefaultTimeout = -1;
    col.endResult = kCollectorReadError;
    col.StartLine(0, 100);
    EXPECT_EQ(kCollectReadError, col.CollectAt(0));
    EXPECT_EQ(kCollectorIdle, col.Mode());
  }
  {
    ScriptCollector col;
    col.endResult = 9;
    col.DefaultTimeout = -1;
    col.StartLine(0, 100);
    // A read result the collector doesn't know is raised as an exception, not turned into a
    // collect result.
    EXPECT_THROW(col.CollectAt(0), Exception);
  }
}

TEST(Collector, TimeOutsAcrossTheTickWrap) {
  {
    // DefaultTimeout 0: no waiting at all.
    ScriptCollector col;
    col.StartLine(0, 100);
    EXPECT_EQ(kCollectTimeout, col.CollectAt(0));
    EXPECT_EQ(kCollectorIdle, col.Mode());
  }
  {
    ScriptCollector col;
    col.DefaultTimeout = 100;
    // The start lies 46 ticks before the wrap to 0, so tick 14 is 46 + 14 = 60 ms later, tick 53
    // is 99 ms and tick 54 is exactly 100 ms, which already counts as expired.
    col.StartLine(4294967250u, 100);
    EXPECT_EQ(100, col.RemainingMsAt(4294967250u));
    EXPECT_EQ(kCollectMore, col.CollectAt(4294967295u));
    EXPECT_EQ(40, col.RemainingMsAt(14u));  // 60 ms elapsed across the wrap
    EXPECT_EQ(kCollectMore, col.CollectAt(53u));
    EXPECT_EQ(kCollectTimeout, col.CollectAt(54u));
    EXPECT_EQ(0, col.RemainingMsAt(55u));
  }
  {
    ScriptCollector col;
    col.DefaultTimeout = 100;
    col.StartLine(1000, 100);
    EXPECT_EQ(0, col.RemainingMsAt(1100));
    // Asking for the remaining time at the limit sets the timeout itself to 0. The expiry
    // therefore sticks: the next call times out even at tick 1000, where no time has passed.
    EXPECT_EQ(0, col.Timeout());
    EXPECT_EQ(kCollectTimeout, col.CollectAt(1000));
  }
  {
    ScriptCollector col;
    col.DefaultTimeout = -1;
    col.StartLine(0, 100);
    EXPECT_EQ(-1, col.RemainingMsAt(123456));
    EXPECT_EQ(kCollectMore, col.CollectAt(4000000000u));
  }
}

TEST(Collector, IdleModeTracksTimeAndRefusesWhileLineRuns) {
  ScriptCollector col;
  col.DefaultTimeout = 60000;
  col.StartIdle();
  const int32_t left = col.RemainingMs();
  // Uses the real clock, so up to a second may pass between the two calls.
  EXPECT_GT(left, 59000);
  EXPECT_LE(left, 60000);
  EXPECT_EQ(kCollectMore, col.Collect());
  // A line may start while idle mode is on; the reverse is refused.
  col.StartLine(0, 10);
  EXPECT_THROW(col.StartIdle(), ECollectorBusy);
  try {
    col.StartLine(0, 10);
  } catch (const ECollectorBusy& e) {
    EXPECT_STREQ("Collector busy", e.what());
  }
  col.ForceMode(7);
  try {
    col.CollectAt(0);
    FAIL() << "no exception";
  } catch (const ECollectorInvalidMode& e) {
    EXPECT_STREQ("Collector mode is invalide", e.what());
  }
}

TEST(CollectorSocket, ReadsLinesFromASocket) {
  TSocketPair p;
  TCollectorSocket col(64);
  col.Socket = p.a;
  col.DefaultTimeout = -1;
  col.StartLine(0, 1000);
  EXPECT_EQ(kCollectMore, col.CollectAt(0));
  ASSERT_EQ(6, write(p.b, "one\r\nt", 6));
  EXPECT_EQ(kCollectLine, col.CollectAt(0));
  EXPECT_EQ("one", col.Line());
  col.StartLine(0, 1000);
  // The "t" that came with the first line is an unfinished line by now.
  EXPECT_EQ(kCollectMore, col.CollectAt(0));
  close(p.b);
  // The pair must not keep the number of a descriptor that is already closed.
  p.b = -1;
  EXPECT_EQ(kCollectLine, col.CollectAt(0));
  EXPECT_EQ("t", col.Line());
  EXPECT_TRUE(col.AtEof());
}

TEST(CollectorSocket, IdleProbeSeesEndOnlyOnAClosedSocket) {
  TSocketPair p;
  TCollectorSocket col(64);
  col.Socket = p.a;
  col.DefaultTimeout = -1;
  col.Reset();
  col.StartIdle();
  // Live and empty, then live with unread data: neither is an end.
  EXPECT_EQ(kCollectMore, col.CollectAt(0));
  EXPECT_FALSE(col.AtEof());
  ASSERT_EQ(3, write(p.b, "hi\n", 3));
  EXPECT_EQ(kCollectMore, col.CollectAt(0));
  // The probe does not consume: the line is still there.
  col.StartLine(0, 100);
  EXPECT_EQ(kCollectLine, col.CollectAt(0));
  EXPECT_EQ("hi", col.Line());
  close(p.b);
  p.b = -1;
  col.StartIdle();
  // The line has been taken and nothing is left unread, so the probe now meets the end of the
  // stream.
  EXPECT_EQ(kCollectEof, col.CollectAt(0));
  EXPECT_TRUE(col.AtEof());
}

TEST(CollectorSocket, ReadErrorCarriesCodeAndText) {
  TCollectorSocket col(64);
  col.Socket = 987654;  // not a descriptor
  col.DefaultTimeout = -1;
  col.StartLine(0, 100);
  EXPECT_EQ(kCollectReadError, col.CollectAt(0));
  EXPECT_EQ(EBADF, col.ErrorCode());
  EXPECT_FALSE(col.ErrorText().empty());
}

}  // namespace
