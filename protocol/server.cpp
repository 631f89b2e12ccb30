/*
 * Guards one server entry with a single lock: setters change the fields in place, and readers get
 * a copy that cannot mix old and new values. Announcing a backup is the one change that also
 * notifies a listener, which happens after the lock is released.
 */
#include "protocol/server.h"

void TZOLServer::SetMain(const std::u16string& address, int32_t port) {
  std::lock_guard<std::mutex> guard(lock_);
  data_.MainAddress = address;
  data_.MainPort = port;
}

void TZOLServer::SetBackupPair(const std::u16string& address, int32_t port) {
  std::lock_guard<std::mutex> guard(lock_);
  data_.BackupAddress = address;
  data_.BackupPort = port;
}

void TZOLServer::SetProxyModes(uint8_t mainUseProxy, uint8_t backupUseProxy) {
  std::lock_guard<std::mutex> guard(lock_);
  data_.MainUseProxy = mainUseProxy;
  data_.BackupUseProxy = backupUseProxy;
}

void TZOLServer::SetServerKind(uint8_t kind) {
  std::lock_guard<std::mutex> guard(lock_);
  data_.ServerKind = kind;
}

uint8_t TZOLServer::ServerKind() const {
  std::lock_guard<std::mutex> guard(lock_);
  return data_.ServerKind;
}

void TZOLServer::SetBackup(const std::u16string& address, int32_t port) {
  std::u16string mainAddress, backupAddress;
  int32_t mainPort = 0, backupPort = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (data_.ServerKind != kServerKindMain) return;
    // An incomplete pair such as a name with port 0 differs from an empty entry, so it passes this
    // test, is cleared again and still notifies.
    if (address == data_.BackupAddress && port == data_.BackupPort) return;
    if (address.empty() || port == 0) {
      data_.BackupAddress.clear();
      data_.BackupPort = 0;
    } else {
      data_.BackupAddress = address;
      data_.BackupPort = port;
    }
    // Copied under the lock so the callback gets a matching set and may itself call into the entry
    // without deadlock.
    mainAddress = data_.MainAddress;
    backupAddress = data_.BackupAddress;
    mainPort = data_.MainPort;
    backupPort = data_.BackupPort;
  }
  if (OnBackupChanged) OnBackupChanged(mainAddress, backupAddress, mainPort, backupPort);
}

void TZOLServer::MarkUsed(const std::u16string& network) {
  // The clock is read before locking to keep the locked part short.
  const DateTime now = DateTimeNow();
  std::lock_guard<std::mutex> guard(lock_);
  data_.LastMainAddress = data_.MainAddress;
  data_.LastMainPort = data_.MainPort;
  data_.LastBackupAddress = data_.BackupAddress;
  data_.LastBackupPort = data_.BackupPort;
  data_.LastNetwork = network;
  data_.Network = network;
  data_.Used = 1;
  data_.LastUsedTime = now;
}

TZOLServerData TZOLServer::Snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return data_;
}
