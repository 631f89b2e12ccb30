#pragma once
// The process's signal handling. The handlers of SIGINT, SIGTERM and SIGHUP
// only set flags and write the signal's number into a self-pipe; the main
// thread reads the pipe (WaitSignal) and acts outside the signal context.
// Worker threads never see these signals: the main thread blocks them while
// it creates threads (TBlockStopSignals), so the threads inherit the mask,
// and a signal that arrives meanwhile stays pending until the block ends.
#include <csignal>
#include <cstdint>

// Installs the handlers: SIGPIPE and SIGCHLD ignored, SIGINT and SIGTERM
// stop, SIGHUP reopens the log when reopenOnHup, else it is ignored. Creates
// the self-pipe; false when it cannot be made (errno set).
bool InstallSignalHandlers(bool reopenOnHup);
// Back to the default dispositions and the pipe closed (tests, exit).
void ResetSignalHandlers();

// A SIGINT or SIGTERM arrived (set by the handler, never cleared).
bool StopSignalArrived() noexcept;
// The descriptor the main thread waits on (-1 before InstallSignalHandlers).
int SignalPipeFd() noexcept;
// Waits up to timeoutMs (-1 for ever) for a signal that the handlers passed
// on and returns its number, 0 when none came.
int WaitSignal(int32_t timeoutMs) noexcept;

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread for the object's
// life; the previous mask comes back on destruction.
class TBlockStopSignals {
 public:
  TBlockStopSignals() noexcept;
  ~TBlockStopSignals();
  TBlockStopSignals(const TBlockStopSignals&) = delete;
  TBlockStopSignals& operator=(const TBlockStopSignals&) = delete;

 private:
  sigset_t old_;
};
