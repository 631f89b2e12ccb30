#include "manager/maincalls.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

TZOLMainCalls::TZOLMainCalls(bool direct) : direct_(direct), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TZOLMainCalls::~TZOLMainCalls() {
  Shutdown();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TZOLMainCalls::Wake() noexcept {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  // A full counter already holds a wake-up.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void TZOLMainCalls::Queue(TJobPtr job) {
  jobs_.push_back(std::move(job));
  posted_.notify_one();
  Wake();
}

bool TZOLMainCalls::Call(std::function<void()> fn) {
  if (direct_) {
    fn();
    return true;
  }
  auto job = std::make_shared<TJob>();
  job->Fn = std::move(fn);
  std::unique_lock<std::mutex> guard(lock_);
  if (shut_) return false;
  Queue(job);
  // A main thread that has not come back since the last withdrawal or
  // overrun gets no new limit: the caller goes on at once.
  const auto limit = std::chrono::milliseconds(stalled_ ? 0 : takeWithinMs_);
  if (!done_.wait_for(guard, limit, [&] { return job->Taken || job->Done; })) {
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
    stalled_ = true;
    ++withdrawn_;
    return false;
  }
  // Taken: the function holds only what it owns, so a main thread stuck in
  // it holds the caller no longer than the limit; the job is then its own.
  if (!done_.wait_for(guard, std::chrono::milliseconds(finishWithinMs_), [&] { return job->Done; })) {
    stalled_ = true;
    ++overrun_;
    return false;
  }
  if (job->Error) std::rethrow_exception(job->Error);
  return !job->Skipped;
}

void TZOLMainCalls::Post(std::function<void()> fn) {
  if (direct_) {
    try {
      fn();
    } catch (...) {
    }
    return;
  }
  auto job = std::make_shared<TJob>();
  job->Fn = std::move(fn);
  job->Posted = true;
  std::lock_guard<std::mutex> guard(lock_);
  if (shut_) return;
  Queue(std::move(job));
}

uint64_t TZOLMainCalls::TakeWithdrawn() noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  return std::exchange(withdrawn_, 0);
}

uint64_t TZOLMainCalls::TakeOverrun() noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  return std::exchange(overrun_, 0);
}

int32_t TZOLMainCalls::ServeOrWait(int fd, int timeoutMs) {
  // Without an eventfd (the system refused one) the wait falls back to a
  // short time-out, so the caller still sees its descriptor's work.
  if (wakeFd_ < 0) return Serve(timeoutMs >= 0 && timeoutMs < 20 ? static_cast<uint32_t>(timeoutMs) : 20);
  bool idle;
  {
    std::lock_guard<std::mutex> guard(lock_);
    idle = jobs_.empty();
  }
  // A call posted after the look above has written the eventfd, so the
  // poll cannot miss it.
  if (idle) {
    pollfd p[2] = {{wakeFd_, POLLIN, 0}, {fd, POLLIN, 0}};
    while (::poll(p, fd >= 0 ? 2 : 1, timeoutMs) < 0 && errno == EINTR) {
    }
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
  }
  return Serve(0);
}

int32_t TZOLMainCalls::Serve(uint32_t ms) {
  std::unique_lock<std::mutex> guard(lock_);
  stalled_ = false;
  if (jobs_.empty() && ms > 0) posted_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return !jobs_.empty(); });
  int32_t ran = 0;
  while (!jobs_.empty()) {
    TJobPtr job = std::move(jobs_.front());
    jobs_.pop_front();
    job->Taken = true;
    if (!job->Posted) done_.notify_all();
    guard.unlock();
    try {
      job->Fn();
    } catch (...) {
      job->Error = std::current_exception();
    }
    guard.lock();
    stalled_ = false;
    ++ran;
    if (job->Posted) continue;
    job->Done = true;
    done_.notify_all();
  }
  return ran;
}

void TZOLMainCalls::Shutdown() {
  std::lock_guard<std::mutex> guard(lock_);
  shut_ = true;
  for (const TJobPtr& job : jobs_) {
    job->Skipped = true;
    job->Done = true;
  }
  jobs_.clear();
  done_.notify_all();
}
