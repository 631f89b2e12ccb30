// The log writer's thread and its bounded queue, on a real pipe that the
// test fills up first: the writer's first write then waits until the test
// reads (the gate), however fast or slow the threads run.
#include "app/logwriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "base/fileops.h"

namespace {

constexpr int kCeilingMs = 120000;
const std::string kStamp = "2024-05-06 07:08:09.010: ";

class TGatedPipe {
 public:
  TGatedPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    // Full to the brim: the writer's next write waits for the reader.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    while (::write(fds[1], "#", 1) == 1) ++filler_;
    EXPECT_EQ(errno, EAGAIN);
    ::fcntl(fds[1], F_SETFL, 0);
    EXPECT_EQ(TryOpenTextFd(Output, fds[1], nullptr, 0), 0);
  }
  ~TGatedPipe() { ::close(read_); }
  TGatedPipe(const TGatedPipe&) = delete;
  TGatedPipe& operator=(const TGatedPipe&) = delete;

  // Opens the gate: reads until text has come (false after the ceiling).
  bool ReadUntil(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCeilingMs);
    while (Text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pollfd p = {read_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n > 0) got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // What the writer wrote (after the test's filling).
  std::string Text() const { return got_.size() > filler_ ? got_.substr(filler_) : std::string(); }

  TTextFile Output;

 private:
  int read_ = -1;
  size_t filler_ = 0;
  std::string got_;
};

// Lines the queue cannot take are dropped and counted; once the writer has
// written what it held, the count follows in one line, and the lines after
// it come in their order.
TEST(LogWriter, DroppedLinesAreCountedAndToldOnceTheOutputTakesLinesAgain) {
  TGatedPipe pipe;
  TLogWriter writer(pipe.Output, 2000);
  writer.Start();
  std::string accepted;
  uint64_t refused = 0;
  for (int i = 0; refused < 7 && i < 100000; ++i) {
    const std::string line = kStamp + "line " + std::to_string(i) + " " + std::string(100, 'x') + "\n";
    if (writer.Write(kStamp, line))
      accepted += line;
    else
      ++refused;
  }
  ASSERT_EQ(refused, 7u) << "the queue has no bound";
  EXPECT_GE(accepted.size(), 1000u);  // it took lines up to its bound
  // The gate opens: everything taken comes out, and the queue takes lines again.
  const std::string last = accepted.substr(accepted.rfind(kStamp));
  ASSERT_TRUE(pipe.ReadUntil(last)) << pipe.Text();
  ASSERT_TRUE(writer.Write(kStamp, kStamp + "after\n"));
  ASSERT_TRUE(pipe.ReadUntil(kStamp + "after\n")) << pipe.Text();
  // The writer may have drained some lines while the test still wrote, so
  // the refusals may come in more than one run, each told by its own note
  // where its lines would have been: together they count every one, and
  // the rest is every accepted line in order.
  const std::string prefix = kStamp + "WARNING: Log lines dropped while the log output was blocked: ";
  std::string text = pipe.Text();
  uint64_t told = 0;
  for (size_t at; (at = text.find(prefix)) != std::string::npos;) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    told += std::stoull(text.substr(at + prefix.size(), end - at - prefix.size()));
    text.erase(at, end + 1 - at);
  }
  EXPECT_EQ(told, refused);
  EXPECT_EQ(text, accepted + kStamp + "after\n");
  EXPECT_TRUE(writer.Stop(kCeilingMs));
}

// A writer held by its output does not hold its owner's end: the stop gives
// up, the writer is left to itself, and what it held still comes out once
// the output takes it.
TEST(LogWriter, AStopGivesUpOnAWriterHeldByItsOutput) {
  TGatedPipe pipe;
  auto writer = std::make_unique<TLogWriter>(pipe.Output);
  writer->Start();
  ASSERT_TRUE(writer->Write(kStamp, kStamp + "held\n"));
  ASSERT_TRUE(writer->Write(kStamp, kStamp + "held too\n"));
  // The gate stays shut while the stop waits: it cannot end.
  EXPECT_FALSE(writer->Stop(50));
  TLogWriter::Abandon(std::move(writer));
  ASSERT_TRUE(pipe.ReadUntil("held too\n")) << pipe.Text();
  EXPECT_EQ(pipe.Text(), kStamp + "held\n" + kStamp + "held too\n");
}

}  // namespace
