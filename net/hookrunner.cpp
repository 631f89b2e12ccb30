/*
 * Runs external programs on a worker thread, fed by the owner through a queue guarded by lock_.
 * Each round of Execute drops the ended programs from running_, signals those past their time,
 * fills free slots from the queue and then sleeps until a wake-up or the next poll. Log lines
 * travel back through reports_ and the counters are atomic, so neither needs lock_. On termination
 * the queue is emptied first, then polling goes on until running_ is empty.
 */
#include "net/hookrunner.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "net/runner.h"
#include "net/tick.h"

namespace {

constexpr uint32_t kHookPollMs = 20;

std::u16string Decimal(long long value) {
  const std::string s = std::to_string(value);
  return std::u16string(s.begin(), s.end());
}

// "60 s", or "250 ms" for a limit that is no whole number of seconds.
std::u16string Duration(uint32_t ms) {
  return ms % 1000 == 0 ? Decimal(ms / 1000) + u" s" : Decimal(ms) + u" ms";
}

}  // namespace

// Values below 1 become 1 before the cast; a negative one would otherwise turn into a huge size_t
// and lift the limit.
TZOLHookRunner::TZOLHookRunner(int32_t queueMax, int32_t concurrency)
    : queueMax_(static_cast<size_t>(std::max(queueMax, 1))),
      concurrency_(static_cast<size_t>(std::max(concurrency, 1))) {}

// The wait has to happen here: the members Execute uses are destroyed before the base class
// destructor runs.
TZOLHookRunner::~TZOLHookRunner() {
  Terminate();
  WaitFor();
}

bool TZOLHookRunner::Push(std::u16string program, std::vector<std::u16string> args, std::u16string startLine) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (queue_.size() >= queueMax_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(TJob{std::move(program), std::move(args), std::move(startLine)});
  }
  waiter_.Signal();
  return true;
}

void TZOLHookRunner::Report(std::u16string text) {
  reports_.PushText(std::move(text));
  if (OnReport) OnReport();
}

void TZOLHookRunner::Reap() {
  running_.erase(
      std::remove_if(running_.begin(), running_.end(), [](const TRun& run) { return ProgramEnded(run.pid); }),
      running_.end());
}

void TZOLHookRunner::StartQueued() {
  while (running_.size() < concurrency_ && !Terminated()) {
    TJob job;
    {
      // Held only while a job is taken out, so Push does not wait for a program start.
      std::lock_guard<std::mutex> g(lock_);
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    std::u16string error;
    pid_t pid = 0;
    // Its own process group: the end of a hung hook reaches what it started.
    if (StartProgram(error, job.program, job.args, kRunAndWaitMaxArgs, true, pid) != 0) {
      Report(u"ERROR: EXEC: " + ExecErrorText(job.program, error));
      continue;
    }
    running_.push_back(TRun{pid, std::move(job.program), Clock(), 0, 0});
    const int32_t now = static_cast<int32_t>(running_.size());
    if (now > mostRunning_.load()) mostRunning_.store(now);
    if (!job.startLine.empty()) Report(std::move(job.startLine));
  }
}

void TZOLHookRunner::EndOverdue(uint32_t now, bool stopping, uint32_t stopTick) {
  for (auto it = running_.begin(); it != running_.end();) {
    TRun& run = *it;
    // With the default limits a hook started at tick 1000 gets SIGTERM on the first pass at or
    // after tick 61000, and SIGKILL at least 2000 ms after that.
    if (run.stage == 0) {
      const bool overrun = TickDiff(run.started, now) >= RunLimitMs;
      if (overrun || (stopping && TickDiff(stopTick, now) >= StopGraceMs)) {
        ::kill(-run.pid, SIGTERM);
        run.stage = 1;
        run.signalled = now;
        const std::u16string what = QuoteForLog(run.program) + u" (process " + Decimal(run.pid) + u")";
        Report(overrun ? u"ERROR: EXEC: " + what + u" ran longer than " + Duration(RunLimitMs) + u": terminated"
                       : u"WARNING: EXEC: " + what + u" still running at stop: terminated");
      }
    } else if (TickDiff(run.signalled, now) >= KillGraceMs) {
      if (run.stage == 1) {
        ::kill(-run.pid, SIGKILL);
        run.stage = 2;
        run.signalled = now;
      } else if (stopping) {
        it = running_.erase(it);  // not even SIGKILL ends it (stuck in the kernel)
        continue;
      }
    }
    ++it;
  }
}

void TZOLHookRunner::Execute() {
  while (!Terminated()) {
    // Reaping comes first so that a slot freed now is filled in this same round.
    Reap();
    EndOverdue(Clock(), false, 0);
    StartQueued();
    waiter_.Sleep(running_.empty() ? kWaitInfinite : kHookPollMs);
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    dropped_ += static_cast<uint32_t>(queue_.size());
    queue_.clear();
  }
  const uint32_t stopTick = Clock();
  for (;;) {
    Reap();
    if (running_.empty()) break;
    EndOverdue(Clock(), true, stopTick);
    if (running_.empty()) break;
    // A failed wait may return at once; the usleep keeps this loop from spinning.
    if (waiter_.Sleep(kHookPollMs) == kWaitError) ::usleep(kHookPollMs * 1000);
  }
}
