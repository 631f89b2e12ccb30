// The local command channel of a running client: the real manager with its
// listener and command thread, the real protocol thread logged in to the test
// ZOL server, and the tool side (or a plain socket) on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "../command/support/channelpeers.h"
#include "../protocol/support/zolserver.h"
#include "base/utf8.h"
#include "command/communicator.h"
#include "command/requests.h"
#include "support/fakeworkers.h"

namespace {

using TLines = TZOLChannelCommandAnswerList;

// Runs one tool request again while it meets "-BUSY": the command thread may
// not yet have seen the end of the previous request's connection.
int32_t UntilNotBusy(const std::function<int32_t(uint8_t&)>& request, uint8_t& answer) {
  int32_t r = 0;
  WaitUntil([&] {
    r = request(answer);
    return r != 0 || answer != kAnswerBusy;
  });
  return r;
}

class ManagerChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.Start({"--keepalive", "0", "--client", "R2XYZ:Other"}), "");
    ASSERT_EQ(server_.Command("reply AL ADMIN"), "OK");
    TZOLCommandSettings cs;
    cs.CommandEnabled = true;
    cs.AmplitudeEnabled = true;
    cs.CommandPort = 0;  // free ports, read back from the listener
    cs.AmplitudePort = 0;
    cs.IPVersion = kCommandIPv4Only;
    cs.Timeout1 = 1;
    cs.Timeout2 = 2;
    rig_ = std::make_unique<TManagerRig>([](TZOLSetupData& s) { s.System.LogListener = true; }, 0, server_.Port(),
                                         &cs);
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    if (rig_) rig_->Stop();
  }

  // Threads running and radio lines open; connecting only when login is set.
  void Start(bool login) {
    TZOLManager& m = *rig_->m;
    m.StartAll();
    m.WaitThreadsStarted();
    m.RequestRadioEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return m.ChannelListenerPort(0) != 0 && m.ChannelListenerPort(1) != 0; }));
    tool_ = rig_->command;
    tool_.CommandPort = m.ChannelListenerPort(0);
    amplitudePort_ = m.ChannelListenerPort(1);
    if (!login) return;
    m.RequestConnectEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return m.State() == MNGR_STATE_IDLE; }));
  }
  int Connect(uint16_t port) {
    const int fd = ConnectTo("127.0.0.1", port);
    fds_.push_back(fd);
    return fd;
  }
  bool Logged(const std::u16string& line) {
    for (const auto& l : rig_->Lines())
      if (l == line) return true;
    return false;
  }
  bool LoggedPrefix(const std::u16string& prefix) {
    for (const auto& l : rig_->Lines())
      if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

  TZolTestServer server_;
  std::unique_ptr<TManagerRig> rig_;
  TZOLCommandSettings tool_;
  uint16_t amplitudePort_ = 0;
  std::vector<int> fds_;
};

TEST_F(ManagerChannel, LocalAnswersArePipelinedAndSecondConnectionsAreBusy) {
  Start(false);
  const int cmd = Connect(tool_.CommandPort);
  ASSERT_TRUE(WriteAll(cmd, "00R:00\r\n00X:00\r\n"));
  EXPECT_EQ(ReadLine(cmd), "+1\r\n");
  EXPECT_EQ(ReadLine(cmd).rfind("Client uptime: ", 0), 0u);
  EXPECT_EQ(ReadLine(cmd), "+1\r\n");
  EXPECT_EQ(ReadLine(cmd), std::to_string(getpid()) + "\r\n");

  const int second = Connect(tool_.CommandPort);
  EXPECT_EQ(ReadLine(second), "-BUSY\r\n");
  EXPECT_TRUE(WaitClosed(second));
  // The open connection is not disturbed.
  ASSERT_TRUE(WriteAll(cmd, "00X:00\r\n"));
  EXPECT_EQ(ReadLine(cmd), "+1\r\n");

  // Background capture of the idle client streams "B" lines; a second listener is busy.
  const int amp = Connect(amplitudePort_);
  EXPECT_EQ(ReadLine(amp), "B1000\r\n");
  const int amp2 = Connect(amplitudePort_);
  EXPECT_EQ(ReadLine(amp2), "-BUSY\r\n");
  EXPECT_EQ(ReadLine(amp), "B1000\r\n");
}

TEST_F(ManagerChannel, OverlongLineIsCutWithoutAnswerAndTheClientServesOn) {
  Start(false);
  const int fd = Connect(tool_.CommandPort);
  ASSERT_TRUE(WriteAll(fd, std::string(4097, 'A') + "\r\n"));
  EXPECT_EQ(ReadUntilClosed(fd), "");
  // The thread may still be letting the cut connection go: "-BUSY" until then.
  TLines lines;
  uint8_t answer = 255;
  ASSERT_TRUE(WaitUntil([&] { return ChannelDPid(tool_, lines, answer) == 0 && answer != kAnswerBusy; }));
  EXPECT_EQ(answer, kAnswerOk);
  EXPECT_EQ(lines, TLines{std::to_string(getpid())});
}

TEST_F(ManagerChannel, ServerRequestsAreRefusedOfflineAndRoutedToTheProtocolOnline) {
  Start(false);
  uint8_t answer = 255;
  ASSERT_EQ(UntilNotBusy([&](uint8_t& a) { return ChannelMute(tool_, u"R2XYZ", 0, a); }, answer), 0);
  EXPECT_EQ(answer, kAnswerNotConnected);
  TLines lines;
  ASSERT_EQ(UntilNotBusy([&](uint8_t& a) { return ChannelGetActiveNetwork(tool_, lines, a); }, answer), 0);
  EXPECT_EQ(answer, kAnswerNotConnected);

  rig_->m->RequestConnectEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return rig_->m->State() == MNGR_STATE_IDLE; }));
  ASSERT_EQ(UntilNotBusy([&](uint8_t& a) { return ChannelMute(tool_, u"R2XYZ", 0, a); }, answer), 0);
  EXPECT_EQ(answer, kAnswerOk);
  EXPECT_TRUE(server_.Wait("LINE", "MC:", 1, 120000));
  EXPECT_TRUE(server_.Entries("LINE", "MC:").size() == 1);  // nothing went out while offline

  ASSERT_TRUE(WaitUntil([&] { return rig_->m->ClientCount() == 2; }));
  ASSERT_EQ(UntilNotBusy([&](uint8_t& a) { return ChannelList(tool_, lines, a); }, answer), 0);
  EXPECT_EQ(answer, kAnswerOk);
  EXPECT_EQ(lines.size(), 2u);
  ASSERT_EQ(UntilNotBusy([&](uint8_t& a) { return ChannelGetActiveNetwork(tool_, lines, a); }, answer), 0);
  EXPECT_EQ(answer, kAnswerOk);
  EXPECT_EQ(lines, TLines{"TEST"});
  ASSERT_EQ(UntilNotBusy([&](uint8_t& a) { return ChannelGetNetworks(tool_, lines, a); }, answer), 0);
  EXPECT_EQ(lines, TLines{"TEST"});
}

TEST_F(ManagerChannel, RadioStatusFollowsTheSwitches) {
  Start(false);
  struct TStep {
    uint8_t Control;  // 0: none
    uint8_t Status;
    TLines Lines;
  };
  const TStep steps[] = {
      {0, 3, {"COS: Enabled", "PTT: Enabled"}},
      {0x81, 1, {"PTT: Disabled"}},
      {0x82, 3, {"COS: Disabled", "PTT: Disabled"}},
      {0x43, 2, {"COS: Enabled"}},
      {0, 1, {"PTT: Enabled"}},
  };
  for (const TStep& s : steps) {
    uint8_t answer = 255;
    if (s.Control != 0) {
      ASSERT_EQ(UntilNotBusy([&](uint8_t& a) { return ChannelRadioControl(tool_, s.Control, a); }, answer), 0);
      EXPECT_EQ(answer, kAnswerOk);
    }
    TLines lines;
    ASSERT_EQ(UntilNotBusy([&](uint8_t& a) { return ChannelRadioStatus(tool_, s.Status, lines, a); }, answer), 0);
    EXPECT_EQ(answer, kAnswerOk);
    EXPECT_EQ(lines, s.Lines) << "after control " << int(s.Control);
  }
}

TEST_F(ManagerChannel, ReceivedVoiceStreamsRLinesAndAnAnswerAfterHangupIsDropped) {
  Start(true);
  const int amp = Connect(amplitudePort_);
  // The connection reaches the command thread through the manager: the
  // first line says it streams, else the short burst could be over first.
  ASSERT_EQ(ReadLine(amp).rfind("B", 0), 0u);
  ASSERT_EQ(server_.Command("voice 2 6 40"), "OK");
  // "B" lines stream until the voice comes, as fast as the engine reports.
  EXPECT_TRUE(WaitUntil([&] { return ReadLine(amp, 3000).rfind("R", 0) == 0; }));

  // The tool gives up before the answer: the answer finds no request and is dropped.
  const int fd = Connect(tool_.CommandPort);
  ASSERT_TRUE(WriteAll(fd, "00C:00\r\n"));
  close(fd);
  fds_.pop_back();
  TLines lines;
  uint8_t answer = 255;
  ASSERT_TRUE(WaitUntil([&] { return ChannelUptime(tool_, lines, answer) == 0 && answer == kAnswerOk; }));
  EXPECT_FALSE(LoggedPrefix(u"ERROR: Command thread: "));
}

TEST_F(ManagerChannel, LogTextReopenLogAndStopRequest) {
  std::atomic<int> reopened{0};
  rig_->m->Events().OnReopenLog = [&] { ++reopened; };
  Start(true);
  uint8_t answer = 255;
  ASSERT_EQ(UntilNotBusy([&](uint8_t& a) { return ChannelReopenLog(tool_, a); }, answer), 0);
  EXPECT_EQ(answer, kAnswerOk);
  EXPECT_TRUE(WaitUntil([&] { return reopened == 1; }));
  ASSERT_EQ(UntilNotBusy([&](uint8_t& a) { return ChannelLogText(tool_, u"hello from the tool", a); }, answer), 0);
  EXPECT_EQ(answer, kAnswerOk);
  const std::u16string port = DecodeUtf8(std::to_string(tool_.CommandPort));
  EXPECT_TRUE(WaitUntil([&] { return Logged(u"hello from the tool"); }));
  EXPECT_TRUE(Logged(u"Start listening: Command: 127.0.0.1:" + port));

  ASSERT_EQ(UntilNotBusy([&](uint8_t& a) { return ChannelStop(tool_, a); }, answer), 0);
  EXPECT_EQ(answer, kAnswerOk);
  rig_->m->WaitForEnd();
  EXPECT_EQ(rig_->m->StopReason(), u"STOP COMMAND");
  EXPECT_TRUE(LoggedPrefix(u"Stop listening: Command: 127.0.0.1:"));
  // Nothing listens any more.
  EXPECT_EQ(ConnectTo("127.0.0.1", tool_.CommandPort), -1);
}

// A command port that another process holds on every address of the channel
// stops the client as it starts, saying why, even while the amplitude port
// opens: it would run deaf to its commands, and the tool would reach the
// other process instead.
TEST(ManagerChannelStart, CommandPortTakenOnEveryAddressStopsTheClient) {
  uint16_t port = 0;
  const int taken = ListenLoopback(port);
  ASSERT_GE(taken, 0);
  TZOLCommandSettings cs;
  cs.CommandEnabled = true;
  cs.AmplitudeEnabled = true;
  cs.CommandPort = port;
  cs.AmplitudePort = 0;
  cs.IPVersion = kCommandIPv4Only;
  TManagerRig rig([](TZOLSetupData& s) { s.System.LogListener = true; }, 0, 0, &cs);
  TZOLManager& m = *rig.m;
  m.StartAll();
  m.WaitThreadsStarted();
  EXPECT_TRUE(WaitUntil([&] {
    m.MainCalls().Serve(10);
    return m.Finished();
  })) << "the client runs on without its command channel";
  EXPECT_TRUE(m.ChannelUnbound());
  rig.Stop();
  EXPECT_EQ(m.StopReason(), u"Command channel not available");
  const std::u16string text = DecodeUtf8(std::to_string(port));
  EXPECT_TRUE(rig.HasLine(u"ERROR: Listen binding: Command: 127.0.0.1:" + text + u": Bind: "));
  EXPECT_TRUE(rig.HasLine(u"ERROR: Command channel: command port " + text +
                          u" cannot be opened on any of its addresses: client stopped"));
  close(taken);
}

}  // namespace
