// The program with an output that cannot be written: a FIFO at the log's
// name (at the start and at a reopen) and a standard output that nobody
// reads. The client keeps serving its command channel, whose requests the
// manager answers through the main thread, and ends on a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "support/shell.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A descriptor closed at the end of the test.
struct TFd {
  int Fd = -1;
  explicit TFd(int fd) : Fd(fd) {}
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

std::string ChannelConfig(TShellFixtureDir& dir, const std::string& port) {
  return dir.WriteConfig({{"Command.CommandEnabled", "1"},
                          {"Command.CommandIPVersion", "4"},
                          {"Command.CommandPort", port},
                          {"System.LogChannelCommands", "1"}});
}

// A request that the manager thread answers: it gets no answer while the
// manager waits on a main thread held by the output.
void ExpectManagerAnswers(const TShellFixtureDir& dir, const std::string& cfg) {
  const TShellResult status = dir.Run({"radiostatus", cfg});
  EXPECT_EQ(status.ExitCode, 0) << status.Out << status.Err;
  EXPECT_TRUE(Has(status.Out, "PTT: ")) << status.Out;
}

// The reading end of a FIFO the program writes its standard output to.
class TOutputPipe {
 public:
  explicit TOutputPipe(const std::string& path) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    reader_.Fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader_.Fd, 0);
  }
  // Reads until the text has come (false after the ceiling).
  bool ReadUntil(const std::string& text, int ceilingMs = kProgramWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ceilingMs);
    while (!Has(read_, text)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p = {reader_.Fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(reader_.Fd, buf, sizeof buf);
      if (n > 0) read_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Fills the pipe from a writer of the test's own, up to the brim: the
  // program's next write waits until the test reads again.
  void Fill() {
    TFd filler(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(filler.Fd, 0);
    const std::string block(4096, '#');
    while (::write(filler.Fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    // Less than a block may still fit.
    while (::write(filler.Fd, "#", 1) == 1) {
    }
  }
  const std::string& Read() const { return read_; }
  // What has come so far, without waiting.
  const std::string& ReadNow() {
    char buf[65536];
    for (ssize_t n; (n = ::read(reader_.Fd, buf, sizeof buf)) > 0;) read_.append(buf, static_cast<size_t>(n));
    return read_;
  }

 private:
  std::string path_;
  TFd reader_{-1};
  std::string read_;
};

// A FIFO at the log's name at the start: refused with one line and the exit
// code of a log file that cannot be opened, with or without a reader on it.
TEST(BlockedLog, AFifoAtTheLogsNameIsRefusedAtTheStart) {
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "a reader holds the FIFO open" : "no reader");
    TShellFixtureDir dir;
    const std::string cfg = dir.WriteConfig();
    ASSERT_EQ(::mkfifo((dir / "zol.log").c_str(), 0600), 0);
    TFd held(reader ? ::open((dir / "zol.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    const TShellResult r = dir.Run({"run", cfg});
    EXPECT_EQ(r.ExitCode, 6) << r.Out << r.Err;
    EXPECT_EQ(r.Out, "ERROR: Log file \"" + (dir / "zol.log") + "\" is a FIFO, not a regular file: refused\n");
    EXPECT_FALSE(PathExists(dir / "zol.pid"));
  }
}

// A log rotation that left a FIFO at the log's name: the reopen refuses it
// with one line in the file in use, the client goes on writing there and
// serving its command channel, and a later reopen finds a file again.
TEST(BlockedLog, AFifoAtTheLogsNameIsRefusedAtAReopenAndTheClientGoesOn) {
  TShellFixtureDir dir;
  const std::string log = dir / "zol.log", old = dir / "zol.log.1";
  const TShellProcess p = StartWithCommandPort(
      dir, [&](const std::string& port) { return dir.Start({"-p", "run", ChannelConfig(dir, port)}); },
      [&](const TShellProcess&) { return ReadFileText(log); });
  const std::string cfg = dir.Config();
  ASSERT_TRUE(WaitForText(log, "Start listening: Command: ", kProgramWaitMs)) << ReadFileText(log);
  ASSERT_EQ(::rename(log.c_str(), old.c_str()), 0);
  const std::string refused = ": ERROR: reopening log file: \"" + log +
                              "\" is a FIFO, not a regular file: refused; the log stays in this file\n";
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "a reader holds the FIFO open" : "no reader");
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    TFd held(reader ? ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    const TShellResult reopen = dir.Run({"reopenlog", cfg});
    EXPECT_EQ(reopen.ExitCode, 0) << reopen.Err;
    const std::string marker = std::string("after the refusal, ") + (reader ? "with" : "without") + " a reader";
    const TShellResult text = dir.Run({"logtext", marker, cfg});
    EXPECT_EQ(text.ExitCode, 0) << text.Err;
    ExpectManagerAnswers(dir, cfg);
    EXPECT_TRUE(WaitForText(old, ": " + marker + "\n", kProgramWaitMs)) << ReadFileText(old);
    const std::string written = ReadFileText(old);
    EXPECT_LT(written.find(refused), written.find(": " + marker + "\n")) << written;
    if (reader) {
      char c;
      EXPECT_LE(::read(held.Fd, &c, 1), 0) << "the FIFO got log lines";
    }
    ASSERT_EQ(::unlink(log.c_str()), 0);
  }
  std::string written = ReadFileText(old);
  size_t refusals = 0;
  for (size_t at = written.find(refused); at != std::string::npos; at = written.find(refused, at + 1)) ++refusals;
  EXPECT_EQ(refusals, 2u) << written;

  // Nothing at the name: the reopen creates the log again.
  EXPECT_EQ(dir.Run({"reopenlog", cfg}).ExitCode, 0);
  EXPECT_EQ(dir.Run({"logtext", "in the new file", cfg}).ExitCode, 0);
  EXPECT_TRUE(WaitForText(log, ": in the new file\n", kProgramWaitMs)) << ReadFileText(log);
  ::kill(p.Pid, SIGTERM);
  const TShellResult r = dir.Wait(p);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(ReadFileText(log).ends_with(": Aborted [SIGTERM]\n")) << ReadFileText(log);
}

// A foreground run whose standard output is a pipe nobody reads: the client
// serves its command channel all the same; the lines it made meanwhile come
// out once the pipe is read again; and with the pipe full for good it still
// ends on SIGTERM.
TEST(BlockedLog, AStandardOutputNobodyReadsHoldsNeitherTheClientNorItsEnd) {
  TShellFixtureDir dir;
  TOutputPipe out(dir / "out.fifo");
  const TShellProcess p = StartWithCommandPort(
      dir, [&](const std::string& port) { return dir.Start({"debug", ChannelConfig(dir, port)}, dir / "out.fifo"); },
      [&](const TShellProcess&) { return out.ReadNow(); });
  const std::string cfg = dir.Config();
  ASSERT_TRUE(out.ReadUntil("Start listening: Command: ")) << out.Read();

  out.Fill();
  const TShellResult text = dir.Run({"logtext", "while nobody reads", cfg});
  EXPECT_EQ(text.ExitCode, 0) << text.Err;
  ExpectManagerAnswers(dir, cfg);
  EXPECT_TRUE(out.ReadUntil(": while nobody reads\n")) << out.Read().substr(out.Read().find_last_of('#') + 1);

  out.Fill();
  ExpectManagerAnswers(dir, cfg);
  ::kill(p.Pid, SIGTERM);
  const TShellResult r = dir.Wait(p);
  EXPECT_EQ(r.Signal, 0);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
}

}  // namespace
