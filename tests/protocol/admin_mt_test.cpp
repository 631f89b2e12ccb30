// Administration, status and message lines as the test ZOL server receives
// them, the channel requests' answers, and received messages.
#include <gtest/gtest.h>

#include "protocol/adminlines.h"
#include "protocol/message.h"
#include "protocol/protocol.h"
#include "support/protorig.h"
#include "support/zolserver.h"
#include "support/waits.h"

namespace {

// Builds a queue record with one text, a number and a flag. Obj stays unset, so tests that send a
// channel message attach it themselves before posting. The default flag of 1 picks the giving
// direction of a paired command, such as AA for ZOL_CMD_ADMIN, while 0 picks the taking one, DA.
std::unique_ptr<TZOLCLIManagerQueueRecord> Request(uint8_t code, uint32_t id, std::u16string text = u"",
                                                   int32_t param = 0, uint8_t flag = 1) {
  auto rec = std::make_unique<TZOLCLIManagerQueueRecord>();
  rec->Code = code;
  rec->RequestId = id;
  rec->WText1 = std::move(text);
  rec->Param = param;
  rec->Flag = flag;
  return rec;
}

// The rig is declared after the server and is therefore destroyed first, so the client side goes
// down while its server still exists.
class AdminTest : public ::testing::Test {
 protected:
  // Brings the client to a logged-in state with the given access level. The replies are set before
  // the rig connects because the login answer is built from them. Waiting for ClientList as well
  // as LoggedIn keeps the list from arriving in the middle of a test.
  void LogIn(const char* level, std::initializer_list<std::string> extra = {}) {
    ASSERT_EQ("", server_.Start({"--keepalive", "0", "--client", "R2XYZ:Other"}));
    ASSERT_EQ("OK", server_.Command(std::string("reply AL ") + level));
    for (const auto& c : extra) ASSERT_EQ("OK", server_.Command(c));
    rig_ = std::make_unique<TProtoRig>();
    rig_->Connect(server_.Port());
    ASSERT_TRUE(rig_->WaitEvent("LoggedIn"));
    ASSERT_TRUE(rig_->WaitEvent("ClientList"));
  }
  TZolTestServer server_;
  std::unique_ptr<TProtoRig> rig_;
};

TEST_F(AdminTest, LinesReachTheServerByteForByte) {
  // 256 is option bit 8, which permits a time in mute and block lines. Without it request 1, with
  // its 60, would be refused and no MC line would be sent.
  LogIn("NETOWNER", {"reply SEF 256"});
  TZOLProtocol& p = *rig_->Proto;
  p.PostCommand(Request(ZOL_CMD_MUTE, 1, u"R2XYZ", 60));
  // Flag 0 turns the block into an unblock, hence UC and not BC in the expected lines. Request 4
  // is reversed the same way and gives DT.
  p.PostCommand(Request(ZOL_CMD_BLOCK, 2, u"R2XYZ", 0, 0));
  p.PostCommand(Request(ZOL_CMD_ADMIN, 3, u"R2XYZ"));
  p.PostCommand(Request(ZOL_CMD_RIGHT, 4, u"a@b.c", 0, 0));
  p.PostCommand(Request(ZOL_CMD_RIGHT_MARK, 5, u"a@b.c"));
  // The new state is taken from Param. Flag is 1 here by default, and the line is still ENA:0.
  p.PostCommand(Request(ZOL_CMD_CONN_ENABLE, 6, u"", 0));
  p.PostCommand(Request(ZOL_CMD_TALK_ENABLE, 7, u"", 1));
  p.PostCommand(Request(ZOL_CMD_NOTICE, 8, u"Net is up"));
  p.PostCommand(Request(ZOL_CMD_MOVE, 9, u"R2XYZ", 1));  // the server lacks bit 10
  // A Param of -1 asks for the state and sets nothing. The answer is a text and not a result code,
  // and no line goes to the server.
  p.PostCommand(Request(ZOL_CMD_CONN_ENABLE, 10, u"", -1));
  ASSERT_TRUE(rig_->Manager.WaitAnswers(10, kEventWaitMs));
  // Each answer is the request id, a colon, and then a result code or the answer text. Code 0
  // means done, and 5 for request 9 means not supported.
  EXPECT_EQ((std::vector<std::string>{"1:0", "2:0", "3:0", "4:0", "5:0", "6:0", "7:0", "8:0", "9:5",
                                      "10:+1\r\n0\r\n"}),
            rig_->Manager.Answers());
  // The notice is the last request that produces a line, so once AI: has arrived the lines sent
  // before it on the same link are there too.
  ASSERT_TRUE(server_.Wait("LINE", "AI:", 1, kEventWaitMs));
  std::vector<std::string> lines;
  // RX0 and P are traffic that none of the requests asked for, so they are left out before the
  // exact comparison.
  for (const auto& e : server_.Entries("LINE"))
    if (e.Data != "RX0" && e.Data != "P") lines.push_back(e.Data);
  EXPECT_EQ((std::vector<std::string>{"MC:<IP>R2XYZ</IP><TI>60</TI>", "UC:<IP>R2XYZ</IP>", "AA:<IP>R2XYZ</IP>",
                                      "DT:<EA>a@b.c</EA>", "ETX:<EA>a@b.c</EA>", "ENA:0", "TXR:1",
                                      "AI:<SMS>Net is up</SMS>"}),
            lines);
}

// Shows which check decides a refusal: 12 for a missing mute right, 13 for a missing administrator
// right and 10 for a link that is down.
TEST_F(AdminTest, RightsAndLinkAreCheckedFirst) {
  LogIn("OK");
  TZOLProtocol& p = *rig_->Proto;
  p.PostCommand(Request(ZOL_CMD_MUTE, 1, u"R2XYZ"));
  p.PostCommand(Request(ZOL_CMD_ADMIN, 2, u"R2XYZ"));
  p.PostCommand(Request(36, 3));  // unknown: logged, dropped, the rest still runs
  p.PostCommand(Request(kProtoCmdChannelClients, 4));
  // Four requests were posted but only three answers are due, since the unknown code 36 gets none.
  // That is why answers[2] belongs to request 4.
  ASSERT_TRUE(rig_->Manager.WaitAnswers(3, kEventWaitMs));
  const auto answers = rig_->Manager.Answers();
  ASSERT_EQ(3u, answers.size());
  EXPECT_EQ("1:12", answers[0]);
  EXPECT_EQ("2:13", answers[1]);
  // The client list as text: this client and one more, status bit 7 set.
  EXPECT_EQ(0u, answers[2].rfind("4:+2\r\n", 0)) << answers[2];
  // A0 is 0x80, the status bit 7, plus 0x20, which stands for client type 2.
  EXPECT_NE(std::string::npos, answers[2].find("\r\nA0")) << answers[2];  // a PC client
  // Field code 8 is the id, 05 its length, and then come the five characters.
  EXPECT_NE(std::string::npos, answers[2].find("805R2XYZ")) << answers[2];
  EXPECT_TRUE(rig_->HasEvent("ProtoError:Unknown protocol queue command"));
  rig_->Proto->Disconnect();
  // The mute must not be posted before the link is known to be down, or it could still be judged
  // on the access level.
  ASSERT_TRUE(rig_->WaitEvent("Disconnected"));
  p.PostCommand(Request(ZOL_CMD_MUTE, 5, u"R2XYZ"));
  // The manager keeps its earlier answers, so the wait is for a total of four and the new one sits
  // at index 3. It is 10 and not 12: the link state outranks the missing right.
  ASSERT_TRUE(rig_->Manager.WaitAnswers(4, kEventWaitMs));
  EXPECT_EQ("5:10", rig_->Manager.Answers()[3]);
}

TEST_F(AdminTest, MessagesOutAndIn) {
  LogIn("OK");
  TZOLProtocol& p = *rig_->Proto;
  auto pub = std::make_unique<TZOLMessage>(0);
  pub->AddLine(u"Hello all");
  p.SendMessage(std::move(pub));
  auto priv = std::make_unique<TZOLMessage>(0);
  priv->Private = 1;
  priv->ReceiverId = u"R2XYZ";
  priv->AddLine(u"Hi there");
  priv->AddLine(u"second line is not sent");
  p.SendMessage(std::move(priv));
  // Both lines must have reached the server before they are read by index below.
  ASSERT_TRUE(server_.Wait("LINE", "TM:", 2, kEventWaitMs));
  const auto tm = server_.Entries("LINE", "TM:");
  // A public message still carries the ID tag, left empty.
  EXPECT_EQ("TM:<ID></ID><MS>Hello all</MS>", tm[0].Data);
  EXPECT_EQ("TM:<ID>R2XYZ</ID><MS>Hi there</MS>", tm[1].Data);

  // Channel messages: a private one without receiver is refused, not reported sent.
  auto noReceiver = Request(kProtoCmdChannelMessage, 1);
  auto bad = std::make_unique<TZOLMessage>(1);
  // Private is set but ReceiverId stays empty, which the line builder reports as an error. The
  // request is then answered with 5 and nothing is sent for it.
  bad->Private = 1;
  bad->AddLine(u"x");
  // The record takes over the message, so bad is null from here on.
  noReceiver->Obj = std::move(bad);
  p.PostCommand(std::move(noReceiver));
  auto ok = Request(kProtoCmdChannelMessage, 2);
  auto good = std::make_unique<TZOLMessage>(1);
  good->Private = 1;
  good->ReceiverId = u"R2XYZ";
  good->AddLine(u"from the channel");
  ok->Obj = std::move(good);
  p.PostCommand(std::move(ok));
  ASSERT_TRUE(rig_->Manager.WaitAnswers(2, kEventWaitMs));
  EXPECT_EQ((std::vector<std::string>{"1:5", "2:0"}), rig_->Manager.Answers());
  EXPECT_TRUE(rig_->WaitEvent("ChannelMessageSent"));
  EXPECT_TRUE(server_.Wait("LINE", "TM:<ID>R2XYZ</ID><MS>from the channel</MS>", 1, kEventWaitMs));

  // A message from the server.
  ASSERT_EQ("OK", server_.Command("message R2XYZ P Line%20one Line%20two"));
  ASSERT_TRUE(rig_->WaitEvent("IncomingMessage"));
  auto in = p.PopMessage();
  ASSERT_NE(nullptr, in);
  // The command's P arrives as Private 1. Its two words become two lines, with %20 standing for
  // the space inside each.
  EXPECT_EQ(1, in->Private);
  EXPECT_EQ(u"R2XYZ", in->Sender.Id);
  // The command named only the id. The operator name is the one given to the server with --client
  // at its start.
  EXPECT_EQ(u"Other", in->Sender.Operator);
  ASSERT_EQ(2, in->LineCount());
  EXPECT_EQ(u"Line two", in->GetLine(1));
  // A bad private flag drops the link.
  ASSERT_EQ("OK", server_.Command("message R2XYZ p text"));
  // The flag is case-sensitive: P was accepted above, while p ends the session.
  ASSERT_TRUE(rig_->WaitEvent("ProtoError:Invalid message's private flag"));
  EXPECT_TRUE(rig_->WaitEvent("Disconnected"));
}

// Texts the line cannot carry (their own closing tag) are refused with code
// 5 while the link is up, and the link stays up.
TEST_F(AdminTest, TextHoldingItsClosingTagIsRefusedNotNotConnected) {
  // The owner level makes sure the notice fails because of its text. An ordinary user would get 13
  // whatever the text was.
  LogIn("NETOWNER");
  TZOLProtocol& p = *rig_->Proto;
  p.PostCommand(Request(ZOL_CMD_NOTICE, 1, u"a</SMS>b"));
  auto msg = Request(kProtoCmdChannelMessage, 2);
  auto m = std::make_unique<TZOLMessage>(1);
  m->AddLine(u"x</MS>y");
  msg->Obj = std::move(m);
  p.PostCommand(std::move(msg));
  ASSERT_TRUE(rig_->Manager.WaitAnswers(2, kEventWaitMs));
  EXPECT_EQ((std::vector<std::string>{"1:5", "2:5"}), rig_->Manager.Answers());
  // Both texts were turned down before anything was sent, so the session is unaffected, unlike
  // after a malformed line from the server.
  EXPECT_TRUE(p.IsLoggedIn());
}

TEST_F(AdminTest, ChannelRequestsWhileDisconnectedAnswerNotConnected) {
  // A rig of its own that never connects. The fixture's server is not even started, since LogIn is
  // not called.
  TProtoRig rig;
  auto msg = Request(kProtoCmdChannelMessage, 1);
  auto m = std::make_unique<TZOLMessage>(1);
  m->AddLine(u"x");
  msg->Obj = std::move(m);
  rig.Proto->PostCommand(std::move(msg));
  rig.Proto->PostCommand(Request(kProtoCmdChannelClients, 2));
  rig.Proto->Wake();
  ASSERT_TRUE(rig.Manager.WaitAnswers(2, kEventWaitMs));
  EXPECT_EQ((std::vector<std::string>{"1:10", "2:10"}), rig.Manager.Answers());
}

}  // namespace
