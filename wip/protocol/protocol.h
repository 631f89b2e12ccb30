#pragma once
// TZOLProtocol: the thread that owns the connection to a ZOL server. It
// connects (directly or through a proxy), sends the login line, reads the
// answer and the login phases of the server's version, then reads the
// server's markers one at a time, keeps the link alive, receives voice into
// the voice queue, sends the voice that the manager pushes into the transmit
// input FIFO, and carries out the commands other threads queue for it.
//
// Threads: Execute runs the loop; it alone touches the connection, the codec
// and the protocol state. Other threads only post commands (the posting
// operations below push a record and wake the thread), push transmit frames
// and read the getters, which return copies taken under a lock or atomics.
// Events are std::function members set by the owner before Start(); they run
// on the protocol thread and must not block. The loop blocks only on the
// connection's wait object (socket, wake-up, time-out) and inside the
// connection's reads and writes, which the I/O time-outs bound.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytebuf.h"
#include "base/charset.h"
#include "base/tag.h"
#include "base/thread.h"
#include "client/config.h"
#include "client/records.h"
#include "net/queuerecord.h"
#include "protocol/loginanswer.h"

class TGSM49Processor;
class TGsmPassExtractor;
class TZOLConnection;
class TZOLConnectionMaker;
class TZOLLinkAttr;
class TZOLVoiceRecorder;
class TZxPoolBuffers;
class TZxPoolFifo;
class TZOLQueueFlat;
class TZOLMessage;
class TZOLMessageQueue;
class TZOLCLILoopLocker;
class TZOLSortedAnsiStringList;
class TZOLManagerEvents;
struct TZOLClientListState;

// Protocol states; the names are the texts of ProtoStateName.
enum : uint8_t {
  PROTO_STATE_DISCONNECTED = 0,
  PROTO_STATE_DISCONNECTING = 1,
  PROTO_STATE_CONNECTING = 2,
  PROTO_STATE_CONNECTING_IN_PROGRESS = 3,
  PROTO_STATE_HANDSHAKING = 4,
  PROTO_STATE_LOGIN_P1 = 5,
  PROTO_STATE_LOGIN_P2 = 6,
  PROTO_STATE_LOGIN_SEQ = 7,
  PROTO_STATE_RX = 8,
  PROTO_STATE_TX_REQ_WAITS_APPROVE = 9,
  PROTO_STATE_TX = 10,
  PROTO_STATE_IDLE = 11,
};
std::u16string ProtoStateName(uint8_t state);

// Queue codes of the protocol's own commands.
enum : uint8_t {
  ZOL_PCMD_STOP_TRANSMIT = 1,
  ZOL_PCMD_END_OF_SOURCE = 2,
  ZOL_PCMD_REQUEST_TRANSMIT = 3,
  ZOL_PCMD_DISCONNECT = 4,
  ZOL_PCMD_SEND_RX_LINE = 5,
  ZOL_PCMD_ENABLE_RECEIVE = 6,
  ZOL_PCMD_DISABLE_RECEIVE = 7,
  ZOL_PCMD_SET_STATUS = 8,
  ZOL_PCMD_CONNECT = 10,
  ZOL_PCMD_SEND_MESSAGES = 20,
  ZOL_PCMD_CHANNEL_MESSAGE = 25,
  ZOL_PCMD_CHANNEL_CLIENTS = 26,
};

// Statistics of the last transmission or reception.
struct TZOLVoiceStats {
  uint32_t ElapsedMs = 0;
  uint32_t VoiceMs = 0;  // blocks x 40
  uint32_t LoopPasses = 0;
  uint32_t Waits = 0;
};

// What the protocol reads of the configuration, copied at construction.
struct TZOLProtocolSettings {
  bool GsmPassMode = false;      // [Audio]
  bool RxAlignEnabled = false;   // [Server]
  int32_t RxAlignTime = 600;     // [Server], 400..1000
  uint8_t VisibleStatus = 0;     // [Server], 0..2
  bool StatusToggle = false;     // [Server] Zadrot
  bool LoopProtectActive = false;  // [Message] PrivateAutoResponse set and LoopProtection on
  TSection_Message Message;      // the loop locker's settings
  std::u16string ProgramDir;     // [System], for the no-sound list file
  static TZOLProtocolSettings From(const TZOLSetupData& setup);
};

// The 65-byte GSM silence block that completes the last packet.
extern const uint8_t kZOLSilenceBlock[65];

class TZOLProtocol : public TWorkerThread {
 public:
  // Nothing is owned but what the protocol creates itself. The no-sound list
  // file (relative to the program directory) is read here when named.
  TZOLProtocol(TZOLManagerEvents* manager, TZxPoolFifo& txInput, TZxPoolBuffers& pool,
               TZOLQueueFlat& voiceQueue, const TZOLProtocolSettings& settings,
               TZOLConnectionMaker& maker, const std::u16string& noSoundListFileName);
  ~TZOLProtocol() override;

  // ---- wiring, before Start() ----
  TZOLLinkAttr* LinkAttr = nullptr;
  TZOLVoiceRecorder* Recorder = nullptr;
  bool CacheReports = false;

  // Written by the manager only while DISCONNECTED, before Connect.
  std::u16string Host;
  int32_t Port = 0;
  uint8_t UseProxy = 0;
  std::u16string NetworkName;
  int32_t OwnVersion = ZOL_OWN_VERSION;

  // ---- events (protocol thread) ----
  std::function<void(const std::u16string&)> OnProtoError;
  std::function<void(const std::u16string&)> OnProtoWarning;
  std::function<void(uint8_t kind, const std::u16string& host, int32_t port)> OnProxyConnecting;
  std::function<void()> OnProxyConnected;
  std::function<void(uint8_t kind, const std::u16string&)> OnProxyError;
  std::function<void(const std::u16string& host, int32_t port)> OnResolving;
  std::function<void()> OnConnected;
  std::function<void(const std::u16string&)> OnConnectError;
  std::function<void(int32_t code, const std::u16string& message, const std::u16string& answer)> OnLoginFailed;
  // The password is the one the refused login sent: never log it.
  std::function<void(const std::u16string& password, const std::string& answer)> OnLoginWrong;
  std::function<void(const std::u16string& answer)> OnLoginBlocked;
  std::function<void(const std::u16string& answer)> OnLoginError;
  std::function<void()> OnPeerDisconnected;
  std::function<void()> OnDisconnecting;
  std::function<void()> OnDisconnected;
  // The login line as shown: empty password, no UTF-8 identity record.
  std::function<void(int32_t ownVersion, const std::u16string& line)> OnHandshakeRequest;
  std::function<void(int32_t lastVersion, int32_t serverVersion, const std::u16string& answer)> OnHandshakeAnswer;
  std::function<void()> OnNetworkChanged;
  std::function<void()> OnLoginPhase1;
  std::function<void(uint8_t accessLevel)> OnLoginPhase1Done;
  std::function<void()> OnLoginPhase2;
  std::function<void()> OnLoginPhase2Done;
  std::function<void()> OnLoginSequence;
  std::function<void()> OnNetworksReady;
  std::function<void()> OnLoggedIn;
  std::function<void(uint8_t marker)> OnUnknownMarker;
  std::function<void()> OnClientList;
  std::function<void(uint32_t tick)> OnBlockList, OnMuteList, OnAdminList, OnAccessList, OnAccessMode, OnNotices,
      OnNetworksList;
  std::function<void()> OnServerKeepAlive;
  std::function<void()> OnPlayData;
  std::function<void()> OnLineSent;
  std::function<void()> OnKeepAliveWaiting;
  std::function<void()> OnPlayStart;
  std::function<void()> OnPlayStop;
  std::function<void()> OnIncomingMessage;
  std::function<void()> OnActivityTimeout;
  std::function<void()> OnTxRejected;
  std::function<void()> OnTxApproved;
  // The manager takes the message.
  std::function<void(std::unique_ptr<TZOLMessage>)> OnChannelMessageSent;
  std::function<void()> OnTxAborted;
  std::function<void(int32_t ms)> OnReceiveLag;
  std::function<void()> OnPoolExhausted;
  std::function<void(int32_t index, const TZOLClientRec&, TStringBldU&)> OnCacheElement;
  std::function<void(int32_t index, const TZOLClientRec&)> OnSpeakerIsCacheElement, OnMessengerIsCacheElement;
  std::function<void(const TZOLClientRec&)> OnSpeakerRecord, OnMessengerRecord;
  std::function<void()> OnTxSourceDone;

  // ---- posting operations (any thread; never block on the protocol) ----
  void StopTransmit();
  void EndOfSource();
  void RequestTransmit(bool discard);
  void Disconnect();
  void PostSendRxLine();
  void EnableReceive();
  void DisableReceive();
  void SetStatus(uint8_t digit);
  // Only in DISCONNECTED. Throws Exception "connect attributes server not
  // provided" / "server not provided" before anything is queued.
  void Connect();
  void SendMessage(std::unique_ptr<TZOLMessage> message);
  // Channel requests 25, 26, 28-35 and 37, answered through the manager.
  void PostCommand(std::unique_ptr<TZOLCLIManagerQueueRecord> rec);
  void DisconnectNow();
  void Shutdown();
  void Wake();
  void SetTxStartGap(int32_t) {}

  // ---- getters (any thread) ----
  uint8_t State() const noexcept { return state_.load(std::memory_order_acquire); }
  bool IsLoggedIn() const noexcept { return State() > PROTO_STATE_LOGIN_SEQ; }
  std::string GetPeerAddressText();
  int32_t ClientCacheSize() const;
  std::u16string GetNetworkName() const;
  std::u16string GetOwnClientId() const;
  std::unique_ptr<TZOLMessage> PopMessage();
  TZOLVoiceStats GetTransmitStats() const;
  void ResetLoginCounters();
  TZOLLoginCounters LoginCounters() const;
  uint8_t AccessLevel() const;
  uint32_t OptionsInEffect() const;
  TZOLNetworksArray Networks() const;
  TZOLClientsArray Clients() const;

 protected:
  void Execute() override;
  void WakeUp() noexcept override;

 private:
  using TRecord = TZOLCLIManagerQueueRecord;

  // ---- loop and state machine ----
  void Post(uint8_t code, int32_t param = 0, uint8_t flag = 0);
  void ThreadLoop();
  // Waits as the state asks; true when the next step must run at once.
  bool WaitByState();
  void ConnectFailed();
  void Connected();
  TZolProtoLink StrategyLink();
  TZOLVoiceStats PublishStats(uint32_t endTick);
  bool StateStep();
  bool StepConnecting();
  bool StepConnectingInProgress();
  bool StepHandshaking();
  bool StepLoginPhase(bool first);
  bool StepReading();
  bool DisconnectProcedure();
  void ResetLinkState();
  void SetState(uint8_t s) noexcept { state_.store(s, std::memory_order_release); }
  // The link ended while reading: closes a reception, the recorder and the
  // link, then the event that says why and OnDisconnected.
  void LinkLost(const std::function<void()>& why);
  void CloseOpenReception();
  void DispatchQueueCommands();
  void RunCommand(TRecord& rec);
  void LoginFailed(const std::u16string& message);
  void WireConnectionEvents();

  // ---- lines ----
  // Sends and flushes; a failure drops the connection (DISCONNECTING) and returns false.
  bool SendBytes(const void* data, int32_t n);
  bool SendText(const std::string& text) { return SendBytes(text.data(), static_cast<int32_t>(text.size())); }
  void Sent();  // LastSend := Now, OnLineSent
  void DropConnection();
  void SendRxLine();
  void SendStatus(uint8_t digit);
  void KeepAliveRule();

  // ---- markers ----
  void ReadMarker(uint8_t marker);
  void CompleteLogin();
  void ReadAnswerAgain();
  void ReadClientListMarker(uint8_t marker);
  void PushClientList();

  // ---- receive ----
  void ReceiveSound(bool isShort);
  void BeginReceive(const TZOLClientRec& talker);
  void EndReceive();
  void PushPlayStop(bool raiseWhenFull);
  void DecodeSoundPacket(const uint8_t* blocks, int32_t count);
  bool IsNoSound(const std::u16string& id) const;
  const TZOLClientRec& TalkerRecord(uint16_t index) const;
  bool TalkerIdentified() const noexcept;

  // ---- transmit ----
  void RequestTransmitCmd(bool discard);
  void StartTransmitSession();
  void OnTransmitApproved();
  void EndTransmitToIdle();
  void TransmitRejected();
  void TransmitEndedByServer();
  void DiscardPendingVoice();
  void FlushVoiceOut();
  void DrainTxInput();
  void VoiceSender();
  void SendTxPacket();
  uint32_t PacedWaitMs();
  bool RecordsTx() const noexcept;
  bool RecordsRx() const noexcept;

  // ---- administration, messages, channel requests ----
  void RunAdminCommand(TRecord& rec);
  // Sends one message line; false when it could not go out (error names a refusal).
  bool SendQueuedMessage(const TZOLMessage& message, std::u16string* error = nullptr);
  void ChannelMessage(TRecord& rec);
  void ChannelClients(TRecord& rec);
  std::unique_ptr<TZOLMessage> ReadMessage(bool utf8);
  void Answer(const TRecord& rec, uint8_t code);
  void AnswerText(const TRecord& rec, const std::string& text);
  bool LinkUp();

  // ---- texts ----
  std::u16string ServerText(std::string_view bytes);  // widened, control bytes escaped

  // not owned
  TZOLManagerEvents* manager_;
  TZxPoolFifo& txInput_;
  TZxPoolBuffers& pool_;
  TZOLQueueFlat& voiceQueue_;
  TZOLConnectionMaker& maker_;
  const TZOLProtocolSettings settings_;

  // owned
  std::unique_ptr<TZOLConnection> conn_;
  std::unique_ptr<TGSM49Processor> codec_;
  std::unique_ptr<TGsmPassExtractor> passExtractor_;
  std::unique_ptr<TZOLCLIManagerQueue> commands_;
  std::unique_ptr<TZOLMessageQueue> incoming_;
  std::unique_ptr<TZOLMessageQueue> outgoing_;
  std::unique_ptr<TZOLCLILoopLocker> loopLocker_;
  std::unique_ptr<TZOLSortedAnsiStringList> noSoundIds_;
  std::unique_ptr<TZolProtoCustom> strategy_;
  std::unique_ptr<TZOLClientListState> lists_;
  TAnsiUnicodeConverter converter_;
  TStringBldU scratch_;
  TByteBuf lineBuf2_;

  // state (protocol thread; the atomics and the info lock serve the getters)
  std::atomic<uint8_t> state_{PROTO_STATE_DISCONNECTED};
  std::atomic<bool> localDisconnect_{false};
  std::atomic<bool> stopFlag_{false};
  mutable std::mutex infoLock_;  // answer_, counters_, activeNetwork_, stats_, networks_
  TZOLLoginAnswer answer_;
  TZOLLoginCounters counters_;
  std::u16string activeNetwork_;
  std::u16string ownClientId_;
  std::u16string ownClientIdCopy_;
  TZOLNetworksArray networks_;
  TZOLVoiceStats stats_;
  uint32_t statsStart_ = 0;
  uint32_t statsEnd_ = 0;
  uint32_t statsBlocks_ = 0;
  uint32_t statsPasses_ = 0;
  uint32_t statsWaits_ = 0;

  std::string serverLine_;
  std::string firstLine_;
  TTagItemListN<64> tagItems_;
  int32_t clientLastVersion_ = 0;
  int32_t serverVersion_ = 0;
  uint8_t statusDigit_ = 0;
  bool netChanged_ = false;
  bool connectionsEnabled_ = false;
  bool talkEnabled_ = false;
  uint32_t now_ = 0;
  uint32_t lastActivity_ = 0;
  uint32_t lastSend_ = 0;
  uint32_t lockerTick_ = 0;
  bool skipKeepAlive_ = false;
  bool skipDisconnectingEvent_ = false;  // the activity time-out disconnects without OnDisconnecting
  bool answered_ = false;                // the record being run has had its answer
  std::string peerAddress_;
  int32_t cacheSize_ = 0;

  // receive
  bool receiveEnabled_ = false;
  std::u16string currentTalkerId_;
  bool suppressPlayStop_ = false;
  uint32_t rxArrival_ = 0;
  uint32_t rxAccountedMs_ = 0;
  uint32_t rxLag_ = 0;
  int32_t rxSkipBlocks_ = 0;
  bool receptionOpen_ = false;  // a PLAY_START went out and its PLAY_STOP did not
  uint8_t soundPacket_[327] = {};

  // transmit
  void* txPending_[64] = {};
  int32_t txPendingCount_ = 0;
  int32_t txPendingIndex_ = 0;
  uint8_t txPacket_[330] = {};
  int32_t txBlocksInPacket_ = 0;
  bool txFirstBlock_ = false;
  uint8_t sourceState_ = 0;
  uint32_t voiceClock_ = 0;
  uint32_t txRequestTick_ = 0;
  uint32_t txApprovedTick_ = 0;
};
