#pragma once
// The two cache files in the write directory: the backup-server cache (per
// main server and port, the backup server it last announced) and the
// dynamic-password cache (per account e-mail address and server, the last
// dynamic password handed out). Each file is read whole into an array,
// looked up or changed in memory and written whole again; changes replace the
// file through the rewrite protector so that a crash leaves the old or the
// new file. The dynamic-password cache holds secrets: it is only ever written
// with mode 0600. Plain functions without shared state, called by the shell
// and the manager; they block on the file system. File errors raise the
// EFileException family of base/fileops.h.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TZOLSystemParameters;

struct TBackupServerArrayRecord {
  std::u16string MainServer;  // ASCII lower case, Unicode form of IDN labels
  std::u16string BackupServer;
  std::string TimeStamp;  // yyyymmddhhnnss
  int32_t MainPort = 0;
  int32_t BackupPort = 0;

  bool operator==(const TBackupServerArrayRecord&) const = default;
};
using TBackupServerArray = std::vector<TBackupServerArrayRecord>;

struct TDynPassArrayRecord {
  std::u16string EMail;
  std::u16string Server;
  std::u16string Password;
  std::string TimeStamp;  // yyyymmddhhnnss

  bool operator==(const TDynPassArrayRecord&) const = default;
};
using TDynPassArray = std::vector<TDynPassArrayRecord>;

// The first 65 bytes of every backup-server cache file written.
inline constexpr std::string_view kBackupServersFileHeader =
    "# This file was created automatically.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n";
inline constexpr std::u16string_view kDefaultBackupServersFileName = u"backupserver1.dat";
inline constexpr std::u16string_view kDefaultDynPassFileName = u"dynpass1.dat";

// The cache files' places in the write directory (default names when the
// [System] keys are empty).
std::u16string BackupServersFilePath(const TZOLSystemParameters& system);
std::u16string DynPassFilePath(const TZOLSystemParameters& system);

// Reads the backup-server cache (empty list when the file does not exist).
// Like every reader here it opens the name without waiting on what is there
// and takes only a regular file: anything else (a FIFO) raises "File \"...\"
// is a FIFO, not a regular file: refused". Bad lines are dropped;
// needsRewrite tells that the file differs from what the list would write.
// An error inside a line raises "line %d: %s".
void ReadBackupServersFile(const std::string& fileName, TBackupServerArray& list, bool& needsRewrite);
// Creates or replaces the file directly: the header, then one LF-ended line
// per record. A failed write deletes the partly written file and raises. A
// link or anything but a plain file at that name is refused (never written
// through or waited on), as by WriteDynPassFile. A
// text holding CR, LF or "|" cannot be a field: it raises "Invalid character
// in a cache file field" before the file is touched (the same for every
// writer and saver below).
void WriteBackupServersFile(const std::string& fileName, const TBackupServerArray& list);

// Reads the dynamic-password cache; true when a time stamp had to be made up
// (the file would be written differently). Malformed lines are skipped.
bool ReadDynPassFile(const std::string& fileName, TDynPassArray& list);
// Creates or replaces the file directly with mode 0600 (also when it existed
// with another mode, whatever the umask). A failed write deletes the file.
void WriteDynPassFile(const std::string& fileName, const TDynPassArray& list);

// Records that mainServer:mainPort now announces backupServer:backupPort
// (the main server matched without regard to ASCII case).
void SaveBackupServer(const TZOLSystemParameters& system, std::u16string_view mainServer,
                      std::u16string_view backupServer, int32_t mainPort, int32_t backupPort);
// The cached backup server of mainServer: the record of the same port, else
// the newest of the host's other ports. False with the outputs unchanged when
// nothing is cached.
bool LoadBackupServer(const TZOLSystemParameters& system, std::u16string_view mainServer, int32_t mainPort,
                      std::u16string& backupServer, int32_t& backupPort);

// Records a received dynamic password for eMail and server.
void SaveDynamicPassword(const TZOLSystemParameters& system, std::u16string_view eMail,
                         std::u16string_view server, std::u16string_view password);
// exact: the password of eMail on server; newestForEMail: the newest password
// of eMail on any server. Both empty when nothing is cached. A file the
// reader wants rewritten is replaced through the rewrite protector before
// the call returns.
void FindDynamicPassword(const TZOLSystemParameters& system, std::u16string_view eMail,
                         std::u16string_view server, std::u16string& newestForEMail, std::u16string& exact);

// "[" + eMail + "/" + server + "]": the key as log lines show it.
std::u16string DynPassKeyText(std::u16string_view eMail, std::u16string_view server);
