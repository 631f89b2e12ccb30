// Voice both ways between the protocol thread and the test ZOL server.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <chrono>
#include <thread>

#include "base/utf8.h"
#include "net/gsm.h"
#include "net/tick.h"
#include "protocol/protocol.h"
#include "protocol/voicepath.h"
#include "support/protorig.h"
#include "support/zolserver.h"
#include "support/waits.h"

namespace {

enum : uint8_t { kStart = 1, kStop = 2, kData = 3, kList = 4 };

std::vector<uint8_t> WithoutLists(std::vector<uint8_t> kinds) {
  kinds.erase(std::remove(kinds.begin(), kinds.end(), kList), kinds.end());
  return kinds;
}

std::vector<uint8_t> Burst(int data) {
  // Sized once: GCC 12's -O3 takes an insert into a one-element vector for
  // an overflow (-Warray-bounds).
  std::vector<uint8_t> k(static_cast<size_t>(data) + 2, kData);
  k.front() = kStart;
  k.back() = kStop;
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
  ASSERT_TRUE(rig_->WaitEvent("PlayStart", kEventWaitMs, 2));
  ASSERT_EQ("OK", server_.Command("voice 3 1 20"));
  ASSERT_TRUE(rig_->WaitEvent("PlayStop", kEventWaitMs, 3));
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

TEST_F(VoiceTest, NoSoundTalkerQueuesOnlyItsFrames) {
  char dir[] = "/tmp/zol-nosound-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(dir));
  const std::string file = std::string(dir) + "/nosound.txt";
  std::ofstream(file) << "R3QQQ\n";
  TProtoRigOptions o;
  o.NoSoundListFile = DecodeUtf8(file);
  Start(o);
  ASSERT_EQ("OK", server_.Command("voice 3 2 20"));
  std::vector<uint8_t> kinds;
  ASSERT_TRUE(PollUntil([&] {
    const auto more = WithoutLists(rig_->DrainVoice());
    kinds.insert(kinds.end(), more.begin(), more.end());
    return kinds.size() >= 10;
  })) << kinds.size();
  // The reception holds RX from its first packet on: IDLE again means the
  // burst's KA(0) was taken.
  ASSERT_TRUE(server_.Wait("OUT", std::string(1, '\0'), 1, kEventWaitMs));
  ASSERT_TRUE(rig_->WaitState(PROTO_STATE_IDLE));
  kinds.insert(kinds.end(), rig_->DrainVoice().size(), 0);  // nothing more may follow
  EXPECT_EQ(std::vector<uint8_t>(10, kData), kinds);
  EXPECT_FALSE(rig_->HasEvent("PlayStart"));
  std::remove(file.c_str());
  ::rmdir(dir);
}

TEST_F(VoiceTest, ReceiveOffDiscardsVoiceButTheBurstStillEnds) {
  Start();
  ASSERT_EQ("OK", server_.Command("voice 2 1 20 noend"));
  ASSERT_TRUE(rig_->WaitEvent("PlayStart"));
  rig_->Proto->DisableReceive();
  // Taken by the protocol thread before any packet of the next burst.
  ASSERT_TRUE(rig_->Fence());
  ASSERT_EQ("OK", server_.Command("voice 2 3 20"));
  ASSERT_TRUE(rig_->WaitEvent("PlayStop"));
  EXPECT_EQ(Burst(5), WithoutLists(rig_->DrainVoice()));
}

TEST_F(VoiceTest, LagSkippingDropsWholePackets) {
  TProtoRigOptions o;
  o.RxAlign = true;
  o.RxAlignTime = 600;
  Start(o);
  // One packet, a pause of at least a second, then more packets at a fast pace.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ("OK", server_.Command("voice 2 1 20 noend"));
  ASSERT_TRUE(rig_->WaitEvent("PlayStart"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ("OK", server_.Command("voice 2 6 5"));
  ASSERT_TRUE(rig_->WaitEvent("PlayStop"));
  const auto spanMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  std::string lag;
  for (const auto& e : rig_->Events())
    if (e.rfind("ReceiveLag:", 0) == 0) lag = e;
  ASSERT_FALSE(lag.empty());
  const int ms = std::stoi(lag.substr(11));
  EXPECT_GE(ms, 760);  // at least 1000 ms late minus the 200 ms accounted
  // A loaded machine may stretch the pause; the lag cannot exceed it.
  EXPECT_LE(ms, spanMs);
  EXPECT_EQ(0, ms % 40);
  // The late packet and the next ones up to the lag are dropped, whole.
  const int dropped = (ms / 40 + 4) / 5;
  EXPECT_EQ(Burst(5 + 5 * (6 - dropped)), WithoutLists(rig_->DrainVoice()));
}

// The client paces its voice by its own clock, held here: every step of the
// clock is followed by a whole pass of the protocol's loop, after which
// exactly the packets due by then are written. Packet k is due at k x
// period after the first: not a millisecond sooner, and no later than the
// pass that reads its time (a late thread catches up, it never runs ahead).
void ExpectPacedByTheClock(TProtoRig& rig, const std::string& packet, int frames, uint32_t periodMs) {
  const uint32_t t0 = rig.Clock.Hold();
  // The first frames find the clock at t0, where the pacing starts.
  ASSERT_TRUE(rig.StepClock(t0));
  rig.PushFrames(frames);
  ASSERT_TRUE(rig.WaitWrites(packet, 1));
  const uint32_t packets = static_cast<uint32_t>(frames) * 40 / periodMs;
  for (uint32_t k = 1; k < packets; ++k) {
    ASSERT_TRUE(rig.StepClock(t0 + k * periodMs - 1));
    EXPECT_EQ(k, rig.Writes(packet).size()) << "1 ms before packet " << k << " is due";
    ASSERT_TRUE(rig.StepClock(t0 + k * periodMs));
    EXPECT_EQ(k + 1, rig.Writes(packet).size()) << "when packet " << k << " is due";
  }
  const auto sent = rig.Writes(packet);
  ASSERT_EQ(packets, sent.size());
  for (uint32_t k = 0; k < packets; ++k) EXPECT_GE(TickDiff(t0, sent[k].Tick), k * periodMs) << k;
}

TEST_F(VoiceTest, TransmitIsPacedOnePacketPer200Ms) {
  Start();
  rig_->Proto->RequestTransmit(false);
  ASSERT_TRUE(rig_->WaitEvent("TxApproved"));
  ExpectPacedByTheClock(*rig_, "TX1\r\n", 25, 200);
  if (HasFatalFailure()) return;
  for (const auto& w : rig_->Writes("TX1\r\n")) EXPECT_EQ(static_cast<size_t>(ZOL_TX_PACKET), w.Bytes.size());
  rig_->Proto->EndOfSource();
  ASSERT_TRUE(rig_->WaitEvent("TxSourceDone"));
  rig_->Proto->StopTransmit();
  ASSERT_TRUE(server_.Wait("LINE", "RX0", 2, kEventWaitMs));
  EXPECT_EQ(5u, server_.Entries("VOICE", "1").size());
  // No keep-alive while transmitting.
  bool inTx = false;
  for (const auto& w : rig_->Writes()) {
    if (w.Bytes == "TX0\r\n") inTx = true;
    if (w.Bytes == "RX0\r\n") inTx = false;
    if (inTx) {
      EXPECT_NE("P\r\n", w.Bytes);
    }
  }
  EXPECT_EQ(25u * 40, rig_->Proto->GetTransmitStats().VoiceMs);
}

// The one long test: a 30 s transmission against a server that keeps the
// link alive with marker 137 while the client talks (the client's own
// packets do not renew its activity time, 3 s here) stays logged in, every
// packet arrives and the transmission ends cleanly.
TEST_F(VoiceTest, LongTransmissionOf30sStaysLoggedIn) {
  ASSERT_EQ("", StartServer({"--keepalive", "1000", "--client", "R2XYZ:Other"}));
  rig_ = std::make_unique<TProtoRig>();
  rig_->Link.SetSoundAck(1);
  rig_->Connect(server_.Port());
  ASSERT_TRUE(rig_->WaitEvent("LoggedIn", kEventWaitMs));
  rig_->Proto->RequestTransmit(false);
  ASSERT_TRUE(rig_->WaitEvent("TxApproved", kEventWaitMs));
  const int frames = 30 * 1000 / 40;
  for (int pushed = 0; pushed < frames; pushed += 50) {
    // Keep at most about 4 s of voice ahead of what the server has.
    if (pushed / 5 > 20) {
      ASSERT_TRUE(server_.Wait("VOICE", "1", pushed / 5 - 20, kEventWaitMs));
    }
    rig_->PushFrames(50);
  }
  rig_->Proto->EndOfSource();
  ASSERT_TRUE(rig_->WaitEvent("TxSourceDone", kEventWaitMs));
  rig_->Proto->StopTransmit();
  ASSERT_TRUE(server_.Wait("LINE", "RX0", 2, kEventWaitMs));
  EXPECT_EQ(static_cast<size_t>(frames / 5), server_.Entries("VOICE").size());
  EXPECT_FALSE(rig_->HasEvent("ActivityTimeout"));
  EXPECT_FALSE(rig_->HasEvent("Disconnected"));
  EXPECT_FALSE(rig_->HasEvent("TxAborted"));
  EXPECT_TRUE(rig_->Proto->IsLoggedIn());
  EXPECT_FALSE(server_.Entries("OUT", "\x89").empty());
}

TEST_F(VoiceTest, ShortFramesSendOneBlockEvery40Ms) {
  TProtoRigOptions o;
  o.ShortFrames = true;
  Start(o);
  rig_->Proto->RequestTransmit(false);
  ASSERT_TRUE(rig_->WaitEvent("TxApproved"));
  ExpectPacedByTheClock(*rig_, "TX8\r\n", 10, 40);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(server_.Wait("VOICE", "8", 10, kEventWaitMs));
  const auto voice = server_.Entries("VOICE");
  ASSERT_EQ(10u, voice.size());
  for (const auto& v : voice) EXPECT_EQ(1u + 65, v.Data.size());
}

TEST_F(VoiceTest, EndOfSourcePadsTheLastPacketWithSilence) {
  Start();
  rig_->Proto->RequestTransmit(false);
  ASSERT_TRUE(rig_->WaitEvent("TxApproved"));
  rig_->PushFrames(7);
  rig_->Proto->EndOfSource();
  ASSERT_TRUE(rig_->WaitEvent("TxSourceDone"));
  rig_->Proto->StopTransmit();
  ASSERT_TRUE(server_.Wait("LINE", "RX0", 2, kEventWaitMs));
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

TEST_F(VoiceTest, PassThroughModeCarriesBlocksUnchanged) {
  TProtoRigOptions o;
  o.GsmPass = true;
  Start(o);
  const auto blocks = TZolTestServer::VoiceBlocks();
  ASSERT_GE(blocks.size(), 10u);
  // Received blocks reach the queue as pass-through frames.
  ASSERT_EQ("OK", server_.Command("voice 2 1 20"));
  ASSERT_TRUE(rig_->WaitEvent("PlayStop"));
  TZOLQueueFlatCmd e;
  int16_t expected[320];
  GsmPassEncodeFrame(reinterpret_cast<const uint8_t*>(blocks[0].data()), expected);
  bool seen = false;
  while (rig_->Voice.PopOne(e)) {
    if (e.Kind == kQueueFlatPlayData && !seen) {
      EXPECT_EQ(0, std::memcmp(expected, e.Buffer, sizeof expected));
      seen = true;
    }
    if (e.Buffer != nullptr) rig_->Pool.FreeList().Push(e.Buffer);
    e = TZOLQueueFlatCmd();
  }
  EXPECT_TRUE(seen);
  // Captured pass-through frames go out as the very blocks they carry.
  rig_->Proto->RequestTransmit(false);
  ASSERT_TRUE(rig_->WaitEvent("TxApproved"));
  for (int i = 0; i < 10; ++i) rig_->PushPassFrame(blocks[static_cast<size_t>(i)]);
  ASSERT_TRUE(server_.Wait("VOICE", "1", 2, kEventWaitMs));
  const auto voice = server_.Entries("VOICE");
  std::string sent;
  for (const auto& v : voice) sent += v.Data.substr(1);
  std::string want;
  for (int i = 0; i < 10; ++i) want += blocks[static_cast<size_t>(i)];
  EXPECT_EQ(want, sent.substr(0, want.size()));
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
  ASSERT_TRUE(server_.Wait("LINE", "TX0", 2, kEventWaitMs));
  ASSERT_EQ("OK", server_.Command("own"));
  ASSERT_TRUE(rig_->WaitEvent("TxApproved"));
  EXPECT_EQ(PROTO_STATE_TX, rig_->Proto->State());
  // The server ends our transmission with a keep-alive: the RX line follows.
  ASSERT_EQ("OK", server_.Command("ka"));
  ASSERT_TRUE(rig_->WaitEvent("TxAborted"));
  EXPECT_TRUE(server_.Wait("LINE", "RX0", 2, kEventWaitMs));
  EXPECT_TRUE(rig_->WaitState(PROTO_STATE_IDLE));
  // Another talker's voice while we transmit ends our side and starts a reception.
  rig_->Proto->RequestTransmit(true);
  ASSERT_TRUE(server_.Wait("LINE", "TX0", 3, kEventWaitMs));
  ASSERT_EQ("OK", server_.Command("own"));
  ASSERT_TRUE(rig_->WaitEvent("TxApproved", kEventWaitMs, 2));
  rig_->PushFrames(5);
  ASSERT_EQ("OK", server_.Command("voice 2 1 20 noend"));
  ASSERT_TRUE(rig_->WaitEvent("TxAborted", kEventWaitMs, 2));
  ASSERT_TRUE(rig_->WaitEvent("PlayStart", kEventWaitMs, 2));
  EXPECT_TRUE(server_.Wait("LINE", "RX0", 3, kEventWaitMs));
  EXPECT_EQ(PROTO_STATE_RX, rig_->Proto->State());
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
