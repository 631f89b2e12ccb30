// A full run against the test ZOL server on loopback: login, a received talk
// spurt keys PTT (a FILE line), and the stop by signal.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "support/shell.h"

extern char** environ;

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The test ZOL server as a child process on free loopback ports.
class TTestServer {
 public:
  explicit TTestServer(const TShellFixtureDir& dir) : out_(dir / "server.out") {
    std::string source = ZOL_TEST_DATA;
    source.resize(source.rfind("/tests/"));
    std::string script = source + "/tests/server/zolserver.py";
    std::string python = "/usr/bin/python3", port = "--port", zero = "0";
    char* argv[] = {python.data(), script.data(), port.data(), zero.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_TRUE(WaitForText(out_, "control=", 10000));
    std::smatch m;
    const std::string text = ReadFileText(out_);
    if (std::regex_search(text, m, std::regex("ZOLSERVER port=(\\d+) control=(\\d+)"))) {
      Port = std::stoi(m[1].str());
      Control = std::stoi(m[2].str());
    }
  }
  ~TTestServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // One control command; its answer line.
  std::string Command(const std::string& line) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(Control));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string text = line + "\n";
      [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
    }
    ::close(fd);
    return answer;
  }
  int Port = 0;
  int Control = 0;

 private:
  std::string out_;
  pid_t pid_ = -1;
};

TEST(Live, LoginTalkSpurtWithPttAndStop) {
  TShellFixtureDir dir;
  TTestServer server(dir);
  ASSERT_GT(server.Port, 0);
  const std::string cfg = dir.WriteConfig({{"Server.ServerPort", std::to_string(server.Port)},
                                           {"Radio.PTT", "FILE:" + (dir / "ptt")},
                                           {"System.LogPtt", "1"}});
  const TShellProcess p = dir.Start({"debug", cfg});
  ASSERT_TRUE(WaitForText(p.OutFile, ": Logged in at phase 3\n", 10000)) << ReadFileText(p.OutFile);
  EXPECT_TRUE(Has(ReadFileText(p.OutFile), ": Connecting to ZOL Server: 127.0.0.1:" + std::to_string(server.Port)));

  EXPECT_EQ(server.Command("voice 0 10 100").rfind("OK", 0), 0u);
  EXPECT_TRUE(WaitForFile(dir / "ptt", 5000));
  EXPECT_TRUE(WaitForText(p.OutFile, ": RX is stopped\n", 10000)) << ReadFileText(p.OutFile);
  EXPECT_TRUE(WaitForText(p.OutFile, ": PTT: OFF\n", 5000));
  EXPECT_FALSE(PathExists(dir / "ptt"));

  ::kill(p.Pid, SIGTERM);
  const TShellResult r = dir.Wait(p);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(Has(r.Out, ": PTT: ON\n"));
  EXPECT_TRUE(r.Out.ends_with(": Aborted [SIGTERM]\n")) << r.Out;
  // The password never reaches the console.
  EXPECT_FALSE(Has(r.Out, "secret-pw"));
}

}  // namespace
