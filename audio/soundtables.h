#pragma once
// Per-network sound tables: TZOLConnectSounds answers which file to play as
// the CONNECT sound for a server, port and network ("connsounds.cfg"), and
// TZOLRogerSounds which file to play as the ROGER sound for a key
// ("rogersounds.cfg"). Each re-reads its file before a lookup when the
// file's time or size changed, so the tables can be edited while the client
// runs. Both are used on the manager's thread only; reading blocks only on
// the file system.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/stringlist.h"

// One line of the connect-sound table; empty fields and port 0 mean any.
struct TZOLConnectSoundRec {
  std::u16string Server;  // lower-cased host name or address
  int32_t Port = 0;
  std::u16string Network;  // as written
  std::u16string NetworkLower;
  std::u16string SoundFile;
};
using TZOLConnectSoundArray = std::vector<TZOLConnectSoundRec>;

struct TZOLRogerSoundRec {
  std::u16string Key;
  std::u16string SoundFile;
};

// The state of a table file at its last reading: its time and size (size -1
// until the first reading), and the common refresh.
class TZOLSoundTableFile {
 public:
  explicit TZOLSoundTableFile(std::u16string fileName);
  virtual ~TZOLSoundTableFile() = default;
  TZOLSoundTableFile(const TZOLSoundTableFile&) = delete;
  TZOLSoundTableFile& operator=(const TZOLSoundTableFile&) = delete;

  // Reports a missing file, an unreadable one, something else than a regular
  // file at the name (never waited on) or a bad line; the text
  // without the manager's "ERROR: CONNECT SOUND: " prefix.
  std::function<void(const std::u16string&)> OnError;

  const std::u16string& FileName() const noexcept { return fileName_; }

 protected:
  // Re-reads the file when it changed; errors go to OnError.
  void Refresh();
  // Empties the table and reads the lines (1-based numbers); a line that
  // throws ends the reading with "line %d: %s".
  virtual void Clear() = 0;
  virtual void ReadLine(int32_t number, std::string_view line) = 0;
  // Called when every line was read.
  virtual void Done() {}

 private:
  void ReadFile();

  std::u16string fileName_;
  std::string sysName_;
  int64_t size_ = -1;
  struct timespec time_ = {};
};

class TZOLConnectSounds : public TZOLSoundTableFile {
 public:
  explicit TZOLConnectSounds(std::u16string fileName) : TZOLSoundTableFile(std::move(fileName)) {}
  // The sound of the first line that matches; false when none does.
  bool FindSound(std::u16string_view server, int32_t port, std::u16string_view network, std::u16string& soundFile);
  const TZOLConnectSoundArray& Entries() const noexcept { return entries_; }

 protected:
  void Clear() override;
  void ReadLine(int32_t number, std::string_view line) override;
  void Done() override;

 private:
  TZOLConnectSoundArray entries_;
  TZOLConnectSoundArray reading_;  // installed only when the whole file was read
};

class TZOLRogerSounds : public TZOLSoundTableFile {
 public:
  explicit TZOLRogerSounds(std::u16string fileName);
  // The sound of the key (letter case aside); false when the key is unknown.
  bool FindSound(std::u16string_view key, std::u16string& soundFile);
  int Count() const noexcept { return list_.Count(); }

 protected:
  void Clear() override;
  void ReadLine(int32_t number, std::string_view line) override;

 private:
  TUnicodeStringList<TZOLRogerSoundRec> list_;
};
