// Wake-up and dispatch costs of the wait facility that every worker thread
// sleeps on, and the collector's line path.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/collector.h"
#include "net/pipewaiter.h"
#include "net/waiter.h"

namespace {

// The signal goes out before the sleep on the same thread, so each pass measures a wake-up that is
// already pending, not one thread waking another.
void BM_EventfdSignalAndSleep(benchmark::State& state) {
  TWaiter2Socket w(0);
  for (auto _ : state) {
    w.Signal();
    benchmark::DoNotOptimize(w.Sleep(1000));
  }
}
BENCHMARK(BM_EventfdSignalAndSleep);

void BM_PipeSignalAndSleep(benchmark::State& state) {
  TWaiter2LinuxPipe w(0);
  for (auto _ : state) {
    w.Signal();
    benchmark::DoNotOptimize(w.Sleep(1000));
  }
}
BENCHMARK(BM_PipeSignalAndSleep);

void CountEvent(TWaiter2EventInfo* info) { ++*static_cast<int64_t*>(info->Data); }

// One Wait over many writable sockets: the dispatch walk per reported event.
void BM_DispatchWritableSockets(benchmark::State& state) {
  // The socket count comes from the Arg values at the registration below: 1 and 64.
  const int n = static_cast<int>(state.range(0));
  TWaiter2Socket w(static_cast<uint32_t>(n));
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    fds.push_back(sv[0]);
    fds.push_back(sv[1]);
    // Only the first end of each pair is registered. The other end stays open and nothing is sent
    // on either, so the send buffer stays empty and the socket is writable again at every Wait.
    w.SetEvents(w.Register(nullptr, sv[0]), kWaitWrite);
  }
  int64_t calls = 0;
  TWaiter2WaitParams p;
  p.OnEvent = &CountEvent;
  p.Data = &calls;
  p.TimeoutMs = 1000;
  for (auto _ : state) benchmark::DoNotOptimize(w.Wait(p));
  // Items are the callbacks counted by CountEvent, so the rate is per reported event and not per
  // Wait.
  state.SetItemsProcessed(calls);
  for (int fd : fds) close(fd);
}
BENCHMARK(BM_DispatchWritableSockets)->Arg(1)->Arg(64);

// Feeds the collector from memory, so reading input costs a copy and no system call.
class TMemCollector : public TCollectorBase {
 public:
  explicit TMemCollector(std::string data) : TCollectorBase(4096), data_(std::move(data)) {}

 protected:
  uint8_t Read(uint8_t* buf, uint32_t count, uint32_t& got) override {
    got = static_cast<uint32_t>(std::min<size_t>(count, data_.size() - pos_));
    std::copy(data_.data() + pos_, data_.data() + pos_ + got, buf);
    pos_ += got;
    // Going back to the start makes the input endless. A read stops at the end of the data, so
    // with the 3968 bytes used below a request for 4096 yields 3968.
    if (pos_ == data_.size()) pos_ = 0;
    return kCollectorReadOk;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

void BM_CollectLines(benchmark::State& state) {
  std::string lines;
  for (int i = 0; i < 64; ++i) lines += std::string(60, 'a' + i % 26) + "\r\n";
  TMemCollector c(lines);
  c.DefaultTimeout = -1;
  for (auto _ : state) {
    c.StartLine(0, 1000);
    benchmark::DoNotOptimize(c.CollectAt(0));
  }
  // Each pass collects one line of 60 letters plus CR and LF, 62 bytes; this number must follow
  // the line length built above.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 62);
}
BENCHMARK(BM_CollectLines);

}  // namespace
