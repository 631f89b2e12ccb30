#pragma once
// Waiters woken through a self-pipe instead of an eventfd. TWaiter2Pipe owns
// the pipe and its Signal/ClearSignal; TWaiter2LinuxPipe adds the epoll set
// and is the complete waiter (the audio engine's request and acknowledgement
// hand-shakes use it). Threads as for every waiter: Signal from any thread,
// everything else from the owner. The wake-up is level-triggered: a Signal
// stays visible until a Wait or ClearSignal drains the pipe.
#include "net/waiter.h"

class TWaiter2Pipe : public TWaiter2Base {
 public:
  // Throws EWaiterErrorCreatePipe when the pipe cannot be made.
  explicit TWaiter2Pipe(uint32_t maxResources);
  ~TWaiter2Pipe() override;

  // Writes one byte; a full pipe already holds a wake-up. Throws
  // EWaiterErrorWritePipe on any other failure.
  void Signal() override;
  // Reads every pending wake-up byte; throws EWaiterErrorWritePipe on a read error.
  void ClearSignal() override;

  int PipeRead() const noexcept { return pipeRead_; }
  int PipeWrite() const noexcept { return pipeWrite_; }

 protected:
  TWaiter2Resource* WakeResource() const noexcept { return wakeResource_; }
  int WakeHandle() const noexcept { return wakeHandle_; }

 private:
  int pipeRead_ = -1;
  int pipeWrite_ = -1;
  int wakeHandle_ = -1;
  TWaiter2Resource* wakeResource_ = nullptr;
};

class TWaiter2LinuxPipe : public TWaiter2Pipe {
 public:
  // Throws EWaiterErrorCreatePipe, EWaiterErrorEpollCreate or EWaiterErrorEpollCtl.
  explicit TWaiter2LinuxPipe(uint32_t maxResources);

  void SetEvents(TWaiter2Resource* resource, uint8_t mask) override;
  // As the eventfd waiter; a reported wake-up drains all pending bytes.
  uint8_t Wait(const TWaiter2WaitParams& params) override;

 protected:
  void Unregistering(int32_t index) override;

 private:
  TEpollSet epoll_;
};
