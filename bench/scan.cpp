// The LF scan sits on every received line: its speed over typical line
// lengths next to a plain byte loop, and the own UTF-8 decoder.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "base/bytes.h"
#include "base/utf8.h"

namespace {

// The LF is the last byte, so a scan has to cross the whole length before it finds it. The length
// must be at least 1, since back() on an empty string is undefined.
std::string Line(std::size_t length) {
  std::string s(length, 'x');
  s.back() = '\n';
  return s;
}

void BM_ScanLF(benchmark::State& state) {
  const std::string s = Line(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ScanLF(s.data(), static_cast<std::ptrdiff_t>(s.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ByteLoop(benchmark::State& state) {
  const std::string s = Line(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const char* p = s.data();
    const char* end = p + s.size();
    // Makes the compiler treat p as unknown, so it can't work out the loop's result beforehand.
    benchmark::DoNotOptimize(p);
    while (p < end && *p != '\n') ++p;
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Utf8ToWide(benchmark::State& state) {
  // Each 16-byte piece mixes one-, two- and three-byte sequences; 63 of them pass the limit,
  // giving 1008 bytes.
  std::string s;
  while (s.size() < 1000) s += "Gr\xC3\xBC\xC3\x9F Gott \xE2\x82\xAC ";
  for (auto _ : state) benchmark::DoNotOptimize(Utf8ToWide(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

}  // namespace

BENCHMARK(BM_ScanLF)->Arg(16)->Arg(80)->Arg(1500);
// Same lengths as BM_ScanLF, so the rates compare row by row.
BENCHMARK(BM_ByteLoop)->Arg(16)->Arg(80)->Arg(1500);
BENCHMARK(BM_Utf8ToWide);
