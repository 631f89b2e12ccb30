#pragma once
// TZOLProtocolCommands: the part of the protocol thread that other threads
// see. It owns the command queue into the thread, the two message queues,
// the state and the values the thread publishes for the getters, and runs
// the queued records on the thread (DispatchQueueCommands). The protocol
// thread class derives from it and carries the commands out through the
// virtual Do... operations.
//
// Threads: the posting operations, the getters and the manager's setters
// may be called from any thread and never block on the protocol thread
// (they take a short lock or an atomic); each posting operation pushes one
// record and wakes the thread through its connection. Dispatch and the
// protected operations run on the protocol thread only.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/queuerecord.h"
#include "protocol/clientlistqueue.h"
#include "protocol/message.h"
#include "protocol/voicequeue.h"

class TZOLConnection;
class TZOLLinkAttr;

// Protocol states; "logged in" is a state above PROTO_STATE_LOGIN_SEQ.
constexpr uint8_t PROTO_STATE_DISCONNECTED = 0;
constexpr uint8_t PROTO_STATE_DISCONNECTING = 1;
constexpr uint8_t PROTO_STATE_CONNECTING = 2;
constexpr uint8_t PROTO_STATE_CONNECTING_IN_PROGRESS = 3;
constexpr uint8_t PROTO_STATE_HANDSHAKING = 4;
constexpr uint8_t PROTO_STATE_LOGIN_P1 = 5;
constexpr uint8_t PROTO_STATE_LOGIN_P2 = 6;
constexpr uint8_t PROTO_STATE_LOGIN_SEQ = 7;
constexpr uint8_t PROTO_STATE_RX = 8;
constexpr uint8_t PROTO_STATE_TX_REQ_WAITS_APPROVE = 9;
constexpr uint8_t PROTO_STATE_TX = 10;
constexpr uint8_t PROTO_STATE_IDLE = 11;
extern const char16_t* const kProtoStateNames[12];

// Command codes of the protocol's queue.
constexpr uint8_t kProtoCmdStopTransmit = 1;
constexpr uint8_t kProtoCmdEndOfSource = 2;
constexpr uint8_t kProtoCmdRequestTransmit = 3;
constexpr uint8_t kProtoCmdDisconnect = 4;
constexpr uint8_t kProtoCmdSendRxLine = 5;
constexpr uint8_t kProtoCmdEnableReceive = 6;
constexpr uint8_t kProtoCmdDisableReceive = 7;
constexpr uint8_t kProtoCmdSetStatus = 8;
constexpr uint8_t kProtoCmdConnect = 10;
constexpr uint8_t kProtoCmdSendMessage = 20;
// Records taken per pass of the protocol loop.
constexpr int32_t kProtoCommandsPerPass = 32;
// The version a login line announces unless PretendAsVersion replaces it.
constexpr int32_t kProtoClientVersion = 2014004;

class TZOLProtocolCommands {
 public:
  // connection: the protocol thread's connection, woken after each post.
  explicit TZOLProtocolCommands(TZOLConnection& connection);
  TZOLProtocolCommands(const TZOLProtocolCommands&) = delete;
  TZOLProtocolCommands& operator=(const TZOLProtocolCommands&) = delete;
  virtual ~TZOLProtocolCommands();

  // ---- posting operations (any thread) ----
  void StopTransmit();
  void EndOfSource();
  void RequestTransmit(bool discard);
  void Disconnect();
  void PostSendRxLine();
  void EnableReceive();
  void DisableReceive();
  void SetStatus(uint8_t digit);
  // Queues the connect of the link numbered link (the number goes with every
  // report of that link). A link still open when the thread carries it out
  // is closed first. Throws "connect attributes server not provided" without
  // link attributes and "server not provided" without a server.
  void Connect(uint32_t link = 0);
  // Queues the message for sending, then the send command.
  void SendMessage(std::unique_ptr<TZOLMessage> message);
  // A prepared channel request (codes 25, 26, 28-35, 37).
  void PostCommand(std::unique_ptr<TZOLCLIManagerQueueRecord> record);
  // Marks a local disconnect, finishes a recording, then Disconnect.
  void DisconnectNow();
  // As DisconnectNow, and asks the thread to end once DISCONNECTED.
  void Shutdown();
  // Wakes the thread (new transmit frames).
  void Wake();
  // The TxStartGap setting has no effect on the protocol.
  void SetTxStartGap(int32_t) noexcept {}

  // ---- getters (any thread) ----
  uint8_t State() const noexcept { return state_.load(std::memory_order_acquire); }
  bool IsLoggedIn() const noexcept { return State() > PROTO_STATE_LOGIN_SEQ; }
  // The active network when logged in, else that of the link attributes.
  std::u16string GetNetworkName() const;
  // The client ID the server gave when logged in, else empty.
  std::u16string GetOwnClientId() const;
  // The peer address of the current connection as the thread last saw it.
  std::string GetPeerAddressText() const;
  int32_t ClientCacheSize() const noexcept { return clientCacheSize_.load(); }
  // The oldest received message (the caller owns it), or nullptr.
  std::unique_ptr<TZOLMessage> PopMessage() { return incoming_.Pop(); }
  TZOLVoiceStats GetTransmitStats() const;
  void ResetLoginCounters() noexcept;
  uint32_t LoginCounter(int32_t index) const noexcept { return loginCounters_[static_cast<size_t>(index)].load(); }
  bool LocalDisconnect() const noexcept { return localDisconnect_.load(); }
  bool TerminateRequested() const noexcept { return terminate_.load(); }
  bool StopRequested() const noexcept { return stop_.load(); }

  // ---- set by the manager while DISCONNECTED, before Connect ----
  void SetLinkAttr(TZOLLinkAttr* linkAttr) noexcept { linkAttr_.store(linkAttr); }
  TZOLLinkAttr* LinkAttr() const noexcept { return linkAttr_.load(); }
  void SetServerAddress(const std::u16string& host, int32_t port);
  std::u16string ServerHost() const;
  int32_t ServerPort() const;
  void SetUseProxy(uint8_t mode) noexcept { useProxy_.store(mode); }
  uint8_t UseProxy() const noexcept { return useProxy_.load(); }
  void SetRequestedNetwork(const std::u16string& network);
  std::u16string RequestedNetwork() const;
  void SetOwnVersion(int32_t version) noexcept { ownVersion_.store(version); }
  int32_t OwnVersion() const noexcept { return ownVersion_.load(); }
  void SetCacheReports(bool on) noexcept { cacheReports_.store(on); }
  bool CacheReports() const noexcept { return cacheReports_.load(); }

  // The voice queue that client lists are offered to (set by the manager).
  void SetVoiceQueue(TZOLQueueFlat* queue) noexcept { voiceQueue_ = queue; }

 protected:
  // ---- protocol thread ----

  // Runs up to 32 queued records in order; an unknown code is reported as
  // "Unknown protocol queue command" and dropped. Every record taken is freed,
  // also when one raises (which drops the rest of the batch and passes on).
  void DispatchQueueCommands();
  int32_t QueuedCommands() const noexcept { return commands_.Count(); }

  void SetState(uint8_t state) noexcept { state_.store(state, std::memory_order_release); }
  // Ends a link still open (EndLinkForConnect), then DoLinkStarting,
  // ResetLinkState and CONNECTING.
  void StartConnect(uint32_t link);

  // What the protocol thread publishes for the getters.
  void SetActiveNetwork(const std::u16string& network);
  void SetOwnClientId(const std::u16string& id);
  void SetPeerAddressText(const std::string& address);
  void SetTransmitStats(const TZOLVoiceStats& stats);
  void SetClientCacheSize(int32_t size) noexcept { clientCacheSize_.store(size); }
  void CountLoginRefusal(int32_t index) noexcept { ++loginCounters_[static_cast<size_t>(index)]; }
  void ClearLocalDisconnect() noexcept { localDisconnect_.store(false); }

  TZOLMessageQueue& OutgoingMessages() noexcept { return outgoing_; }
  TZOLMessageQueue& IncomingMessages() noexcept { return incoming_; }

  // The current client list (published to the voice queue by PushClientList).
  const TZOLClientsList& ClientList() const noexcept { return clientList_; }
  void SetClientList(TZOLClientsList list) { clientList_ = std::move(list); }
  // Offers the current list to the voice queue (nothing when it is full),
  // then DoClientListPublished in either case.
  void PushClientList();
  // The entry whose Id is id, or nullptr.
  const TZOLClientRec* FindClientById(const std::u16string& id) const;
  // The backup server announced at login, into the server entry.
  void SetBackupServer(const std::u16string& address, int32_t port);

  // The commands, carried out by the protocol thread class.
  virtual void DoEndTransmitToIdle() {}
  virtual void DoSourceEnded() {}
  virtual void DoRequestTransmit(bool discard) {}
  virtual void DoSendRxLine() {}
  virtual void DoReceiveOn() {}
  virtual void DoReceiveOff() {}
  virtual void DoSendStatus(uint8_t digit) {}
  virtual void DoSendQueuedMessages() {}
  // Codes 25, 26, 28-35 and 37; the record stays owned by the dispatcher.
  virtual void DoChannelRequest(TZOLCLIManagerQueueRecord& record) {}
  virtual void DoProtoError(const std::u16string& text) {}
  virtual void DoClientListPublished() {}
  // Empties everything one connection learned (client lists, cache, ...).
  virtual void ResetLinkState() {}
  // Finishes a recording in progress (the recorder belongs to the thread class).
  virtual void FinishRecording() {}
  // Closes the link still open when a connect comes, reporting its end.
  virtual void EndLinkForConnect() {}
  // The link numbered link begins.
  virtual void DoLinkStarting(uint32_t link) {}

 private:
  void Post(uint8_t code, int32_t param = 0, uint8_t flag = 0);
  void RunRecord(TZOLCLIManagerQueueRecord& record);

  TZOLConnection& connection_;
  TZOLCLIManagerQueue commands_;
  TZOLMessageQueue outgoing_;
  TZOLMessageQueue incoming_;
  std::atomic<uint8_t> state_{PROTO_STATE_DISCONNECTED};
  std::atomic<TZOLLinkAttr*> linkAttr_{nullptr};
  std::atomic<uint8_t> useProxy_{0};
  std::atomic<int32_t> ownVersion_{kProtoClientVersion};
  std::atomic<bool> cacheReports_{false};
  std::atomic<bool> localDisconnect_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> terminate_{false};
  std::atomic<int32_t> clientCacheSize_{0};
  std::array<std::atomic<uint32_t>, 5> loginCounters_{};
  TZOLQueueFlat* voiceQueue_ = nullptr;
  TZOLClientsList clientList_;

  mutable std::mutex lock_;  // the texts below
  std::u16string serverHost_;
  int32_t serverPort_ = 0;
  std::u16string requestedNetwork_;
  std::u16string activeNetwork_;
  std::u16string ownClientId_;
  std::string peerAddress_;
  TZOLVoiceStats transmitStats_;
};
