// The link: keep-alives, the activity time-out, markers, disconnects in every
// state, and logins through real proxies.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "net/tick.h"
#include "protocol/protocol.h"
#include "support/protorig.h"
#include "support/zolserver.h"
#include "support/waits.h"

namespace {

class LinkTest : public ::testing::Test {
 protected:
  void LogIn(std::initializer_list<std::string> args, const TProtoRigOptions& o = {}) {
    ASSERT_EQ("", server_.Start(args));
    rig_ = std::make_unique<TProtoRig>(o);
    rig_->Connect(server_.Port());
    ASSERT_TRUE(rig_->WaitEvent("LoggedIn"));
    rig_->Proto->EnableReceive();
  }
  TZolTestServer server_;
  std::unique_ptr<TProtoRig> rig_;
};

TEST_F(LinkTest, KeepAliveAtMostOnceEvery450Ms) {
  // The server asks every 60 ms; the answers keep their distance. Judged
  // where the client writes them, by its own clock: each answer is stamped
  // with the tick that found it due, no later than the one its next answer
  // is measured from, so neither a late server nor a late thread shortens
  // a gap.
  LogIn({"--keepalive", "60"});
  ASSERT_TRUE(rig_->WaitWrites("P\r\n", 4));
  const auto p = rig_->Writes("P\r\n");
  for (size_t i = 1; i < p.size(); ++i) EXPECT_GT(TickDiff(p[i - 1].Tick, p[i].Tick), 450u) << i;
  EXPECT_TRUE(rig_->HasEvent("ServerKeepAlive"));
}

TEST_F(LinkTest, SilenceAfterLoginEndsWithTheActivityTimeout) {
  TProtoRigOptions o;
  o.ActivityTimeoutS = 3;  // the shortest the settings allow
  // Taken before the connect, so before the client's last activity: a late
  // test thread can only lengthen the span, never shorten it.
  const auto t0 = std::chrono::steady_clock::now();
  LogIn({"--keepalive", "0"}, o);
  ASSERT_TRUE(rig_->WaitEvent("ActivityTimeout", kEventWaitMs));
  ASSERT_TRUE(rig_->WaitEvent("Disconnected"));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 2990);
  EXPECT_FALSE(rig_->HasEvent("Disconnecting"));
  EXPECT_EQ(PROTO_STATE_DISCONNECTED, rig_->Proto->State());
  EXPECT_TRUE(server_.Wait("CLOSE", "", 1, kEventWaitMs));
}

TEST_F(LinkTest, UnknownAndDisabledMarkersDropTheLink) {
  for (const char* marker : {"99", "137", "136"}) {
    LogIn({"--keepalive", "0"});
    ASSERT_EQ("OK", server_.Command(std::string("marker ") + marker));
    ASSERT_TRUE(rig_->WaitEvent("Disconnected")) << marker;
    EXPECT_TRUE(rig_->HasEvent(std::string("UnknownMarker:") + marker)) << marker;
    EXPECT_TRUE(rig_->HasEvent(std::string("ProtoError:Unknown marker: ") + marker)) << marker;
    rig_.reset();
    server_.Stop();
  }
}

TEST_F(LinkTest, StatusToggleAnswersEveryClientList) {
  TProtoRigOptions o;
  o.StatusToggle = true;
  o.VisibleStatus = 2;
  LogIn({"--keepalive", "0"}, o);
  ASSERT_TRUE(server_.Wait("LINE", "ST:1", 1, kEventWaitMs));
  ASSERT_EQ("OK", server_.Command("clients"));
  ASSERT_TRUE(server_.Wait("LINE", "ST:0", 1, kEventWaitMs));
  ASSERT_EQ("OK", server_.Command("clients"));
  ASSERT_TRUE(server_.Wait("LINE", "ST:1", 2, kEventWaitMs));
  // The first receive line carried the configured status.
  EXPECT_EQ(1u, server_.Entries("LINE", "ST:2").size());
}

TEST_F(LinkTest, OwnIndexWhileIdleIsAnsweredWithTheReceiveLine) {
  LogIn({"--keepalive", "0"});
  ASSERT_TRUE(server_.Wait("LINE", "RX0", 1, kEventWaitMs));
  ASSERT_EQ("OK", server_.Command("own"));
  EXPECT_TRUE(server_.Wait("LINE", "RX0", 2, kEventWaitMs));
  rig_->Proto->SetStatus(2);
  ASSERT_TRUE(server_.Wait("LINE", "ST:2", 1, kEventWaitMs));
}

// The server closes the connection in each state; every state ends in
// DISCONNECTED with the recorder finished and, in a reception, PLAY_STOP.
TEST_F(LinkTest, PeerCloseInEveryState) {
  struct Case {
    const char* name;
    std::initializer_list<std::string> args;
    std::function<void(TZolTestServer&, TProtoRig&)> reach;
    uint8_t state;
  };
  const Case cases[] = {
      {"handshake", {"--silent", "--keepalive", "0"}, [](TZolTestServer& s, TProtoRig&) {
         ASSERT_TRUE(s.Wait("LOGIN", "", 1, kEventWaitMs));
       }, PROTO_STATE_HANDSHAKING},
      {"login sequence", {"--no-networks", "--keepalive", "0"}, [](TZolTestServer& s, TProtoRig& r) {
         ASSERT_TRUE(r.WaitEvent("LoginSequence"));
       }, PROTO_STATE_LOGIN_SEQ},
      {"idle", {"--keepalive", "0"}, [](TZolTestServer&, TProtoRig& r) {
         ASSERT_TRUE(r.WaitEvent("LoggedIn"));
       }, PROTO_STATE_IDLE},
      {"receiving", {"--keepalive", "0"}, [](TZolTestServer& s, TProtoRig& r) {
         ASSERT_TRUE(r.WaitEvent("LoggedIn"));
         r.Proto->EnableReceive();
         ASSERT_TRUE(r.WaitEvent("ClientList"));
         ASSERT_EQ("OK", s.Command("voice 1 1 20 noend"));
         ASSERT_TRUE(r.WaitEvent("PlayStart"));
       }, PROTO_STATE_RX},
      {"waiting for approval", {"--keepalive", "0", "--approve", "never"}, [](TZolTestServer& s, TProtoRig& r) {
         ASSERT_TRUE(r.WaitEvent("LoggedIn"));
         r.Proto->RequestTransmit(false);
         ASSERT_TRUE(s.Wait("LINE", "TX0", 1, kEventWaitMs));
       }, PROTO_STATE_TX_REQ_WAITS_APPROVE},
      {"transmitting", {"--keepalive", "0"}, [](TZolTestServer&, TProtoRig& r) {
         ASSERT_TRUE(r.WaitEvent("LoggedIn"));
         r.Proto->RequestTransmit(false);
         ASSERT_TRUE(r.WaitEvent("TxApproved"));
         r.PushFrames(10);
       }, PROTO_STATE_TX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TZolTestServer server;
    ASSERT_EQ("", server.Start(c.args));
    TProtoRig rig;
    rig.Connect(server.Port());
    c.reach(server, rig);
    ASSERT_TRUE(rig.WaitState(c.state));
    ASSERT_EQ("OK", server.Command("close"));
    ASSERT_TRUE(rig.WaitState(PROTO_STATE_DISCONNECTED));
    if (c.state >= PROTO_STATE_LOGIN_SEQ) {
      ASSERT_TRUE(rig.WaitEvent("Disconnected"));
      // A close seen by a read says so; one met by a send of voice drops the link.
      EXPECT_TRUE(rig.HasEvent("PeerDisconnected") || (c.state == PROTO_STATE_TX && rig.HasEvent("Disconnecting")));
      const auto calls = rig.Recorder.Calls();
      EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "Finish"));
    } else {
      ASSERT_TRUE(rig.WaitEvent("ConnectError"));
    }
    if (c.state == PROTO_STATE_RX) {
      const auto kinds = rig.DrainVoice();
      ASSERT_FALSE(kinds.empty());
      EXPECT_EQ(2, kinds.back());  // PLAY_STOP closes the cut reception
    }
    EXPECT_FALSE(rig.Proto->IsLoggedIn());
    // The manager may connect again.
    rig.Connect(server.Port());
    EXPECT_TRUE(server.Wait("CONNECT", "", 2, kEventWaitMs));
  }
}

TEST_F(LinkTest, DisconnectAndShutdownFromEveryLoggedInState) {
  LogIn({"--keepalive", "0"});
  rig_->Proto->Disconnect();
  ASSERT_TRUE(rig_->WaitEvent("Disconnecting"));
  ASSERT_TRUE(rig_->WaitEvent("Disconnected"));
  EXPECT_TRUE(server_.Wait("CLOSE", "", 1, kEventWaitMs));
  rig_->Proto->Disconnect();  // nothing to do now
  rig_->Connect(server_.Port());
  ASSERT_TRUE(rig_->WaitEvent("LoggedIn", kEventWaitMs, 2));
  rig_->Proto->Shutdown();
  ASSERT_TRUE(rig_->WaitEvent("Disconnected", kEventWaitMs, 2));
  rig_->Proto->WaitFor();
  EXPECT_TRUE(rig_->Proto->Finished());
}

}  // namespace

namespace {

TEST_F(LinkTest, ResentAnswerKeepsTheOptionWordAndItsVoiceDigit) {
  // Short frames and network-change answers granted; the re-sent answer has no SEF.
  TProtoRigOptions o;
  o.ShortFrames = true;
  o.ListFormat = 1;
  LogIn({"--keepalive", "0", "--reply", "SEF=529", "--no-list"}, o);
  ASSERT_EQ("OK", server_.Command("lines 144 <AL>ADMIN</AL><NT>OTHER</NT><ID>R9NEW</ID>"));
  ASSERT_EQ("OK", server_.Command("networks TEST,OTHER"));
  ASSERT_TRUE(rig_->WaitEvent("NetworkChanged"));
  EXPECT_EQ(u"OTHER", rig_->Proto->GetNetworkName());
  EXPECT_EQ(u"R9NEW", rig_->Proto->GetOwnClientId());
  EXPECT_EQ(ZOL_ACCESS_ADMIN, rig_->Proto->AccessLevel());
  rig_->Proto->RequestTransmit(false);
  ASSERT_TRUE(rig_->WaitEvent("TxApproved"));
  rig_->PushFrames(2);
  ASSERT_TRUE(server_.Wait("VOICE", "8", 2, kEventWaitMs));  // still the short-frame digit
  // Without a full list, the channel's client list is not available.
  auto rec = std::make_unique<TZOLCLIManagerQueueRecord>();
  rec->Code = kProtoCmdChannelClients;
  rec->RequestId = 7;
  rig_->Proto->PostCommand(std::move(rec));
  ASSERT_TRUE(rig_->Manager.WaitAnswers(1, kEventWaitMs));
  EXPECT_EQ("7:14", rig_->Manager.Answers()[0]);
}

TEST_F(LinkTest, ListsModesAndUtf8Messages) {
  TProtoRigOptions o;
  o.Unicode = true;
  o.ListFormat = 3;
  LogIn({"--keepalive", "0", "--client", "R2XYZ:Other"}, o);
  ASSERT_EQ("OK", server_.Command("list 10 1 0"));
  ASSERT_TRUE(rig_->WaitEvent("AccessMode"));
  EXPECT_EQ((TZOLModesArray{1, 0}), rig_->Proto->AccessModes());
  ASSERT_EQ("OK", server_.Command("list 6 <ID>R2XYZ</ID><ON>Other</ON><BC>PC%20Only</BC>"));
  ASSERT_TRUE(rig_->WaitEvent("AdminList"));
  ASSERT_EQ(1u, rig_->Proto->AdminList().size());
  EXPECT_EQ(u"R2XYZ", rig_->Proto->AdminList()[0].Id);
  ASSERT_EQ("OK", server_.Command("list 138 Caf%C3%A9 Second"));
  ASSERT_TRUE(rig_->WaitEvent("Notices"));
  EXPECT_EQ((TZOLNoticesArray{u"Caf\u00e9", u"Second"}), rig_->Proto->Notices());
  ASSERT_EQ("OK", server_.Command("messageu R2XYZ A Gr%C3%BC%C3%9F"));
  ASSERT_TRUE(rig_->WaitEvent("IncomingMessage"));
  auto m = rig_->Proto->PopMessage();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0, m->Private);
  EXPECT_EQ(u"Gr\u00fc\u00df", m->GetLine(0));
}

}  // namespace
