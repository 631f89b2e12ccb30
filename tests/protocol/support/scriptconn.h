#pragma once
// A connection that hands out a fixed text, for the list readers: every
// Recv gives the next few bytes, waits always report data, and the end of
// the text is a peer close.
#include <atomic>
#include <string>

#include "net/connection.h"

class TScriptConnection : public TZOLConnection {
 public:
  explicit TScriptConnection(std::string input, int32_t chunk = 7);

  std::string Input;
  size_t Pos = 0;
  int32_t Chunk;
  std::atomic<int> WakeUps{0};

  bool IsOpen() const override { return true; }
  uint8_t Recv(void* buffer, int32_t length, int32_t& count) override;
  uint8_t Send(const void* buffer, int32_t length, int32_t& count) override;
  void Close() override { ResetState(); }
  uint8_t Sleep(uint32_t) override;
  uint8_t WaitReadable(uint32_t) override;
  uint8_t WaitReadWrite(uint32_t) override;
  uint8_t WaitEvents(uint32_t, uint8_t) override;
  void WakeUp() override { ++WakeUps; }
  void ClearWakeUp() override {}
  int32_t LastSocketError() const override { return 0; }
  int AsyncConnectStart() override;
  int AsyncConnectStep(uint32_t) override;
  int AsyncConnectCheckTimeout(uint32_t) override;
  void AsyncConnectReset() override {}
  void AsyncConnectReportError(int32_t) override {}
  int32_t AsyncRemainingMs() const override { return 0; }
  uint8_t AsyncWaitMask() const override { return 0; }
};
