#pragma once
// TZOLCheckMain: the main-server checker. While the client sits on a backup
// server, this worker thread probes the main server with a short anonymous
// handshake on a connection of its own (connect, login line, two answer
// lines that must look like a ZOL server's, close). Three good probes in a
// row, ProbePauseMs apart, report the main server as available; a failure
// waits CheckIntervalMs and starts the count again.
//
// Threads: the owner (the client manager) calls SetConnectAttributes before
// the first StartCheck, then StartCheck, StopCheck and StopThread from its
// own thread; commands travel through a thread-safe queue and a wake-up of
// the connection. Probes and every event run on the checker's thread, which
// blocks only on its connection (connect, reads and writes with their
// time-outs, the pauses); StopThread ends each of those waits.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/charset.h"
#include "base/fifo.h"
#include "base/thread.h"

class TZOLConnection;
class TZOLConnectionMaker;
class TZOLLinkAttr;
class TZOLCheckerEvents;
struct TZOLSetupData;

// Commands of the checker's queue.
constexpr uint8_t kCheckerProbeMain = 0;
constexpr uint8_t kCheckerProbeMainAndBackup = 1;
constexpr uint8_t kCheckerStop = 2;

// The checker's command queue: each item is one heap byte holding a command.
class TZOLCLICheckerQueue : public TFifoThreadSafe {
 public:
  TZOLCLICheckerQueue() : TFifoThreadSafe(16) {}
  ~TZOLCLICheckerQueue() override { ClearQueue(); }
  void PushCommand(uint8_t code);
  // Up to max commands, oldest first; returns how many were taken.
  int32_t PopCommands(uint8_t* codes, int32_t max);

 protected:
  void FreeItem(void* item) override;
};

// The checks a probe makes of the server's two answer lines; each throws
// EZOLErrorInvalidServerResponse naming what is wrong and quoting the line.
void CheckProbeVersionLine(const std::string& line);
void CheckProbeAnswerLine(const std::string& line);

class TZOLCheckMain : public TWorkerThread {
 public:
  static constexpr int32_t kGoodProbesNeeded = 3;
  static constexpr int32_t kProbePauseMs = 3000;
  static constexpr int32_t kMaxLineBytes = 4096;

  // Reads [Server] CheckServerInterval from the settings; the maker is not
  // owned and must outlive this object.
  TZOLCheckMain(const TZOLSetupData& settings, TZOLConnectionMaker& maker);
  ~TZOLCheckMain() override;

  // Points the three events at the manager's handlers, which must outlive
  // the thread; call before Start().
  void SetEvents(TZOLCheckerEvents& handler);
  // Not owned; must be set before the first StartCheck and outlive probing.
  void SetConnectAttributes(TZOLLinkAttr* attributes) noexcept { attributes_.store(attributes); }
  // Queue a command and wake the thread; never block.
  void StartCheck();
  void StopCheck();
  // Ends the thread: stops the connection and wakes the worker. Never blocks.
  void StopThread() noexcept;

  // Shortens the pauses for tools and tests (milliseconds, at least 1); takes
  // effect at the next pause.
  void SetPauses(int32_t checkIntervalMs, int32_t probePauseMs) noexcept;

  int32_t CheckIntervalSec() const noexcept { return checkIntervalSec_; }
  int32_t CheckIntervalMs() const noexcept { return checkIntervalMs_.load(std::memory_order_relaxed); }
  int32_t ProbePauseMs() const noexcept { return probePauseMs_.load(std::memory_order_relaxed); }
  // 0 idle, 1 probing the main server, 2 main and backup alternately.
  uint8_t Mode() const noexcept { return mode_.load(std::memory_order_acquire); }

  // Events, set before Start(); all run on the checker's thread.
  std::function<void(bool alt)> OnMainAvailable;
  std::function<void(bool alt, const std::u16string& host, int32_t port, bool ok, const std::u16string& text)>
      OnProbeResult;
  std::function<void(const std::u16string& text)> OnError;
  std::function<void(const std::u16string& text)> OnInfo;  // the checker's own notes

 protected:
  void Execute() override;
  void WakeUp() noexcept override;

 private:
  void Pass();
  void ApplyCommands();
  // 1: a verdict or a failure, wait the check interval; 0: good, more needed;
  // 2: the connect was cut short by a command, no probe made.
  int Probe();
  void Handshake();

  TZOLConnectionMaker& maker_;
  std::atomic<TZOLLinkAttr*> attributes_{nullptr};
  std::unique_ptr<TZOLConnection> connection_;
  TAnsiUnicodeConverter converter_;
  TZOLCLICheckerQueue queue_;

  std::atomic<uint8_t> mode_{0};
  bool probeBackup_ = false;
  int32_t goodNeeded_ = kGoodProbesNeeded;
  int32_t checkIntervalSec_ = 10;
  std::atomic<int32_t> checkIntervalMs_{10000};
  std::atomic<int32_t> probePauseMs_{kProbePauseMs};
};
