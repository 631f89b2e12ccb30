#pragma once
// A protocol thread wired for tests: its pool, transmit FIFO, voice queue,
// connection maker, link attributes, login info and server entry, a recorder
// that notes its calls, and every event noted as a word in an event log that
// the test thread can wait on. The rig owns everything and stops the
// protocol in its destructor.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/pool.h"
#include "client/config.h"
#include "net/connmaker.h"
#include "net/linkattr.h"
#include "net/voicerecorder.h"
#include "protocol/logininfo.h"
#include "protocol/managerevents.h"
#include "protocol/message.h"
#include "protocol/voicequeue.h"
#include "protocol/protocol.h"
#include "protocol/server.h"
#include "protocol/voicequeue.h"

#include "waits.h"

// Notes the recorder calls as words ("Prepare0", "Approve", "Write", "Finish").
class TNotingRecorder : public TZOLVoiceRecorder {
 public:
  void Prepare(uint8_t direction, std::u16string_view, std::u16string_view, std::u16string_view,
               std::u16string_view, std::u16string_view) override;
  void Approve() override;
  void Write(const void*, int32_t bytes) override;
  void Discard() override;
  void Finish() override;
  bool ServerAllowed() const noexcept override { return true; }
  bool RadioAllowed() const noexcept override { return true; }
  void SetTalkerId(std::u16string_view id) override;
  std::vector<std::string> Calls();

 private:
  std::mutex lock_;
  std::vector<std::string> calls_;
};

// The manager's side: every protocol event noted as a word, every channel
// answer noted as "<requestId>:<code or text>", both waitable.
class TNotingManager : public TZOLProtocolEvents, public TZOLCommandAnswers {
 public:
  void AnswerCommandCode(uint8_t code, uint32_t source, uint32_t requestId) override;
  void AnswerCommandText(uint32_t source, uint32_t requestId, const std::string& text) override;
  // The request ID of TProtoRig::Fence; its answers are counted apart.
  static constexpr uint32_t kFenceRequestId = 0xFFFFFFFFu;
  std::vector<std::string> Answers();
  bool WaitAnswers(size_t n, int ms);
  size_t Fences();
  bool WaitFences(size_t n, int ms);

  // Waits until the event word was noted (count times in all); false on time-out.
  bool WaitEvent(const std::string& word, int ms = kEventWaitMs, int count = 1);
  std::vector<std::string> Events();
  bool HasEvent(const std::string& prefix);

  void OnProtoError(const std::u16string& t) override { Note("ProtoError:", t); }
  void OnProtoWarning(const std::u16string& t) override { Note("ProtoWarning:", t); }
  void OnProtoTally(const std::u16string& t) override { Note("ProtoTally:", t); }
  void OnProtoInfo(const std::u16string& t) override { Note("ProtoInfo:", t); }
  void OnProxyConnecting(uint8_t, const std::u16string&, int32_t) override { Note("ProxyConnecting"); }
  void OnProxyConnected() override { Note("ProxyConnected"); }
  void OnProxyError(uint8_t, const std::u16string& t) override { Note("ProxyError:", t); }
  void OnResolving(const std::u16string&, int32_t) override { Note("Resolving"); }
  void OnConnected() override { Note("Connected"); }
  void OnConnectError(const std::u16string& t) override { Note("ConnectError:", t); }
  void OnLoginFailed(int32_t, const std::u16string& m, const std::u16string& a) override;
  void OnLoginWrong(const std::u16string& password, const std::string& answer) override;
  void OnLoginBlocked(const std::u16string& a) override { Note("LoginBlocked:", a); }
  void OnLoginError(const std::u16string& a) override { Note("LoginError:", a); }
  void OnLoginDuplicate(const std::u16string& a) override { Note("LoginDuplicate:", a); }
  void OnPeerDisconnected() override { Note("PeerDisconnected"); }
  void OnDisconnecting() override { Note("Disconnecting"); }
  void OnDisconnected() override { Note("Disconnected"); }
  void OnHandshakeRequest(int32_t, const std::u16string& line) override { Note("HandshakeRequest:", line); }
  void OnHandshakeAnswer(int32_t last, int32_t server, const std::u16string&) override;
  void OnNetworkChanged() override { Note("NetworkChanged"); }
  void OnLoginPhase1() override { Note("Phase1"); }
  void OnLoginPhase1Done(uint8_t level) override { Note("Phase1Done:" + std::to_string(level)); }
  void OnLoginPhase2() override { Note("Phase2"); }
  void OnLoginPhase2Done() override { Note("Phase2Done"); }
  void OnLoginSequence() override { Note("LoginSequence"); }
  void OnNetworksReady() override { Note("NetworksReady"); }
  void OnLoggedIn() override { Note("LoggedIn"); }
  void OnUnknownMarker(uint8_t m) override { Note("UnknownMarker:" + std::to_string(m)); }
  void OnClientList() override { Note("ClientList"); }
  void OnBlockList(uint32_t) override { Note("BlockList"); }
  void OnMuteList(uint32_t) override { Note("MuteList"); }
  void OnAdminList(uint32_t) override { Note("AdminList"); }
  void OnAccessList(uint32_t) override { Note("AccessList"); }
  void OnAccessMode(uint32_t) override { Note("AccessMode"); }
  void OnNotices(uint32_t) override { Note("Notices"); }
  void OnServerKeepAlive() override { Note("ServerKeepAlive"); }
  void OnPlayData() override {}
  void OnLineSent() override {}
  void OnKeepAliveWaiting() override { Note("KeepAliveWaiting"); }
  void OnPlayStart() override { Note("PlayStart"); }
  void OnPlayStop() override { Note("PlayStop"); }
  void OnIncomingMessage() override { Note("IncomingMessage"); }
  void OnActivityTimeout() override { Note("ActivityTimeout"); }
  void OnNetworksList(uint32_t) override { Note("NetworksList"); }
  void OnTxRejected() override { Note("TxRejected"); }
  void OnTxApproved() override { Note("TxApproved"); }
  void OnChannelMessageSent(std::unique_ptr<TZOLMessage>) override { Note("ChannelMessageSent"); }
  void OnTxAborted() override { Note("TxAborted"); }
  void OnReceiveLag(int32_t ms) override { Note("ReceiveLag:" + std::to_string(ms)); }
  void OnPoolExhausted() override { Note("PoolExhausted"); }
  void OnTxSourceDone() override { Note("TxSourceDone"); }
  void OnSpeakerRecord(const TZOLClientRec& c) override { Note("SpeakerRecord:", c.Id); }

 private:
  void Note(std::string word);
  void Note(const char* word, const std::u16string& text);
  void NoteAnswer(uint32_t requestId, const std::string& text);
  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<std::string> events_;
  std::vector<std::string> answers_;
  size_t fences_ = 0;
};

// The clock the protocol decides by: the monotonic tick until a test holds
// it; a held clock moves only when the test sets it, and once released runs
// on from where it stood. It never goes back, and it keeps its last reading,
// so that a write is stamped with the tick the client decided it by.
class TRigClock {
 public:
  // The protocol thread's reading.
  uint32_t Read();
  // The last reading handed out.
  uint32_t Last();
  // Holds the clock where it stands and returns that tick.
  uint32_t Hold();
  // Moves the held clock to tick.
  void Set(uint32_t tick);
  void Release();

 private:
  std::mutex lock_;
  bool held_ = false;
  bool read_ = false;
  uint32_t at_ = 0;
  uint32_t offset_ = 0;
  uint32_t last_ = 0;
};

// What the protocol wrote after the login line, as it began to write it,
// stamped with the last tick its clock gave: a keep-alive is stamped with
// the tick that found it due, a voice packet with one no earlier than the
// tick that paced it.
struct TRigWrite {
  std::string Bytes;
  uint32_t Tick = 0;
};

struct TProtoRigOptions {
  std::u16string Email = u"test@example.org";
  std::u16string Password = u"secret";
  std::u16string Callsign = u"N0CALL";
  std::u16string Network = u"TEST";
  bool Unicode = false;
  bool ShortFrames = false;
  bool RxAlign = false;
  int32_t RxAlignTime = 400;
  uint8_t ListFormat = 0;
  uint8_t ProxyType = 0;  // 0 none, 2 HTTP, 3 SOCKS4, 4 SOCKS5
  int32_t ProxyPort = 0;
  bool StatusToggle = false;
  uint8_t VisibleStatus = 0;
  bool GsmPass = false;  // voice travels as pass-through frames
  std::u16string NoSoundListFile;  // IDs whose voice plays without PLAY_START/STOP
  int32_t ActivityTimeoutS = 30;   // the longest the settings allow: only a test of it wants it to run out
  bool LoopProtect = false;        // automatic answers with loop protection (60 s, 2 in 10 s)
};

class TProtoRig {
 public:
  explicit TProtoRig(const TProtoRigOptions& options = {});
  ~TProtoRig();
  TProtoRig(const TProtoRig&) = delete;
  TProtoRig& operator=(const TProtoRig&) = delete;

  // Connects to 127.0.0.1:port.
  void Connect(uint16_t port);
  bool WaitEvent(const std::string& word, int ms = kEventWaitMs, int count = 1) { return Manager.WaitEvent(word, ms, count); }
  std::vector<std::string> Events() { return Manager.Events(); }
  bool HasEvent(const std::string& prefix) { return Manager.HasEvent(prefix); }
  // Kinds popped from the voice queue so far (1 START, 2 STOP, 3 DATA, 4 LIST).
  std::vector<uint8_t> DrainVoice(std::vector<TZOLClientRec>* starts = nullptr);
  // Pushes n frames of a 1 kHz tone into the transmit FIFO and wakes the protocol.
  void PushFrames(int n);
  // Pushes one frame holding the block as a pass-through frame.
  void PushPassFrame(const std::string& block);
  bool WaitState(uint8_t state, int ms = kEventWaitMs);
  // The writes so far whose bytes begin with prefix, in order.
  std::vector<TRigWrite> Writes(const std::string& prefix = "");
  // Waits until n writes began with prefix; false on time-out.
  bool WaitWrites(const std::string& prefix, size_t n, int ms = kEventWaitMs);
  // Moves the held clock to tick and waits until a whole pass of the
  // protocol's loop has run with it: the second of three fences is taken in
  // a later pass than the first, so in one that read the clock after the
  // move, and the third only after that pass ended. False on time-out.
  bool StepClock(uint32_t tick);
  // Waits until the protocol thread has carried out every command queued
  // before the call: a channel request queued behind them is answered in
  // turn, on that thread. False on time-out.
  bool Fence(int ms = kEventWaitMs);

  TZxPoolBuffers Pool{1281, 750};
  TZxPoolFifo TxInput{Pool, 250};
  TZOLQueueFlat Voice{1500, Pool};
  std::unique_ptr<TZOLConnectionMaker> Maker;
  TZOLLinkAttr Link;
  std::unique_ptr<TZOLLoginInfo> Info;
  TZOLServer Server;
  TNotingRecorder Recorder;
  TNotingManager Manager;
  TRigClock Clock;
  std::unique_ptr<TZOLProtocol> Proto;

 private:
  int toneAt_ = 0;
  std::mutex writesLock_;
  std::condition_variable writesCond_;
  std::vector<TRigWrite> writes_;
};
