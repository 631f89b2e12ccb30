#include "net/hookrunner.h"

#include <algorithm>

#include "net/runner.h"

namespace {

constexpr uint32_t kHookPollMs = 20;

}  // namespace

TZOLHookRunner::TZOLHookRunner(int32_t queueMax, int32_t concurrency)
    : queueMax_(static_cast<size_t>(std::max(queueMax, 1))),
      concurrency_(static_cast<size_t>(std::max(concurrency, 1))) {}

TZOLHookRunner::~TZOLHookRunner() {
  Terminate();
  WaitFor();
}

bool TZOLHookRunner::Push(std::u16string program, std::vector<std::u16string> args) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (queue_.size() >= queueMax_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(TJob{std::move(program), std::move(args)});
  }
  waiter_.Signal();
  return true;
}

void TZOLHookRunner::Reap() {
  running_.erase(std::remove_if(running_.begin(), running_.end(), [](pid_t pid) { return ProgramEnded(pid); }),
                 running_.end());
}

void TZOLHookRunner::StartQueued() {
  while (running_.size() < concurrency_ && !Terminated()) {
    TJob job;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    std::u16string error;
    pid_t pid = 0;
    if (StartProgram(error, job.program, job.args, kRunAndWaitMaxArgs, false, pid) != 0) {
      errors_.PushText(ExecErrorText(job.program, error));
      continue;
    }
    running_.push_back(pid);
    const int32_t now = static_cast<int32_t>(running_.size());
    if (now > mostRunning_.load()) mostRunning_.store(now);
  }
}

void TZOLHookRunner::Execute() {
  while (!Terminated()) {
    Reap();
    StartQueued();
    waiter_.Sleep(running_.empty() ? kWaitInfinite : kHookPollMs);
  }
  Reap();
}
