#pragma once
// A stand-in for the client manager around a real listener and a real command
// thread on loopback: it owns the manager's command queue, runs a thread that
// takes the records posted to it and answers the channel requests the way the
// manager and the protocol do (a text answer while "logged in", the code
// "not connected" otherwise), and hands accepted connections to the command
// thread with a counting request id.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command/commandthread.h"
#include "command/listener.h"
#include "command/settings.h"
#include "tests/net/support/waits.h"

struct TSeenRecord {
  uint8_t Code = 0;
  uint8_t Flag = 0;
  int32_t Param = 0;
  uint32_t RequestId = 0;
  uint32_t Source = 0;
  std::u16string WText1, WText2;
  bool HasObj = false;
};

// What the stub's command thread names as its configuration.
inline constexpr char kStubConfigIdentity[] = "/etc/zol/zol.cfg";

class TStubManager {
 public:
  // clock: the command thread's clock (unset: the system's).
  explicit TStubManager(TZOLCommandSettings settings, bool logChannelCommands = false,
                        uint32_t busyGraceMs = kChannelBusyGraceMs, std::function<uint32_t()> clock = nullptr);
  ~TStubManager();
  TStubManager(const TStubManager&) = delete;
  TStubManager& operator=(const TStubManager&) = delete;

  uint16_t CommandPort() const { return commandPort_; }
  uint16_t AmplitudePort() const { return amplitudePort_; }
  TZOLCLICommandThread& Thread() { return *thread_; }

  // Waits until a record of the code arrived (ms at most); the last one.
  bool WaitFor(uint8_t code, TSeenRecord* out = nullptr, int ms = kEventWaitMs);
  std::vector<TSeenRecord> Records();
  std::vector<std::u16string> LogLines();
  std::vector<std::u16string> StopReasons();
  // Hands an accepted socket (code 40 or 41) to the command thread the way
  // the listener's handler does: its owner is looked up now.
  void HandOver(uint8_t code, int socket);
  // Stops the command thread and waits for its end record.
  void StopThread();

  std::atomic<bool> LoggedIn{true};
  std::atomic<bool> Answering{true};  // false: channel requests stay unanswered
  std::atomic<uint32_t> Uptime{65};
  // Text answers by request code; "+OK\r\n" when a code has none.
  void SetAnswer(uint8_t code, std::string text);
  // The answer to the next request of the code only, handed over as it is:
  // a long answer then costs no copy between request and reply.
  void SetNextAnswer(uint8_t code, std::string text);

 private:
  void Run();
  void Dispatch(std::unique_ptr<TZOLCLIManagerQueueRecord> rec);
  void Wake();

  TZOLCLIManagerQueue queue_{128};
  std::unique_ptr<TZOLCLICommandThread> thread_;
  std::unique_ptr<TZOLCLIListenerSNPS> listener_;
  uint16_t commandPort_ = 0;
  uint16_t amplitudePort_ = 0;
  uint32_t counter_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  bool woken_ = false;
  bool stop_ = false;
  std::vector<TSeenRecord> seen_;
  std::vector<std::u16string> log_;
  std::vector<std::u16string> stops_;
  std::map<uint8_t, std::string> answers_;
  std::map<uint8_t, std::deque<std::string>> nextAnswers_;
  std::thread manager_;
};
