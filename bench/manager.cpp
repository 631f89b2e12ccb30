// The manager's own share of the two main roads, beyond the codec and the
// converters: received frames from the voice queue through the receive
// filter and gain control to the audio engine, and captured frames through
// the transmit filter and gain control into the protocol's input queue.
// The voice queue is the real one; the workers on the other side are minimal stand-ins that hand frames over
// at once, so what is timed is the manager thread's work and its hand-overs.
// A third run measures an idle client: CPU share of one core, RSS and each
// thread's wake-ups a second while the engine stand-in reports background
// capture every 40 ms.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/utf8.h"
#include "bench/usage.h"
#include "manager/manager.h"
#include "protocol/server.h"
#include "radio/radioifc.h"

namespace {

// Plays frames by giving them straight back; captures frames the bench puts in.
class TBenchAudio : public TZOLAudioPort {
 public:
  explicit TBenchAudio(TZxPoolBuffers& pool) : pool_(pool) {}
  void Start() override { running_ = true; }
  void RequestStop() noexcept override { finished_ = true; }
  void Join() noexcept override {
    void* f;
    while (captured_.PopItem(f)) pool_.ReleaseBuffer(f);
  }
  bool Running() const noexcept override { return running_; }
  bool Finished() const noexcept override { return finished_; }
  void CaptStart() override { mode_ = MNGR_AUDIO_CAPT; }
  void CaptStartBack() override { mode_ = MNGR_AUDIO_CAPT_BACK; }
  void CaptStop() override { mode_ = MNGR_AUDIO_STOP; }
  void PlayStart(int32_t, int32_t, bool) override { mode_ = MNGR_AUDIO_PLAY; }
  void PlayStop() override { mode_ = MNGR_AUDIO_STOP; }
  void Stop() override { mode_ = MNGR_AUDIO_STOP; }
  void PlayPCMArray(void* const* frames, int32_t count) override {
    pool_.FreeList().PushMany(frames, count);
    played_ += count;
  }
  void ClearPlayQueue() override {}
  void SetPlayQueueLimit(int32_t) override {}
  int32_t TakePlayDrops() override { return 0; }
  void TrimCaptureFifo() override {}
  int32_t PopCaptured(void** frames, int32_t n) override { return captured_.PopItems(frames, n); }
  int32_t QueuedFrames() const override { return 0; }
  uint8_t Mode() const noexcept override { return mode_; }
  bool Drained() const noexcept override { return true; }
  void SetSilent(bool) noexcept override {}
  void SetDeviceFailed(bool) override {}
  bool DeviceFailed() const noexcept override { return false; }
  int32_t PreCapturedFrames() const noexcept override { return 0; }
  int32_t RoundToPlayPeriod(int32_t ms) const noexcept override { return ms; }
  void SetCaptureGain(float) noexcept override {}

  TFifoThreadSafe captured_{256};
  std::atomic<int64_t> played_{0};

 private:
  TZxPoolBuffers& pool_;
  std::atomic<uint8_t> mode_{MNGR_AUDIO_STOP};
  std::atomic<bool> running_{false}, finished_{false};
};

class TBenchProtocol : public TZOLProtocolPort {
 public:
  explicit TBenchProtocol(TZOLManager& m) : m_(m) {}
  void Start() override { running_ = true; }
  void RequestStop() noexcept override { finished_ = true; }
  void Join() noexcept override {}
  bool Running() const noexcept override { return running_; }
  bool Finished() const noexcept override { return finished_; }
  void RequestTransmit(uint8_t) override {}
  void StopTransmit() override {}
  void EndOfSource() override {}
  TZOLVoiceStats GetTransmitStats() const override { return {}; }
  std::u16string GetOwnClientId() const override { return u"1"; }
  void Wake() noexcept override {
    void* f;
    while (m_.TxFifo().PopItem(f)) {
      m_.Pool().ReleaseBuffer(f);
      ++sent_;
    }
  }
  bool IsLoggedIn() const noexcept override { return true; }
  void Connect(uint32_t) override { m_.OnProtocolEvent(MCMD_PROTO_LOGGED_IN); }
  void Disconnect() override {}
  void DisconnectNow() override {}
  void EnableReceive() override {}
  void DisableReceive() override {}
  void SetStatus(uint8_t) override {}
  void PostCommand(std::unique_ptr<TZOLCLIManagerQueueRecord>) override {}
  std::u16string GetNetworkName() const override { return u"B"; }
  TZOLNetworksArray GetNetworks() const override { return {}; }
  std::atomic<int64_t> sent_{0};

 private:
  TZOLManager& m_;
  std::atomic<bool> running_{false}, finished_{false};
};

struct TBenchRig {
  // Where the PTT line's marker file goes.
  std::string dir_ = [] {
    std::string t = (std::filesystem::temp_directory_path() / "zolbenchXXXXXX").string();
    return ::mkdtemp(t.data()) != nullptr ? t : std::string("/tmp");
  }();
  TZOLSetupData setup;
  TZOLServer server;
  std::unique_ptr<TZOLManager> m;
  TBenchAudio* audio = nullptr;
  TBenchProtocol* proto = nullptr;

  TBenchRig() {
    InitAudioParams(setup.Audio);
    setup.Audio.InHpfEnabled = setup.Audio.OutHpfEnabled = true;  // both stages on: the full per-frame work
    setup.Audio.InHpfGain = 1.0f;
    setup.Audio.InAgc.Enabled = setup.Audio.OutAgc.Enabled = 1;
    TZOLManagerSettings s;
    s.Audio = &setup.Audio;
    s.System = &setup.System;
    m = std::make_unique<TZOLManager>(0, s, u"bench.cfg", nullptr, [this](TZOLManager& mg) {
      TZOLManagerWorkers w;
      auto a = std::make_unique<TBenchAudio>(mg.Pool());
      auto p = std::make_unique<TBenchProtocol>(mg);
      audio = a.get();
      proto = p.get();
      w.Audio = std::move(a);
      w.Protocol = std::move(p);
      return w;
    });
    // The protocol stand-in never dials: the server's entry only has to exist.
    server.SetMain(u"127.0.0.1", 9);
    m->LinkAttr().SetServer(&server);
    std::u16string err;
    m->SetRadioLine(ZOL_LINE_COS, u"CTRL:CTRL", err);
    // A gateway's PTT line (a marker file): released at rest.
    m->SetRadioLine(ZOL_LINE_PTT, u"FILE:" + DecodeUtf8(dir_ + "/ptt"), err);
    m->StartAll();
    m->RequestRadioEnabled(true);
  }
  ~TBenchRig() {
    m->RequestStop(u"bench");
    m->WaitForEnd();
    m.reset();
    if (dir_ != "/tmp") {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  void* Frame() {
    void* f = nullptr;
    while (m->Pool().FreeList().PopMany(&f, 1) != 1) std::this_thread::yield();
    auto* s = static_cast<int16_t*>(f);
    for (int i = 0; i < TZOLManager::kFrameSamples; ++i) s[i] = static_cast<int16_t>((i * 37) % 4000 - 2000);
    return f;
  }
};

constexpr int kBatchFrames = 500;

void BM_ReceivePathPerFrame(benchmark::State& state) {
  TBenchRig rig;
  rig.m->VoiceQueue().PushPlayStart(TZOLClientRec());
  int64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatchFrames; ++i) rig.m->VoiceQueue().PushPlayData(rig.Frame());
    expected += kBatchFrames;
    rig.m->OnProtocolEvent(MCMD_PROTO_VOICE);
    while (rig.audio->played_ < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatchFrames);
}
BENCHMARK(BM_ReceivePathPerFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TransmitPathPerFrame(benchmark::State& state) {
  TBenchRig rig;
  rig.m->RequestConnectEnabled(true);
  while (rig.m->State() != MNGR_STATE_IDLE) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rig.m->Post(MCMD_CHANNEL_CARRIER, 0, 0, 1);  // the CTRL line reads the carrier
  while (rig.m->State() != MNGR_STATE_TX_REQUESTED) {
    rig.m->OnAudioCapture(100, MNGR_AUDIO_CAPT_BACK);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int64_t expected = 0;
  for (auto _ : state) {
    // One engine period of five frames per capture report.
    for (int p = 0; p < kBatchFrames / 5; ++p) {
      for (int i = 0; i < 5; ++i) rig.audio->captured_.PushItem(rig.Frame());
      rig.m->OnAudioCapture(100 | MNGR_LEVEL_FLAG, MNGR_AUDIO_CAPT);
    }
    expected += kBatchFrames;
    while (rig.proto->sent_ < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatchFrames);
}
BENCHMARK(BM_TransmitPathPerFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Idle, connected, background capture reported every 40 ms for 10 s.
void BM_IdleClient(benchmark::State& state) {
  for (auto _ : state) {
    TBenchRig rig;
    rig.m->RequestConnectEnabled(true);
    while (rig.m->State() != MNGR_STATE_IDLE) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double cpu0 = CpuSeconds();
    const std::map<std::string, int64_t> wakeups0 = ThreadWakeups();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 250; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      rig.m->OnAudioCapture(200, MNGR_AUDIO_CAPT_BACK);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_percent_of_core"] = 100.0 * (CpuSeconds() - cpu0) / wall;
    state.counters["rss_MiB"] = static_cast<double>(RssKiB()) / 1024.0;
    // The bench's own thread wakes for every report it stands in for.
    for (const auto& [name, n] : ThreadWakeups()) {
      const auto before = wakeups0.find(name);
      if (name.rfind("bench_", 0) == 0) continue;
      state.counters["wakeups_per_s/" + name] =
          static_cast<double>(n - (before != wakeups0.end() ? before->second : 0)) / wall;
    }
  }
}
BENCHMARK(BM_IdleClient)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
