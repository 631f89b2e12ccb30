#pragma once
// TZOLCLICommandThread serves the two local ports of a running client: the
// command connection (request lines in, answers out) and the amplitude
// connection (level lines out). It holds at most one of each; the listener
// accepts them and the client manager hands the sockets over through this
// thread's queue. Requests the thread cannot answer itself go to the manager
// as records of the manager's command queue; the answers come back through
// this thread's queue under the request id of the current connection.
//
// Both ports serve only processes of the client's own user and root: the
// owner of each connection's peer is looked up when it is accepted
// (AcceptedConnectionRecord) and a connection of any other account, or one
// whose owner cannot be found, is closed at once.
//
// Threads: the thread alone touches its sockets, stage and line reader; it
// sleeps on its own waiter (sockets, queue wake-ups, the line time-out) and
// never blocks on a socket: bytes a socket does not take are kept and sent
// when it becomes writable. Other threads use only the Post... calls,
// TerminateAndWake and the atomic getters.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/thread.h"
#include "command/requests.h"
#include "command/settings.h"
#include "net/collector.h"
#include "net/queuerecord.h"
#include "net/waiter.h"

// Codes of the records this thread posts to the manager's command queue.
// Every record carries Source (the link's SourceId) and RequestId (the
// current connection's request id); the fields per code:
constexpr uint8_t kMqChannelDisconnect = 4;
constexpr uint8_t kMqCommandThreadDone = 21;
constexpr uint8_t kMqCommandThreadError = 22;    // WText1: the error text
constexpr uint8_t kMqChannelSendMessage = 25;    // WText1: receiver id (empty: public); WText2: text; Obj
constexpr uint8_t kMqChannelListClients = 26;
constexpr uint8_t kMqChannelMute = 28;           // Flag: 1 mute; WText1: client id; Param: seconds
constexpr uint8_t kMqChannelBlock = 29;          // as kMqChannelMute
constexpr uint8_t kMqChannelAdmin = 30;          // Flag: 1 add; WText1: client id
constexpr uint8_t kMqChannelRight = 31;          // Flag: 1 add; WText1: e-mail address
constexpr uint8_t kMqChannelRightMark = 32;      // Flag: 1 mark; WText1: e-mail address
constexpr uint8_t kMqChannelConnEnable = 33;     // Param: 1 enable, 0 disable, -1 status
constexpr uint8_t kMqChannelTalkEnable = 34;     // as kMqChannelConnEnable
constexpr uint8_t kMqChannelMove = 35;           // WText1: client id; WText2: network; Param: seconds
constexpr uint8_t kMqChannelCarrier = 36;        // Flag: 1 on
constexpr uint8_t kMqChannelNotice = 37;         // WText1: notice (empty: clear)
constexpr uint8_t kMqReopenLog = 39;
constexpr uint8_t kMqChannelRadioControl = 42;   // Param: 1..3 status, 0x41..0x43 on, 0x81..0x83 off
constexpr uint8_t kMqChannelGetNetwork = 43;
constexpr uint8_t kMqChannelGetNetworks = 44;
// Answered by the manager: 25, 26, 28..35, 37, 42 (status), 43, 44. The
// others are answered by this thread at once.

// True for the codes the manager passes on to the protocol while logged in
// (25, 26, 28..35, 37): the server answers them.
constexpr bool IsProtocolChannelRequest(uint8_t code) noexcept {
  switch (code) {
    case kMqChannelSendMessage:
    case kMqChannelListClients:
    case kMqChannelMute:
    case kMqChannelBlock:
    case kMqChannelAdmin:
    case kMqChannelRight:
    case kMqChannelRightMark:
    case kMqChannelConnEnable:
    case kMqChannelTalkEnable:
    case kMqChannelMove:
    case kMqChannelNotice:
      return true;
    default:
      return false;
  }
}

// Codes of the records this thread's own queue takes.
constexpr uint8_t kCqAnswerCode = 23;     // Param: answer code; RequestId
constexpr uint8_t kCqAnswerText = 24;     // AText: the whole answer; RequestId
constexpr uint8_t kCqAmplitude = 38;      // Param: the letter; RequestId: the level
// Connection records carry the peer's owner as looked up at accept: Flag 1
// when it is known, Param its uid.
constexpr uint8_t kCqAmplitudeConn = 40;  // SocketHandle; Flag, Param: the owner
constexpr uint8_t kCqCommandConn = 41;    // as 40; RequestId: the connection's request id

// The record (code 40 or 41) that hands the accepted socket to the command
// thread, with the owner of its peer looked up now: the owner of a peer
// that has closed its end can no longer be found, so the accepting thread
// asks at once.
std::unique_ptr<TZOLCLIManagerQueueRecord> AcceptedConnectionRecord(uint8_t code, int socket);

// Requests accepted on one command connection before it is cut.
constexpr uint32_t kChannelMaxRequestsPerConnection = 64;
// Unsent bytes kept for a slow reader before its connection is cut.
constexpr size_t kChannelCommandOutLimit = 20u << 20;
constexpr size_t kChannelAmplitudeOutLimit = 64u << 10;
// Least time between two log lines about refused connections, per port.
constexpr uint32_t kRefusalLogIntervalMs = 60000;
// How long a new command connection waits for an idle held one to close
// before it gets "-BUSY": a tool run in a loop connects again at once, and on
// a loaded machine the end of the run before may not have reached its socket.
constexpr uint32_t kChannelBusyGraceMs = 250;

// What the thread is given of the client manager. Queue and Wake are needed;
// an unset callable is skipped.
struct TZOLCommandManagerLink {
  TZOLCLIManagerQueue* Queue = nullptr;  // the manager's command queue, not owned
  std::function<void()> Wake;            // wakes the manager after a push
  std::function<uint32_t()> UptimeSeconds;
  std::function<void(std::u16string_view reason)> RequestStop;
  // One line into the manager's log (the LogText request and the request log).
  std::function<void(const std::u16string& text)> Log;
  // The text message object of a message request (private when the receiver
  // id is not empty); without it the record carries only the two texts.
  std::function<std::unique_ptr<TZOLQueueObject>(const std::u16string& receiverId, const std::u16string& text)>
      MakeTextMessage;
  bool LogChannelCommands = false;
  // The client's configuration as the identity request names it
  // (ChannelConfigIdentity).
  std::string ConfigIdentity;
  uint32_t SourceId = 0;  // this thread's identity in the records it posts
  uint32_t BusyGraceMs = kChannelBusyGraceMs;  // 0: "-BUSY" at once
  // The thread's millisecond clock for its time-outs (unset: GetTickMs). A
  // test holds it still when no time-out may run out.
  std::function<uint32_t()> Clock;
};

class TZOLCLICommandThread : public TWorkerThread {
 public:
  TZOLCLICommandThread(TZOLCommandManagerLink link, const TZOLCommandSettings& settings);
  ~TZOLCLICommandThread() override;

  // Queues a record (codes 23, 24, 38, 40, 41) and wakes the thread; the
  // thread owns it from then on.
  void PostRecord(std::unique_ptr<TZOLCLIManagerQueueRecord> rec);
  // Queues answer code `answer` for request `requestId`.
  void PostAnswerCode(uint8_t answer, uint32_t requestId);
  // Queues one amplitude line.
  void PostAmplitude(char letter, uint32_t level);
  void TerminateAndWake() noexcept { Terminate(); }

  // For the manager's hand-over decisions; the thread checks again itself.
  int32_t CommandSocket() const noexcept { return cmdFdShown_.load(std::memory_order_acquire); }
  int32_t AmplitudeSocket() const noexcept { return ampFdShown_.load(std::memory_order_acquire); }
  // True while the command connection waits for the answer to requestId.
  bool WaitsFor(uint32_t requestId) const noexcept;
  // True while a new command connection waits for the idle held one to close.
  bool HoldsNextConnection() const noexcept { return nextShown_.load(std::memory_order_acquire); }
  uint32_t SourceId() const noexcept { return link_.SourceId; }

 protected:
  void Execute() override;
  void WakeUp() noexcept override { waiter_.Signal(); }

 private:
  enum class TStage : uint8_t { Read = 0, Wait = 1 };
  struct TConn {
    int Fd = -1;
    TWaiter2Resource* Res = nullptr;
    bool CloseFlag = false;
    std::string Out;     // bytes the socket has not taken yet
    size_t OutPos = 0;
    size_t OutLimit = 0;
    // Refused connections: one log line a minute at most per port.
    bool RefusalLogged = false;
    uint32_t LastRefusalLog = 0;
  };
  // A new command connection waiting for the held one to close.
  struct TNext {
    int Fd = -1;
    uint32_t RequestId = 0;
    uint32_t Since = 0;     // tick it came
    uint32_t HeldRead = 0;  // bytes the held connection had sent by then
  };
  enum class THeld : uint8_t { None, Gone, Idle, InUse };
  enum class TPeek : uint8_t { Nothing, Data, Closed };

  void Pass();
  void ServeQueue();
  void HandleRecord(TZOLCLIManagerQueueRecord& rec);
  void TakeConnection(TConn& conn, int& socket);
  void TakeCommandConnection(int& socket, uint32_t requestId);
  void NewCommandConnection(TZOLCLIManagerQueueRecord& rec);
  // True when the record's peer runs as the client's user or as root;
  // otherwise closes the socket and logs it (once a minute at most per port).
  bool PeerMayConnect(TZOLCLIManagerQueueRecord& rec, TConn& port, const char16_t* portName);
  // What the held command connection is doing, for a new one that comes.
  THeld HeldConnection() noexcept;
  // Hands the waiting connection the slot once the held one has gone (true),
  // or "-BUSY" once the held one is in use or the grace time has passed.
  bool SettleNext();
  // Answers the waiting connection "-BUSY".
  void CloseNext() noexcept;
  // The wait the command connection allows (its line or answer time-out);
  // closes it when that has run out.
  uint32_t CommandWaitMs();
  // A look at an open connection's input without taking any of it.
  static TPeek PeekPeer(int socket) noexcept;
  void HandleRequest(const std::string& line);
  void ProcessCommandInput();
  // Sends what the socket takes now and keeps the rest for later passes.
  void Send(TConn& conn, std::string bytes);
  void Flush(TConn& conn);
  void Close(TConn& conn) noexcept;
  void CloseFlagged() noexcept;
  void UpdateEvents();
  void Publish() noexcept;
  void PostToManager(std::unique_ptr<TZOLCLIManagerQueueRecord> rec);
  std::unique_ptr<TZOLCLIManagerQueueRecord> NewRecord(uint8_t code) const;
  static void OnEvent(TWaiter2EventInfo* info);
  uint32_t Now() const;

  TZOLCommandManagerLink link_;
  const int32_t timeout1Ms_;
  const int32_t timeout2Ms_;
  TWaiter2Socket waiter_{2};
  TCollectorSocket reader_{kChannelMaxLineBytes};
  TZOLCLIManagerQueue queue_{32};
  TConn cmd_;
  TConn amp_;
  TStage stage_ = TStage::Read;
  uint32_t requestId_ = 0;
  uint32_t requests_ = 0;
  uint32_t tick_ = 0;
  uint32_t lastProgress_ = 0;  // tick of the last progress of the command connection's reader
  int lastOutQueue_ = -1;      // bytes in its socket's send queue at that time
  TNext next_;
  bool waitFailed_ = false;
  std::atomic<int32_t> cmdFdShown_{-1};
  std::atomic<int32_t> ampFdShown_{-1};
  std::atomic<uint32_t> requestIdShown_{0};
  std::atomic<bool> waitingShown_{false};
  std::atomic<bool> nextShown_{false};
};
