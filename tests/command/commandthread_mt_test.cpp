#include "command/commandthread.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/hexlen.h"
#include "command/communicator.h"
#include "support/channelpeers.h"
#include "support/stubmanager.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TZOLCommandSettings Settings(int32_t timeout1 = 1, int32_t timeout2 = 1) {
  TZOLCommandSettings s;
  s.CommandEnabled = true;
  s.AmplitudeEnabled = true;
  s.IPVersion = kCommandIPv4Only;
  s.Timeout1 = timeout1;
  s.Timeout2 = timeout2;
  return s;
}

std::string Fld(const std::string& s) { return MakeHexLenField(s); }

class CommandThread : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(m.CommandPort(), 0); }
  void TearDown() override {
    for (int fd : fds) close(fd);
  }
  int Connect(uint16_t port) {
    const int fd = ConnectTo("127.0.0.1", port);
    fds.push_back(fd);
    return fd;
  }
  int Command() { return Connect(m.CommandPort()); }
  // Closes a command connection and waits until the thread let it go.
  void Hangup(int fd) {
    close(fd);
    fds.erase(std::find(fds.begin(), fds.end(), fd));
    PollUntil([&] { return m.Thread().CommandSocket() == -1; });
  }
  // Sends one request on a fresh connection; the answer ("+n" and n lines,
  // or one line), or what came before the connection closed.
  std::string Ask(const std::string& line) {
    const int fd = Command();
    WriteAll(fd, line);
    std::string answer = ReadLine(fd);
    int n = 0;
    if (answer.size() > 3 && answer[0] == '+' && answer[1] >= '0' && answer[1] <= '9') n = std::stoi(answer.substr(1));
    for (int i = 0; i < n; ++i) answer += ReadLine(fd);
    Hangup(fd);
    return answer;
  }
  // Waits until the thread has taken the command connection.
  void WaitCommandTaken() {
    PollUntil([&] { return m.Thread().CommandSocket() != -1; });
  }

  TStubManager m{Settings()};
  std::vector<int> fds;
};

TEST_F(CommandThread, LocalRequestsArePipelinedOnOneConnection) {
  const int fd = Command();
  WriteAll(fd, "00R:00\r\n00X:00\r\n00Y:00\r\n");
  EXPECT_EQ(ReadLine(fd), "+1\r\n");
  EXPECT_EQ(ReadLine(fd), "Client uptime: 1m05s / 65 seconds\r\n");
  EXPECT_EQ(ReadLine(fd), "+1\r\n");
  EXPECT_EQ(ReadLine(fd), std::to_string(getpid()) + "\r\n");
  EXPECT_EQ(ReadLine(fd), "+2\r\n");
  EXPECT_EQ(ReadLine(fd), std::to_string(getpid()) + "\r\n");
  EXPECT_EQ(ReadLine(fd), std::string(kStubConfigIdentity) + "\r\n");
  // The connection stays for further requests until time-out 2.
  WriteAll(fd, "00T:0000\r\n00a:01\r\n00e:41\r\n00M:00\r\n00W:" + Fld("note") + "\r\n");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ReadLine(fd), "+OK\r\n");
  TSeenRecord r;
  EXPECT_TRUE(m.WaitFor(kMqChannelDisconnect));
  ASSERT_TRUE(m.WaitFor(kMqChannelCarrier, &r));
  EXPECT_EQ(r.Flag, 1);
  ASSERT_TRUE(m.WaitFor(kMqChannelRadioControl, &r));
  EXPECT_EQ(r.Param, 0x41);
  EXPECT_TRUE(m.WaitFor(kMqReopenLog));
  EXPECT_EQ(m.LogLines(), std::vector<std::u16string>{u"note"});
}

TEST_F(CommandThread, ManagerRequestsCarryTheirValuesAndAnswer) {
  EXPECT_EQ(Ask("00D:00" + Fld("90") + Fld("C1") + "1\r\n"), "+OK\r\n");
  TSeenRecord r;
  ASSERT_TRUE(m.WaitFor(kMqChannelMute, &r));
  EXPECT_EQ(r.Flag, 1);
  EXPECT_EQ(r.Param, 90);
  EXPECT_EQ(r.WText1, u"C1");
  EXPECT_EQ(r.Source, m.Thread().SourceId());
  EXPECT_EQ(r.RequestId, 1u);

  EXPECT_EQ(Ask("00S:" + Fld("C1") + "00" + Fld("Room") + "0A\r\n"), "+OK\r\n");
  ASSERT_TRUE(m.WaitFor(kMqChannelMove, &r));
  EXPECT_EQ(r.WText2, u"Room");
  EXPECT_EQ(r.Param, 10);
  EXPECT_EQ(r.RequestId, 2u);

  EXPECT_EQ(Ask("00U:00" + Fld("C4") + Fld("hello") + "\r\n"), "+OK\r\n");
  ASSERT_TRUE(m.WaitFor(kMqChannelSendMessage, &r));
  EXPECT_EQ(r.WText1, u"C4");
  EXPECT_EQ(r.WText2, u"hello");

  EXPECT_EQ(Ask("00e:03\r\n"), "+2\r\nCOS: Enabled\r\nPTT: Enabled\r\n");
  m.SetAnswer(kMqChannelGetNetworks, "+2\r\nAlpha\r\nBeta\r\n");
  EXPECT_EQ(Ask("00g:00\r\n"), "+2\r\nAlpha\r\nBeta\r\n");

  m.LoggedIn = false;
  EXPECT_EQ(Ask("00C:00\r\n"), "-NOTCONNECTED\r\n");
}

TEST(CommandThreadLine, SecondLineAfterAManagerRequestClosesTheConnection) {
  // The thread's clock stands still: no time-out runs out, so the close can
  // only be the line's.
  TStubManager m{Settings(), false, kChannelBusyGraceMs, [] { return 1000u; }};
  m.Answering = false;
  const int fd = ConnectTo("127.0.0.1", m.CommandPort());
  WriteAll(fd, "00C:00\r\n00R:00\r\n");
  EXPECT_EQ(ReadUntilClosed(fd, kEventWaitMs), "");
  close(fd);
}

TEST_F(CommandThread, InvalidAndOverlongLinesCloseWithoutAnswer) {
  EXPECT_EQ(Ask("00D:" + Fld("net") + "00" + Fld("C1") + "1\r\n"), "");
  EXPECT_EQ(Ask("00T:" + Fld("x") + "00\r\n"), "");
  // 4096 bytes before the LF are allowed, 4097 are not.
  const std::string body4096 = "00W:820FF6" + std::string(4086, 'a');
  ASSERT_EQ(body4096.size(), 4096u);
  EXPECT_EQ(Ask(body4096 + "\n"), "+OK\r\n");
  EXPECT_EQ(Ask("00W:820FF7" + std::string(4087, 'a') + "\n"), "");
}

TEST_F(CommandThread, SilentPeerIsCutByTimeout1AndUnansweredRequestByTimeout2) {
  auto start = Clock::now();
  const int fd = Command();
  EXPECT_TRUE(WaitClosed(fd));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 900ms);

  m.Answering = false;
  // Timed from the connect: on a slow run the wait for the thread to take the
  // socket can itself use most of time-out 1.
  start = Clock::now();
  const int fd2 = Command();
  WaitCommandTaken();
  WriteAll(fd2, "00C:00\r\n");
  EXPECT_TRUE(WaitClosed(fd2));
  took = Clock::now() - start;
  EXPECT_GE(took, 900ms);
}

TEST_F(CommandThread, SecondConnectionsAreBusyAndTheFirstGoesOn) {
  const int first = Command();
  WaitCommandTaken();
  const int second = Command();
  EXPECT_EQ(ReadUntilClosed(second), "-BUSY\r\n");
  WriteAll(first, "00X:00\r\n");
  EXPECT_EQ(ReadLine(first), "+1\r\n");

  const int amp = Connect(m.AmplitudePort());
  PollUntil([&] { return m.Thread().AmplitudeSocket() != -1; });
  const int amp2 = Connect(m.AmplitudePort());
  EXPECT_EQ(ReadUntilClosed(amp2), "-BUSY\r\n");
  m.Thread().PostAmplitude('R', 123);
  m.Thread().PostAmplitude('B', 0);
  EXPECT_EQ(ReadLine(amp), "R123\r\n");
  EXPECT_EQ(ReadLine(amp), "B0\r\n");
  // The amplitude port takes no input: one byte ends it.
  WriteAll(amp, "x");
  EXPECT_TRUE(WaitClosed(amp));
}

// A script runs the tool in a loop: each run connects as soon as the one
// before has closed, often before the thread has read that end.
TEST_F(CommandThread, BackToBackConnectionsAreNotBusy) {
  const std::string pidLine = std::to_string(getpid()) + "\r\n";
  for (int i = 0; i < 100; ++i) {
    const int fd = Command();
    WriteAll(fd, "00X:00\r\n");
    ASSERT_EQ(ReadLine(fd, 20000), "+1\r\n") << "run " << i;
    ASSERT_EQ(ReadLine(fd, 20000), pidLine);
    close(fd);
    fds.erase(std::find(fds.begin(), fds.end(), fd));
  }
}

// A grace time no run of these tests reaches: a new connection meets
// "-BUSY" only because the held one is in use, never by the clock.
constexpr uint32_t kEndlessGraceMs = 3600000;

// Waits until the thread holds a new connection back for the held one.
bool WaitNextHeld(TStubManager& m) {
  for (int i = 0; i < 12000 && !m.Thread().HoldsNextConnection(); ++i) std::this_thread::sleep_for(10ms);
  return m.Thread().HoldsNextConnection();
}

// On a loaded machine the close of the run before may reach its socket only
// after the next run's connection has come: an idle held connection is given
// time to close before the new one is answered "-BUSY".
TEST(CommandThreadNext, WaitsForAnIdleHeldConnectionToClose) {
  TStubManager m{Settings(5, 5), false, kEndlessGraceMs};
  const int first = ConnectTo("127.0.0.1", m.CommandPort());
  WriteAll(first, "00X:00\r\n");
  EXPECT_EQ(ReadLine(first), "+1\r\n");
  EXPECT_EQ(ReadLine(first), std::to_string(getpid()) + "\r\n");
  const int second = ConnectTo("127.0.0.1", m.CommandPort());
  ASSERT_TRUE(WaitNextHeld(m));
  close(first);
  WriteAll(second, "00X:00\r\n");
  EXPECT_EQ(ReadLine(second), "+1\r\n");
  EXPECT_EQ(ReadLine(second), std::to_string(getpid()) + "\r\n");
  close(second);
}

// A held connection in use keeps its slot: the new one gets "-BUSY" at once,
// or as soon as the held one shows it is in use.
TEST(CommandThreadNext, IsBusyWhileTheHeldConnectionIsInUse) {
  TStubManager m{Settings(5, 5), false, kEndlessGraceMs};
  m.Answering = false;
  const std::string pidLine = std::to_string(getpid()) + "\r\n";
  struct TCase {
    const char* Name;
    std::string Before;  // what the held connection sends before the new one comes
    std::string After;   // and while the new one waits
  };
  const TCase cases[] = {
      {"a partial request", "00X:0", ""},
      {"a request waiting for the manager", "00C:00\r\n", ""},
      {"a request while the new one waits", "", "00X:00\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int first = ConnectTo("127.0.0.1", m.CommandPort());
    PollUntil([&] { return m.Thread().CommandSocket() != -1; });
    WriteAll(first, c.Before);
    // The thread waits for the manager once it has posted the request.
    if (c.Before == "00C:00\r\n") {
      ASSERT_TRUE(m.WaitFor(kMqChannelListClients));
    }
    const int second = ConnectTo("127.0.0.1", m.CommandPort());
    if (!c.After.empty()) {
      ASSERT_TRUE(WaitNextHeld(m));
      WriteAll(first, c.After);
      EXPECT_EQ(ReadLine(first), "+1\r\n");
      EXPECT_EQ(ReadLine(first), pidLine);
    }
    EXPECT_EQ(ReadUntilClosed(second), "-BUSY\r\n");
    close(second);
    close(first);
    PollUntil([&] { return m.Thread().CommandSocket() == -1; });
  }
}

// The setpriv prefix that runs a command as the user "nobody"; empty when
// this machine cannot (not root, no setpriv, no such user).
std::string AsNobody() {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || getpwnam("nobody") == nullptr) return {};
  const std::string nobody = std::to_string(getpwnam("nobody")->pw_uid);
  const std::string as = "/usr/bin/setpriv --reuid=" + nobody + " --regid=" + nobody + " --clear-groups -- ";
  return std::system((as + "/bin/true").c_str()) == 0 ? as : std::string();
}

// Starts a bash script as "nobody" (with `as`, AsNobody's prefix); its
// standard output is read with TakeOutput.
FILE* StartAs(const std::string& as, const std::string& script) {
  return popen((as + "/usr/bin/timeout 60 /bin/bash -c '" + script + "' 2>/dev/null").c_str(), "r");
}

// What the script wrote until it ended.
std::string TakeOutput(FILE* script) {
  std::string out;
  if (script == nullptr) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, script)) > 0) out.append(buf, n);
  pclose(script);
  return out;
}

// A bash script that connects to the loopback port on descriptor 3.
std::string Dial(uint16_t port) { return "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port); }

// Waits until the log holds n lines; the lines.
std::vector<std::u16string> WaitLog(TStubManager& m, size_t n) {
  std::vector<std::u16string> log;
  for (int i = 0; i < 12000 && (log = m.LogLines()).size() < n; ++i) std::this_thread::sleep_for(10ms);
  return log;
}

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Another local account may neither control the client nor read its levels
// (which would also hold the amplitude port's only slot): its connections
// are closed at once and logged (once a minute at most per port), while the
// client's own user is served as before.
TEST_F(CommandThread, ConnectionsOfOtherUsersAreRefused) {
  const std::string as = AsNobody();
  if (as.empty()) GTEST_SKIP() << "needs root, /usr/bin/setpriv and the user nobody";
  const std::string nobody = std::to_string(getpwnam("nobody")->pw_uid);
  // A refused connection may be reset: an error of the script is not kept.
  const std::string ask = Dial(m.CommandPort()) + " && printf \"00X:00\\r\\n\" >&3 && cat <&3";
  EXPECT_EQ(TakeOutput(StartAs(as, ask)), "");
  EXPECT_EQ(TakeOutput(StartAs(as, ask)), "");
  std::vector<std::u16string> log = WaitLog(m, 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(Narrow(log[0]).rfind("Command channel: connection from 127.0.0.1:", 0), 0u) << Narrow(log[0]);
  EXPECT_NE(Narrow(log[0]).find(" refused: it belongs to user " + nobody + ", not to the client's user or root"),
            std::string::npos)
      << Narrow(log[0]);
  EXPECT_EQ(Ask("00X:00\r\n"), "+1\r\n" + std::to_string(getpid()) + "\r\n");

  FILE* levels = StartAs(as, Dial(m.AmplitudePort()) + " && cat <&3");
  log = WaitLog(m, 2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(Narrow(log[1]).rfind("Amplitude port: connection from 127.0.0.1:", 0), 0u) << Narrow(log[1]);
  EXPECT_NE(Narrow(log[1]).find(" refused: it belongs to user " + nobody), std::string::npos) << Narrow(log[1]);
  // Closed at once, and the slot stays free for the client's own reader.
  EXPECT_EQ(TakeOutput(levels), "");
  const int amp = Connect(m.AmplitudePort());
  PollUntil([&] { return m.Thread().AmplitudeSocket() != -1; });
  m.Thread().PostAmplitude('R', 7);
  EXPECT_EQ(ReadLine(amp), "R7\r\n");
  EXPECT_EQ(m.LogLines().size(), 2u);
}

// True when the kernel's IPv4 socket table holds an end of a connection to
// 127.0.0.1:port and every such end is closed: uid 0 and inode 0, as the
// table prints a connection whose process has let go of its socket.
bool PeerEndsClosed(uint16_t port) {
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int seen = 0;
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, from, to, state, queues, timer, retransmits, owner, timeout, inode;
    if (!(f >> slot >> from >> to >> state >> queues >> timer >> retransmits >> owner >> timeout >> inode)) continue;
    if (to != remote) continue;
    if (owner != "0" || inode != "0") return false;
    ++seen;
  }
  return seen > 0;
}

// Another account's tool writes a stop request and closes at once. By the
// time its owner is looked up the kernel may keep only the closed end of its
// connection, which it prints with uid 0: that must not pass for root.
TEST_F(CommandThread, ClosedPeerOfAnotherUserIsRefused) {
  const std::string as = AsNobody();
  if (as.empty()) GTEST_SKIP() << "needs root, /usr/bin/setpriv and the user nobody";
  // A listening socket of the test's own holds the connection unaccepted
  // until the peer's end has closed.
  uint16_t port = 0;
  const int lfd = ListenLoopback(port);
  ASSERT_GE(lfd, 0);
  fds.push_back(lfd);
  EXPECT_EQ(TakeOutput(StartAs(as, Dial(port) + " && printf \"00B:00\\r\\n\" >&3 && echo sent")), "sent\n");
  bool closed = false;
  for (int i = 0; i < 12000 && !(closed = PeerEndsClosed(port)); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(closed) << "the kernel kept the peer's socket open";
  const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The hand-over the listener makes, only later than usual.
  m.HandOver(kCqCommandConn, fd);
  std::vector<std::u16string> log;
  for (int i = 0; i < 12000 && (log = m.LogLines()).empty() && m.StopReasons().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(Narrow(log[0]).find(" refused: its owner cannot be found"), std::string::npos) << Narrow(log[0]);
  EXPECT_TRUE(m.StopReasons().empty());
  EXPECT_EQ(Ask("00X:00\r\n"), "+1\r\n" + std::to_string(getpid()) + "\r\n");
  EXPECT_TRUE(m.StopReasons().empty());
}

TEST_F(CommandThread, StaleAnswersAreDropped) {
  m.Answering = false;
  // Request 1 is left unanswered and its connection goes away.
  const int a = Command();
  WriteAll(a, "00C:00\r\n");
  ASSERT_TRUE(m.WaitFor(kMqChannelListClients));
  Hangup(a);
  // Request 2 waits; the late answer to request 1 must not reach it.
  const int b = Command();
  WriteAll(b, "00C:00\r\n");
  PollUntil([&] { return m.Thread().WaitsFor(2); });
  ASSERT_TRUE(m.Thread().WaitsFor(2));
  m.Thread().PostAnswerCode(kAnswerDenied, 1);
  EXPECT_TRUE(StaysSilent(b, 200));
  m.Thread().PostAnswerCode(kAnswerNotAdmin, 2);
  EXPECT_EQ(ReadLine(b), "-NOTADMIN\r\n");
  Hangup(b);
  // An answer while no request waits is dropped, not an error.
  const int c = Command();
  WaitCommandTaken();
  m.Thread().PostAnswerCode(kAnswerOk, 3);
  WriteAll(c, "00X:00\r\n");
  EXPECT_EQ(ReadLine(c), "+1\r\n");
  EXPECT_FALSE(m.WaitFor(kMqCommandThreadError, nullptr, 100));
}

TEST(SerialCommandThreadLongAnswer, ArrivesWholeToASlowReader) {
  // Time-out 2 at its longest, so that the hand-over of a 6.5 MB answer on a
  // loaded machine cannot miss it; the reader then takes longer than that.
  constexpr auto kTimeout2 = 5s;
  TStubManager m{Settings(5, 5)};
  ASSERT_NE(m.CommandPort(), 0);
  std::string answer = "+30000\r\n";
  std::vector<std::string> expected;
  for (int i = 0; i < 30000; ++i) {
    expected.push_back("client line " + std::to_string(i) + std::string(200, '.'));
    answer += expected.back() + "\r\n";
  }
  ASSERT_GT(answer.size(), 6u << 20);
  m.SetNextAnswer(kMqChannelListClients, answer);
  m.SetNextAnswer(kMqChannelListClients, answer);
  // A small receive buffer, so that most of the answer has to wait in the
  // thread until the reader takes it.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 65536;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(m.CommandPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  WriteAll(fd, "00C:00\r\n");
  // Bites of at most 64 KiB with a pause far inside time-out 2 after each:
  // more than 100 bites, so the reading outlasts time-out 2.
  std::string got;
  std::vector<char> buf(64 << 10);
  Clock::time_point first{};
  while (got.size() < answer.size()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kEventWaitMs) != 1) break;
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (got.empty()) first = Clock::now();
    got.append(buf.data(), static_cast<size_t>(n));
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_GT(Clock::now() - first, kTimeout2);
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  // Once the answer is out, time-out 2 ends the connection.
  EXPECT_TRUE(WaitClosed(fd));
  close(fd);

  // And through the tool side.
  TZOLCommandSettings s = Settings();
  s.CommandPort = m.CommandPort();
  TZOLChannelCommandAnswerList lines;
  uint8_t code = 99;
  ASSERT_EQ(ChannelList(s, lines, code), 0);
  EXPECT_EQ(code, kAnswerOk);
  EXPECT_TRUE(lines == expected);
}

TEST_F(CommandThread, FloodOfRequestsIsCut) {
  const int fd = Command();
  std::string flood;
  for (int i = 0; i < 100; ++i) flood += "00a:01\r\n";
  WriteAll(fd, flood);
  const std::string got = ReadUntilClosed(fd);
  EXPECT_EQ(got.size(), kChannelMaxRequestsPerConnection * 5);
}

TEST_F(CommandThread, StopRequestIsAnsweredThenTheConnectionCloses) {
  EXPECT_EQ(Ask("00B:00\r\n"), "+OK\r\n");
  EXPECT_EQ(m.StopReasons(), std::vector<std::u16string>{u"STOP COMMAND"});
}

TEST_F(CommandThread, UnknownRecordIsReportedAndClosesBothConnections) {
  const int fd = Command();
  WaitCommandTaken();
  auto rec = std::make_unique<TZOLCLIManagerQueueRecord>();
  rec->Code = 99;
  m.Thread().PostRecord(std::move(rec));
  TSeenRecord r;
  ASSERT_TRUE(m.WaitFor(kMqCommandThreadError, &r));
  EXPECT_NE(r.WText1.find(u": Unknown command thread queue command"), std::u16string::npos);
  EXPECT_TRUE(WaitClosed(fd));
  // The thread goes on serving.
  EXPECT_EQ(Ask("00X:00\r\n"), "+1\r\n" + std::to_string(getpid()) + "\r\n");
  m.StopThread();
  EXPECT_TRUE(m.WaitFor(kMqCommandThreadDone));
}

TEST(CommandThreadLog, AcceptedRequestsAreLoggedWhenAsked) {
  TStubManager m(Settings(), true);
  const int fd = ConnectTo("127.0.0.1", m.CommandPort());
  WriteAll(fd, "00R:00\r\n");
  ReadLine(fd);
  ReadLine(fd);
  close(fd);
  EXPECT_EQ(m.LogLines(), std::vector<std::u16string>{u"Got channel command: Uptime"});
}

}  // namespace
