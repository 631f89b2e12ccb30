// The small objects the protocol and the manager hand each other: the
// server entry, text messages and their queue, the loop locker and the
// client-list queue.
#include <gtest/gtest.h>

#include <vector>

#include "client/config.h"
#include "protocol/clientlistqueue.h"
#include "protocol/looplocker.h"
#include "protocol/message.h"
#include "protocol/server.h"

namespace {

// The fields follow the argument order of OnBackupChanged. Both ports are int32_t, so swapping
// them would still compile.
struct TBackupCall {
  std::u16string Main, Backup;
  int32_t MainPort, BackupPort;
};

// A pair counts as complete when it has an address and a nonzero port; anything less is stored as
// an empty address and port 0. The callback fires for a new or an incomplete pair, even if nothing
// was stored before, but not for an equal pair. With server kind 1 or 2 the call changes nothing
// and stays silent.
TEST(Server, SetBackup) {
  struct Case {
    const char* name;
    std::u16string storedAddress;
    int32_t storedPort;
    uint8_t kind;
    std::u16string address;
    int32_t port;
    bool called;
    std::u16string backup;
    int32_t backupPort;
  } cases[] = {
      {"new pair", u"", 0, 0, u"b.example", 5201, true, u"b.example", 5201},
      {"same pair", u"b.example", 5201, 0, u"b.example", 5201, false, u"b.example", 5201},
      {"incomplete clears", u"b.example", 5201, 0, u"", 5201, true, u"", 0},
      {"port 0 clears", u"b.example", 5201, 0, u"c.example", 0, true, u"", 0},
      {"incomplete on empty", u"", 0, 0, u"", 5201, true, u"", 0},
      {"on a backup server", u"b.example", 5201, 1, u"c.example", 1, false, u"b.example", 5201},
      {"on a forced server", u"", 0, 2, u"c.example", 1, false, u"", 0},
  };
  for (const Case& c : cases) {
    TZOLServer s;
    s.SetMain(u"m.example", 5200);
    s.SetBackupPair(c.storedAddress, c.storedPort);
    s.SetServerKind(c.kind);
    std::vector<TBackupCall> calls;
    // Installed after the stored pair and the kind are set, so only the SetBackup under test is
    // recorded.
    s.OnBackupChanged = [&](const std::u16string& m, const std::u16string& b, int32_t mp, int32_t bp) {
      calls.push_back({m, b, mp, bp});
    };
    s.SetBackup(c.address, c.port);
    // This has to be an ASSERT, because calls[0] is read further down.
    ASSERT_EQ(c.called ? 1u : 0u, calls.size()) << c.name;
    const TZOLServerData d = s.Snapshot();
    EXPECT_EQ(c.backup, d.BackupAddress) << c.name;
    EXPECT_EQ(c.backupPort, d.BackupPort) << c.name;
    if (c.called) {
      EXPECT_EQ(u"m.example", calls[0].Main);
      EXPECT_EQ(5200, calls[0].MainPort);
      EXPECT_EQ(c.backup, calls[0].Backup) << c.name;
      EXPECT_EQ(c.backupPort, calls[0].BackupPort) << c.name;
    }
  }
}

TEST(Server, MarkUsed) {
  TZOLServer s;
  s.SetMain(u"m.example", 5200);
  s.SetBackupPair(u"b.example", 5201);
  s.MarkUsed(u"Net1");
  const TZOLServerData d = s.Snapshot();
  EXPECT_EQ(1, d.Used);
  EXPECT_EQ(u"m.example", d.LastMainAddress);
  EXPECT_EQ(5201, d.LastBackupPort);
  EXPECT_EQ(u"Net1", d.Network);
  EXPECT_EQ(u"Net1", d.LastNetwork);
  EXPECT_GT(d.LastUsedTime, 40000.0);
}

TEST(Message, CreateAndLines) {
  // A receiver made only of spaces is trimmed to nothing, and the message is then not private.
  auto m = CreateTextMessage(kMessageFromChannel, u"   ", u"  hello  ");
  EXPECT_EQ(0, m->Private);
  EXPECT_EQ(u"", m->ReceiverId);
  EXPECT_EQ(u"hello", m->GetLine(0));
  EXPECT_THROW(m->GetLine(1), EZOLRangeError);
  EXPECT_THROW(m->GetLine(-1), EZOLRangeError);

  // Cut to 500 units first, trimmed after.
  std::u16string text = u"  " + std::u16string(598, u'x');
  // The text is 600 units long. The cut keeps the two spaces and 498 letters, and trimming then
  // leaves 498; trimming first would have left 500.
  m = CreateTextMessage(kMessageFromSendCommand, u" ID7 ", text);
  EXPECT_EQ(1, m->Private);
  EXPECT_EQ(u"ID7", m->ReceiverId);
  EXPECT_EQ(498u, m->GetLine(0).size());
  EXPECT_EQ(kMessageFromSendCommand, m->Kind);

  TZOLMessage empty(kMessageReceived);
  EXPECT_THROW(empty.GetLine(0), EZOLRangeError);
  empty.AppendRawText(std::string(150, 'a'));
  empty.AppendRawText(std::string(150, 'b'));
  // Raw text stops at 200 bytes: all 150 of the first part and 50 of the second fit, and later
  // appends add nothing.
  EXPECT_EQ(std::string(150, 'a') + std::string(50, 'b'), empty.RawText);
  empty.AppendRawText("c");
  EXPECT_EQ(200u, empty.RawText.size());
}

TEST(Message, Queue) {
  TZOLMessageQueue q;
  // An empty queue returns null at once instead of waiting.
  EXPECT_EQ(nullptr, q.Pop());
  q.Push(CreateTextMessage(1, u"", u"one"));
  q.Push(CreateTextMessage(1, u"", u"two"));
  q.Push(CreateTextMessage(1, u"", u"left in the queue"));
  EXPECT_EQ(u"one", q.Pop()->GetLine(0));
  EXPECT_EQ(u"two", q.Pop()->GetLine(0));
  EXPECT_EQ(1, q.Count());  // the last one is freed with the queue
}

TEST(LoopLocker, ProtectionAndDetection) {
  TSection_Message settings;
  settings.LoopProtectionTime = 60;
  settings.LoopDetectionTime = 30;
  TZOLCLILoopLocker locker(settings);
  // Ticks are milliseconds while the settings are seconds. The start lies 4096 ms before the
  // 32-bit wrap, so t0 + 10000 is already the small number 5904 and ages must come from unsigned
  // subtraction.
  const uint32_t t0 = 0xFFFFF000u;  // the tick wraps during the test
  EXPECT_TRUE(locker.Check(u"ID1", "hi", t0));
  EXPECT_FALSE(locker.Check(u"ID1", "hi", t0 + 10000));
  EXPECT_TRUE(locker.Check(u"ID2", "hi", t0 + 10000));
  EXPECT_TRUE(locker.Check(u"ID1", "other", t0 + 10000));
  // A pair is sender plus text, so ID1/hi, ID2/hi and ID1/other are counted separately, and the
  // refused repeat adds nothing.
  EXPECT_EQ(3u, locker.Count());
  // After 61 of the 60 seconds required the text passes and protection starts anew, which is why
  // it is refused one second later.
  EXPECT_TRUE(locker.Check(u"ID1", "hi", t0 + 61000));
  EXPECT_FALSE(locker.Check(u"ID1", "hi", t0 + 62000));
  // Texts equal in their first 200 bytes are one text.
  EXPECT_TRUE(locker.Check(u"ID3", std::string(200, 'x') + "a", t0));
  EXPECT_FALSE(locker.Check(u"ID3", std::string(200, 'x') + "b", t0 + 1000));

  // Sweep disarms pairs whose protection time passed: they are allowed again.
  locker.Sweep(t0 + 125000);
  // Every pair is older than 60 seconds here, the youngest 64, yet all four still count: disarming
  // does not remove them.
  EXPECT_EQ(4u, locker.Count());
  EXPECT_TRUE(locker.Check(u"ID1", "hi", t0 + 125500));
  // Disarmed pairs are forgotten after the detection time.
  locker.Sweep(t0 + 160000);
  // Three pairs were disarmed 35 seconds ago, more than the 30 of detection time, and are gone.
  // ID1/hi was armed again at 125500, only 34.5 seconds ago, and stays.
  EXPECT_EQ(1u, locker.Count());
}

TEST(ClientListQueue, PopNewest) {
  TZOLClientListQueue q;
  // A weak pointer watches the list's lifetime without keeping it alive. The lists differ in size,
  // 1 to 3, so the size tells which one came out.
  std::weak_ptr<const TZOLClientsArray> first;
  {
    auto a = std::make_shared<const TZOLClientsArray>(1);
    first = a;
    q.PushList(a);
  }
  // The producer let go of its reference: the queue keeps the list alive.
  EXPECT_FALSE(first.expired());
  q.PushList(std::make_shared<const TZOLClientsArray>(2));
  q.PushList(std::make_shared<const TZOLClientsArray>(3));
  TZOLClientsList newest = q.PopNewest();
  EXPECT_EQ(3u, newest->size());
  // Taking the newest list also drops the older ones, and with them the last reference to the
  // first.
  EXPECT_TRUE(first.expired());
  // With nothing queued PopNewest gives an empty list rather than null, while PopList returns
  // false and leaves its argument as it was.
  EXPECT_TRUE(q.PopNewest()->empty());
  TZOLClientsList kept = newest;
  EXPECT_FALSE(q.PopList(kept));
  EXPECT_EQ(newest, kept);
}

}  // namespace
