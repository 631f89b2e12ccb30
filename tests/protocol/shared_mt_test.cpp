// The objects that cross threads, used the way the manager and the protocol
// thread use them at the same time; ThreadSanitizer runs these.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/charset.h"
#include "base/pool.h"
#include "net/linkattr.h"
#include "protocol/logininfo.h"
#include "protocol/protocolqueue.h"
#include "protocol/server.h"
#include "protocol/voicequeue.h"
#include "support/scriptconn.h"

namespace {

// Exposes the protocol thread's side of the class, so that a test thread can play that role.
class TCountingProtocol : public TZOLProtocolCommands {
 public:
  using TZOLProtocolCommands::TZOLProtocolCommands;
  using TZOLProtocolCommands::DispatchQueueCommands;
  using TZOLProtocolCommands::QueuedCommands;
  using TZOLProtocolCommands::SetActiveNetwork;
  using TZOLProtocolCommands::SetOwnClientId;
  using TZOLProtocolCommands::SetState;
  using TZOLProtocolCommands::SetTransmitStats;
  // A plain int is enough: it changes only inside DispatchQueueCommands on the protocol thread,
  // and the test reads it after joining that thread.
  int Statuses = 0;

 protected:
  void DoSendStatus(uint8_t) override { ++Statuses; }
};

TEST(SharedObjects, CommandsAndGettersAcrossThreads) {
  TScriptConnection conn("");
  TCountingProtocol p(conn);
  TZOLLinkAttr link;
  p.SetLinkAttr(&link);
  std::atomic<bool> done{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        p.SetStatus(1);
        (void)p.GetNetworkName();
        (void)p.GetOwnClientId();
        (void)p.GetTransmitStats();
        (void)p.IsLoggedIn();
        // The link's name is written by three threads while GetNetworkName may be reading it.
        link.SetNetwork(u"Net" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)));
      }
    });
  std::thread protocol([&] {
    uint32_t n = 0;
    // The flag is set only after the posters are joined, so once it is seen and the queue is empty
    // no command can follow. Stopping on the flag alone could leave some of the 1500 behind.
    while (!done.load() || p.QueuedCommands() > 0) {
      p.SetState(++n % 2 ? PROTO_STATE_IDLE : PROTO_STATE_RX);
      p.SetActiveNetwork(u"Active");
      p.SetOwnClientId(u"ID" + std::u16string(1, static_cast<char16_t>(u'0' + n % 10)));
      p.SetTransmitStats({n, n, n, n});
      p.DispatchQueueCommands();
    }
  });
  for (auto& t : posters) t.join();
  done.store(true);
  protocol.join();
  EXPECT_EQ(1500, p.Statuses);
}

TEST(SharedObjects, VoiceQueueProducerAndConsumer) {
  // 64 buffers against 16 queue entries: a full queue is an ordinary event here, and the producer
  // has to cope with it.
  TZxPoolBuffers pool(640, 64);
  TZOLQueueFlat queue(16, pool);
  constexpr int kFrames = 5000;
  std::atomic<bool> producerDone{false};
  std::thread producer([&] {
    int sent = 0;
    while (sent < kFrames) {
      void* b = nullptr;
      if (pool.FreeList().PopMany(&b, 1) == 1) {
        // A refused push leaves the buffer with the producer, which must release it or the pool
        // would run dry. The frame is then tried again, as sent has not grown.
        if (queue.PushPlayData(b))
          ++sent;
        else
          pool.ReleaseBuffer(b);
      }
      // This runs on every round while sent is a multiple of 100, so the number of stops varies
      // between runs and the consumer does not count them.
      if (sent % 100 == 0) queue.PushPlayStop({static_cast<uint32_t>(sent), 0, 0, 0});
    }
    producerDone.store(true);
  });
  int received = 0;
  // The flag is read before the count and is set after the last push, so no entry can arrive once
  // both checks end the loop.
  while (!producerDone.load() || queue.Count() > 0) {
    TZOLQueueFlatCmd head;
    if (queue.HeadRunLength(head) == 0) continue;
    TZOLQueueFlatCmd e;
    if (!queue.PopOne(e)) continue;
    if (e.Kind == kQueueFlatPlayData) {
      ++received;
      pool.ReleaseBuffer(e.Buffer);
    }
  }
  producer.join();
  EXPECT_EQ(kFrames, received);
  // All 64 buffers are back, so none was lost on either the refused or the received path.
  EXPECT_EQ(64, pool.FreeList().Count());
}

TEST(SharedObjects, LoginInfoServerAndLinkAttr) {
  TZOLAccount a;
  a.EMailAddress = u"a@example.org";
  a.ClientType = kClientTypePC;
  TZOLLoginInfo info(a);
  TZOLServer server;
  server.SetMain(u"m.example", 5200);
  std::atomic<bool> done{false};
  std::thread manager([&] {
    for (int i = 0; i < 300; ++i) {
      info.SetLoginPassword(u"pw" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)));
      info.SetDynamicPassword(u"dyn");
      info.SetPasswordServer(u"m.example", 5200);
      // The kind flips between 0 and 1 while the other thread calls SetBackup, which depends on
      // it.
      server.SetServerKind(static_cast<uint8_t>(i % 2));
      (void)server.Snapshot();
    }
    done.store(true);
  });
  TAnsiUnicodeConverter converter;
  converter.SetCharset(u"UTF-8");
  int lines = 0;
  // Goes on until the manager is done, and for at least 50 lines even if the manager finishes
  // first.
  while (!done.load() || lines < 50) {
    const std::string line = BuildLoginLine(1, info, u"Net", 9, converter);
    EXPECT_NE(std::string::npos, line.find("<PW>"));
    // The port alternates between 5201 and 5202, because an equal pair would change nothing in the
    // server.
    server.SetBackup(u"b.example", 5201 + lines % 2);
    server.MarkUsed(u"Net");
    ++lines;
  }
  manager.join();
  EXPECT_GT(lines, 0);
}

}  // namespace
