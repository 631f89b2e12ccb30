#include "manager/maincalls.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

TZOLMainCalls::TZOLMainCalls(bool direct) : direct_(direct), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TZOLMainCalls::~TZOLMainCalls() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TZOLMainCalls::Wake() noexcept {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  // A full counter already holds a wake-up.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool TZOLMainCalls::Call(const std::function<void()>& fn) {
  if (direct_) {
    fn();
    return true;
  }
  TJob job;
  job.Fn = &fn;
  std::unique_lock<std::mutex> guard(lock_);
  if (shut_) return false;
  jobs_.push_back(&job);
  posted_.notify_one();
  Wake();
  done_.wait(guard, [&] { return job.Done; });
  if (job.Error) std::rethrow_exception(job.Error);
  return !job.Skipped;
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
  if (jobs_.empty() && ms > 0) posted_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return !jobs_.empty(); });
  int32_t ran = 0;
  while (!jobs_.empty()) {
    TJob* job = jobs_.front();
    jobs_.pop_front();
    guard.unlock();
    try {
      (*job->Fn)();
    } catch (...) {
      job->Error = std::current_exception();
    }
    guard.lock();
    job->Done = true;
    ++ran;
    done_.notify_all();
  }
  return ran;
}

void TZOLMainCalls::Shutdown() {
  std::lock_guard<std::mutex> guard(lock_);
  shut_ = true;
  for (TJob* job : jobs_) {
    job->Skipped = true;
    job->Done = true;
  }
  jobs_.clear();
  done_.notify_all();
}
