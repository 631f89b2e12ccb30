/*
 * Builds a protocol thread with its surroundings and turns what it does into words, writes and
 * ticks that a test can wait for. The thread reports through the recorder, the manager and the
 * write hook, each appending under its own mutex; the last two also wake waiters. Time comes from
 * a clock the test can hold, and a fence, a command answered in queue order, tells when the thread
 * has caught up. To step time, a test holds the clock first, then moves it and looks at the
 * writes.
 */
#include "protorig.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "base/utf8.h"
#include "net/tick.h"
#include "net/gsm.h"

void TNotingRecorder::Prepare(uint8_t direction, std::u16string_view, std::u16string_view, std::u16string_view,
                              std::u16string_view, std::u16string_view) {
  std::lock_guard<std::mutex> g(lock_);
  calls_.push_back("Prepare" + std::to_string(direction));
}
void TNotingRecorder::Approve() {
  std::lock_guard<std::mutex> g(lock_);
  calls_.push_back("Approve");
}
void TNotingRecorder::Write(const void*, int32_t bytes) {
  std::lock_guard<std::mutex> g(lock_);
  calls_.push_back("Write" + std::to_string(bytes));
}
void TNotingRecorder::Discard() {
  std::lock_guard<std::mutex> g(lock_);
  calls_.push_back("Discard");
}
void TNotingRecorder::Finish() {
  std::lock_guard<std::mutex> g(lock_);
  calls_.push_back("Finish");
}
void TNotingRecorder::SetTalkerId(std::u16string_view id) {
  std::lock_guard<std::mutex> g(lock_);
  calls_.push_back("Id:" + EncodeUtf8(id));
}
std::vector<std::string> TNotingRecorder::Calls() {
  std::lock_guard<std::mutex> g(lock_);
  return calls_;
}

void TNotingManager::AnswerCommandCode(uint8_t code, uint32_t, uint32_t requestId) {
  NoteAnswer(requestId, std::to_string(code));
}
void TNotingManager::AnswerCommandText(uint32_t, uint32_t requestId, const std::string& text) {
  NoteAnswer(requestId, text);
}
// Channel answers and fence answers arrive by the same path; the request ID separates them, so
// fences never show up among the answers a test counts. Request 7 answered with code 3 is noted as
// "7:3".
void TNotingManager::NoteAnswer(uint32_t requestId, const std::string& text) {
  std::lock_guard<std::mutex> g(lock_);
  if (requestId == kFenceRequestId)
    ++fences_;
  else
    answers_.push_back(std::to_string(requestId) + ":" + text);
  cond_.notify_all();
}
size_t TNotingManager::Fences() {
  std::lock_guard<std::mutex> g(lock_);
  return fences_;
}
bool TNotingManager::WaitFences(size_t n, int ms) {
  std::unique_lock<std::mutex> g(lock_);
  return cond_.wait_for(g, std::chrono::milliseconds(ms), [&] { return fences_ >= n; });
}
std::vector<std::string> TNotingManager::Answers() {
  std::lock_guard<std::mutex> g(lock_);
  return answers_;
}
bool TNotingManager::WaitAnswers(size_t n, int ms) {
  std::unique_lock<std::mutex> g(lock_);
  return cond_.wait_for(g, std::chrono::milliseconds(ms), [&] { return answers_.size() >= n; });
}
void TNotingManager::OnLoginFailed(int32_t, const std::u16string& m, const std::u16string& a) {
  Note("LoginFailed:" + EncodeUtf8(m) + "|" + EncodeUtf8(a));
}
void TNotingManager::OnLoginWrong(const std::u16string& password, const std::string& answer) {
  Note("LoginWrong:" + EncodeUtf8(password) + "|" + answer);
}
void TNotingManager::OnHandshakeAnswer(int32_t last, int32_t server, const std::u16string&) {
  Note("HandshakeAnswer:" + std::to_string(last) + "," + std::to_string(server));
}
void TNotingManager::Note(std::string word) {
  std::lock_guard<std::mutex> g(lock_);
  events_.push_back(std::move(word));
  cond_.notify_all();
}
void TNotingManager::Note(const char* word, const std::u16string& text) { Note(word + EncodeUtf8(text)); }

// Words match by prefix, so an event can be awaited without its text, but "Phase1" also counts
// "Phase1Done:2". Events noted before the call count too, so waiting for a second occurrence needs
// count 2.
bool TNotingManager::WaitEvent(const std::string& word, int ms, int count) {
  std::unique_lock<std::mutex> g(lock_);
  return cond_.wait_for(g, std::chrono::milliseconds(ms), [&] {
    int n = 0;
    for (const auto& e : events_)
      if (e.compare(0, word.size(), word) == 0) ++n;
    return n >= count;
  });
}

std::vector<std::string> TNotingManager::Events() {
  std::lock_guard<std::mutex> g(lock_);
  return events_;
}

bool TNotingManager::HasEvent(const std::string& prefix) {
  for (const auto& e : Events())
    if (e.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

uint32_t TRigClock::Read() {
  std::lock_guard<std::mutex> g(lock_);
  uint32_t tick = held_ ? at_ : GetTickMs() + offset_;
  // The signed difference keeps the order across the 32-bit wrap: from 0xFFFFFFF0 to 0x10 is +32
  // and passes, while 5000 after 5200 is -200 and gives 5200 again.
  if (read_ && static_cast<int32_t>(tick - last_) < 0) tick = last_;
  read_ = true;
  last_ = tick;
  return tick;
}
uint32_t TRigClock::Last() {
  std::lock_guard<std::mutex> g(lock_);
  return last_;
}
uint32_t TRigClock::Hold() {
  std::lock_guard<std::mutex> g(lock_);
  at_ = GetTickMs() + offset_;
  // The held tick must not lie behind a reading already handed out, or Read() would go on giving
  // last_ and not the tick returned here.
  if (read_ && static_cast<int32_t>(at_ - last_) < 0) at_ = last_;
  held_ = true;
  return at_;
}
void TRigClock::Set(uint32_t tick) {
  std::lock_guard<std::mutex> g(lock_);
  at_ = tick;
}
void TRigClock::Release() {
  std::lock_guard<std::mutex> g(lock_);
  if (!held_) return;
  // The offset makes the clock go on from the held tick: held at 5000 while the system tick is
  // 5300, it becomes -300 modulo 2^32, and a system tick of 5310 then reads 5010.
  offset_ = at_ - GetTickMs();
  held_ = false;
}

TProtoRig::TProtoRig(const TProtoRigOptions& o) {
  Pool.FillFreeList();
  TZOLInternetParameters net;
  net.ActivityTimeout = o.ActivityTimeoutS;
  net.ProxyType = o.ProxyType;
  net.ProxyAddress = u"127.0.0.1";
  net.ProxyPort = o.ProxyPort;
  Maker = std::make_unique<TZOLConnectionMaker>(net);
  // The server and the proxies listen on loopback: a connect and a proxy's
  // answer come, however slowly a loaded machine brings them.
  Maker->SetConnectTimeoutMs(kEventWaitMs);
  Maker->SetProxyConnectTimeoutMs(kEventWaitMs);
  TZOLAccount account;
  account.Callsign = o.Callsign;
  account.EMailAddress = o.Email;
  account.Password = o.Password;
  account.CharsetName = u"ISO-8859-1";
  account.ClientType = 2;
  Info = std::make_unique<TZOLLoginInfo>(account);
  Info->SetLoginPassword(o.Password);
  Link.SetListFormat(o.ListFormat);
  Link.SetUnicode(o.Unicode ? 1 : 0);
  Link.SetShortFrames(o.ShortFrames);
  Link.SetServer(&Server);
  Link.SetLoginInfo(Info.get());
  Link.SetNetwork(o.Network);
  TZOLProtocolSettings s;
  s.RxAlignEnabled = o.RxAlign;
  s.RxAlignTime = o.RxAlignTime;
  s.StatusToggle = o.StatusToggle;
  s.VisibleStatus = o.VisibleStatus;
  s.GsmPassMode = o.GsmPass;
  if (o.LoopProtect) {
    s.Message.PrivateAutoResponse = u"away";
    s.Message.LoopProtection = true;
    s.Message.LoopProtectionTime = 60;
    s.Message.LoopDetectionTime = 10;
    s.Message.LoopDetectionCount = 2;
    s.LoopProtectActive = true;
  }
  Proto = std::make_unique<TZOLProtocol>(Manager, Manager, TxInput, Pool, Voice, s, *Maker, o.NoSoundListFile);
  Proto->SetLinkAttr(&Link);
  Proto->Recorder = &Recorder;
  Proto->SetRequestedNetwork(o.Network);
  Proto->SetUseProxy(o.ProxyType != 0 ? 2 : 0);
  Proto->SetClock([this] { return Clock.Read(); });
  Proto->OnWriting = [this](const uint8_t* data, int32_t n) {
    // Last() rather than Read(), so that stamping a write does not produce a tick the protocol has
    // not seen. The stamp is taken before writesLock_, so the two locks are never nested here.
    TRigWrite w{std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n)), Clock.Last()};
    std::lock_guard<std::mutex> g(writesLock_);
    writes_.push_back(std::move(w));
    writesCond_.notify_all();
  };
  // Started last: the link, recorder, clock and write hook are set before the thread can use them.
  Proto->Start();
}

TProtoRig::~TProtoRig() {
  // A held clock would hold every wait of the link's end.
  Clock.Release();
  Proto->Shutdown();
  // The write hook uses members declared after Proto, which would be destroyed before it; ending
  // the protocol here keeps them alive for its last write. The voice queue is drained afterwards,
  // so its buffers return to the pool.
  Proto.reset();
  DrainVoice();
}

void TProtoRig::Connect(uint16_t port) {
  Proto->SetServerAddress(u"127.0.0.1", port);
  Proto->Connect();
}

std::vector<uint8_t> TProtoRig::DrainVoice(std::vector<TZOLClientRec>* starts) {
  std::vector<uint8_t> kinds;
  TZOLQueueFlatCmd e;
  while (Voice.PopOne(e)) {
    kinds.push_back(e.Kind);
    if (e.Kind == kQueueFlatPlayStart && starts != nullptr) starts->push_back(e.Client);
    if (e.Buffer != nullptr) Pool.FreeList().Push(e.Buffer);
    e = TZOLQueueFlatCmd();
  }
  return kinds;
}

// Fills each buffer with 320 samples, an eighth of a period apart, so a frame holds 40 periods.
// toneAt_ runs on across frames and calls, which keeps the tone free of phase jumps. With no free
// buffer it stops early, so fewer than n frames may be queued.
void TProtoRig::PushFrames(int n) {
  for (int i = 0; i < n; ++i) {
    void* b = nullptr;
    if (Pool.FreeList().PopMany(&b, 1) != 1) break;
    auto* s = static_cast<int16_t*>(b);
    for (int k = 0; k < 320; ++k, ++toneAt_) s[k] = static_cast<int16_t>(8000 * std::sin(toneAt_ * 0.785398));
    TxInput.PushItem(b);
  }
  Proto->Wake();
}

void TProtoRig::PushPassFrame(const std::string& block) {
  void* b = nullptr;
  if (Pool.FreeList().PopMany(&b, 1) != 1) return;
  GsmPassEncodeFrame(reinterpret_cast<const uint8_t*>(block.data()), static_cast<int16_t*>(b));
  TxInput.PushItem(b);
  Proto->Wake();
}

// The target is read before the command is posted, so an answer that comes before the wait starts
// still counts. This relies on one fence at a time: two overlapping calls could aim for the same
// count.
bool TProtoRig::Fence(int ms) {
  const size_t passed = Manager.Fences() + 1;
  auto record = std::make_unique<TZOLCLIManagerQueueRecord>();
  record->Code = kProtoCmdChannelClients;
  record->RequestId = TNotingManager::kFenceRequestId;
  Proto->PostCommand(std::move(record));
  return Manager.WaitFences(passed, ms);
}

bool TProtoRig::WaitState(uint8_t state, int ms) {
  return PollUntil([&] { return Proto->State() == state; }, ms);
}

std::vector<TRigWrite> TProtoRig::Writes(const std::string& prefix) {
  std::lock_guard<std::mutex> g(writesLock_);
  std::vector<TRigWrite> found;
  for (const TRigWrite& w : writes_)
    if (w.Bytes.compare(0, prefix.size(), prefix) == 0) found.push_back(w);
  return found;
}

bool TProtoRig::WaitWrites(const std::string& prefix, size_t n, int ms) {
  std::unique_lock<std::mutex> g(writesLock_);
  return writesCond_.wait_for(g, std::chrono::milliseconds(ms), [&] {
    size_t found = 0;
    for (const TRigWrite& w : writes_)
      if (w.Bytes.compare(0, prefix.size(), prefix) == 0) ++found;
    return found >= n;
  });
}

bool TProtoRig::StepClock(uint32_t tick) {
  Clock.Set(tick);
  // Each fence has its own time-out, and the first that fails ends the step. The clock must be
  // held already, or Read() does not use the new tick.
  return Fence() && Fence() && Fence();
}
