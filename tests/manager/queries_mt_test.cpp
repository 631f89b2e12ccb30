// The shell's view of the manager: the getters that forward what the
// protocol published, the messages it sends, the events that carry the
// network change, the access text and a sent message, and the [Internet]
// values handed to the connection maker.
#include <gtest/gtest.h>

#include "support/fakeworkers.h"

namespace {

// The message is owned by the caller until it is moved into the queue, call or event under test;
// the tests read the text back as Lines.at(0).
std::unique_ptr<TZOLMessage> Text(const char16_t* line) { return CreateTextMessage(1, u"", line); }

}  // namespace

// The answer is put straight into the protocol double, with no login, so these getters have to
// work before StartLoggedIn.
TEST(ManagerQueries, GettersForwardTheProtocolsData) {
  TManagerRig rig;
  TZOLLoginAnswer a;
  a.Options = 0x21;
  a.SpeechLimit = 180;
  a.AccessInfo = u"members only";
  a.AccessLevel = 2;
  a.ServerVersionText = u"ZOL 3.1";
  a.ManagerMode = 1;
  // 8589934592 has 32 zero low bits: a getter narrowed to 32 bits would return 0.
  a.Uptime = int64_t(1) << 33;
  rig.proto->SetAnswer(a);
  TZOLManager& m = *rig.m;
  EXPECT_EQ(m.GetServerFlags(), 0x21);
  EXPECT_EQ(m.GetSpeechLimitTime(), 180);
  EXPECT_EQ(m.GetAccessInfo(), u"members only");
  EXPECT_EQ(m.GetPrivilege(), 2);
  EXPECT_EQ(m.GetServerVersion(), u"ZOL 3.1");
  EXPECT_EQ(m.GetManagerMode(), 1);
  EXPECT_EQ(m.GetServerUptime(), int64_t(1) << 33);  // 64 bits survive
  // From here the expected values come from the rig's protocol double, not from the answer above.
  // The six lists from blocked to notices have sizes 1 to 6, so a getter wired to the wrong one of
  // them fails.
  EXPECT_EQ(m.GetClientCacheSize(), 5);
  EXPECT_EQ(m.GetPeerAddress(), "127.0.0.9");
  EXPECT_EQ(m.GetServerHost(), u"zol.example");
  EXPECT_EQ(m.GetServerPort(), 5200);
  EXPECT_EQ(m.GetNetwork(), u"TEST");
  EXPECT_EQ(m.GetBlockedList().size(), 1u);
  EXPECT_EQ(m.GetMutedList().size(), 2u);
  EXPECT_EQ(m.GetAdmins().size(), 3u);
  EXPECT_EQ(m.GetAccessList().size(), 4u);
  EXPECT_EQ(m.GetModes().size(), 5u);
  EXPECT_EQ(m.GetNotices().size(), 6u);
  EXPECT_EQ(m.GetNetworks().size(), 1u);

  // An empty queue gives null, not a wait. Each pop removes the oldest message, so two pops empty
  // it again.
  EXPECT_EQ(m.PopMessage(), nullptr);
  rig.proto->AddIncoming(Text(u"one"));
  rig.proto->AddIncoming(Text(u"two"));
  EXPECT_EQ(m.PopMessage()->Lines.at(0), u"one");
  EXPECT_EQ(m.PopMessage()->Lines.at(0), u"two");
  EXPECT_EQ(m.PopMessage(), nullptr);
}

// Mode and uptime use -1 for "not sent", which keeps a real 0 distinct; the flags just read 0.
TEST(ManagerQueries, GettersWithoutAServerAnswerSayNothingWasSent) {
  TManagerRig rig;
  EXPECT_EQ(rig.m->GetManagerMode(), -1);
  EXPECT_EQ(rig.m->GetServerUptime(), -1);
  EXPECT_TRUE(rig.m->GetAccessInfo().empty());
  EXPECT_EQ(rig.m->GetServerFlags(), 0);
}

TEST(ManagerQueries, MessagesGoOutOnlyWhileOnline) {
  TManagerRig rig;
  // Disconnected: dropped at once (the sanitizers see it freed).
  rig.m->SendMessage(Text(u"too early"));
  rig.m->SendMessage(nullptr);
  EXPECT_TRUE(rig.proto->SentMessages().empty());
  rig.StartLoggedIn();
  rig.m->SendMessage(Text(u"hello"));
  // Comparing the whole list also proves that the early message was not kept back and sent after
  // the login. There is no wait, so SendMessage must have handed the text over by the time it
  // returns.
  EXPECT_EQ(rig.proto->SentMessages(), std::vector<std::u16string>{u"hello"});
  rig.Stop();
}

TEST(ManagerQueries, NetworkChangeAccessTextAndSentMessageReachTheShell) {
  TManagerRig rig;
  std::vector<std::string> seen;
  std::mutex lock;
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> g(lock);
    seen.push_back(std::move(what));
  };
  // Written without the lock, but before note("sent") takes it; the test reads it only after the
  // wait has seen that entry and the rig has stopped.
  std::u16string sentLine;
  TZOLShellEvents& e = rig.m->Events();
  e.OnLoggedIn = [&] { note("login"); };
  // The server's new answer arrives with the network change, never before the
  // login's own access check has run.
  TZOLLoginAnswer a;
  a.AccessLevel = 1;
  a.AccessInfo = u"members only";
  // The answer is set before the privilege is read, hence "network 1". The manager looks at the
  // access text after this handler returns, so "access" comes next.
  e.OnNetworkChanged = [&] {
    rig.proto->SetAnswer(a);
    note("network " + std::to_string(rig.m->GetPrivilege()));
  };
  e.OnAccessInfo = [&] { note("access"); };
  e.OnMessageSent = [&](std::unique_ptr<TZOLMessage> m) {
    sentLine = m->Lines.at(0);
    note("sent");
  };
  // No access text at login: no OnAccessInfo.
  rig.StartLoggedIn();
  rig.m->NetworkEvents().OnNetworkChanged();
  rig.m->NetworkEvents().OnChannelMessageSent(Text(u"from the channel"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(lock);
    // Four entries are login, network, access and sent; an extra or misplaced one fails the
    // comparison after the stop.
    return seen.size() >= 4;
  }));
  rig.Stop();
  EXPECT_EQ(seen, (std::vector<std::string>{"login", "network 1", "access", "sent"}));
  EXPECT_EQ(sentLine, u"from the channel");
}

TEST(ManagerQueries, SentMessageWithoutAHandlerIsFreed) {
  TManagerRig rig;
  rig.StartLoggedIn();
  rig.m->NetworkEvents().OnChannelMessageSent(Text(u"nobody listens"));
  rig.m->NetworkEvents().OnNetworkChanged();
  rig.Stop();  // the leak checker sees the message freed
}

TEST(ManagerQueries, InternetParametersReachTheConnectionMaker) {
  struct TCase {
    int32_t connect, proxyConnect, activity;
    int32_t connectMs, proxyConnectMs, ioMs;
  };
  // Inputs are seconds. Zero picks the defaults of 10, 5 and 8 s, 50 is cut to the ceilings of 30,
  // 20 and 30 s, and 12 and 7 pass unchanged while an activity of 2 is raised to 3 s.
  const TCase cases[] = {{0, 0, 0, 10000, 5000, 8000},
                         {50, 50, 50, 30000, 20000, 30000},
                         {12, 7, 2, 12000, 7000, 3000}};
  for (const TCase& c : cases) {
    // A fresh rig for each case, so no timeout carries over from the one before.
    TManagerRig rig;
    TZOLInternetParameters p;
    p.ConnectTimeout = c.connect;
    p.ProxyConnectTimeout = c.proxyConnect;
    p.ActivityTimeout = c.activity;
    rig.m->SetInternetParameters(p);
    const TZOLConnectionMaker& maker = rig.m->ConnectionMaker();
    EXPECT_EQ(maker.ConnectTimeoutMs(), c.connectMs) << c.connect;
    EXPECT_EQ(maker.ProxyConnectTimeoutMs(), c.proxyConnectMs) << c.proxyConnect;
    EXPECT_EQ(maker.IoTimeoutMs(), c.ioMs) << c.activity;
  }
}

TEST(ManagerQueries, TxStartGapIsKept) {
  TManagerRig rig;
  rig.m->SetTxStartGap(400);
  EXPECT_EQ(rig.m->TxStartGap(), 400);
}
