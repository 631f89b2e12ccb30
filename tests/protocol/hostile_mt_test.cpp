// A server that trickles, floods or truncates what it sends: the protocol
// thread must keep to its deadlines, obey the manager's disconnect and stop,
// and keep its backlogs bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "support/protorig.h"
#include "support/waits.h"
#include "support/zolserver.h"

namespace {

class HostileTest : public ::testing::Test {
 protected:
  void Start(std::initializer_list<std::string> args, const TProtoRigOptions& o = {}) {
    ASSERT_EQ("", server_.Start(args));
    rig_ = std::make_unique<TProtoRig>(o);
    rig_->Connect(server_.Port());
  }
  void LogIn(std::initializer_list<std::string> args, const TProtoRigOptions& o = {}) {
    Start(args, o);
    ASSERT_TRUE(rig_->WaitEvent("LoggedIn"));
  }
  // "trickle MS CHUNK..." with the chunks escaped.
  std::string Trickle(int ms, const std::vector<std::string>& chunks) {
    std::string command = "trickle " + std::to_string(ms);
    for (const auto& c : chunks) command += " " + TZolTestServer::Escape(c);
    return server_.Command(command);
  }
  // A marker, its count line and then `lines` list lines, one chunk each.
  static std::vector<std::string> ListChunks(const std::string& head, int lines, const std::string& prefix) {
    std::vector<std::string> chunks{head + std::to_string(lines) + "\r\n"};
    for (int i = 1; i <= lines; ++i) chunks.push_back(prefix + std::to_string(i) + "</ID>\r\n");
    return chunks;
  }
  size_t Trickled() { return server_.Entries("TRICKLE").size(); }
  size_t Count(const std::string& word) {
    size_t n = 0;
    for (const auto& e : rig_->Events()) n += e == word ? 1 : 0;
    return n;
  }

  TZolTestServer server_;
  std::unique_ptr<TProtoRig> rig_;
};

// A list whose lines each come inside the read time-out, but whose whole
// payload takes far longer, ends at the activity time-out (3 s here), in the
// login sequence (the networks list) and logged in (the client list) alike.
TEST_F(HostileTest, TrickledListEndsAtOnePayloadDeadline) {
  struct TCase {
    const char* name;
    bool loggedIn;
    std::string head;
    std::string prefix;
  };
  const TCase cases[] = {
      {"networks list in the login sequence", false, std::string("\x05", 1), "NET"},
      {"client list logged in", true, std::string("\x03\x00\x00", 3), "<ID>N"},
  };
  TProtoRigOptions o;
  o.ActivityTimeoutS = 3;  // the shortest the settings allow
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.loggedIn) {
      LogIn({"--keepalive", "0"}, o);
    } else {
      Start({"--keepalive", "0", "--no-networks"}, o);
      ASSERT_TRUE(rig_->WaitEvent("LoginSequence"));
    }
    // A line every 2 s: half the list would take 20 s, the deadline is 3 s.
    const int lines = 20;
    ASSERT_EQ("OK", Trickle(2000, ListChunks(c.head, lines, c.prefix)));
    ASSERT_TRUE(rig_->WaitEvent("Disconnected", kEventWaitMs));
    EXPECT_TRUE(rig_->HasEvent("ProtoError:"));
    EXPECT_EQ(c.loggedIn, rig_->HasEvent("LoggedIn"));
    // The server had most of the list still to send when the link ended.
    ASSERT_TRUE(server_.Wait("CLOSE", "", 1, kEventWaitMs));
    EXPECT_LT(Trickled(), static_cast<size_t>(lines / 2));
    rig_.reset();
    server_.Stop();
  }
}

// The manager's disconnect and the stop request end a read that a server
// keeps alive by trickling (the activity time-out is long here, so only the
// request can end it).
TEST_F(HostileTest, DisconnectAndStopEndATrickledRead) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "disconnect");
    TProtoRigOptions o;
    o.ActivityTimeoutS = 60;
    LogIn({"--keepalive", "0"}, o);
    // The login's own client list comes after LoggedIn: it must be in before
    // the lists are counted.
    ASSERT_TRUE(rig_->WaitEvent("ClientList"));
    const int lines = 400;
    ASSERT_EQ("OK", Trickle(100, ListChunks(std::string("\x03\x00\x00", 3), lines, "<ID>N")));
    const size_t lists = Count("ClientList");
    ASSERT_TRUE(server_.Wait("TRICKLE", "", 5, kEventWaitMs));
    if (stop) {
      rig_->Proto->Shutdown();
    } else {
      rig_->Proto->DisconnectNow();
    }
    ASSERT_TRUE(rig_->WaitEvent("Disconnected", kEventWaitMs));
    EXPECT_EQ(lists, Count("ClientList"));
    EXPECT_TRUE(rig_->HasEvent("ProtoInfo:marker 3 left unread: the link is closed on request"));
    ASSERT_TRUE(server_.Wait("CLOSE", "", 1, kEventWaitMs));
    EXPECT_LT(Trickled(), static_cast<size_t>(lines));
    if (stop) {
      rig_->Proto->WaitFor();
      EXPECT_TRUE(rig_->Proto->Finished());
    } else {
      // The manager may connect again at once.
      rig_->Connect(server_.Port());
      EXPECT_TRUE(rig_->WaitEvent("LoggedIn", kEventWaitMs, 2));
    }
    rig_.reset();
    server_.Stop();
  }
}

}  // namespace

namespace {

// The messages dropped, as the warnings so far say.
int DroppedMessages(TProtoRig& rig) {
  const std::string head = "ProtoTally:Incoming messages backlog full: ";
  int n = 0;
  for (const auto& e : rig.Events())
    if (e.compare(0, head.size(), head) == 0) n += std::stoi(e.substr(head.size()));
  return n;
}

// A message flood the manager does not keep up with: the backlog keeps the
// newest messages up to its bound, says how many went, and the manager hears
// of the backlog once rather than once per message.
TEST_F(HostileTest, MessageFloodKeepsABoundedBacklog) {
  LogIn({"--keepalive", "1000"});
  const int flood = 2000;
  ASSERT_EQ("OK", server_.Command("flood " + std::to_string(flood) + " 60 " +
                                  TZolTestServer::Escape(std::string("\x04", 1) + "3\r\nS\r\nhello\r\nA\r\n")));
  ASSERT_TRUE(server_.Wait("FLOOD", "", 1, kEventWaitMs));
  const int expected = flood - kIncomingMessagesMax;
  for (int i = 0; i < kEventWaitMs / 50 && DroppedMessages(*rig_) < expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(expected, DroppedMessages(*rig_));
  EXPECT_EQ(1u, Count("IncomingMessage"));
  int kept = 0;
  while (auto m = rig_->Proto->PopMessage()) {
    ++kept;
    EXPECT_EQ(u"hello", m->GetLine(0));
  }
  EXPECT_EQ(kIncomingMessagesMax, kept);
  // The next message after the manager emptied the backlog is announced again.
  ASSERT_EQ("OK", server_.Command("message S A again"));
  ASSERT_TRUE(rig_->WaitEvent("IncomingMessage", kEventWaitMs, 2));
  EXPECT_TRUE(rig_->Proto->IsLoggedIn());
}

// A flood the manager takes from while the backlog is full: every message is
// either taken or counted as dropped, never both, once the link has ended.
TEST_F(HostileTest, EveryMessageOfAFloodIsTakenOrCountedOnce) {
  LogIn({"--keepalive", "0"});
  std::atomic<bool> stop{false}, last{false};
  std::atomic<int> taken{0};
  // The message after the flood, the newest, is never dropped: once it is
  // taken, the client has read the whole flood.
  const auto take = [&](const TZOLMessage& m) {
    if (m.GetLine(0) == u"last")
      last = true;
    else
      ++taken;
  };
  std::thread manager([&] {
    while (!stop.load()) {
      if (auto m = rig_->Proto->PopMessage()) take(*m);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += std::string("\x04", 1) + "3\r\nS\r\nhello\r\nA\r\n";
  const int flood = 300 * 100;
  ASSERT_EQ("OK", server_.Command("flood 300 60 " + TZolTestServer::Escape(batch)));
  ASSERT_TRUE(server_.Wait("FLOOD", "", 1, kEventWaitMs));
  ASSERT_EQ("OK", server_.Command("message S A last"));
  bool read = false;
  for (int i = 0; i < kEventWaitMs / 10 && !(read = last.load()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The link's end tells the last count.
  ASSERT_EQ("OK", server_.Command("close"));
  const bool ended = rig_->WaitEvent("Disconnected", kEventWaitMs);
  stop = true;
  manager.join();
  ASSERT_TRUE(read);
  ASSERT_TRUE(ended);
  while (auto m = rig_->Proto->PopMessage()) take(*m);
  EXPECT_GT(DroppedMessages(*rig_), 0) << "the backlog was never full";
  EXPECT_EQ(flood, taken + DroppedMessages(*rig_));
}

}  // namespace

namespace {

// A message whose count line is below 2 or not a number is a protocol error
// that names it; its remaining lines are never read as markers.
TEST_F(HostileTest, MessageWithABadCountLineIsAProtocolError) {
  for (const std::string count : {"1", "0", "x"}) {
    SCOPED_TRACE(count);
    LogIn({"--keepalive", "0"});
    ASSERT_EQ("OK", server_.Command("send " + TZolTestServer::Escape("\x04" + count + "\r\nS\r\nhello\r\nA\r\n")));
    ASSERT_TRUE(rig_->WaitEvent("Disconnected", kEventWaitMs));
    EXPECT_TRUE(rig_->HasEvent("ProtoError:invalid number of lines at message: " + count));
    EXPECT_FALSE(rig_->HasEvent("UnknownMarker"));
    rig_.reset();
    server_.Stop();
  }
}

// A queued message while the link is down is dropped with a warning; it
// neither fakes a disconnect nor touches the link.
TEST_F(HostileTest, QueuedMessageWithoutALinkIsNotSent) {
  TProtoRig rig;
  rig.Proto->SendMessage(CreateTextMessage(kMessageFromSendCommand, u"", u"hello"));
  ASSERT_TRUE(rig.WaitEvent("ProtoWarning:Message not sent: not connected", kEventWaitMs));
  EXPECT_FALSE(rig.HasEvent("Disconnecting"));
  EXPECT_FALSE(rig.HasEvent("Disconnected"));
  EXPECT_EQ(PROTO_STATE_DISCONNECTED, rig.Proto->State());
}

// The version the manager set in the link attributes (PretendAsVersion) is
// the one the login line announces.
TEST_F(HostileTest, LoginLineAnnouncesTheVersionOfTheLinkAttributes) {
  ASSERT_EQ("", server_.Start({"--keepalive", "0"}));
  rig_ = std::make_unique<TProtoRig>();
  rig_->Link.SetClientVersion(2014005);
  rig_->Connect(server_.Port());
  ASSERT_TRUE(rig_->WaitEvent("LoggedIn", kEventWaitMs));
  const auto login = server_.Entries("LOGIN");
  ASSERT_EQ(1u, login.size());
  EXPECT_NE(std::string::npos, login[0].Data.find("<VX>2014005</VX>")) << login[0].Data;
}

// Without login info the connect fails with a clear error.
TEST_F(HostileTest, ConnectWithoutLoginInfoFailsClearly) {
  ASSERT_EQ("", server_.Start({"--keepalive", "0"}));
  rig_ = std::make_unique<TProtoRig>();
  rig_->Link.SetLoginInfo(nullptr);
  rig_->Connect(server_.Port());
  ASSERT_TRUE(rig_->WaitEvent("ConnectError:Connect error: login info not provided", kEventWaitMs));
  EXPECT_EQ(PROTO_STATE_DISCONNECTED, rig_->Proto->State());
}

}  // namespace

namespace {

// In list format 1 the sender record of a message is the cached messenger
// record; the loop protection is keyed on the message's own sender line, so
// a new sender's first message may still be answered.
TEST_F(HostileTest, LoopProtectionIsKeyedOnTheSenderLine) {
  TProtoRigOptions o;
  o.ListFormat = 1;
  o.LoopProtect = true;
  ASSERT_EQ("", server_.Start({"--keepalive", "0", "--no-list"}));
  ASSERT_EQ("OK", server_.Command("reply SEF 129"));
  rig_ = std::make_unique<TProtoRig>(o);
  rig_->Connect(server_.Port());
  ASSERT_TRUE(rig_->WaitEvent("LoggedIn", kEventWaitMs));
  ASSERT_EQ(129u, rig_->Proto->OptionsInEffect());
  ASSERT_EQ("OK", server_.Command("lines 143 00801A"));
  const char* senders[] = {"B", "C", "C"};
  std::vector<int> allowed;
  for (const char* sender : senders) {
    ASSERT_EQ("OK", server_.Command(std::string("message ") + sender + " P hi"));
    std::unique_ptr<TZOLMessage> m;
    for (int i = 0; i < kEventWaitMs / 10 && !m; ++i) {
      m = rig_->Proto->PopMessage();
      if (!m) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(nullptr, m) << sender;
    allowed.push_back(m->AnswerAllowed);
  }
  EXPECT_EQ((std::vector<int>{1, 1, 0}), allowed);
}

}  // namespace
