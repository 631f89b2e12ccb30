/*
 * Passes one script job at a time from the owner's thread to a worker thread and returns the
 * script's lines through a queue. Start stores the job and signals the waiter; Execute picks it
 * up, and RunJob starts the program, waits for its end and reads its output file. Cancellation and
 * termination are flags that the worker checks between these steps. Lines stay queued after
 * OnOutput until they are popped or the next job clears them, so the owner must fetch them before
 * starting another job.
 */
#include "net/executor.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "base/charset.h"
#include "base/copy.h"
#include "base/fileops.h"
#include "base/numbers.h"
#include "base/regularfile.h"
#include "net/runner.h"
#include "net/tick.h"

namespace {

// How often a running script is looked at; Start, Cancel and termination
// wake the thread sooner.
constexpr uint32_t kScriptPollMs = 20;

// A job's private directory, removed with whatever the script left in it.
class TJobDir {
 public:
  explicit TJobDir(const std::u16string& parent) {
    std::string pattern = IncludeSlashA(WideToSys(parent)) + "zolexecXXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
    // afterwards. If it fails, the constructor throws and the destructor does not run, so nothing
    // is removed.
    if (::mkdtemp(pattern.data()) == nullptr) RaiseCreateDirError(errno, pattern);
    path_ = pattern;
  }
  ~TJobDir() { TryRemoveDirTree(path_); }
  TJobDir(const TJobDir&) = delete;
  TJobDir& operator=(const TJobDir&) = delete;
  const std::string& Path() const noexcept { return path_; }

 private:
  std::string path_;
};

std::u16string Decimal(long value) {
  const std::string s = std::to_string(value);
  return std::u16string(s.begin(), s.end());
}

}  // namespace

TZOLExecutorProcess::TZOLExecutorProcess() : TWorkerThread("executor") {}

// The thread must have ended before the members go away, because Execute uses the waiter, the
// queue and the lock until its last step.
TZOLExecutorProcess::~TZOLExecutorProcess() {
  Terminate();
  WaitFor();
}

void TZOLExecutorProcess::Start(std::u16string program, std::u16string firstArg, std::u16string secondArg,
                                std::u16string tempDir) {
  {
    std::lock_guard lock(jobLock_);
    // Both flags are tested under the lock under which Execute changes pending_ to busy_, so no
    // second job can slip in between the two.
    if (pending_.load() || busy_.load()) throw Exception("Busy");
    if (tempDir.empty()) tempDir = TempDir;
    job_ = TJob{std::move(program), std::move(firstArg), std::move(secondArg), std::move(tempDir)};
    pending_.store(true, std::memory_order_release);
  }
  waiter_.Signal();
}

void TZOLExecutorProcess::Cancel() noexcept {
  if (busy_.load(std::memory_order_acquire)) cancel_.store(true, std::memory_order_release);
}

void TZOLExecutorProcess::Error(const std::u16string& text) {
  if (OnError) OnError(text);
}

void TZOLExecutorProcess::Execute() {
  waiter_.Sleep(kWaitInfinite);
  while (!Terminated()) {
    try {
      TJob job;
      bool run = false;
      {
        std::lock_guard lock(jobLock_);
        if (pending_.load()) {
          pending_.store(false);
          output_.ClearQueue();
          cancel_.store(false);
          busy_.store(true, std::memory_order_release);
          // The job is copied out so that the script runs without holding jobLock_; a Start during
          // the run then fails at once with "Busy" instead of blocking.
          job = job_;
          run = true;
        }
      }
      if (run) {
        if (RunJob(job)) {
          // Fired while busy_ is still set, so a Start made from inside this event throws "Busy".
          if (OnOutput) OnOutput();
          else output_.ClearQueue();
        }
        busy_.store(false, std::memory_order_release);
      } else {
        waiter_.Sleep(kWaitInfinite);
      }
    } catch (const std::exception& e) {
      output_.ClearQueue();
      // Without this reset, a job that threw would leave the executor busy and every later Start
      // would be refused.
      busy_.store(false, std::memory_order_release);
      Error(u"Main loop: " + IconvUtf8ToWide(e.what()));
    }
  }
}

bool TZOLExecutorProcess::RunJob(const TJob& job) {
  try {
    output_.ClearQueue();
    // Lives until RunJob returns or throws, so the directory is removed on each way out, and on
    // the normal path only after the script has ended.
    TJobDir dir(job.tempDir);
    const std::string unique = MakeUniqueName(static_cast<int32_t>(::getpid()),
                                              static_cast<int32_t>(++jobCounter_), dir.Path(), "");
    const std::string inPath = dir.Path() + "/" + unique + ".fi";
    const std::string outPath = dir.Path() + "/" + unique + ".fo";
    const std::u16string pid = Decimal(::getpid());

    std::vector<std::u16string> args = {SysToWide(inPath), SysToWide(outPath), ConfigFileName, pid,
                                        job.firstArg};
    if (!job.secondArg.empty()) args.push_back(job.secondArg);

    pid_t child = 0;
    if (StartProgram(errorText_, job.program, args, kRunAndWaitMaxArgs, true, child) != 0) {
      Error(ExecErrorText(job.program, errorText_));
      return false;
    }
    // The program line is told once the script really runs.
    if (OnLog) {
      std::u16string line = QuoteForLog(job.program);
      // Argument 3 is the process id, plain digits that need no quoting.
      for (size_t i = 0; i < args.size(); ++i) line += u" " + (i == 3 ? args[i] : QuoteForLog(args[i]));
      OnLog(line);
    }
    WaitForScript(child);
    if (!cancel_.load(std::memory_order_acquire) && !Terminated()) ReadOutput(outPath);
    // Catches a Cancel that arrived while the output was being read: the lines are dropped, and
    // clearing the flag keeps it from affecting later work.
    if (cancel_.exchange(false)) output_.ClearQueue();
    return output_.Count() > 0;
  } catch (...) {
    output_.ClearQueue();
    throw;
  }
}

// The grace time runs from the first poll that sees the termination: noticed at tick 10000 with
// 1500 ms of grace, the kill goes out at the first poll from 11500 on. The negative pid addresses
// the whole process group, so children of the script are hit too. The kill is sent once, and the
// loop still goes on until the program is reported as ended.
void TZOLExecutorProcess::WaitForScript(pid_t pid) {
  bool terminating = false, killed = false;
  uint32_t since = 0;
  while (!ProgramEnded(pid)) {
    if (Terminated() && !killed) {
      if (!terminating) {
        terminating = true;
        since = GetTickMs();
      } else if (TickDiff(since, GetTickMs()) >= StopGraceMs) {
        ::kill(-pid, SIGKILL);
        killed = true;
      }
    }
    // If the waiter fails, a plain sleep of the same length keeps the loop from spinning at full
    // speed.
    if (waiter_.Sleep(kScriptPollMs) == kWaitError) ::usleep(kScriptPollMs * 1000);
  }
}

void TZOLExecutorProcess::ReadOutput(const std::string& path) {
  TTextFile file;
  // The script wrote nothing when there is no file; what it put there instead
  // of a file (a FIFO) is refused, never waited on.
  if (!OpenTextRegularIfExists(file, path)) return;
  std::string line;
  while (!file.Eof()) {
    TextReadLnOrRaise(file, line);
    std::string text = TrimA(line);
    if (!text.empty()) output_.PushText(IconvUtf8ToWide(text));
  }
}
