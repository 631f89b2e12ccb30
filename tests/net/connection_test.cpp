// The connection contract over an in-memory transport: each Recv hands out
// the next scripted chunk, each wait returns the next scripted result, so
// partial reads, split lines, peer closes and wake-ups happen exactly where
// a test puts them.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "net/connection.h"
#include "net/neterrors.h"
#include "net/waiter.h"

namespace {

// What the next Recv gives.
struct TChunk {
  // Ignored when Status is anything but kConnDone: Recv then hands out the status alone, with a
  // count of zero.
  std::string Bytes;
  uint8_t Status = kConnDone;
};

// Scripted transport under the real line, block and write code of the base class. Tests fill the
// queues first, run one operation, then check the counters. Nothing here blocks or takes real
// time, so a time-out is just another scripted wait result.
class TFakeConnection : public TZOLConnection {
 public:
  explicit TFakeConnection(bool raise) : TZOLConnection(raise) {}

  // Once this runs empty, Recv succeeds with zero bytes, which is different from a peer close; a
  // close has to be queued as a chunk with its own status.
  std::deque<TChunk> Incoming;
  std::deque<uint8_t> WaitResults;  // empty: kWaitEvents
  std::string Sent;
  std::deque<int32_t> SendLimits;   // bytes each Send accepts; empty: all
  // Unlike the queues this is not used up: every Send fails with it until the test changes it.
  uint8_t SendStatus = kConnDone;
  int WakeUps = 0;
  int Closes = 0;
  int Waits = 0;
  // One entry per wait, in call order, so a test can check what the code under test asked to wait
  // for.
  std::deque<uint8_t> WaitMasks;
  bool Open = true;

  bool IsOpen() const override { return Open; }
  std::u16string ReadErrorText() override { return u"read text"; }
  std::u16string WriteErrorText() override { return u"write text"; }
  uint8_t Recv(void* buffer, int32_t length, int32_t& count) override {
    count = 0;
    if (Incoming.empty()) return kConnDone;
    TChunk& c = Incoming.front();
    // A status chunk is taken off the queue as it is reported, so a close or an error is seen by
    // one Recv only; later calls go on with whatever follows it.
    if (c.Status != kConnDone) {
      const uint8_t s = c.Status;
      Incoming.pop_front();
      return s;
    }
    const size_t n = std::min(c.Bytes.size(), static_cast<size_t>(length));
    std::memcpy(buffer, c.Bytes.data(), n);
    // A chunk larger than the caller's buffer keeps its unread tail at the front of the queue, so
    // no scripted byte is lost and the chunk is popped only when it is used up.
    c.Bytes.erase(0, n);
    if (c.Bytes.empty()) Incoming.pop_front();
    count = static_cast<int32_t>(n);
    return kConnDone;
  }
  uint8_t Send(const void* buffer, int32_t length, int32_t& count) override {
    count = 0;
    // Checked before the limits, so a failing Send neither records bytes nor uses up a limit.
    if (SendStatus != kConnDone) return SendStatus;
    int32_t n = length;
    if (!SendLimits.empty()) {
      // The limit can be 0, which scripts a Send that succeeds but takes nothing.
      n = std::min(n, SendLimits.front());
      SendLimits.pop_front();
    }
    Sent.append(static_cast<const char*>(buffer), static_cast<size_t>(n));
    count = n;
    return kConnDone;
  }
  void Close() override {
    ++Closes;
    Open = false;
    // Clears the base class state along with the transport.
    ResetState();
  }
  uint8_t Sleep(uint32_t) override { return kWaitTimedOut; }
  // Both shorthand waits go through WaitEvents, so they share its counter, its mask log and its
  // scripted results.
  uint8_t WaitReadable(uint32_t ms) override { return WaitEvents(ms, kWaitRead); }
  uint8_t WaitReadWrite(uint32_t ms) override { return WaitEvents(ms, kWaitRead | kWaitWrite); }
  uint8_t WaitEvents(uint32_t, uint8_t mask) override {
    ++Waits;
    WaitMasks.push_back(mask);
    if (WaitResults.empty()) return kWaitEvents;
    const uint8_t r = WaitResults.front();
    WaitResults.pop_front();
    return r;
  }
  // Only counts. It does not queue a kWaitSignaled, so a test that wants a wake-up to be seen must
  // script it in WaitResults.
  void WakeUp() override { ++WakeUps; }
  void ClearWakeUp() override {}
  int32_t LastSocketError() const override { return 0; }
  int AsyncConnectStart() override { return kAsyncFailed; }
  int AsyncConnectStep(uint32_t) override { return kAsyncFailed; }
  int AsyncConnectCheckTimeout(uint32_t) override { return kAsyncFailed; }
  void AsyncConnectReset() override {}
  void AsyncConnectReportError(int32_t) override {}
  int32_t AsyncRemainingMs() const override { return 0; }
  uint8_t AsyncWaitMask() const override { return 0; }
};

// Returns the line by value so that it fits into an expectation. An exception from ReadLine passes
// through to the caller.
std::string Line(TZOLConnection& c, int32_t maxLen = 4096) {
  std::string line;
  c.ReadLine(line, maxLen);
  return line;
}

TEST(Connection, LinesFromPartialReads) {
  // Each case gives the chunks, the length cap and the lines that successive reads must return.
  // Only LF ends a line, and just one CR before it is dropped, hence AB\r\r\n gives AB\r.
  struct Case {
    std::vector<std::string> chunks;
    int32_t maxLen;
    std::vector<std::string> lines;
  } cases[] = {
      {{"AB\r\n"}, 100, {"AB"}},
      {{"AB\r\r\n"}, 100, {"AB\r"}},
      {{"\n"}, 100, {""}},
      {{"A", "B\r", "\nCD", "\n"}, 100, {"AB", "CD"}},
      {{"one\r\ntwo\r\nthree\r\n"}, 100, {"one", "two", "three"}},
      // Over-long lines keep their head; the next read starts after the LF.
      {{"0123456789abcdefghijklmnopqrst\nnext\n"}, 10, {"0123456789", "next"}},
      {{"01234", "56789abc", "def\nX\n"}, 10, {"0123456789", "X"}},
      // A cap that ends on CR loses the CR.
      {{"123456789\rXYZ\n"}, 10, {"123456789"}},
  };
  for (const Case& c : cases) {
    TFakeConnection conn(true);
    for (const auto& b : c.chunks) conn.Incoming.push_back({b});
    for (const auto& expected : c.lines) EXPECT_EQ(expected, Line(conn, c.maxLen)) << c.chunks[0];
    // Nothing may stay behind: with a cap of 10, the XYZ and LF after the cut-off head must have
    // been consumed by the same read.
    EXPECT_EQ(0, conn.Buffered()) << c.chunks[0];
  }
}

TEST(Connection, BufferedLinesComeBeforeThePeerClose) {
  for (bool raise : {false, true}) {
    TFakeConnection conn(raise);
    conn.Incoming.push_back({"last one\r\nlast two\r\n"});
    conn.Incoming.push_back({"", kConnPeerClosed});
    // BytesAvailable receives the data and then the close in two fills.
    EXPECT_EQ(20, conn.BytesAvailable());
    // Two lines of 8 characters plus CR LF make 20 bytes. The second call runs into the close, yet
    // must still count the bytes already held.
    EXPECT_EQ(20, conn.BytesAvailable());
    EXPECT_EQ(kConnPeerClosed, conn.LastRecvStatus());
    EXPECT_EQ("last one", Line(conn));
    EXPECT_EQ("last two", Line(conn));
    // The close shows only once the buffer is drained; the flag then decides between an exception
    // with a Close and a plain empty line.
    if (raise) {
      EXPECT_THROW(Line(conn), EZOLErrorPeerDisconnected);
      EXPECT_EQ(1, conn.Closes);
    } else {
      EXPECT_EQ("", Line(conn));
      EXPECT_EQ(0, conn.Closes);
    }
  }
}

TEST(Connection, PeerCloseAfterAPartialLine) {
  {
    TFakeConnection conn(false);
    conn.Incoming.push_back({"AB"});
    conn.Incoming.push_back({"", kConnPeerClosed});
    // Without raising, a close ends the line as an LF would, so the two bytes received so far are
    // returned.
    EXPECT_EQ("AB", Line(conn));
    TByteBuf buf;
    conn.ReadLineBuf(buf, 100);
    EXPECT_EQ("", buf.Str());
  }
  {
    // The receive that sees the close raises with the transport's text.
    TFakeConnection conn(true);
    conn.Incoming.push_back({"AB"});
    conn.Incoming.push_back({"", kConnPeerClosed});
    // Caught by hand because the message matters here, not just the type.
    try {
      Line(conn);
      FAIL() << "no exception";
    } catch (const EZOLErrorPeerDisconnected& e) {
      EXPECT_STREQ("read text", e.what());
    }
    EXPECT_EQ(1, conn.Closes);
  }
  {
    // The byte-buffer form never raises for a close.
    TFakeConnection conn(true);
    conn.Incoming.push_back({"tail\r"});
    conn.Incoming.push_back({"", kConnPeerClosed});
    TByteBuf buf;
    conn.ReadLineBuf(buf, 100);
    // The trailing CR is dropped although the LF it belonged to never arrived.
    EXPECT_EQ("tail", buf.Str());
  }
}

TEST(Connection, WakeUpDoesNotEndARead) {
  TFakeConnection conn(true);
  conn.WaitResults = {kWaitSignaled, kWaitSignaled, kWaitEvents};
  conn.Incoming.push_back({"hello\r\n"});
  // Nothing buffered: the first two waits are wake-ups, the third finds data.
  EXPECT_EQ("hello", Line(conn));
  // One wait per scripted result: the read neither gives up after a wake-up nor waits again once
  // it has its line.
  EXPECT_EQ(3, conn.Waits);
  // The wake-up is handed on to the owner's next wait, once.
  EXPECT_EQ(1, conn.WakeUps);
}

TEST(Connection, ReadTimeOut) {
  {
    TFakeConnection conn(true);
    // The wake-up comes first to show that it neither ends the read nor hides the time-out after
    // it.
    conn.WaitResults = {kWaitSignaled, kWaitTimedOut};
    EXPECT_THROW(Line(conn), EZOLErrorReadTimedout);
    EXPECT_TRUE(conn.ReadTimedOut());
    // The time-out stays recorded after the first exception, so a later check raises it again.
    EXPECT_THROW(conn.CheckReadTimeout(), EZOLErrorReadTimedout);
  }
  {
    TFakeConnection conn(true);
    int calls = 0;
    // With a handler set, the time-out calls it instead of raising. ReadBlock then returns
    // normally although no byte came, so the block's contents are not looked at.
    conn.OnReadTimeout = [&] { ++calls; };
    conn.WaitResults = {kWaitTimedOut};
    char block[4];
    conn.ReadBlock(block, 4);
    EXPECT_EQ(1, calls);
    EXPECT_TRUE(conn.ReadTimedOut());
    conn.Incoming.push_back({"x\n"});
    EXPECT_EQ("x", Line(conn));
    // A read that succeeds clears the recorded time-out, and the check goes quiet again.
    EXPECT_FALSE(conn.ReadTimedOut());
    EXPECT_NO_THROW(conn.CheckReadTimeout());
  }
}

TEST(Connection, ReadBlock) {
  TFakeConnection conn(true);
  char none = 'n';
  // A length of zero must return before any wait; otherwise it could block for data nobody asked
  // for.
  conn.ReadBlock(&none, 0);
  EXPECT_EQ(0, conn.Waits);

  // More than the buffer holds, in pieces, behind a line.
  std::string big(20000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats. Lost or
  // shifted bytes show up, and the CR and LF values among them must be treated as plain data.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // The first chunk brings 5 + 9000 bytes, so the block starts with what the line read left in the
  // buffer and has to fetch the other 11000.
  conn.Incoming.push_back({"head\n" + big.substr(0, 9000)});
  conn.Incoming.push_back({big.substr(9000)});
  conn.Incoming.push_back({"tail\n"});
  EXPECT_EQ("head", Line(conn));
  std::string got(big.size(), '\0');
  conn.ReadBlock(got.data(), static_cast<int32_t>(got.size()));
  EXPECT_EQ(big, got);
  // Fails if ReadBlock took even one byte more or less than its length.
  EXPECT_EQ("tail", Line(conn));
}

TEST(Connection, ReadBlockAtPeerClose) {
  // Unlike a line, a block cut short has no usable result, so the exception comes whatever the
  // flag says: 3 bytes arrive and 8 were asked for.
  for (bool raise : {false, true}) {
    TFakeConnection conn(raise);
    conn.Incoming.push_back({"abc"});
    conn.Incoming.push_back({"", kConnPeerClosed});
    char block[8];
    EXPECT_THROW(conn.ReadBlock(block, 8), EZOLErrorPeerDisconnected) << raise;
    EXPECT_EQ(1, conn.Closes);
    // No spinning on the closed end until the time-out.
    EXPECT_LE(conn.Waits, 2);
  }
}

TEST(Connection, ReceiveErrorClosesAndRaises) {
  // The flag is off on purpose: it covers peer closes only, and a receive error raises regardless.
  TFakeConnection conn(false);
  conn.Incoming.push_back({"", kConnError});
  try {
    Line(conn);
    FAIL() << "no exception";
  } catch (const EZOLErrorRead& e) {
    EXPECT_STREQ("Read error: read text", e.what());
  }
  EXPECT_EQ(1, conn.Closes);
}

TEST(Connection, WriteAll) {
  {
    TFakeConnection conn(true);
    conn.WriteAll("x", 0);
    EXPECT_EQ("", conn.Sent);
    EXPECT_EQ(0, conn.Waits);
  }
  {
    // Partial sends go on after each wait; wake-ups are no failure, and the
    // waits ask for writability only.
    TFakeConnection conn(true);
    // The 10 bytes go out as 3, 0, 2 and then the last 5, since 100 is more than what is left.
    conn.SendLimits = {3, 0, 2, 100};
    conn.WaitResults = {kWaitSignaled, kWaitEvents, kWaitSignaled};
    const std::string data = "0123456789";
    conn.WriteAll(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(data, conn.Sent);
    // Two wake-ups are scripted but just one is passed on, however many a single write swallows.
    EXPECT_EQ(1, conn.WakeUps);
    for (uint8_t mask : conn.WaitMasks) EXPECT_EQ(kWaitWrite, mask);
  }
  {
    TFakeConnection conn(true);
    // One byte goes out, then none, and the wait that follows the wake-up times out with two bytes
    // unsent.
    conn.SendLimits = {1, 0};
    conn.WaitResults = {kWaitSignaled, kWaitTimedOut};
    EXPECT_THROW(conn.WriteAll("abc", 3), EZOLErrorWriteTimedout);
    EXPECT_TRUE(conn.WriteTimedOut());
  }
  struct Case {
    uint8_t status;
    const char* text;
  } failures[] = {{kConnPeerClosed, "Peer disconnected"}, {kConnError, "Write error: write text"}};
  // Writing has no quiet ending: with the flag off, a peer close still raises, and both failures
  // close the connection once.
  for (const Case& c : failures) {
    TFakeConnection conn(false);
    conn.SendStatus = c.status;
    try {
      conn.WriteAll("abc", 3);
      FAIL() << c.text;
    } catch (const EZOLErrorConnection& e) {
      EXPECT_STREQ(c.text, e.what());
    }
    EXPECT_EQ(1, conn.Closes);
  }
}

TEST(Connection, AbortStopEndsTheLoops) {
  TFakeConnection conn(true);
  conn.AbortStop();
  EXPECT_TRUE(conn.Aborted());
  conn.Incoming.push_back({"never read\n"});
  // An aborted read returns empty without raising and leaves the scripted chunk in the queue,
  // which is why the last read of this test can still get it.
  EXPECT_EQ("", Line(conn));
  // An aborted write returns normally too, so a caller cannot tell from the return alone that
  // nothing was sent.
  conn.WriteAll("abc", 3);
  EXPECT_EQ("", conn.Sent);
  conn.CallResetState();
  EXPECT_FALSE(conn.Aborted());
  EXPECT_EQ("never read", Line(conn));
}

TEST(Connection, ApplyParamsSetsTimeOutsAndRefusesUnknownCharsets) {
  TFakeConnection conn(true);
  EXPECT_EQ(8000, conn.Params().ReadTimeout);
  EXPECT_EQ(8000, conn.Params().WriteTimeout);
  TZOLConnectionParams p;
  p.ReadTimeout = 3000;
  p.WriteTimeout = 4000;
  p.CharsetName = u"CP1251";
  conn.ApplyParams(p);
  EXPECT_EQ(3000, conn.Params().ReadTimeout);
  p.CharsetName = u"NO-SUCH-CHARSET";
  // Changed together with the bad charset, so that a half-applied set of parameters would show as
  // 1 instead of 3000.
  p.ReadTimeout = 1;
  EXPECT_ANY_THROW(conn.ApplyParams(p));
  EXPECT_EQ(3000, conn.Params().ReadTimeout);
}

}  // namespace
