// Voice both ways between the protocol thread and the test ZOL server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "protocol/protocol.h"
#include "support/protorig.h"
#include "support/zolserver.h"

namespace {

enum : uint8_t { kStart = 1, kStop = 2, kData = 3, kList = 4 };

std::vector<uint8_t> WithoutLists(std::vector<uint8_t> kinds) {
  kinds.erase(std::remove(kinds.begin(), kinds.end(), kList), kinds.end());
  return kinds;
}

std::vector<uint8_t> Burst(int data) {
  std::vector<uint8_t> k{kStart};
  k.insert(k.end(), data, kData);
  k.push_back(kStop);
  return k;
}

class VoiceTest : public ::testing::Test {
 protected:
  void Start(const TProtoRigOptions& o = {}, std::initializer_list<std::string> args = {}) {
    ASSERT_EQ("", StartServer(args));
    rig_ = std::make_unique<TProtoRig>(o);
    rig_->Connect(server_.Port());
    ASSERT_TRUE(rig_->WaitEvent("LoggedIn"));
    rig_->Proto->EnableReceive();
    ASSERT_TRUE(rig_->WaitEvent("ClientList"));
  }
  std::string StartServer(std::initializer_list<std::string> extra) {
    if (extra.size() == 0)
      return server_.Start({"--keepalive", "0", "--client", "R2XYZ:Other", "--client", "R3QQQ:Third"});
    return server_.Start(extra);
  }
  TZolTestServer server_;
  std::unique_ptr<TProtoRig> rig_;
};

TEST_F(VoiceTest, ReceptionQueuesStartDataStopWithTheTalker) {
  Start();
  ASSERT_EQ("OK", server_.Command("voice 2 2 20"));
  ASSERT_TRUE(rig_->WaitEvent("PlayStop"));
  std::vector<TZOLClientRec> starts;
  EXPECT_EQ(Burst(10), WithoutLists(rig_->DrainVoice(&starts)));
  ASSERT_EQ(1u, starts.size());
  EXPECT_EQ(u"R2XYZ", starts[0].Id);
  EXPECT_EQ(PROTO_STATE_IDLE, rig_->Proto->State());
  const auto stats = rig_->Proto->GetTransmitStats();
  EXPECT_EQ(400u, stats.VoiceMs);
  // Another talker in the middle closes the first reception.
  ASSERT_EQ("OK", server_.Command("voice 2 1 20 noend"));
  ASSERT_TRUE(rig_->WaitEvent("PlayStart", 3000, 2));
  ASSERT_EQ("OK", server_.Command("voice 3 1 20"));
  ASSERT_TRUE(rig_->WaitEvent("PlayStop", 3000, 3));
  starts.clear();
  EXPECT_EQ((std::vector<uint8_t>{kStart, kData, kData, kData, kData, kData, kStop, kStart, kData, kData, kData,
                                  kData, kData, kStop}),
            WithoutLists(rig_->DrainVoice(&starts)));
  ASSERT_EQ(2u, starts.size());
  EXPECT_EQ(u"R3QQQ", starts[1].Id);
  const auto calls = rig_->Recorder.Calls();
  EXPECT_EQ(3, std::count(calls.begin(), calls.end(), "Prepare0"));
  EXPECT_EQ(20, std::count(calls.begin(), calls.end(), "Write640"));
}

TEST_F(VoiceTest, ReceiveOffDiscardsVoiceButTheBurstStillEnds) {
  Start();
  ASSERT_EQ("OK", server_.Command("voice 2 1 20 noend"));
  ASSERT_TRUE(rig_->WaitEvent("PlayStart"));
  rig_->Proto->DisableReceive();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ("OK", server_.Command("voice 2 3 20"));
  ASSERT_TRUE(rig_->WaitEvent("PlayStop"));
  EXPECT_EQ(Burst(5), WithoutLists(rig_->DrainVoice()));
}

TEST_F(VoiceTest, LagSkippingDropsWholePackets) {
  TProtoRigOptions o;
  o.RxAlign = true;
  o.RxAlignTime = 600;
  Start(o);
  // One packet, a pause of about a second, then more packets at a fast pace.
  ASSERT_EQ("OK", server_.Command("voice 2 1 20 noend"));
  ASSERT_TRUE(rig_->WaitEvent("PlayStart"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ("OK", server_.Command("voice 2 6 5"));
  ASSERT_TRUE(rig_->WaitEvent("PlayStop"));
  std::string lag;
  for (const auto& e : rig_->Events())
    if (e.rfind("ReceiveLag:", 0) == 0) lag = e;
  ASSERT_FALSE(lag.empty());
  const int ms = std::stoi(lag.substr(11));
  EXPECT_GE(ms, 760);  // about 1000 ms late minus the 200 ms accounted
  EXPECT_LE(ms, 1100);
  EXPECT_EQ(0, ms % 40);
  // The late packet and the next ones up to the lag are dropped, whole.
  const int dropped = (ms / 40 + 4) / 5;
  EXPECT_EQ(Burst(5 + 5 * (6 - dropped)), WithoutLists(rig_->DrainVoice()));
}

TEST_F(VoiceTest, TransmitIsPacedOnePacketPer200Ms) {
  Start();
  rig_->Proto->RequestTransmit(false);
  ASSERT_TRUE(server_.Wait("LINE", "TX0", 1, 3000));
  ASSERT_TRUE(rig_->WaitEvent("TxApproved"));
  rig_->PushFrames(25);
  ASSERT_TRUE(server_.Wait("VOICE", "1", 5, 3000));
  rig_->Proto->EndOfSource();
  ASSERT_TRUE(rig_->WaitEvent("TxSourceDone"));
  rig_->Proto->StopTransmit();
  ASSERT_TRUE(server_.Wait("LINE", "RX0", 2, 3000));
  const auto voice = server_.Entries("VOICE");
  ASSERT_EQ(5u, voice.size());
  for (const auto& v : voice) EXPECT_EQ(1u + 5 * 65, v.Data.size());
  // The first packet is due at once, then one every 200 ms: packet k never
  // leaves before k x 200 ms (a late thread catches up, it never runs ahead).
  const double span = voice.back().Ms - voice.front().Ms;
  EXPECT_GT(span, 4 * 200 - 60);
  EXPECT_LT(span, 4 * 200 + 400);
  // No keep-alive while transmitting.
  const auto lines = server_.Log();
  bool inTx = false;
  for (const auto& e : lines) {
    if (e.Kind == "LINE" && e.Data == "TX0") inTx = true;
    if (e.Kind == "LINE" && e.Data == "RX0") inTx = false;
    if (inTx) {
      EXPECT_NE("P", e.Data);
    }
  }
  EXPECT_EQ(25u * 40, rig_->Proto->GetTransmitStats().VoiceMs);
}

TEST_F(VoiceTest, ShortFramesSendOneBlockEvery40Ms) {
  TProtoRigOptions o;
  o.ShortFrames = true;
  Start(o);
  rig_->Proto->RequestTransmit(false);
  ASSERT_TRUE(rig_->WaitEvent("TxApproved"));
  rig_->PushFrames(10);
  ASSERT_TRUE(server_.Wait("VOICE", "8", 10, 3000));
  const auto voice = server_.Entries("VOICE");
  ASSERT_EQ(10u, voice.size());
  for (const auto& v : voice) EXPECT_EQ(1u + 65, v.Data.size());
  const double span = voice.back().Ms - voice.front().Ms;
  EXPECT_GT(span, 9 * 40 - 60);
  EXPECT_LT(span, 9 * 40 + 400);
}

TEST_F(VoiceTest, EndOfSourcePadsTheLastPacketWithSilence) {
  Start();
  rig_->Proto->RequestTransmit(false);
  ASSERT_TRUE(rig_->WaitEvent("TxApproved"));
  rig_->PushFrames(7);
  rig_->Proto->EndOfSource();
  ASSERT_TRUE(rig_->WaitEvent("TxSourceDone"));
  rig_->Proto->StopTransmit();
  ASSERT_TRUE(server_.Wait("LINE", "RX0", 2, 3000));
  const auto voice = server_.Entries("VOICE");
  ASSERT_EQ(2u, voice.size());
  const std::string silence(reinterpret_cast<const char*>(kZOLSilenceBlock), 65);
  for (int b = 0; b < 5; ++b) {
    const std::string block = voice[1].Data.substr(1 + 65 * b, 65);
    if (b < 2) {
      EXPECT_NE(silence, block) << b;
    } else {
      EXPECT_EQ(silence, block) << b;
    }
  }
}

TEST_F(VoiceTest, ApprovalByOwnIndexAndRefusalByAnotherTalker) {
  ASSERT_EQ("", server_.Start({"--keepalive", "0", "--approve", "never", "--client", "R2XYZ:Other"}));
  rig_ = std::make_unique<TProtoRig>();
  rig_->Connect(server_.Port());
  ASSERT_TRUE(rig_->WaitEvent("LoggedIn"));
  rig_->Proto->EnableReceive();
  ASSERT_TRUE(rig_->WaitEvent("ClientList"));
  // Another talker's voice while we wait for approval refuses our request.
  rig_->Proto->RequestTransmit(false);
  ASSERT_TRUE(rig_->WaitState(PROTO_STATE_TX_REQ_WAITS_APPROVE));
  ASSERT_EQ("OK", server_.Command("voice 2 1 20"));
  ASSERT_TRUE(rig_->WaitEvent("TxRejected"));
  ASSERT_TRUE(rig_->WaitEvent("PlayStop"));
  EXPECT_EQ(Burst(5), WithoutLists(rig_->DrainVoice()));
  // The own index approves the next request.
  rig_->Proto->RequestTransmit(false);
  ASSERT_TRUE(server_.Wait("LINE", "TX0", 2, 3000));
  ASSERT_EQ("OK", server_.Command("own"));
  ASSERT_TRUE(rig_->WaitEvent("TxApproved"));
  EXPECT_EQ(PROTO_STATE_TX, rig_->Proto->State());
  // The server ends our transmission with a keep-alive: the RX line follows.
  ASSERT_EQ("OK", server_.Command("ka"));
  ASSERT_TRUE(rig_->WaitEvent("TxAborted"));
  EXPECT_TRUE(server_.Wait("LINE", "RX0", 2, 3000));
  EXPECT_TRUE(rig_->WaitState(PROTO_STATE_IDLE));
}

TEST_F(VoiceTest, StopTransmitOutsideATransmissionChangesNothing) {
  Start();
  ASSERT_EQ("OK", server_.Command("voice 2 1 20 noend"));
  ASSERT_TRUE(rig_->WaitEvent("PlayStart"));
  rig_->Proto->StopTransmit();
  ASSERT_TRUE(rig_->WaitEvent("TxRejected"));
  EXPECT_EQ(PROTO_STATE_RX, rig_->Proto->State());
  ASSERT_EQ("OK", server_.Command("ka"));
  ASSERT_TRUE(rig_->WaitEvent("PlayStop"));
  EXPECT_EQ(Burst(5), WithoutLists(rig_->DrainVoice()));
}

}  // namespace
