/*
 * Runs a worker loop that takes queued commands, probes one server per pass while a mode is set,
 * and then sleeps on its own connection. Pass reads the mode; Probe connects, performs the
 * handshake, raises the events and returns the code that picks the next pause. Because the thread
 * sleeps on the connection, waking that connection is what cuts a pause short for a new command or
 * for the end of the thread. The owner's thread works through the queue, the atomics and the
 * connection's stop and wake-up calls, while the good-probe count and the main/backup choice are
 * changed only by the worker.
 */
#include "protocol/checker.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "base/hostname.h"
#include "base/numbers.h"
#include "base/tag.h"
#include "base/utf8.h"
#include "client/config.h"
#include "client/normalise.h"
#include "net/connection.h"
#include "net/connmaker.h"
#include "net/linkattr.h"
#include "net/neterrors.h"
#include "net/resolver.h"
#include "net/waiter.h"
#include "protocol/logininfo.h"
#include "protocol/managerevents.h"
#include "protocol/server.h"

namespace {

// The dynamic type's readable name, for error reports.
std::string ClassNameOf(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // The demangler returns a malloc'd buffer, or null when it fails, so the text is copied into
  // name and the buffer freed with std::free, for which null is harmless.
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && plain) ? plain : mangled;
  std::free(plain);
  return name;
}

}  // namespace

void TZOLCLICheckerQueue::PushCommand(uint8_t code) {
  // The unique_ptr keeps the byte until PushItem has returned, so a push that throws frees it
  // here; only after release() does the queue own it.
  auto item = std::make_unique<uint8_t>(code);
  PushItem(item.get());
  item.release();
}

int32_t TZOLCLICheckerQueue::PopCommands(uint8_t* codes, int32_t max) {
  int32_t n = 0;
  void* item = nullptr;
  // n < max is tested first, so a full buffer takes nothing more out of the queue and the rest
  // waits for the next call.
  while (n < max && PopItem(item)) {
    std::unique_ptr<uint8_t> owned(static_cast<uint8_t*>(item));
    codes[n++] = *owned;
  }
  return n;
}

void TZOLCLICheckerQueue::FreeItem(void* item) { delete static_cast<uint8_t*>(item); }

void CheckProbeVersionLine(const std::string& line) {
  int32_t version = 0;
  if (!TryStrToInt32A(line, version)) RaiseInvalidServerResponse(u"Invalid last client version", line);
}

void CheckProbeAnswerLine(const std::string& line) {
  TTagItemListN<64> items;
  const int32_t n = ParseTagItems(items, line);
  // Only the presence of both tags counts, not their values: an AL that refuses the anonymous
  // login still passes if SV is there too.
  if (n < 1 || !FindTagItem(items, "AL") || !FindTagItem(items, "SV"))
    RaiseInvalidServerResponse(u"Could be not ZOL server", line);
}

TZOLCheckMain::TZOLCheckMain(const TZOLSetupData& settings, TZOLConnectionMaker& maker)
    : TWorkerThread("checker"), maker_(maker), connection_(maker.NewConnection(true)) {
  checkIntervalSec_ = ClampServerCheckInterval(settings.Server.Conn.CheckServerInterval);
  checkIntervalMs_ = checkIntervalSec_ * 1000;
}

TZOLCheckMain::~TZOLCheckMain() {
  // The worker must be gone before the members it uses are destroyed. Waiting without the stop
  // could last for ever, since an idle checker sleeps without a time limit.
  StopThread();
  WaitFor();
}

void TZOLCheckMain::SetEvents(TZOLCheckerEvents& h) {
  OnMainAvailable = [&h](bool alt) { h.OnCheckerMainAvailable(alt); };
  OnProbeResult = [&h](bool alt, const std::u16string& host, int32_t port, bool ok, const std::u16string& text) {
    h.OnCheckerProbeResult(alt, host, port, ok, text);
  };
  OnError = [&h](const std::u16string& text) { h.OnCheckerError(text); };
  OnInfo = [&h](const std::u16string& text) { h.OnCheckerInfo(text); };
}

void TZOLCheckMain::SetPauses(int32_t checkIntervalMs, int32_t probePauseMs) noexcept {
  checkIntervalMs_ = checkIntervalMs < 1 ? 1 : checkIntervalMs;
  probePauseMs_ = probePauseMs < 1 ? 1 : probePauseMs;
}

void TZOLCheckMain::StartCheck() {
  // Push first, then wake: the other way round, the worker could find the queue empty and go back
  // to its endless sleep.
  queue_.PushCommand(kCheckerProbeMain);
  WakeUp();
}

void TZOLCheckMain::StopCheck() {
  queue_.PushCommand(kCheckerStop);
  WakeUp();
}

void TZOLCheckMain::StopThread() noexcept {
  // The flag comes before the waits are broken, or the worker could return from one, see
  // Terminated() still false and begin another.
  Terminate();  // sets the flag, then WakeUp()
  connection_->AbortStop();
  connection_->WakeUp();
}

void TZOLCheckMain::WakeUp() noexcept { connection_->WakeUp(); }

void TZOLCheckMain::Execute() {
  connection_->Sleep(kWaitInfinite);
  while (!Terminated()) {
    // A std::exception that leaves a pass is reported and the loop goes on. The inner try keeps a
    // throwing OnError handler from ending the thread.
    try {
      Pass();
    } catch (const std::exception& e) {
      if (OnError) {
        try {
          OnError(DecodeUtf8(ClassNameOf(e) + ": " + e.what()));
        } catch (...) {
        }
      }
    }
  }
  try {
    connection_->AbortClose();
  } catch (...) {
  }
}

void TZOLCheckMain::ApplyCommands() {
  uint8_t codes[8];
  const int32_t n = queue_.PopCommands(codes, 8);
  // Oldest first, so the last command of a batch decides: a start followed by a stop ends in mode
  // 0.
  for (int32_t i = 0; i < n; ++i) {
    switch (codes[i]) {
      case kCheckerProbeMain:
      case kCheckerProbeMainAndBackup: {
        const uint8_t mode = codes[i] == kCheckerProbeMain ? 1 : 2;
        // Repeating the current mode keeps the good probes counted so far; a real change starts
        // again with three needed and with the main server.
        if (mode_.load(std::memory_order_relaxed) != mode) {
          mode_.store(mode, std::memory_order_release);
          goodNeeded_ = kGoodProbesNeeded;
          probeBackup_ = false;
          if (OnInfo) OnInfo(mode == 1 ? u"probing the main server" : u"probing the main and backup servers");
        }
        break;
      }
      case kCheckerStop:
        if (mode_.exchange(0, std::memory_order_acq_rel) != 0 && OnInfo) OnInfo(u"probing stopped");
        break;
      default:
        break;
    }
  }
}

void TZOLCheckMain::Pass() {
  if (queue_.Count() > 0) ApplyCommands();
  // Relaxed order is enough, as mode_ is written only on this thread.
  if (mode_.load(std::memory_order_relaxed) == 0) {
    connection_->Sleep(kWaitInfinite);
    return;
  }
  const int verdict = Probe();
  if (Terminated() || verdict == 2) return;
  // A new command ends this sleep early as well, so the next probe may come sooner than the pause
  // says.
  connection_->Sleep(static_cast<uint32_t>(verdict == 1 ? CheckIntervalMs() : ProbePauseMs()));
}

void TZOLCheckMain::Handshake() {
  TZOLConnection& c = *connection_;
  TZOLLinkAttr* attributes = attributes_.load();
  converter_.SetCharset(attributes->LoginInfo()->Account().CharsetName);
  std::string line;
  {
    // The probe logs in with an empty anonymous account; only the charset and the client version
    // come from the real attributes.
    TZOLLoginInfo anonymous(TZOLAccount{});
    anonymous.SetAnonymous();
    line = BuildLoginLine(attributes->ClientVersion(), anonymous, u"", 0, converter_);
  }
  c.WriteAll(line.data(), static_cast<int32_t>(line.size()));
  std::string answer;
  c.ReadLine(answer, kMaxLineBytes);
  // Must come before the line is judged, so that a time-out is reported as such and not as an
  // invalid answer.
  c.CheckReadTimeout();
  // A stop can end the read with an incomplete line, so it is not checked; Probe tests
  // Terminated() again before it reports a result.
  if (Terminated()) return;
  CheckProbeVersionLine(answer);
  c.ReadLine(answer, kMaxLineBytes);
  c.CheckReadTimeout();
  if (Terminated()) return;
  CheckProbeAnswerLine(answer);
}

int TZOLCheckMain::Probe() {
  TZOLConnection& c = *connection_;
  const bool alt = probeBackup_;
  try {
    TZOLLinkAttr* attributes = attributes_.load();
    if (!attributes || !attributes->Server() || !attributes->LoginInfo())
      throw Exception(std::string("No connect attributes for the main-server check"));
    const TZOLServerData server = attributes->Server()->Snapshot();
    c.SetHost(alt ? server.BackupAddress : server.MainAddress);
    c.SetPort(alt ? server.BackupPort : server.MainPort);
    ApplyMakerParams(c, maker_, alt ? server.BackupUseProxy : server.MainUseProxy);
    c.Connect();
    // Connect may return normally and still leave a socket error; throwing here sends it down the
    // same path as other failed probes.
    if (c.LastSocketError() != 0) RaiseConnectError(AnsiToUnicodeRaw(SysSocketErrorText(c.LastSocketError())));
    try {
      Handshake();
    } catch (...) {
      // The same connection object serves the next probe, so it is closed before the error goes on
      // to the outer handlers.
      c.AbortClose();
      throw;
    }
  } catch (const EZOLErrorConnectInterrupted&) {
    // A command woke the thread during the connect: no probe was made; the
    // queue is read at once and the probe made again if still wanted.
    return Terminated() ? 1 : 2;
  } catch (const std::exception& e) {
    if (Terminated()) return 1;
    if (OnProbeResult) OnProbeResult(alt, c.Host(), c.Port(), false, DecodeUtf8(e.what()));
    // In mode 2 a failure turns to the other server for the next probe.
    if (mode_.load(std::memory_order_relaxed) == 2) probeBackup_ = !probeBackup_;
    goodNeeded_ = kGoodProbesNeeded;
    return 1;
  }
  c.AbortClose();
  if (Terminated()) return 1;
  if (OnProbeResult) OnProbeResult(alt, c.Host(), c.Port(), true, u"OK");
  // The count runs 3, 2, 1, 0: the first two good probes return 0 and the third reaches
  // OnMainAvailable. It is not refilled here, so further good probes report again until a failure
  // or a change of mode sets it back to 3.
  if (goodNeeded_ > 0) --goodNeeded_;
  if (goodNeeded_ > 0) return 0;
  if (OnMainAvailable) OnMainAvailable(alt);
  if (mode_.load(std::memory_order_relaxed) == 2) probeBackup_ = !probeBackup_;
  return 1;
}
