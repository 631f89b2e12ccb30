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
#include "protocol/protocol.h"
#include "protocol/server.h"
#include "protocol/voicequeue.h"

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

// The protocol's channel answers, noted.
class TNotingManager : public TZOLManagerEvents {
 public:
  void AnswerCommandCode(uint8_t code, uint32_t source, uint32_t requestId) override;
  void AnswerCommandText(uint32_t source, uint32_t requestId, const std::string& text) override;
  // "<requestId>:<code>" or "<requestId>:<text>", in order.
  std::vector<std::string> Answers();
  bool WaitAnswers(size_t n, int ms);

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<std::string> answers_;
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
};

class TProtoRig {
 public:
  explicit TProtoRig(const TProtoRigOptions& options = {});
  ~TProtoRig();
  TProtoRig(const TProtoRig&) = delete;
  TProtoRig& operator=(const TProtoRig&) = delete;

  // Connects to 127.0.0.1:port.
  void Connect(uint16_t port);
  // Waits until the event word was noted (count times in all); false on time-out.
  bool WaitEvent(const std::string& word, int ms = 5000, int count = 1);
  // The words noted so far ("LoggedIn", "LoginFailed:<message>", ...).
  std::vector<std::string> Events();
  bool HasEvent(const std::string& prefix);
  // Kinds popped from the voice queue so far (1 START, 2 STOP, 3 DATA, 4 LIST).
  std::vector<uint8_t> DrainVoice(std::vector<TZOLClientRec>* starts = nullptr);
  // Pushes n frames of a 1 kHz tone into the transmit FIFO and wakes the protocol.
  void PushFrames(int n);
  bool WaitState(uint8_t state, int ms = 5000);

  TZxPoolBuffers Pool{1281, 750};
  TZxPoolFifo TxInput{Pool, 250};
  TZOLQueueFlat Voice{1500, Pool};
  std::unique_ptr<TZOLConnectionMaker> Maker;
  TZOLLinkAttr Link;
  std::unique_ptr<TZOLLoginInfo> Info;
  TZOLServer Server;
  TNotingRecorder Recorder;
  TNotingManager Manager;
  std::unique_ptr<TZOLProtocol> Proto;

 private:
  void Note(std::string word);
  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<std::string> events_;
  int toneAt_ = 0;
};
