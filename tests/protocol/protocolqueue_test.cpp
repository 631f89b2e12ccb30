/*
 * Drives the command queue between the threads that ask something of a protocol and the one that
 * carries it out. Public calls such as Connect or SetStatus post records and wake the connection;
 * DispatchQueueCommands then takes them in order and calls the Do... hooks. TTestProtocol
 * overrides these hooks to append a word to Done, so a test posts, dispatches and compares the
 * words. One thread plays both sides here, so nothing runs before the explicit dispatch.
 */
#include "protocol/protocolqueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/pool.h"
#include "net/linkattr.h"
#include "protocol/server.h"
#include "support/scriptconn.h"

namespace {

// The protocol thread's side, recording what the dispatcher asks for.
class TTestProtocol : public TZOLProtocolCommands {
 public:
  using TZOLProtocolCommands::TZOLProtocolCommands;
  std::vector<std::string> Done;
  // Record() takes a uint8_t code, so -1 matches none of its records and nothing raises by
  // default.
  int Throwing = -1;  // code whose command raises

  using TZOLProtocolCommands::ClientList;
  using TZOLProtocolCommands::DispatchQueueCommands;
  using TZOLProtocolCommands::FindClientById;
  using TZOLProtocolCommands::PushClientList;
  using TZOLProtocolCommands::QueuedCommands;
  using TZOLProtocolCommands::SetActiveNetwork;
  using TZOLProtocolCommands::SetBackupServer;
  using TZOLProtocolCommands::SetClientList;
  using TZOLProtocolCommands::SetOwnClientId;
  using TZOLProtocolCommands::SetState;

 protected:
  void DoEndTransmitToIdle() override { Done.push_back("stop"); }
  void DoSourceEnded() override { Done.push_back("end"); }
  void DoRequestTransmit(bool discard) override { Done.push_back(discard ? "tx discard" : "tx"); }
  void DoSendRxLine() override { Done.push_back("rx"); }
  void DoReceiveOn() override { Done.push_back("on"); }
  void DoReceiveOff() override { Done.push_back("off"); }
  void DoSendStatus(uint8_t digit) override { Done.push_back("status " + std::to_string(digit)); }
  // Pops until the queue returns null, so Done gets one word per message, not one per command.
  void DoSendQueuedMessages() override {
    while (auto m = OutgoingMessages().Pop()) Done.push_back("message");
  }
  // Raises before it records, so a failing command leaves no word in Done.
  void DoChannelRequest(TZOLCLIManagerQueueRecord& r) override {
    if (r.Code == Throwing) throw Exception("failed");
    Done.push_back("channel " + std::to_string(r.Code));
  }
  // Narrows each UTF-16 unit to a char, which keeps the text intact only for ASCII.
  void DoProtoError(const std::u16string& text) override { Done.push_back(std::string(text.begin(), text.end())); }
  void DoClientListPublished() override { Done.push_back("list"); }
  void ResetLinkState() override { Done.push_back("reset"); }
  void FinishRecording() override { Done.push_back("finish"); }
  void EndLinkForConnect() override { Done.push_back("end link"); }
  void DoLinkStarting(uint32_t link) override { Done.push_back("link " + std::to_string(link)); }
};

// The caller owns the new record; PostCommand takes the ownership over.
std::unique_ptr<TZOLCLIManagerQueueRecord> Record(uint8_t code) {
  auto r = std::make_unique<TZOLCLIManagerQueueRecord>();
  r->Code = code;
  return r;
}

TEST(ProtocolQueue, PostsWakeAndRunInOrder) {
  TScriptConnection conn("");
  TTestProtocol p(conn);
  p.StopTransmit();
  p.EndOfSource();
  p.RequestTransmit(true);
  p.PostSendRxLine();
  p.EnableReceive();
  p.DisableReceive();
  p.SetStatus(3);
  p.SendMessage(CreateTextMessage(1, u"", u"hi"));
  // Code 36 is not a known command. It ends in DoProtoError, and the record after it still runs.
  p.PostCommand(Record(36));
  p.PostCommand(Record(26));
  // Each of the ten posts wakes the connection once, even though nothing has been dispatched in
  // between.
  EXPECT_EQ(10, conn.WakeUps);
  p.DispatchQueueCommands();
  EXPECT_EQ((std::vector<std::string>{"stop", "end", "tx discard", "rx", "on", "off", "status 3", "message",
                                      "Unknown protocol queue command", "channel 26"}),
            p.Done);
}

TEST(ProtocolQueue, ThirtyTwoPerPassAndFailures) {
  TScriptConnection conn("");
  TTestProtocol p(conn);
  for (int i = 0; i < 40; ++i) p.PostCommand(Record(25));
  p.DispatchQueueCommands();
  EXPECT_EQ(32u, p.Done.size());
  // One pass takes at most 32 records, so 40 posted leave 8 for the next call.
  EXPECT_EQ(8, p.QueuedCommands());
  p.DispatchQueueCommands();
  EXPECT_EQ(40u, p.Done.size());

  // A raising record drops the rest of its batch; every record is freed.
  p.Done.clear();
  p.Throwing = 28;
  p.PostCommand(Record(25));
  p.PostCommand(Record(28));
  p.PostCommand(Record(29));
  EXPECT_THROW(p.DispatchQueueCommands(), Exception);
  // The three records form one batch. The first ran, the second raised, and the third was dropped
  // with the batch instead of waiting for the next pass, hence the empty queue below.
  EXPECT_EQ(std::vector<std::string>{"channel 25"}, p.Done);
  EXPECT_EQ(0, p.QueuedCommands());
}

TEST(ProtocolQueue, ConnectAndDisconnect) {
  TScriptConnection conn("");
  TTestProtocol p(conn);
  // Written as try and catch rather than EXPECT_THROW because the message text is compared. FAIL
  // catches the case where nothing is raised.
  try {
    p.Connect();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ("connect attributes server not provided", e.what());
  }
  TZOLLinkAttr link;
  p.SetLinkAttr(&link);
  try {
    p.Connect();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ("server not provided", e.what());
  }
  // Missing attributes or a missing server are reported to the caller of Connect at once, and
  // neither failed attempt leaves a command behind.
  EXPECT_EQ(0, p.QueuedCommands());
  TZOLServer server;
  // The server is set on the link after the protocol got the link's address, and Connect sees it.
  // The protocol works with the caller's object, not with a copy of it.
  link.SetServer(&server);
  p.Connect(7);
  p.DispatchQueueCommands();
  EXPECT_EQ(PROTO_STATE_CONNECTING, p.State());
  // The number given to Connect reaches DoLinkStarting, which runs before the link state is reset.
  EXPECT_EQ((std::vector<std::string>{"link 7", "reset"}), p.Done);
  // A link still open when the next connect is carried out (the manager's
  // disconnect and connect in one batch) ends first: the connect is not lost.
  p.Done.clear();
  p.Disconnect();
  p.Connect(8);
  p.DispatchQueueCommands();
  EXPECT_EQ((std::vector<std::string>{"end link", "link 8", "reset"}), p.Done);
  EXPECT_EQ(PROTO_STATE_CONNECTING, p.State());

  // Disconnect moves a working link to disconnecting but leaves a state that is already
  // disconnected or disconnecting as it is.
  struct Case {
    uint8_t from, to;
  } cases[] = {{PROTO_STATE_DISCONNECTED, PROTO_STATE_DISCONNECTED},
               {PROTO_STATE_DISCONNECTING, PROTO_STATE_DISCONNECTING},
               {PROTO_STATE_HANDSHAKING, PROTO_STATE_DISCONNECTING},
               {PROTO_STATE_IDLE, PROTO_STATE_DISCONNECTING}};
  for (const Case& c : cases) {
    p.SetState(c.from);
    p.Disconnect();
    p.DispatchQueueCommands();
    EXPECT_EQ(c.to, p.State()) << int(c.from);
  }
  p.Done.clear();
  p.SetState(PROTO_STATE_IDLE);
  p.DisconnectNow();
  // Both flags are checked before the dispatch: DisconnectNow and Shutdown set them in the call
  // itself, so they can be seen before the queue is worked off.
  EXPECT_TRUE(p.LocalDisconnect());
  p.Shutdown();
  EXPECT_TRUE(p.TerminateRequested());
  p.DispatchQueueCommands();
  // Done was cleared above, so the two entries come from DisconnectNow and Shutdown.
  EXPECT_EQ((std::vector<std::string>{"finish", "finish"}), p.Done);
  EXPECT_EQ(PROTO_STATE_DISCONNECTING, p.State());
}

TEST(ProtocolQueue, Getters) {
  TScriptConnection conn("");
  TTestProtocol p(conn);
  TZOLLinkAttr link;
  link.SetNetwork(u"Configured");
  p.SetLinkAttr(&link);
  p.SetActiveNetwork(u"Active");
  p.SetOwnClientId(u"ID77");
  EXPECT_FALSE(p.IsLoggedIn());
  // Before login the network name is the configured one from the link and the own id is empty,
  // although both active values are already set.
  EXPECT_EQ(u"Configured", p.GetNetworkName());
  EXPECT_EQ(u"", p.GetOwnClientId());
  p.SetState(PROTO_STATE_LOGIN_SEQ);
  EXPECT_FALSE(p.IsLoggedIn());
  // PROTO_STATE_IDLE comes last so that the protocol is still logged in when the active name and
  // id are read below.
  for (uint8_t s : {PROTO_STATE_RX, PROTO_STATE_TX_REQ_WAITS_APPROVE, PROTO_STATE_TX, PROTO_STATE_IDLE}) {
    p.SetState(s);
    EXPECT_TRUE(p.IsLoggedIn());
  }
  EXPECT_EQ(u"Active", p.GetNetworkName());
  EXPECT_EQ(u"ID77", p.GetOwnClientId());
  EXPECT_EQ(nullptr, p.PopMessage());
}

TEST(ProtocolQueue, ClientListsAndBackupServer) {
  TScriptConnection conn("");
  TTestProtocol p(conn);
  TZxPoolBuffers pool(640, 4);
  // Room for a single entry, so the second PushClientList meets a full queue.
  TZOLQueueFlat voice(1, pool);
  p.SetVoiceQueue(&voice);
  TZOLClientsArray list(2);
  list[0].Id = u"A1";
  list[1].Id = u"A2";
  p.SetClientList(std::make_shared<const TZOLClientsArray>(list));
  ASSERT_NE(nullptr, p.FindClientById(u"A2"));
  EXPECT_EQ(nullptr, p.FindClientById(u"A3"));
  p.PushClientList();
  p.PushClientList();  // the queue is full: the event fires all the same
  EXPECT_EQ((std::vector<std::string>{"list", "list"}), p.Done);
  // Both pushes raised the event, but only the first list was stored.
  EXPECT_EQ(1, voice.Count());

  TZOLLinkAttr link;
  TZOLServer server;
  link.SetServer(&server);
  p.SetLinkAttr(&link);
  p.SetBackupServer(u"b.example", 5201);
  // The protocol has no server of its own; the new pair travels through the link attributes to the
  // server entry.
  EXPECT_EQ(u"b.example", server.Snapshot().BackupAddress);
}

}  // namespace
