// Requests to a running client against a scripted peer on the command port:
// the request line sent, the answer lines printed and the exit codes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/shell.h"

namespace {

// Accepts connections on 127.0.0.1, reads one request line from each and
// answers with the scripted reply, delayMs after the request.
class TFakeChannelPeer {
 public:
  explicit TFakeChannelPeer(std::string reply, int delayMs = 0) : reply_(std::move(reply)), delayMs_(delayMs) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TFakeChannelPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }
  std::string Request() {
    std::lock_guard<std::mutex> g(lock_);
    return request_;
  }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string line;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      {
        std::lock_guard<std::mutex> g(lock_);
        request_ = line;
      }
      if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
      // A tool that gave up has closed its end: no SIGPIPE for this process.
      [[maybe_unused]] ssize_t n = ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string reply_;
  int delayMs_ = 0;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::string request_;
};

std::string ChannelConfig(TShellFixtureDir& dir, int port) {
  return dir.WriteConfig({{"Command.CommandEnabled", "1"},
                          {"Command.CommandIPVersion", "4"},
                          {"Command.CommandPort", std::to_string(port)}});
}

TEST(Channel, AnswerLinesArePrintedAndRefusalsMapToExitCodes) {
  TShellFixtureDir dir;
  {
    TFakeChannelPeer peer("+2\r\nup 1m05s\r\nsecond\r\n");
    const std::string cfg = ChannelConfig(dir, peer.Port());
    const TShellResult r = dir.Run({"uptime", cfg});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "up 1m05s\nsecond\n");
    EXPECT_FALSE(peer.Request().empty());
  }
  {
    TFakeChannelPeer peer("-BUSY\r\n");
    const std::string cfg = ChannelConfig(dir, peer.Port());
    const TShellResult r = dir.Run({"mutetemp", "1h30m", "client7", cfg});
    EXPECT_NE(r.ExitCode, 0);
    EXPECT_EQ(r.Err, "ERROR: mute temp: Busy\n");
    EXPECT_NE(peer.Request().find("client7"), std::string::npos) << peer.Request();
  }
  {
    TFakeChannelPeer peer("+OK\r\n");
    const std::string cfg = ChannelConfig(dir, peer.Port());
    const TShellResult r = dir.Run({"private", "client7", "hello there", cfg});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(peer.Request().find("hello there"), std::string::npos);
  }
}

// The tool waits 2 s for an answer line. ZOL_TOOL_WAIT_MS lengthens that
// wait for a loaded machine (the programs these tests start have a minute),
// and a value below the usual wait does not shorten it.
TEST(Channel, ToolWaitsLongerForALateAnswerOnlyWhenAskedTo) {
  TShellFixtureDir dir;
  TFakeChannelPeer peer("+OK\r\n", 2500);
  const std::string cfg = ChannelConfig(dir, peer.Port());
  const char* saved = std::getenv("ZOL_TOOL_WAIT_MS");
  const std::string keep = saved ? saved : "";
  const auto reopenWith = [&](const char* wait) {
    ::setenv("ZOL_TOOL_WAIT_MS", wait, 1);
    return dir.Run({"dreopenlog", cfg});
  };
  const TShellResult patient = reopenWith("60000");
  const TShellResult usual = reopenWith("1000");
  if (saved) ::setenv("ZOL_TOOL_WAIT_MS", keep.c_str(), 1); else ::unsetenv("ZOL_TOOL_WAIT_MS");
  EXPECT_EQ(patient.ExitCode, 0) << patient.Err;
  EXPECT_EQ(usual.ExitCode, 16);
  EXPECT_EQ(usual.Err, "ERROR: reopen log: Socket error (110): Connection timed out\n");
}

TEST(Channel, ClientListIsFormattedAndABadLineEndsWithSeventeen) {
  TShellFixtureDir dir;
  // Status 00, then id "7" and callsign "N1X" as tag, length code, value.
  TFakeChannelPeer peer("+2\r\n00801" "7" "203N1X\r\n00zz\r\n");
  const std::string cfg = ChannelConfig(dir, peer.Port());
  const TShellResult r = dir.Run({"-r", ",", "list", cfg});
  EXPECT_EQ(r.ExitCode, 17) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("N1X"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find(",7"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Err.rfind("ERROR: list: ", 0), 0u) << r.Err;
}

}  // namespace
