/*
 * One manager thread drains the queue, keeps a copy of each record it takes and then answers it,
 * passes it on to the command thread or drops it. Whoever pushes a record must wake that thread
 * afterwards. lock_ guards the wake and stop flags, the answer tables and the lists tests read,
 * while changed_ serves both the manager's wait and the tests' waits. The command thread is
 * started before the listener, since accepted sockets end up with it.
 */
#include "stubmanager.h"

#include <chrono>

namespace {
constexpr uint32_t kThreadSource = 7;
}

TStubManager::TStubManager(TZOLCommandSettings settings, bool logChannelCommands, uint32_t busyGraceMs,
                           std::function<uint32_t()> clock) {
  TZOLCommandManagerLink link;
  link.Queue = &queue_;
  link.Wake = [this] { Wake(); };
  link.UptimeSeconds = [this] { return Uptime.load(); };
  link.RequestStop = [this](std::u16string_view reason) {
    std::lock_guard<std::mutex> l(lock_);
    stops_.emplace_back(reason);
  };
  link.Log = [this](const std::u16string& text) {
    std::lock_guard<std::mutex> l(lock_);
    log_.push_back(text);
  };
  link.LogChannelCommands = logChannelCommands;
  link.ConfigIdentity = kStubConfigIdentity;
  link.SourceId = kThreadSource;
  link.BusyGraceMs = busyGraceMs;
  link.Clock = std::move(clock);
  // Dispatch dereferences thread_, so it is set before manager_ starts; a wake arriving earlier
  // stays recorded in woken_.
  thread_ = std::make_unique<TZOLCLICommandThread>(std::move(link), settings);
  thread_->Start();

  listener_ = std::make_unique<TZOLCLIListenerSNPS>(1);
  auto post = [this](uint8_t code) {
    return [this, code](int socket, const std::u16string&, uint16_t, const std::u16string&, uint16_t, int,
                        const std::u16string&) { HandOver(code, socket); };
  };
  // The order of these two calls gives the indexes passed to BoundPort below: 0 for command, 1 for
  // amplitude.
  listener_->AddLocalhost(u"Command", u"0", kCommandIPv4Only, post(kCqCommandConn));
  listener_->AddLocalhost(u"Amplitude", u"0", kCommandIPv4Only, post(kCqAmplitudeConn));
  listener_->Start();
  listener_->StartListening();
  PollUntil([this] { return listener_->BoundPort(0) != 0 && listener_->BoundPort(1) != 0; });
  commandPort_ = listener_->BoundPort(0);
  amplitudePort_ = listener_->BoundPort(1);
  manager_ = std::thread([this] { Run(); });
}

// The listener stops first so that no new sockets are handed over, and the manager is joined last.
// Records still queued once stop_ is seen are not dispatched.
TStubManager::~TStubManager() {
  listener_->StopListening();
  listener_->TerminateAndWake();
  listener_->WaitFor();
  thread_->TerminateAndWake();
  thread_->WaitFor();
  {
    std::lock_guard<std::mutex> l(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  manager_.join();
}

void TStubManager::HandOver(uint8_t code, int socket) {
  // Pushing comes before waking: a wake used up by an empty drain would leave the record lying
  // until the next one.
  queue_.Push(AcceptedConnectionRecord(code, socket));
  Wake();
}

void TStubManager::SetAnswer(uint8_t code, std::string text) {
  std::lock_guard<std::mutex> l(lock_);
  answers_[code] = std::move(text);
}

void TStubManager::SetNextAnswer(uint8_t code, std::string text) {
  std::lock_guard<std::mutex> l(lock_);
  nextAnswers_[code].push_back(std::move(text));
}

void TStubManager::Wake() {
  {
    std::lock_guard<std::mutex> l(lock_);
    woken_ = true;
  }
  changed_.notify_all();
}

void TStubManager::StopThread() {
  thread_->TerminateAndWake();
  thread_->WaitFor();
}

void TStubManager::Run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(lock_);
      changed_.wait(l, [this] { return woken_ || stop_; });
      if (stop_) return;
      // Cleared before the drain, so a push during it sets the flag again and costs at most one
      // empty pass.
      woken_ = false;
    }
    while (auto rec = queue_.Pop()) Dispatch(std::move(rec));
  }
}

void TStubManager::Dispatch(std::unique_ptr<TZOLCLIManagerQueueRecord> rec) {
  // Copied before the record is moved on or its Code overwritten, so tests see the original
  // request.
  TSeenRecord s{rec->Code, rec->Flag, rec->Param, rec->RequestId, rec->Source, rec->WText1, rec->WText2,
                rec->Obj != nullptr};
  std::string answer;
  {
    std::lock_guard<std::mutex> l(lock_);
    seen_.push_back(s);
    // A queued one-time answer is used up here even when the request then gets no text reply.
    auto next = nextAnswers_.find(rec->Code);
    if (next != nextAnswers_.end() && !next->second.empty()) {
      answer = std::move(next->second.front());
      next->second.pop_front();
    } else {
      auto it = answers_.find(rec->Code);
      answer = it != answers_.end() ? it->second : "+OK\r\n";
    }
  }
  // Waiters wake before the reply is posted, so WaitFor returning does not mean the command thread
  // has its answer.
  changed_.notify_all();
  TZOLCLICommandThread& t = *thread_;
  if (IsProtocolChannelRequest(rec->Code) || rec->Code == kMqChannelGetNetwork ||
      rec->Code == kMqChannelGetNetworks) {
    // Stands in for the server (or the manager's own network answers).
    if (!Answering || rec->Source != kThreadSource) return;
    if (!LoggedIn) {
      t.PostAnswerCode(10, rec->RequestId);
      return;
    }
    // The request record itself becomes the answer, which keeps its RequestId.
    rec->Code = kCqAnswerText;
    rec->AText = std::move(answer);
    t.PostRecord(std::move(rec));
    return;
  }
  switch (rec->Code) {
    case kCqCommandConn:
    case kCqAmplitudeConn: {
      rec->RequestId = ++counter_;
      t.PostRecord(std::move(rec));
      return;
    }
    case kMqChannelRadioControl: {
      // Param indexes kStatus, whose entry 0 is only filler; 3 yields the "+2" text with both
      // lines.
      if (rec->Param < 1 || rec->Param > 3 || !Answering) return;
      static const char* kStatus[] = {"", "+1\r\nPTT: Enabled\r\n", "+1\r\nCOS: Enabled\r\n",
                                      "+2\r\nCOS: Enabled\r\nPTT: Enabled\r\n"};
      rec->Code = kCqAnswerText;
      rec->AText = kStatus[rec->Param];
      t.PostRecord(std::move(rec));
      return;
    }
    default:
      return;
  }
}

// Searches from the newest record back, and records seen before the call count too. On time-out,
// out is left untouched.
bool TStubManager::WaitFor(uint8_t code, TSeenRecord* out, int ms) {
  std::unique_lock<std::mutex> l(lock_);
  const bool found = changed_.wait_for(l, std::chrono::milliseconds(ms), [&] {
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
      if (it->Code == code) {
        if (out) *out = *it;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<TSeenRecord> TStubManager::Records() {
  std::lock_guard<std::mutex> l(lock_);
  return seen_;
}

std::vector<std::u16string> TStubManager::LogLines() {
  std::lock_guard<std::mutex> l(lock_);
  return log_;
}

std::vector<std::u16string> TStubManager::StopReasons() {
  std::lock_guard<std::mutex> l(lock_);
  return stops_;
}
