#pragma once
// TZOLProtocol: the thread that owns the connection to a ZOL server. It
// connects (directly or through a proxy), sends the login line, reads the
// answer and runs the login phases of the server's version, then reads the
// server's markers one at a time, keeps the link alive, receives voice into
// the voice queue, sends the voice that the manager pushes into the transmit
// input FIFO, and carries out the commands other threads queue for it
// (TZOLProtocolCommands, its base, holds the queue and the getters).
//
// Threads: Execute runs the loop; it alone touches the connection, the codec
// and the protocol state. Other threads only post commands, push transmit
// frames and read the getters (atomics, or copies under a lock). Events go to
// the manager's TZOLProtocolEvents on the protocol thread; the manager's
// handlers only queue a record and return. The loop blocks only on the
// connection's wait object (socket, wake-up, time-out) and inside the
// connection's reads and writes, which the I/O time-outs bound.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/bytebuf.h"
#include "base/charset.h"
#include "base/tag.h"
#include "base/thread.h"
#include "client/config.h"
#include "client/records.h"
#include "net/tick.h"
#include "protocol/clientlines.h"
#include "protocol/loginanswer.h"
#include "protocol/protocolqueue.h"
#include "protocol/serverlists.h"

class TGSM49Processor;
class TGsmPassExtractor;
class TZOLConnection;
class TZOLConnectionMaker;
class TZOLVoiceRecorder;
class TZxPoolBuffers;
class TZxPoolFifo;
class TZOLCLILoopLocker;
class TZOLSortedAnsiStringList;
class TZOLProtocolEvents;
class TZOLCommandAnswers;

// The two channel requests the protocol answers itself.
constexpr uint8_t kProtoCmdChannelMessage = 25;
constexpr uint8_t kProtoCmdChannelClients = 26;

// What the protocol reads of the configuration, copied at construction.
struct TZOLProtocolSettings {
  bool GsmPassMode = false;        // [Audio]
  bool RxAlignEnabled = false;     // [Server]
  int32_t RxAlignTime = 600;       // [Server], 400..1000
  uint8_t VisibleStatus = 0;       // [Server], 0..2
  bool StatusToggle = false;       // [Server] Zadrot
  bool LoopProtectActive = false;  // [Message] PrivateAutoResponse set and LoopProtection on
  TSection_Message Message;        // the loop locker's settings
  std::u16string ProgramDir;       // [System], for the no-sound list file
  static TZOLProtocolSettings From(const TZOLSetupData& setup);
};

// An exception's text for an event: control bytes (which server text may
// carry) escaped.
std::u16string ProtoErrorText(const std::exception& e);

// Received messages the manager has not taken yet, at most; a flood drops the oldest.
constexpr int32_t kIncomingMessagesMax = 256;
// The count of dropped messages is told at most this often.
constexpr uint32_t kDroppedReportMs = 5000;

// The 65-byte GSM silence block that completes the last packet.
extern const uint8_t kZOLSilenceBlock[65];

// Holds the connection so that it exists before TZOLProtocolCommands, which
// wakes the thread through it.
struct TZOLProtocolConnection {
  explicit TZOLProtocolConnection(TZOLConnectionMaker& maker);
  ~TZOLProtocolConnection();
  std::unique_ptr<TZOLConnection> Conn;
};

class TZOLProtocol : private TZOLProtocolConnection, public TZOLProtocolCommands, private TWorkerThread {
 public:
  // events and answers belong to the manager; the FIFO, pool, voice queue
  // and maker are shared and not owned. The no-sound list file (relative to
  // the program directory) is read here when named.
  TZOLProtocol(TZOLProtocolEvents& events, TZOLCommandAnswers& answers, TZxPoolFifo& txInput,
               TZxPoolBuffers& pool, TZOLQueueFlat& voiceQueue, const TZOLProtocolSettings& settings,
               TZOLConnectionMaker& maker, const std::u16string& noSoundListFileName);
  ~TZOLProtocol() override;

  // The recorder fed with received and sent voice; set before Start().
  TZOLVoiceRecorder* Recorder = nullptr;

  // Test seam: the millisecond clock the thread decides by (keep-alive
  // spacing, voice pacing, the activity time-out, the statistics), GetTickMs
  // unless set. Called on the protocol thread; it must not throw nor go
  // back. Set before Start().
  void SetClock(std::function<uint32_t()> clock) { clock_ = std::move(clock); }
  // Test seam: called on the protocol thread right before each line or
  // voice packet is written after the login line, with its bytes, so that
  // a test judges the client's timing where it sends. Set before Start().
  std::function<void(const uint8_t* data, int32_t n)> OnWriting;

  void Start() { TWorkerThread::Start(); }
  // After Shutdown: waits for the loop to end.
  void WaitFor() noexcept { TWorkerThread::WaitFor(); }
  void Detach() noexcept { TWorkerThread::Detach(); }
  bool Finished() const noexcept { return TWorkerThread::Finished(); }

  // ---- copies for other threads ----
  uint8_t AccessLevel() const { return Copy(answer_).AccessLevel; }
  uint32_t OptionsInEffect() const { return Copy(answer_).Options; }
  TZOLLoginAnswer LoginAnswer() const { return Copy(answer_); }
  TZOLNetworksArray Networks() const { return Copy(networks_); }
  TZOLAdminsArray AdminList() const { return Copy(adminList_); }
  TZOLRightsArray AccessList() const { return Copy(accessList_); }
  TZOLBlockMuteArray BlockList() const { return Copy(blockList_); }
  TZOLBlockMuteArray MuteList() const { return Copy(muteList_); }
  TZOLModesArray AccessModes() const { return Copy(accessModes_); }
  TZOLNoticesArray Notices() const { return Copy(notices_); }

 protected:
  void Execute() override;
  void WakeUp() noexcept override;

  // The queued commands, run by the dispatcher on this thread.
  // Each catches what its own record raises (reported as a protocol error),
  // so the records behind it in the batch still run.
  void DoEndTransmitToIdle() override;
  void DoSourceEnded() override { sourceState_ = 1; }
  void DoRequestTransmit(bool discard) override;
  void DoSendRxLine() override;
  void DoReceiveOn() override;
  void DoReceiveOff() override { receiveEnabled_ = false; }
  void DoSendStatus(uint8_t digit) override;
  void DoSendQueuedMessages() override;
  void DoChannelRequest(TZOLCLIManagerQueueRecord& record) override;
  void DoProtoError(const std::u16string& text) override;
  void DoClientListPublished() override;
  void ResetLinkState() override;
  void FinishRecording() override;
  void EndLinkForConnect() override;
  void DoLinkStarting(uint32_t link) override;

 private:
  using TRecord = TZOLCLIManagerQueueRecord;

  // A copy of a value the getters share, taken under the lock; Store replaces one.
  template <class T>
  T Copy(const T& value) const {
    std::lock_guard<std::mutex> g(infoLock_);
    return value;
  }
  template <class T>
  void Store(T& field, T value) {
    std::lock_guard<std::mutex> g(infoLock_);
    field = std::move(value);
  }

  // Runs one queued command; an exception becomes OnProtoError.
  template <class F>
  void Guarded(F&& command);

  // ---- loop and state machine ----
  void ThreadLoop();
  bool Stopping() const noexcept { return Terminated() || TerminateRequested(); }
  uint32_t Tick() const { return clock_ ? clock_() : GetTickMs(); }
  // Waits as the state asks; true when the next step must run at once.
  bool WaitByState();
  bool StateStep();
  bool StepConnecting();
  bool StepConnectingInProgress();
  bool StepHandshaking();
  bool StepLoginPhase(bool first);
  bool StepReading();
  bool DisconnectProcedure();
  void ConnectFailed();
  void Connected();
  void LoginFailed(const std::u16string& message);
  void WireConnectionEvents();
  TZolProtoLink StrategyLink();
  // The link ended while reading: closes a reception, the recorder and the
  // link, then the event that says why and OnDisconnected.
  template <class F>
  void LinkLost(F&& why);
  void CloseOpenReception();
  void LoopLockerCheck(uint32_t tick);

  // ---- lines ----
  // Sends and flushes; a failure drops the connection (DISCONNECTING) and returns false.
  bool SendBytes(const void* data, int32_t n);
  bool SendText(const std::string& text) { return SendBytes(text.data(), static_cast<int32_t>(text.size())); }
  void Sent();
  void DropConnection();
  void SendRxLine();
  void SendStatus(uint8_t digit);
  void KeepAliveRule();

  // ---- markers ----
  void ReadMarker(uint8_t marker);
  void CompleteLogin();
  void ReadAnswerAgain();
  void UnknownMarker(uint8_t marker);
  void Publish(TZOLClientsArray list);
  // Into the bounded backlog of received messages (the oldest dropped when full).
  void QueueIncomingMessage(std::unique_ptr<TZOLMessage> message);
  // One warning with the count of messages dropped since the last one, at
  // most every kDroppedReportMs unless now is set (the link ends).
  void ReportDroppedMessages(bool now = false);

  // ---- receive ----
  void ReceiveSound(bool isShort);
  void BeginReceive(const TZOLClientRec& talker);
  void EndReceive();
  void PushPlayStop(bool raiseWhenFull);
  void DecodeSoundPacket(const uint8_t* blocks, int32_t count);
  bool IsNoSound(const std::u16string& id) const;
  TZOLClientRec TalkerRecord(uint16_t index) const;
  bool TalkerIdentified() const noexcept;
  TZOLVoiceStats PublishStats(uint32_t endTick);
  bool RecordsTx() const noexcept;
  bool RecordsRx() const noexcept;

  // ---- transmit ----
  void RequestTransmitNow(bool discard);
  void StartTransmitSession();
  void OnTransmitApproved();
  void EndTransmitToIdle();
  void TransmitRejected();
  void TransmitEndedByServer();
  void DiscardPendingVoice();
  void FlushVoiceOut();
  void DrainTxInput();
  void VoiceSender();
  // The source has ended and every block of it is sent: tell the manager once.
  void ReportSourceDone();
  void SendTxPacket();
  uint32_t PacedWaitMs();

  // ---- administration, messages, channel requests ----
  void RunChannelRequest(TRecord& rec);
  void RunAdminCommand(TRecord& rec);
  // Sends one message line; false when it could not go out (refused names a refusal).
  bool SendOneMessage(const TZOLMessage& message, bool* refused = nullptr);
  void ChannelMessage(TRecord& rec);
  void ChannelClients(TRecord& rec);
  const TZOLClientRec* FindReceiver(const std::u16string& id) const;
  std::unique_ptr<TZOLMessage> ReadMessage(bool utf8);
  void Answer(const TRecord& rec, uint8_t code);
  void AnswerText(const TRecord& rec, const std::string& text);
  bool LinkUp();

  // Server text for a log line: widened through the converter, control bytes escaped.
  std::u16string ServerText(std::string_view bytes);

  std::function<uint32_t()> clock_;

  // not owned
  TZOLProtocolEvents& events_;
  TZOLCommandAnswers& answers_;
  TZxPoolFifo& txInput_;
  TZxPoolBuffers& pool_;
  TZOLQueueFlat& voiceQueue_;
  TZOLConnectionMaker& maker_;
  const TZOLProtocolSettings settings_;
  TZOLConnection& conn_;

  // owned
  std::unique_ptr<TGSM49Processor> codec_;
  std::unique_ptr<TGsmPassExtractor> passExtractor_;
  std::unique_ptr<TZOLCLILoopLocker> loopLocker_;
  std::unique_ptr<TZOLSortedAnsiStringList> noSoundIds_;
  std::unique_ptr<TZolProtoCustom> strategy_;
  TAnsiUnicodeConverter converter_;
  TStringBldU scratch_;
  TByteBuf lineBuf2_;
  TZOLClientInfoState clientInfo_;

  // what the getters copy (under infoLock_)
  mutable std::mutex infoLock_;
  TZOLLoginAnswer answer_;
  TZOLNetworksArray networks_;
  TZOLAdminsArray adminList_;
  TZOLRightsArray accessList_;
  TZOLBlockMuteArray blockList_;
  TZOLBlockMuteArray muteList_;
  TZOLModesArray accessModes_;
  TZOLNoticesArray notices_;

  // protocol thread only
  std::u16string ownClientId_;
  std::u16string activeNetwork_;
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
  bool answered_ = false;                // the channel request being run has had its answer
  int32_t reportSerial_ = 0;             // of the cache and speaker reports
  uint32_t droppedMessages_ = 0;         // received messages dropped since the last warning
  uint32_t droppedReportTick_ = 0;       // when that warning went out

  // statistics of the last transmission or reception
  uint32_t statsStart_ = 0;
  uint32_t statsBlocks_ = 0;
  uint32_t statsPasses_ = 0;
  uint32_t statsWaits_ = 0;

  // receive
  bool receiveEnabled_ = false;
  std::u16string currentTalkerId_;
  bool suppressPlayStop_ = false;
  bool receptionOpen_ = false;  // a PLAY_START went out and its PLAY_STOP did not
  uint32_t rxArrival_ = 0;
  uint32_t rxAccountedMs_ = 0;
  int32_t rxSkipBlocks_ = 0;
  uint8_t soundPacket_[2 + 5 * 65] = {};

  // transmit
  void* txPending_[64] = {};
  int32_t txPendingCount_ = 0;
  int32_t txPendingIndex_ = 0;
  uint8_t txPacket_[5 + 5 * 65] = {};
  int32_t txBlocksInPacket_ = 0;
  bool txFirstBlock_ = false;
  uint8_t sourceState_ = 0;
  uint32_t voiceClock_ = 0;
  uint32_t txRequestTick_ = 0;
  uint32_t txApprovedTick_ = 0;
};
