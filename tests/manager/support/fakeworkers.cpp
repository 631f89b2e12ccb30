/*
 * Stands in for the manager's sound engine, sound player and network link, and builds a manager
 * around them for tests. TManagerRig writes a temporary folder and settings, creates the manager
 * with fakes or real workers, and collects what its events report. The fakes draw frames from the
 * manager's pool and must give each one back. Reports from the fake engine and player go through
 * one shared TPostOrder, whose numbers let a test tell whether a report came before or after a
 * feed or a sound. TLineRecord watches the folder, because the radio lines are files there whose
 * existence means on.
 */
#include "fakeworkers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "base/utf8.h"
#include "net/tick.h"

// The condition is tested once more after the deadline, so a thread that slept past it on a busy
// machine still gets a true result if the condition was met meanwhile.
bool WaitUntil(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Starts at the real tick count, so stepped times continue from the scale that GetTickMs readings
// are on.
TSteppedClock::TSteppedClock() : now_(GetTickMs()) {}

// The post runs with the lock held and the number is raised only afterwards, so Last() cannot
// return a number whose report is still being posted. The callback must not call Post or Last on
// the same object, as the mutex is not recursive. If the callback throws, its number is used by
// the next post.
uint64_t TPostOrder::Post(const std::function<void(uint64_t)>& post) {
  std::lock_guard<std::mutex> g(lock_);
  post(last_ + 1);
  return ++last_;
}

uint64_t TPostOrder::Last() {
  std::lock_guard<std::mutex> g(lock_);
  return last_;
}

bool IsCorrectionLine(const std::u16string& line) {
  // The central check's line, and the last-resort release's before it.
  return line.starts_with(u"WARNING: radio lines corrected") || line.starts_with(u"WARNING: playback left open");
}

namespace {

// The level of the received voice's square wave: the engine tells voice
// from sounds (500) and capture (the capture level) by it.
constexpr int16_t kVoiceLevel = 2000;

// Returns null when the pool is empty. Even samples are negative, so the first sample of a frame
// is -value: -2000 for received voice, -500 for a sound. The counters of played and dropped voice
// test just that sample.
void* TakeFrame(TZxPoolBuffers& pool, int16_t value) {
  void* f = nullptr;
  if (pool.FreeList().PopMany(&f, 1) != 1) return nullptr;
  auto* s = static_cast<int16_t*>(f);
  for (int i = 0; i < TZOLManager::kFrameSamples; ++i) s[i] = static_cast<int16_t>(i % 2 ? value : -value);
  return f;
}

}  // namespace

// ---------------- audio ----------------

TFakeAudio::~TFakeAudio() {
  RequestStop();
  Join();
}

// Needs its Join before the object's members go, since the thread uses them; the destructor asks
// for the stop first, or that Join would wait on a loop with no reason to end.
void TFakeAudio::Start() {
  thread_ = std::thread([this] { Loop(); });
}

// Frames go back to the pool only after the thread has ended, so none can be queued behind the
// release. A second call finds no thread and an empty queue and does nothing.
void TFakeAudio::Join() noexcept {
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(lock_);
  ReleaseAllLocked();
}

// The caller holds lock_. Voice thrown away here without being played is counted, so a test can
// find lost speech.
void TFakeAudio::ReleaseAllLocked() {
  for (void* f : frames_) {
    if (static_cast<const int16_t*>(f)[0] == -kVoiceLevel) ++voiceDropped_;
    pool_.ReleaseBuffer(f);
  }
  frames_.clear();
}

// Going from MNGR_AUDIO_CAPT_BACK to MNGR_AUDIO_CAPT keeps the queued frames, so the short history
// becomes the start of the capture. Asking for the mode already set keeps the queue too.
void TFakeAudio::SetMode(uint8_t mode) {
  std::lock_guard<std::mutex> g(lock_);
  const uint8_t old = mode_;
  // Leaving playback or capture (other than into full capture) empties the frame queue.
  if (!(old == MNGR_AUDIO_CAPT_BACK && mode == MNGR_AUDIO_CAPT) && !(old == mode)) ReleaseAllLocked();
  mode_ = mode;
  drained_ = true;
  // A request the engine acknowledges ends its failure, as the engine's does.
  if (!hang_) failed_ = false;
}

// The exchange uses up the ordered failure: one call throws, before the mode changes, and the next
// one succeeds.
void TFakeAudio::CaptStartBack() {
  if (failCaptBack_.exchange(false)) throw Exception("capture refused");
  SetMode(MNGR_AUDIO_CAPT_BACK);
}

void TFakeAudio::PlayStart(int32_t prerollMs, int32_t, bool silent) {
  // Takes one off the count of ordered failures, and only while it is above zero. With 2 ordered,
  // two calls throw and the third plays. A failed exchange reloads n, so a count changed by
  // another thread is looked at afresh. The throw comes before SetMode, which leaves mode and
  // queue as they were.
  for (int32_t n = failPlayStarts_.load(); n > 0;)
    if (failPlayStarts_.compare_exchange_weak(n, n - 1)) throw Exception("PlayStart: stream refused");
  SetMode(MNGR_AUDIO_PLAY);
  lastPreroll_ = prerollMs;
  silent_ = silent;
}

// The engine owns the frames from here on. lastFed_ takes the number of the latest report posted
// before the feed, so a drained report with a higher number is known to have come after these
// frames were queued. An empty feed changes nothing.
void TFakeAudio::PlayPCMArray(void* const* frames, int32_t count) {
  std::lock_guard<std::mutex> g(lock_);
  for (int32_t i = 0; i < count; ++i) frames_.push_back(frames[i]);
  if (count > 0) {
    drained_ = false;
    lastFed_ = order_.Last();
  }
}

TFakeAudio::TPlayedOut TFakeAudio::PlayedOut() const {
  std::lock_guard<std::mutex> g(lock_);
  return {lastDrained_, lastFed_, lastBusy_};
}

// The flag is set before the queue is emptied. Until it is cleared, the loop takes no capture
// frames, though it goes on reporting.
void TFakeAudio::SetDeviceFailed(bool on) {
  failed_ = on;
  if (on) ClearPlayQueue();
}

void TFakeAudio::ClearPlayQueue() {
  std::lock_guard<std::mutex> g(lock_);
  ReleaseAllLocked();
}

// Drops from the front, so the newest three frames stay: of five queued, the two oldest go back to
// the pool.
void TFakeAudio::TrimCaptureFifo() {
  std::lock_guard<std::mutex> g(lock_);
  while (frames_.size() > 3) {
    pool_.ReleaseBuffer(frames_.front());
    frames_.pop_front();
  }
}

// Playback uses the same queue, so outside the capture modes nothing is handed out, or a caller
// could take frames meant to be played. The frames returned pass to the caller, who must release
// them.
int32_t TFakeAudio::PopCaptured(void** frames, int32_t n) {
  std::lock_guard<std::mutex> g(lock_);
  if (mode_ != MNGR_AUDIO_CAPT && mode_ != MNGR_AUDIO_CAPT_BACK) return 0;
  int32_t k = 0;
  while (k < n && !frames_.empty()) {
    frames[k++] = frames_.front();
    frames_.pop_front();
  }
  return k;
}

int32_t TFakeAudio::QueuedFrames() const {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int32_t>(frames_.size());
}

void TFakeAudio::Loop() {
  running_ = true;
  while (!stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(periodMs_));
    // A hung engine still wakes each period and counts it, but plays, captures and reports
    // nothing. Stopping still works, since stop_ is tested on each turn.
    if (hang_) {
      ++hungPeriods_;
      continue;
    }
    uint32_t level = static_cast<uint32_t>(level_.load());
    uint8_t mode;
    {
      std::lock_guard<std::mutex> g(lock_);
      mode = mode_;
      // One frame is played per period and the queue is looked at after that. With two frames
      // queued, the first period reports busy, and the second plays the last frame and sets
      // MNGR_LEVEL_FLAG in the same report. An empty queue goes on being reported as drained.
      if (mode == MNGR_AUDIO_PLAY) {
        if (!frames_.empty()) {
          if (static_cast<const int16_t*>(frames_.front())[0] == -kVoiceLevel) ++voicePlayed_;
          pool_.ReleaseBuffer(frames_.front());
          frames_.pop_front();
          ++played_;
        }
        if (frames_.empty()) {
          drained_ = true;
          level |= MNGR_LEVEL_FLAG;
        }
        // Posted under the lock: no frame comes in between what the report
        // says and its number.
        const uint64_t n = order_.Post([&](uint64_t) { m_.OnAudioPlay(level, mode); });
        // These two numbers and lastFed_ are written under lock_, so PlayedOut returns three
        // values that belong together.
        if (level & MNGR_LEVEL_FLAG) {
          lastDrained_ = n;
        } else {
          lastBusy_ = n;
        }
      } else if (mode == MNGR_AUDIO_CAPT || mode == MNGR_AUDIO_CAPT_BACK) {
        if (noCapture_ || failed_) {
          // A device that failed (or never opened) captures nothing.
        } else if (void* f = TakeFrame(pool_, static_cast<int16_t>(level_.load()))) {
          frames_.push_back(f);
        }
        // Background capture keeps a short history only.
        while (mode == MNGR_AUDIO_CAPT_BACK && frames_.size() > 3) {
          pool_.ReleaseBuffer(frames_.front());
          frames_.pop_front();
        }
        // Bounds a capture that nobody reads, so that it cannot empty the pool: past 100 frames
        // the oldest are released.
        while (frames_.size() > 100) {
          pool_.ReleaseBuffer(frames_.front());
          frames_.pop_front();
        }
        if (mode == MNGR_AUDIO_CAPT) level |= MNGR_LEVEL_FLAG;
      }
    }
    // The remaining reports are posted after lock_ is let go and use the mode copied above, so a
    // mode change made in between shows only in the next period.
    if (mode == MNGR_AUDIO_PLAY) {
      // Reported above.
    } else if (mode == MNGR_AUDIO_STOP) {
      order_.Post([&](uint64_t) { m_.OnAudioIdleTick(); });
    } else if (mode == MNGR_AUDIO_CAPT_BACK && !needsReports_) {
      // Quiet background capture posts nothing and leaves a time instead, so a test can see that
      // the loop is alive. It is read from the clock a test has set, if there is one.
      quietTick_ = clock_ ? clock_() : GetTickMs();
      anyQuiet_ = true;
    } else {
      order_.Post([&](uint64_t) { m_.OnAudioCapture(level, mode); });
    }
  }
  finished_ = true;
}

// ---------------- sound player ----------------

void TFakeSounds::Join() noexcept {
  std::lock_guard<std::mutex> g(lock_);
  for (void* f : ready_) pool_.ReleaseBuffer(f);
  ready_.clear();
}

// With slowStop_ the stop is only counted, and ready frames and held reports stay until a later
// request carries it out. Otherwise held reports are dropped, or with lateOnStop_ posted first. In
// either case they carry the stop count from before this stop. Join takes lock_ itself, so it is
// called outside the block.
void TFakeSounds::StopAll() {
  {
    std::lock_guard<std::mutex> g(lock_);
    current_.Asked = false;
    if (slowStop_) {
      ++stopsPending_;
      return;
    }
    if (lateOnStop_) PostLocked();
    held_.clear();
    holding_ = false;
    ++stopsHandled_;
  }
  Join();
}

// The caller holds lock_. Several waiting stops are handled at once: two pending raise
// stopsHandled_ by 2 and empty the ready queue one time. Held reports are left alone and keep
// their older stop count.
void TFakeSounds::CarryOutStopsLocked() {
  if (stopsPending_ == 0) return;
  stopsHandled_ += std::exchange(stopsPending_, 0);
  for (void* f : ready_) pool_.ReleaseBuffer(f);
  ready_.clear();
}

// The caller holds lock_. Reports go out in the order they were made, each with the stop count
// stored when it was made rather than the present one, which is what marks a report as older than
// a stop.
void TFakeSounds::PostLocked() {
  for (const auto& h : held_) {
    const uint64_t n = order_.Post([&](uint64_t) {
      switch (h.report) {
        case kStarted: m_.OnReaderSoundStarted(h.kind, h.stops); break;
        case kFrames: m_.OnReaderFramesReady(h.stops); break;
        case kFileStarted: m_.OnReaderFileStarted(h.stops); break;
        case kEnd: m_.OnReaderSoundEnd(h.stops); break;
        case kError:
          // What the player says when a configured file exists but will not open.
          // The error ends the sound it was asked for: nothing else comes for it.
          m_.OnReaderError(DecodeUtf8("Execute: error [13] of opening file \"sounds/kind" + std::to_string(h.kind) +
                                      ".wav\": Permission denied"),
                           true, h.stops);
          break;
      }
    });
    if (!current_.Asked) continue;
    // Any report is a sign of life: one of an earlier sound that no stop
    // made stale is progress of the current sound to the manager.
    current_.Progress = n;
    // A report of an earlier sound counts as progress above, but must not set the start or the end
    // of the current one.
    if (h.sound != sound_) continue;
    if (h.report == kEnd || h.report == kError) current_.LastReport = n;
    if ((h.report == kStarted || h.report == kFileStarted) && current_.Started == 0) current_.Started = n;
  }
  held_.clear();
}

// Every report is put in held_ first, and posting empties it. With holdFrom_ at kFromFrames,
// kFrames stays held, and the kEnd after it makes the size 2, so it waits too. That keeps a
// sound's reports in order.
void TFakeSounds::Report(TReport r, uint8_t kind) {
  std::lock_guard<std::mutex> g(lock_);
  held_.push_back({r, kind, stopsHandled_, sound_});
  const uint8_t at = r == kStarted || r == kFileStarted || r == kError ? kFromStart : r == kFrames ? kFromFrames : kFromEnd;
  // Once one report is held, the ones after it wait behind it.
  if (!holding_ || (held_.size() == 1 && at < holdFrom_)) PostLocked();
}

// The caller holds lock_. hold_ counts the coming sounds that are to start a hold. holding_ then
// stays set, for later sounds as well, until ReleaseReports or an immediate StopAll clears it.
void TFakeSounds::AskLocked(bool failed) {
  ++sound_;
  current_ = {true, failed, 0, std::chrono::steady_clock::now(), sound_, 0, order_.Last()};
  if (hold_ > 0) {
    --hold_;
    holding_ = true;
  }
}

void TFakeSounds::SetUnopenable(uint8_t kind, bool on) {
  std::lock_guard<std::mutex> g(lock_);
  if (on) {
    unopenable_.insert(kind);
  } else {
    unopenable_.erase(kind);
  }
}

TFakeSounds::TSoundView TFakeSounds::Current() const {
  std::lock_guard<std::mutex> g(lock_);
  return current_;
}

// The held reports are posted before the pending stops are carried out, as from a player that
// finishes its reports and only then sees the stop. Returns whether there was anything to post.
bool TFakeSounds::ReleaseReports() {
  std::lock_guard<std::mutex> g(lock_);
  const bool any = !held_.empty();
  PostLocked();
  holding_ = false;
  CarryOutStopsLocked();
  return any;
}

// Tells whether a report is actually waiting; a hold that has caught nothing yet gives false.
bool TFakeSounds::Holding() const {
  std::lock_guard<std::mutex> g(lock_);
  return !held_.empty();
}

// When the pool runs out, fewer than n frames become ready and no error is raised.
void TFakeSounds::Produce(int32_t n) {
  std::lock_guard<std::mutex> g(lock_);
  for (int32_t i = 0; i < n; ++i)
    if (void* f = TakeFrame(pool_, 500)) ready_.push_back(f);
}

// Produce and Report take lock_ themselves, so they run after the block. A throw leaves no trace
// in played_. A failed sound is recorded there, but gives kError alone, with no frames and no
// kEnd.
void TFakeSounds::PlaySound(uint8_t kind, bool) {
  if (finished_) return;  // a player whose thread has ended plays nothing
  if (throwNext_.exchange(false)) throw Exception("PlaySound: refused");
  bool failed;
  {
    std::lock_guard<std::mutex> g(lock_);
    CarryOutStopsLocked();  // the player takes its requests in order
    played_.push_back(kind);
    // The exchange stands first so that an ordered failure is used up even when the kind is
    // unopenable anyway.
    failed = failNext_.exchange(false) || unopenable_.count(kind) != 0;
    AskLocked(failed);
  }
  if (failed) {
    Report(kError, kind);
    return;
  }
  Produce(framesPerSound_);
  Report(kStarted, kind);
  Report(kFrames);
  Report(kEnd);
}

// files_ is what waits to be played and is emptied by PlayNextFile; queued_ keeps the whole
// history for the test.
void TFakeSounds::QueueFile(const std::u16string& path) {
  std::lock_guard<std::mutex> g(lock_);
  files_.push_back(path);
  queued_.push_back(path);
}

std::vector<std::u16string> TFakeSounds::Queued() const {
  std::lock_guard<std::mutex> g(lock_);
  return queued_;
}

int32_t TFakeSounds::QueuedFileCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int32_t>(files_.size());
}

// Plays all waiting files as one sound. Two files give kFileStarted and kFrames twice, then a
// single kEnd; with no file only kEnd is reported.
void TFakeSounds::PlayNextFile() {
  int32_t files;
  {
    std::lock_guard<std::mutex> g(lock_);
    CarryOutStopsLocked();
    files = static_cast<int32_t>(files_.size());
    files_.clear();
    AskLocked(false);
  }
  for (int32_t i = 0; i < files; ++i) {
    Produce(framesPerSound_);
    Report(kFileStarted);
    Report(kFrames);
  }
  Report(kEnd);
}

// The caller takes over the frames. Taking some counts as progress of the current sound, marked
// with the latest report number.
int32_t TFakeSounds::PopFrames(void** frames, int32_t n) {
  std::lock_guard<std::mutex> g(lock_);
  int32_t k = 0;
  while (k < n && !ready_.empty()) {
    frames[k++] = ready_.front();
    ready_.pop_front();
  }
  if (k > 0 && current_.Asked) current_.Progress = order_.Last();
  return k;
}

int32_t TFakeSounds::ReadyFrames() const {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int32_t>(ready_.size());
}

std::vector<uint8_t> TFakeSounds::Played() const {
  std::lock_guard<std::mutex> g(lock_);
  return played_;
}

// ---------------- protocol ----------------

void TFakeProtocol::Note(const std::string& call) {
  std::lock_guard<std::mutex> g(lock_);
  calls_.push_back(call);
}

int32_t TFakeProtocol::Count(const std::string& call) const {
  std::lock_guard<std::mutex> g(lock_);
  int32_t n = 0;
  for (const auto& c : calls_) n += c == call;
  return n;
}

// For failure messages. With five calls and n = 2 it starts at index 3; the test of the size keeps
// the unsigned subtraction from wrapping when there are fewer than n.
std::string TFakeProtocol::LastCalls(size_t n) const {
  std::lock_guard<std::mutex> g(lock_);
  std::string text;
  for (size_t i = calls_.size() > n ? calls_.size() - n : 0; i < calls_.size(); ++i) text += "  " + calls_[i] + "\n";
  return text;
}

// Plays the part of sending: whatever waits in the transmit queue goes straight back to the pool
// and is counted.
void TFakeProtocol::Wake() noexcept {
  void* f = nullptr;
  while (m_.TxFifo().PopItem(f)) {
    m_.Pool().ReleaseBuffer(f);
    ++sent_;
  }
}

// The queue is emptied before the source is reported done, so frames already waiting then are
// counted as sent first.
void TFakeProtocol::EndOfSource() {
  Note("EndOfSource");
  Wake();
  if (autoSourceDone_) m_.NetworkEvents().OnTxSourceDone();
}

// Unstick must come first, because the thread of a stuck link waits without a time limit and Join
// would never return.
TFakeProtocol::~TFakeProtocol() {
  Unstick();
  Join();
}

// Only a stuck link gets a thread; otherwise the events are raised on the caller's own thread. The
// wait tests unstuck_, so an Unstick that came before it is not missed.
void TFakeProtocol::Start() {
  running_ = true;
  if (!stuck_) return;
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> g(stuckLock_);
    stuckWake_.wait(g, [this] { return unstuck_; });
    // Woken at last, the thread reports the end of its link, as a protocol
    // thread stuck in a blocking call does.
    m_.NetworkEvents().OnDisconnected();
    finished_ = true;
  });
}

void TFakeProtocol::Join() noexcept {
  if (thread_.joinable()) thread_.join();
}

void TFakeProtocol::Detach() noexcept {
  if (thread_.joinable()) thread_.detach();
}

// After Detach there is no thread left to join, so waiting for finished_ is how the owner learns
// that the thread is through with the manager. The thread sets that flag last.
void TFakeProtocol::Unstick() {
  {
    std::lock_guard<std::mutex> g(stuckLock_);
    unstuck_ = true;
  }
  stuckWake_.notify_all();
  if (stuck_ && running_) WaitUntil([this] { return finished_.load(); });
}

// Raises the whole course of a good login in order, within the call. With silentConnect_ the call
// is noted and nothing follows, like a server that does not answer.
void TFakeProtocol::Connect(uint32_t link) {
  Note("Connect");
  if (silentConnect_) return;
  m_.NetworkEvents().OnLinkStarting(link);
  receiving_ = false;
  loggedIn_ = true;
  m_.NetworkEvents().OnConnected();
  m_.NetworkEvents().OnLoggedIn();
}

std::unique_ptr<TZOLMessage> TFakeProtocol::PopMessage() {
  std::lock_guard<std::mutex> g(lock_);
  if (incoming_.empty()) return nullptr;
  std::unique_ptr<TZOLMessage> m = std::move(incoming_.front());
  incoming_.pop_front();
  return m;
}

void TFakeProtocol::AddIncoming(std::unique_ptr<TZOLMessage> message) {
  std::lock_guard<std::mutex> g(lock_);
  incoming_.push_back(std::move(message));
}

// Keeps only the first line of the message, or an empty string for one without lines, so the count
// of messages still comes out right.
void TFakeProtocol::SendMessage(std::unique_ptr<TZOLMessage> message) {
  std::lock_guard<std::mutex> g(lock_);
  sentMessages_.push_back(message->Lines.empty() ? std::u16string() : message->Lines[0]);
}

std::vector<std::u16string> TFakeProtocol::SentMessages() const {
  std::lock_guard<std::mutex> g(lock_);
  return sentMessages_;
}

// ---------------- voice queue ----------------

void PushFrames(TZOLManager& m, int32_t frames) {
  TZOLQueueFlat& q = m.VoiceQueue();
  for (int32_t i = 0; i < frames; ++i) {
    TPoolBuffer f(m.Pool(), TakeFrame(m.Pool(), kVoiceLevel));
    // Detach gives the frame up only once the queue has accepted it, so a refused frame remains
    // with its holder.
    if (q.PushPlayData(f.Data())) f.Detach();
  }
}

// Without the stop, the queue is left in the middle of a reception. For 10 frames the stop record
// carries 500 and 400.
void PushBurst(TZOLManager& m, const TZOLClientRec& talker, int32_t frames, bool withStop) {
  TZOLQueueFlat& q = m.VoiceQueue();
  q.PushPlayStart(talker);
  PushFrames(m, frames);
  if (withStop) q.PushPlayStop({static_cast<uint32_t>(frames * 40 + 100), static_cast<uint32_t>(frames * 40), 0, 0});
}

void PushList(TZOLManager& m, int32_t clients) {
  m.VoiceQueue().PushClientList(std::make_shared<const TZOLClientsArray>(static_cast<size_t>(clients)));
}

// ---------------- line record ----------------

TLineRecord::TLineRecord(const std::string& dir, std::set<std::string> names) : names_(std::move(names)) {
  // Non-blocking, because Loop reads until nothing is left and would otherwise hang in the last
  // read. The watch is in place before the constructor returns, so changes made from then on are
  // queued even if the thread starts late.
  queue_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (queue_ < 0) throw Exception(std::string("inotify_init1: ") + std::strerror(errno));
  if (inotify_add_watch(queue_, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    // The text is taken before close, which may change errno. The destructor does not run for a
    // constructor that throws, so the descriptor is closed here.
    const std::string err = std::strerror(errno);
    ::close(queue_);
    throw Exception("watching " + dir + ": " + err);
  }
  thread_ = std::thread([this] { Loop(); });
}

// The byte in the pipe ends the poll. The descriptors are closed only after the join, as the
// thread uses them until then.
TLineRecord::~TLineRecord() {
  const char c = 0;
  if (::write(wake_[1], &c, 1) != 1) std::abort();  // the thread would never end
  thread_.join();
  for (const int fd : {queue_, wake_[0], wake_[1]}) ::close(fd);
}

void TLineRecord::Loop() {
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    struct pollfd fds[2] = {{queue_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Drained before the end is looked at: what came before the end is kept.
    for (;;) {
      const ssize_t n = ::read(queue_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(lock_);
      // Events differ in length: a header, then e->len bytes of name. The position moves on before
      // the tests, so a skipped event cannot stall the loop. The overflow event has no name and
      // must be noticed before the test for an empty one.
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) lost_ = true;
        if (e->len == 0 || names_.count(e->name) == 0) continue;
        // A file that appears is a line going on: creating ptt is kept as ptt with true, deleting
        // it as ptt with false.
        changes_.emplace_back(e->name, (e->mask & (IN_CREATE | IN_MOVED_TO)) != 0);
      }
    }
    // Uses the poll result from before the reading, so changes made ahead of the destructor's byte
    // were already queued and have been read by now.
    if (fds[1].revents != 0) return;
  }
}

int32_t TLineRecord::Ons(const std::string& name) const {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int32_t>(
      std::count(changes_.begin(), changes_.end(), std::pair<std::string, bool>(name, true)));
}

std::string TLineRecord::Text() const {
  std::lock_guard<std::mutex> g(lock_);
  std::string text;
  for (const auto& [name, on] : changes_) text += (text.empty() ? "" : ", ") + name + (on ? " on" : " off");
  if (lost_) text += " (and changes lost: the kernel's queue overflowed)";
  return text.empty() ? "no line changed" : text;
}

// ---------------- rig ----------------

TManagerRig::TManagerRig(std::function<void(TZOLSetupData&)> tune, uint32_t options, uint16_t serverPort,
                         const TZOLCommandSettings* commandSettings, const TZOLWorkerOptions* real,
                         int audioPeriodMs, TAdjust adjust) {
  // mkdtemp writes the real name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/zolmngrXXXXXX";
  // A full /tmp gives no directory: say so, rather than build a path from nothing.
  if (mkdtemp(tmpl) == nullptr) throw Exception(std::string("mkdtemp ") + tmpl + ": " + std::strerror(errno));
  dir_ = tmpl;
  // The record starts before the manager exists, so it catches the first change of a line. The cos
  // file is left out, as the test itself switches it.
  lines_ = std::make_unique<TLineRecord>(dir_, std::set<std::string>{"ptt", "light"});
  // The script writes its arguments, one to a line, under a .tmp name and then renames the file to
  // .hook. A rename within one folder happens at once, so HookRuns, which reads only .hook files,
  // never meets a half-written record.
  const std::string hook = dir_ + "/hook.sh";
  {
    std::ofstream f(hook);
    // The records go to the rig's folder, whatever folder the client runs in.
    f << "#!/bin/sh\nexec 2>/dev/null\nd='" << dir_ << "'\nn=$(mktemp \"$d/run.XXXXXX\") || exit 0\nprintf '%s\\n' \"$@\" > \"$n.tmp\"\nmv \"$n.tmp\" \"$n.hook\"\nrm -f \"$n\"\n";
  }
  chmod(hook.c_str(), 0755);
  InitAudioParams(setup.Audio);
  // TFakeAudio knows voice by a first sample of exactly -2000, so any processing that changed the
  // samples would upset its counts.
  setup.Audio.InAgc.Enabled = 0;
  setup.Audio.OutAgc.Enabled = 0;
  setup.Audio.InHpfEnabled = false;
  setup.Audio.OutHpfEnabled = false;
  setup.Audio.OutBufferLimitTime = -1;
  setup.System.ProgramDir = DecodeUtf8(dir_);
  setup.System.LogExec = true;
  setup.System.LogTx = true;
  setup.System.LogRx = true;
  setup.Server.Work.RxTxHookScript = u"hook.sh";
  setup.Radio.PTT = DecodeUtf8("FILE:" + dir_ + "/ptt");
  setup.Radio.COS = DecodeUtf8("FILE:" + dir_ + "/cos");
  setup.Radio.LIGHT = DecodeUtf8("FILE:" + dir_ + "/light");
  setup.Radio.PttEnabled = true;
  setup.Radio.CosEnabled = true;
  setup.Radio.SquelchSettlingTime = 1;
  setup.Radio.CourtesyDelay = 0;
  // Runs after the defaults, so a test can override any of them, and before the manager is built
  // from them.
  if (tune) tune(setup);
  TZOLManagerSettings s;
  s.Audio = &setup.Audio;
  s.Internet = &setup.Internet;
  s.Server = &setup.Server;
  s.System = &setup.System;
  s.Sounds = &setup.Sounds;
  s.Informer = &setup.Informer;
  s.Hours = &setup.Hours;
  s.Manager = &setup.Manager;
  s.Message = &setup.Message;
  s.Recorder = &setup.Recorder;
  if (commandSettings != nullptr) {
    // Copied into the rig because the settings hold a pointer, which must not depend on how long
    // the caller's object lives.
    command = *commandSettings;
    s.Command = &command;
  }
  m = std::make_unique<TZOLManager>(
      options, s, u"test.cfg",
      [this](TZOLManager& mg) {
        mg.Events().OnLog = [this, &mg] {
          std::u16string line;
          TZOLLogKind kind;
          std::lock_guard<std::mutex> g(logLock);
          // Empties the log at each event, so several lines behind one event are all collected.
          // The lists are shared with the test's thread, hence logLock.
          while (mg.PopLogLine(line, kind)) {
            if (IsCorrectionLine(line)) ++corrections;
            if (kind == TZOLLogKind::Tally) tallies.push_back(line);
            log.push_back(line);
          }
        };
        mg.Events().OnRxStarted = [this](const TZOLClientRec&) { ++rxStarted; };
        mg.Events().OnRxStopped = [this](const TZOLVoiceStats&) { ++rxStopped; };
        mg.Events().OnTxStopped = [this](const TZOLVoiceStats&) { ++txStopped; };
        mg.Events().OnTxRejected = [this] { ++rejected; };
        mg.Events().OnTxRequestDiscarded = [this] { ++discarded; };
        mg.Events().OnTxAbortedByServer = [this](const TZOLVoiceStats&) { ++aborted; };
        mg.Events().OnPtt = [this] { ++pttEvents; };
        mg.Events().OnKeepAlive = [this] {
          if (probe) probe();
          {
            std::lock_guard<std::mutex> g(lookLock_);
            // Run under lookLock_ and cleared afterwards, so when LookAtFence finds look_ empty,
            // the look has finished and not merely begun.
            if (look_) look_();
            look_ = nullptr;
          }
          ++keepAlives;
        };
        mg.Events().OnConnectEnabled = [this](bool on) {
          if (!on) ++connectDisables;
        };
        mg.Events().OnServiceSoundStopped = [this](uint8_t) { ++soundsStopped; };
        mg.Events().OnAudioNotResponding = [this] { ++audioDead; };
      },
      [this, serverPort, real, audioPeriodMs, &adjust](TZOLManager& mg) {
        if (real != nullptr) {
          TZOLManagerWorkers w = MakeDefaultWorkers(mg, *real);
          realSounds = static_cast<TZOLSoundWorker*>(w.Sounds.get());
          realAudio = static_cast<TZOLAudioWorker*>(w.Audio.get());
          return w;
        }
        TZOLManagerWorkers w;
        auto so = std::make_unique<TFakeSounds>(mg, order);
        auto au = std::make_unique<TFakeAudio>(mg, order, audioPeriodMs);
        // The rig keeps plain pointers for the tests while the manager gets the ownership, so they
        // are valid only as long as the manager keeps its workers. adjust runs last and can still
        // change or replace them.
        sounds = so.get();
        audio = au.get();
        w.Sounds = std::move(so);
        if (serverPort == 0) {
          auto pr = std::make_unique<TFakeProtocol>(mg);
          proto = pr.get();
          w.Protocol = std::move(pr);
        } else {
          w.Protocol = std::make_unique<TZOLProtocolWorker>(mg, TZOLProtocolSettings(), u"");
        }
        w.Audio = std::move(au);
        if (adjust) adjust(*this, mg, w);
        return w;
      });
  // The other methods take a null audio to mean that there is no fake engine to ask.
  if ((options & MNGR_OPT_NO_AUDIO) || real != nullptr) audio = nullptr;
  {
    // The protocol double never dials: its entry only has to exist.
    server = std::make_unique<TZOLServer>();
    server->SetMain(u"127.0.0.1", serverPort != 0 ? serverPort : 9);
    TZOLAccount account;
    account.Callsign = u"R1TST";
    account.EMailAddress = u"r1tst@example.org";
    account.Password = u"pass";
    account.CharsetName = u"ISO-8859-1";
    account.ClientType = 2;
    login = std::make_unique<TZOLLoginInfo>(account);
    login->SetLoginPassword(account.Password);
    // The link attributes are given plain pointers; server and login remain the rig's and have to
    // stay while the manager uses them.
    m->LinkAttr().SetServer(server.get());
    m->LinkAttr().SetLoginInfo(login.get());
  }
  // The protocol double's link carries nothing, as a silent server's: the
  // longest activity time-out keeps it up through a test's steps on a
  // loaded machine (at the default 8 s, a starved test found a reception it
  // held cut by the link's end).
  if (proto != nullptr) m->SetActivityTimeout(30);
  m->SetRadioTiming(setup.Radio);
  std::u16string err;
  m->SetRadioLine(ZOL_LINE_PTT, setup.Radio.PTT, err);
  m->SetRadioLine(ZOL_LINE_COS, setup.Radio.COS, err);
  m->SetRadioLine(ZOL_LINE_LIGHT, setup.Radio.LIGHT, err);
}

// The manager ends first, as its workers still use the folder and the settings. The watch stops
// next, so clearing the folder is not recorded as line changes. The error code keeps remove_all
// from throwing out of a destructor.
TManagerRig::~TManagerRig() {
  EndManager(std::move(m));
  lines_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Manager and fake engine must share one clock, or the quiet tick left by the engine could not be
// compared with the manager's time.
void TManagerRig::UseSteppedClock() {
  m->SetClock(clock.Fn());
  if (audio != nullptr) audio->SetClock(clock.Fn());
}

// Both requests wait until the threads have started. It returns when the idle state is reached or
// the wait runs out, without telling which.
void TManagerRig::StartLoggedIn() {
  m->StartAll();
  m->WaitThreadsStarted();
  m->RequestRadioEnabled(true);
  m->RequestConnectEnabled(true);
  WaitUntil([this] { return m->State() == MNGR_STATE_IDLE; });
}

void TManagerRig::Stop() {
  m->RequestStop(u"test");
  m->WaitForEnd();
}

bool TManagerRig::FileExists(const std::string& name) const {
  struct stat st;
  return stat((dir_ + "/" + name).c_str(), &st) == 0;
}

// The line is on while the file exists; its content does not matter.
void TManagerRig::SetCos(bool on) {
  const std::string p = dir_ + "/cos";
  if (on) {
    std::ofstream f(p);
  } else {
    unlink(p.c_str());
  }
}

// The runs come in the order ls gives the names, and mktemp makes those random, so the result does
// not show which run came first. Each entry holds the arguments of one run.
std::vector<std::vector<std::string>> TManagerRig::HookRuns() const {
  std::vector<std::pair<std::string, std::vector<std::string>>> runs;
  FILE* p = popen(("ls '" + dir_ + "'").c_str(), "r");
  char buf[512];
  std::vector<std::vector<std::string>> out;
  while (p && fgets(buf, sizeof buf, p)) {
    std::string name(buf);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.size() < 5 || name.substr(name.size() - 5) != ".hook") continue;
    std::ifstream f(dir_ + "/" + name);
    std::vector<std::string> args;
    std::string line;
    while (std::getline(f, line)) args.push_back(line);
    out.push_back(args);
  }
  if (p) pclose(p);
  return out;
}

// A look at a single moment: both lines off, no playback in either kind of engine, normal sound
// mode, and neither reception nor own transmission.
bool TManagerRig::AtRest() {
  const uint32_t flags = MngrStateFlags(m->State());
  return !m->PttKeyed() && !m->LightOn() && (audio == nullptr || audio->Mode() != MNGR_AUDIO_PLAY) &&
         (realAudio == nullptr || realAudio->Mode() != MNGR_AUDIO_PLAY) &&
         m->SoundMode() == SOUND_MODE_NORMAL && (flags & (MSF_RECEIVING | MSF_OWN_TX)) == 0;
}

// Runs look inside the manager's keep-alive event, after the events queued before it, and waits
// for it to finish. On a time-out the look is withdrawn under the lock, so it cannot run once the
// caller's variables are gone. If it ran just before that, the result is still true.
bool TManagerRig::LookAtFence(const std::function<void()>& look) {
  {
    std::lock_guard<std::mutex> g(lookLock_);
    look_ = look;
  }
  m->OnProtocolEvent(MCMD_PROTO_KEEPALIVE);
  if (WaitUntil([this] {
        std::lock_guard<std::mutex> g(lookLock_);
        return !look_;
      }))
    return true;
  // What look would touch is the caller's and goes with it.
  std::lock_guard<std::mutex> g(lookLock_);
  const bool looked = !look_;
  look_ = nullptr;
  return looked;
}

bool TManagerRig::WaitAtRest(int ms) {
  return WaitUntil([this] { return AtRest(); }, ms);
}

std::string TManagerRig::Describe() {
  std::string d = std::string("state ") + MngrStateName(m->State()) + ", sound mode " + SoundModeName(m->SoundMode()) +
                  ", PTT " + (m->PttKeyed() ? "keyed" : "off") + ", LIGHT " + (m->LightOn() ? "on" : "off");
  if (audio != nullptr) d += std::string(", engine ") + MngrAudioModeName(audio->Mode());
  if (realAudio != nullptr) d += std::string(", engine ") + MngrAudioModeName(realAudio->Mode());
  d += ", voice queue " + std::to_string(m->VoiceQueue().Count());
  d += ", line changes: " + lines_->Text();
  return d;
}

bool TManagerRig::HasLine(const std::u16string& part) {
  // Lines() returns a copy and takes logLock itself, so the lock must not be held here.
  for (const auto& l : Lines())
    if (l.find(part) != std::u16string::npos) return true;
  return false;
}

bool TManagerRig::HasTally(const std::u16string& part) {
  std::lock_guard<std::mutex> g(logLock);
  return std::any_of(tallies.begin(), tallies.end(),
                     [&](const std::u16string& l) { return l.find(part) != std::u16string::npos; });
}

// Meant for after Stop, when every frame should be home again; an empty text means nothing was
// left. With three frames missing it ends in "3 pool buffers out".
std::string TManagerRig::LeftAfterStop() {
  std::string left;
  if (m->PttKeyed()) left += "PTT keyed; ";
  if (FileExists("ptt")) left += "PTT line on; ";
  if (FileExists("light")) left += "LIGHT line on; ";
  if (FreeBuffers() != TZOLManager::kPoolBuffers)
    left += std::to_string(TZOLManager::kPoolBuffers - FreeBuffers()) + " pool buffers out";
  return left;
}

std::vector<std::u16string> TManagerRig::Lines() {
  std::lock_guard<std::mutex> g(logLock);
  return log;
}
