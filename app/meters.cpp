// The local run modes that watch the capture side of the running engine:
// the input check of a radio line and the level meters. Each sets its
// handlers before the engine's threads start and ends when a signal stops
// the engine.
#include <cstdio>

#include "app/run.h"
#include "base/utf8.h"
#include "manager/manager.h"
#include "radio/inputcheck.h"

std::u16string TZOLRun::MeterLine(int32_t level, int32_t width) {
  const int64_t n = (static_cast<int64_t>(level) * width + 16384) / 32768;
  char head[32];
  std::snprintf(head, sizeof head, "%7d  |", level);
  std::u16string line = DecodeUtf8(head);
  const int64_t bars = n < 0 ? 0 : n;
  line.append(static_cast<size_t>(bars), u'X');
  if (width - n > 0) line.append(static_cast<size_t>(width - n), u' ');
  line += u'|';
  return line;
}

void TZOLRun::RunModeUntilStopped() {
  // The user ends these modes with a signal: that is their normal end and
  // gets no "Aborted" line.
  StartEngine();
  WaitManager();
  FlushOutput();
}

void TZOLRun::RunCheckInput(const std::u16string& spec, const std::function<void()>& opened) {
  TZOLManager& m = *manager_;
  // A line that cannot be opened ends the command before the engine starts.
  const auto check = std::make_unique<TZOLRunCheckInput>(&m, spec);
  if (opened) opened();
  TZOLShellEvents& e = m.Events();
  e.OnCaptureMeter = [this, &check](int32_t level) {
    try {
      LogLine(check->Check(level));
    } catch (const Exception& ex) {
      LogLine(u"ERROR: " + DecodeUtf8(ex.Message()));
    }
  };
  e.OnAudioEngineReinitialized = [] {};
  m.SetLogAudioStream(false);
  try {
    RunModeUntilStopped();
  } catch (...) {
    check->Close();
    throw;
  }
  check->Close();
}

void TZOLRun::RunAudioLevel(int32_t width, bool keepGain) {
  TZOLManager& m = *manager_;
  if (!keepGain) m.SetAudioGain(1.0f);
  TZOLShellEvents& e = m.Events();
  e.OnCaptureMeter = [this, width](int32_t level) { WriteLine(MeterLine(level, width)); };
  e.OnAudioEngineReinitialized = [] {};
  RunModeUntilStopped();
  m.RequestRadioEnabled(false);
}

void TZOLRun::RunServerLevel(int32_t width) {
  manager_->SetCaptureMeter(true);
  RunAudioLevel(width, true);
}
