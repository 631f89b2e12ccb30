#pragma once
// TZOLServer: the servers the client may use for one configured network:
// the main server from the configuration, the backup server a main server
// announces at login, and which of them (0 main, 1 backup, 2 forced backup)
// the client manager chose for the current connection.
//
// Threads: the application shell fills the entry before the engine starts;
// then the protocol thread calls SetBackup and MarkUsed, the manager writes
// the server kind and reads the addresses, the checker reads them for its
// probes. Every field is read and written under the entry's lock; Snapshot
// gives one consistent copy. OnBackupChanged runs on the protocol thread
// after the lock is released; it must not block.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/datetime.h"

// Server kinds of the current connection.
constexpr uint8_t kServerKindMain = 0;
constexpr uint8_t kServerKindBackup = 1;
constexpr uint8_t kServerKindForced = 2;

// One consistent copy of an entry's fields.
struct TZOLServerData {
  std::u16string MainAddress;
  std::u16string LastMainAddress;
  int32_t MainPort = 0;
  int32_t LastMainPort = 0;
  std::u16string BackupAddress;      // empty: no backup server known
  std::u16string LastBackupAddress;
  int32_t BackupPort = 0;            // 0: no backup server known
  int32_t LastBackupPort = 0;
  std::u16string Network;            // joined at the last completed login
  std::u16string LastNetwork;
  DateTime LastUsedTime = 0;
  uint8_t Used = 0;
  uint8_t MainUseProxy = 0;          // proxy mode: 0 not set, 1 off, 2 on
  uint8_t BackupUseProxy = 0;
  uint8_t ServerKind = kServerKindMain;
};

class TZOLServer {
 public:
  // (main address, backup address, main port, backup port)
  using TBackupChanged = std::function<void(const std::u16string& mainAddress,
                                            const std::u16string& backupAddress, int32_t mainPort,
                                            int32_t backupPort)>;

  TZOLServer() = default;
  TZOLServer(const TZOLServer&) = delete;
  TZOLServer& operator=(const TZOLServer&) = delete;

  // Set by the shell before the entry is shared.
  TBackupChanged OnBackupChanged;

  void SetMain(const std::u16string& address, int32_t port);
  // Stores a backup pair as it is (the shell's cached pair).
  void SetBackupPair(const std::u16string& address, int32_t port);
  void SetProxyModes(uint8_t mainUseProxy, uint8_t backupUseProxy);
  void SetServerKind(uint8_t kind);

  // A backup server announced at login. Only on the main server (kind 0);
  // nothing when the pair is already stored; an incomplete pair (empty
  // address or port 0) clears it. Calls OnBackupChanged for every change
  // of the stored pair, and for an incomplete pair on an entry without one.
  void SetBackup(const std::u16string& address, int32_t port);
  // Records a completed login to network.
  void MarkUsed(const std::u16string& network);

  TZOLServerData Snapshot() const;
  uint8_t ServerKind() const;

 private:
  mutable std::mutex lock_;
  TZOLServerData data_;
};
