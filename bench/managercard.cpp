// The manager with its default workers for a minute, as a station runs it:
// the real audio engine on the virtual ALSA card paced to real time (capture
// from the card's second device, playback to the card), the real sound
// player, and the real protocol logged in to the test ZOL server on
// loopback. Two runs:
// - idle: connected, nobody talks, background capture on the card;
// - relay: voice both ways in turns: a burst from the server plays out on
//   the card, then a carrier on the FILE COS line makes the client send the
//   card's capture to the server, and so on.
// Each reports the process's CPU share of one core (CPU time / wall time)
// and its resident memory at the most and at the end of the run (the end
// split into private memory and the pages of mapped libraries); the relay
// run also the frames it moved and the CPU each cost beyond the idle share
// (codec and converters included; bench_manager times the manager's own
// share of a frame). ZOL_BENCH_SECONDS shortens the runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/usage.h"
#include "tests/audio/support/soundcards.h"
#include "tests/manager/support/fakeworkers.h"
#include "tests/protocol/support/zolserver.h"

namespace {

using Clock = std::chrono::steady_clock;

TVirtualCard& Card() {
  static TVirtualCard card;
  static const bool ready = [] {
    card.AddDevices();
    // A second of a 1 kHz tone at the capture rate: what the radio says.
    RunTool("sox -n -r 44100 -c 1 -b 16 -e signed -t raw '" + card.CaptureFile() + "' synth 1 sine 1000 vol 0.3");
    return true;
  }();
  (void)ready;
  return card;
}

double Seconds() {
  const char* s = std::getenv("ZOL_BENCH_SECONDS");
  const double v = s != nullptr ? std::atof(s) : 0;
  return v > 0 ? v : 60;
}

// CPU time, wall time and resident memory over a run, sampled by Tick().
class TMeter {
 public:
  TMeter() : cpu0_(CpuSeconds()), t0_(Clock::now()) { Tick(); }
  void Tick() { maxRss_ = std::max(maxRss_, RssKiB()); }
  double Elapsed() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }
  // Sleeps in steps of a second at most, sampling the memory, until `until` s into the run.
  void SleepUntil(double until) {
    for (double left = until - Elapsed(); left > 0; left = until - Elapsed()) {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 1.0)));
      Tick();
    }
  }
  void Report(benchmark::State& state) {
    Tick();
    const double wall = Elapsed();
    state.counters["cpu_percent_of_core"] = 100.0 * Cpu() / wall;
    state.counters["rss_max_MiB"] = static_cast<double>(maxRss_) / 1024.0;
    state.counters["rss_end_MiB"] = static_cast<double>(RssKiB()) / 1024.0;
    // Private memory, and the pages of mapped files (libraries: shared with
    // every process that maps them).
    state.counters["rss_anon_end_MiB"] = static_cast<double>(StatusKiB("RssAnon")) / 1024.0;
    state.counters["rss_file_end_MiB"] = static_cast<double>(StatusKiB("RssFile")) / 1024.0;
    state.counters["seconds"] = wall;
  }
  double Cpu() const { return CpuSeconds() - cpu0_; }

 private:
  double cpu0_;
  Clock::time_point t0_;
  int64_t maxRss_ = 0;
};

// The test server and the manager logged in to it, on the card.
struct TCardRig {
  TZolTestServer server;
  TZOLWorkerOptions options;
  std::unique_ptr<TManagerRig> rig;

  TCardRig() {
    Card();
    const std::string err = server.Start({"--client", "R2XYZ:Other"});
    if (!err.empty()) throw std::runtime_error("test server: " + err);
    options.CardFactory = [](const std::string& f) {
      return std::make_unique<TPacedSoundCard>(std::make_unique<TPaSoundCard>(f));
    };
    options.StdErrFile = Card().Dir().File("pa.log");
    rig = std::make_unique<TManagerRig>(
        [](TZOLSetupData& s) {
          // The station's defaults (44.1 kHz card, both filters and gain
          // controls on), on the virtual card, without the rig's hook script.
          TZOLAudioParams defaults;
          InitAudioParams(defaults);
          s.Audio = defaults;
          s.Audio.InDevice = TVirtualCard::kMicDevice;
          s.Audio.OutDevice = TVirtualCard::kDevice;
          s.Audio.InHpfEnabled = s.Audio.OutHpfEnabled = true;
          s.Audio.InAgc.Enabled = s.Audio.OutAgc.Enabled = 1;
          s.Server.Work.RxTxHookScript.clear();
          s.System.LogExec = false;
        },
        0, server.Port(), nullptr, &options);
    rig->StartLoggedIn();
    if (rig->m->State() != MNGR_STATE_IDLE) throw std::runtime_error("not logged in");
  }
  ~TCardRig() { rig->Stop(); }
};

void BM_IdleOnCard(benchmark::State& state) {
  for (auto _ : state) {
    TCardRig r;
    // Background capture has begun once the card is read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    TMeter meter;
    meter.SleepUntil(Seconds());
    meter.Report(state);
    if (r.rig->m->State() != MNGR_STATE_IDLE) state.SkipWithError("left IDLE");
  }
}
BENCHMARK(BM_IdleOnCard)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Turns of 5 s: the server's voice, then the client's own transmission.
void BM_RelayOnCard(benchmark::State& state) {
  for (auto _ : state) {
    TCardRig r;
    TManagerRig& rig = *r.rig;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    TMeter idle;
    idle.SleepUntil(5);
    const double idleShare = idle.Cpu() / idle.Elapsed();

    TMeter meter;
    const double end = Seconds();
    int32_t turns = 0;
    bool failed = false;
    while (!failed && meter.Elapsed() + 5 < end) {
      const int32_t rx = rig.rxStopped, tx = rig.txStopped;
      failed |= r.server.Command("voice 2 25 200") != "OK";  // 25 packets of 200 ms
      meter.SleepUntil(meter.Elapsed() + 5);
      failed |= !WaitUntil([&] { return rig.rxStopped > rx && rig.m->State() == MNGR_STATE_IDLE; }, 5000);
      rig.SetCos(true);
      meter.SleepUntil(meter.Elapsed() + 5);
      rig.SetCos(false);
      failed |= !WaitUntil([&] { return rig.txStopped > tx && rig.m->State() == MNGR_STATE_IDLE; }, 5000);
      ++turns;
    }
    meter.Report(state);
    const double cpu = meter.Cpu(), wall = meter.Elapsed();
    if (failed) state.SkipWithError("a turn did not end");
    // Received: 25 packets of 5 frames a turn; sent: the blocks of 40 ms the server got.
    const double received = 125.0 * turns;
    double sent = 0;
    for (const auto& e : r.server.Entries("VOICE")) sent += static_cast<double>((e.Data.size() - 1) / 65);
    state.counters["frames_received"] = received;
    state.counters["frames_sent"] = sent;
    state.counters["idle_cpu_percent_of_core"] = 100.0 * idleShare;
    state.counters["us_per_frame_over_idle"] =
        1e6 * (cpu - idleShare * wall) / std::max(1.0, received + sent);
  }
}
BENCHMARK(BM_RelayOnCard)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
