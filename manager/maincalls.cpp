#include "manager/maincalls.h"

#include <chrono>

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
  done_.wait(guard, [&] { return job.Done; });
  if (job.Error) std::rethrow_exception(job.Error);
  return !job.Skipped;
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
