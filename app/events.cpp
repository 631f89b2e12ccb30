/*
 * Turns run counters into a text line of rates, builds the protocol's server entry from the
 * settings, and carries a newly found backup server from the protocol thread to the main thread.
 * The entry's callback only queues the change under backupLock_ and wakes the main thread;
 * DrainBackupChanges takes the queue and applies the changes in order. The last one applied is
 * remembered and goes into server entries made later.
 */
#include <cmath>
#include <cstdio>

#include "app/run.h"
#include "base/utf8.h"
#include "manager/manager.h"
#include "client/cachefiles.h"
#include "net/resolver.h"
#include "protocol/server.h"

// Counters become rates per second: 2000 ms elapsed, 1500 ms of voice and counters 100 and 50 give
// "LP=50.0; WT=25.0; PT=2.000; ST=1.50".
std::u16string FormatRateLine(uint32_t elapsedMs, int32_t voiceMs, int32_t firstCounter, int32_t secondCounter) {
  float pt = static_cast<float>(elapsedMs) / 1000.0f;
  if (pt < 0.0f) pt = 0.0f;
  const float st = static_cast<float>(static_cast<uint32_t>(voiceMs)) / 1000.0f;
  char buf[128];
  // Elapsed time is in whole milliseconds, so only 0 lands here, and the divisions below never see
  // a zero.
  if (pt < 0.001f) {
    std::snprintf(buf, sizeof buf, "LP=INF; WT=INF; PT=%0.3f; ST=%0.2f", static_cast<double>(pt),
                  static_cast<double>(st));
  } else {
    const float lp = static_cast<float>(firstCounter) / pt;
    const float wt = static_cast<float>(secondCounter) / pt;
    std::snprintf(buf, sizeof buf, "LP=%0.1f; WT=%0.1f; PT=%0.3f; ST=%0.2f", static_cast<double>(lp),
                  static_cast<double>(wt), static_cast<double>(pt), static_cast<double>(st));
  }
  return DecodeUtf8(buf);
}

// The caller owns the entry, but its callback captures this, so the run must outlive it.
std::unique_ptr<TZOLServer> TZOLRun::MakeServerEntry() {
  auto server = std::make_unique<TZOLServer>();
  const auto& work = setup_->Server.Work;
  const auto& conn = setup_->Server.Conn;
  server->SetMain(work.ServerAddress, work.ServerPort);
  server->SetProxyModes(conn.MainServerUseProxy, conn.BackupServerUseProxy);
  if (backupFound_) server->SetBackupPair(backupAddress_, backupPort_);
  // Called on the protocol thread, which must not wait: the change is queued
  // for the main thread, which saves and logs it.
  server->OnBackupChanged = [this](const std::u16string& mainHost, const std::u16string& backupHost,
                                   int32_t mainPort, int32_t backupPort) {
    {
      std::lock_guard<std::mutex> guard(backupLock_);
      backupChanges_.push_back({mainHost, backupHost, mainPort, backupPort});
    }
    // Woken after the lock is released, so the drain need not wait for it.
    if (manager_) manager_->MainCalls().Wake();
  };
  return server;
}

void TZOLRun::DrainBackupChanges() {
  std::vector<TBackupChange> changes;
  {
    std::lock_guard<std::mutex> guard(backupLock_);
    // Swapping keeps the lock short: the protocol thread is not held up while files are saved.
    changes.swap(backupChanges_);
  }
  for (const auto& c : changes) OnBackupServerFound(c.MainHost, c.BackupHost, c.MainPort, c.BackupPort);
}

void TZOLRun::OnBackupServerFound(const std::u16string& mainHost, const std::u16string& backupHost,
                                  int32_t mainPort, int32_t backupPort) {
  // Remembered before the save, so a failed save still leaves the backup usable in this run.
  backupAddress_ = backupHost;
  backupPort_ = backupPort;
  backupFound_ = true;
  try {
    SaveBackupServer(setup_->System, mainHost, backupHost, mainPort, backupPort);
    LogLine(u"New Backup server: " + FormatSockAddrPort(backupHost, backupPort));
  } catch (const Exception& e) {
    LogLine(u"Saving backup server info: " + DecodeUtf8(e.Message()));
  }
}
