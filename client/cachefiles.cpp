#include "client/cachefiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <functional>

#include "base/charset.h"
#include "base/datetime.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/fileops.h"
#include "base/hostname.h"
#include "base/numbers.h"
#include "base/parsers.h"
#include "base/paths.h"
#include "base/regularfile.h"
#include "base/staged.h"
#include "base/utf8.h"
#include "client/config.h"

namespace {

constexpr mode_t kSecretMode = 0600;

std::string NowStamp() { return FormatFileTimestamp(DateTimeNow()); }

bool IsCommentOrEmpty(const std::string& line) { return line.empty() || line[0] == '#' || line[0] == ';'; }

// Writes the whole content into a new or truncated file and closes it; a
// failure deletes what was written and raises. The name is never followed
// when it is a link (that fails with ELOOP) and only a plain file is
// written. A secret file is created with exactly 0600 and an existing one
// is narrowed to 0600 before any byte goes in.
void WriteWholeFile(const std::string& fileName, const std::string& content, bool secret) {
  const int flags = O_WRONLY | O_NOFOLLOW;
  TRegularOpen r = OpenRegularNoWait(fileName, flags | O_CREAT | O_EXCL, secret ? kSecretMode : 0666);
  if (r.Error == EEXIST) r = OpenRegularNoWait(fileName, flags);
  if (r.Refused != nullptr) RaiseRefusedFile(fileName, r.Refused);
  RaiseFileCreateError(r.Error, fileName);
  const int fd = r.Fd;
  int e = 0;
  if (secret && (r.Stat.st_mode & 07777) != kSecretMode && ::fchmod(fd, kSecretMode) != 0) e = errno;
  if (e != 0) {
    ::close(fd);
    RaiseFileCreateError(e, fileName);
  }
  if (::ftruncate(fd, 0) != 0) e = errno;
  for (size_t done = 0; e == 0 && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) e = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && e == 0 && errno != EINTR) e = errno;
  if (e != 0) {
    TryDeleteFile(fileName);
    RaiseFileWriteError(e, fileName);
  }
}

// Replaces path through the rewrite protector, staged in path's own
// directory: write() fills the staged file, then the new file takes the old
// one's place in one step (a link at path is replaced, not followed). A
// secret file comes out 0600 whatever the old one's mode.
void RewriteProtected(const std::string& path, bool secret, const std::function<void(const std::string&)>& write) {
  std::string full = ExpandFileNameA(path);
  TFileRewriteProtector protector(full, DirOfPathA(full), secret ? TStagedMode::Private : TStagedMode::KeepOld);
  write(protector.StagedFileName);
  protector.Commit();
}

// A host field as text: the Unicode form of ASCII (IDNA) names, else UTF-8;
// always ASCII lower case.
std::u16string HostFieldText(const std::string& field, bool& needsRewrite) {
  std::u16string host;
  if (IsAscii7A(field)) {
    host = HostToUnicode(field);
    if (host.size() != field.size()) needsRewrite = true;
  } else {
    host = DecodeUtf8(field);
  }
  return AsciiLowerCaseU(host);
}

void ReadBackupLine(const std::string& raw, TBackupServerArray& list, bool& needsRewrite) {
  std::string line = TrimA(raw);
  if (IsCommentOrEmpty(line)) return;
  std::array<TSplitField, 8> fields{};
  int32_t count = SplitLineFields(line, '|', fields);
  std::string mainHost, mainPortText, backupHost, backupPortText;
  if (count >= 4) {
    mainHost = TrimA(fields[0].View());
    mainPortText = TrimA(fields[1].View());
    backupHost = TrimA(fields[2].View());
    backupPortText = TrimA(fields[3].View());
  }
  TBackupServerArrayRecord rec;
  if (count < 4 || mainHost.empty() || backupHost.empty() ||
      !TryBufToPort(mainPortText.data(), static_cast<std::ptrdiff_t>(mainPortText.size()), rec.MainPort) ||
      !TryBufToPort(backupPortText.data(), static_cast<std::ptrdiff_t>(backupPortText.size()), rec.BackupPort)) {
    needsRewrite = true;  // dropped: the rewritten file leaves it out
    return;
  }
  rec.MainServer = HostFieldText(mainHost, needsRewrite);
  rec.BackupServer = HostFieldText(backupHost, needsRewrite);
  std::string stamp = count >= 5 ? TrimA(fields[4].View()) : std::string();
  DateTime dt = 0;
  if (stamp.size() == 14 && TryParseTimestamp(stamp, dt)) {
    rec.TimeStamp = FormatFileTimestamp(dt);
  } else {
    needsRewrite = true;
    rec.TimeStamp = NowStamp();
  }
  list.push_back(std::move(rec));
}

// One text as a field of a cache line. A line break (the reader also ends a
// line at a lone CR) would start a record of its own and a "|" would shift
// the fields, so a host name announced by a server could forge the cached
// backup server of another main server. Such a text is refused, not written.
// Nothing a reader has taken from a file holds one, so a rewrite never fails
// here.
std::string FieldText(std::u16string_view text) {
  for (char16_t c : text)
    if (c == u'\r' || c == u'\n' || c == u'|') throw Exception("Invalid character in a cache file field");
  return EncodeUtf8(text);
}

std::string BackupServersText(const TBackupServerArray& list) {
  std::string text(kBackupServersFileHeader);
  for (const TBackupServerArrayRecord& rec : list) {
    text += FieldText(rec.MainServer) + "|" + std::to_string(rec.MainPort) + "|" + FieldText(rec.BackupServer) +
            "|" + std::to_string(rec.BackupPort) + "|" + rec.TimeStamp + "\n";
  }
  return text;
}

std::string DynPassText(const TDynPassArray& list) {
  std::string text;
  for (const TDynPassArrayRecord& rec : list) {
    text += FieldText(rec.EMail) + "|" + FieldText(rec.Server) + "|" + FieldText(rec.Password) + "|" +
            rec.TimeStamp + "\n";
  }
  return text;
}

// The "|"-separated fields of a line (every one, also empty ones).
std::vector<std::string_view> SplitAll(std::string_view line) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = line.find('|');
    parts.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return parts;
    line.remove_prefix(at + 1);
  }
}

void WriteBackupServersProtected(const std::string& path, const TBackupServerArray& list) {
  RewriteProtected(path, false, [&](const std::string& staged) { WriteBackupServersFile(staged, list); });
}

}  // namespace

std::u16string BackupServersFilePath(const TZOLSystemParameters& system) {
  const std::u16string& name = system.BackupServersFileName;
  return WorkFilePath(name.empty() ? kDefaultBackupServersFileName : std::u16string_view(name), system);
}

std::u16string DynPassFilePath(const TZOLSystemParameters& system) {
  const std::u16string& name = system.DynamicPasswordFileName;
  return WorkFilePath(name.empty() ? kDefaultDynPassFileName : std::u16string_view(name), system);
}

void ReadBackupServersFile(const std::string& fileName, TBackupServerArray& list, bool& needsRewrite) {
  list.clear();
  needsRewrite = false;
  TTextFile file;
  if (!OpenTextRegularIfExists(file, fileName)) return;
  std::string line;
  int32_t lineNumber = 0;
  while (!file.Eof()) {
    TextReadLnOrRaise(file, line);
    ++lineNumber;
    if (lineNumber == 1) line.erase(0, static_cast<size_t>(Utf8BomLength(line.data(), std::ssize(line))));
    try {
      ReadBackupLine(line, list, needsRewrite);
    } catch (const std::exception& e) {
      throw Exception("line " + std::to_string(lineNumber) + ": " + e.what());
    }
  }
}

void WriteBackupServersFile(const std::string& fileName, const TBackupServerArray& list) {
  WriteWholeFile(fileName, BackupServersText(list), false);
}

bool ReadDynPassFile(const std::string& fileName, TDynPassArray& list) {
  list.clear();
  bool needsRewrite = false;
  TTextFile file;
  if (!OpenTextRegularIfExists(file, fileName)) return false;
  std::string raw;
  while (!file.Eof()) {
    TextReadLnOrRaise(file, raw);
    std::string line = TrimA(raw);
    if (IsCommentOrEmpty(line)) continue;
    std::vector<std::string_view> parts = SplitAll(line);
    if (parts.size() < 3) continue;
    std::string eMail = TrimA(parts[0]);
    std::string password = TrimA(parts[2]);
    if (eMail.empty() || password.empty()) continue;
    TDynPassArrayRecord rec;
    rec.TimeStamp = parts.size() >= 4 ? TrimA(parts[3]) : std::string();
    if (rec.TimeStamp.size() != 14) {
      needsRewrite = true;
      rec.TimeStamp = NowStamp();
    }
    rec.EMail = DecodeUtf8(eMail);
    rec.Server = DecodeUtf8(TrimA(parts[1]));
    rec.Password = DecodeUtf8(password);
    list.push_back(std::move(rec));
  }
  return needsRewrite;
}

void WriteDynPassFile(const std::string& fileName, const TDynPassArray& list) {
  WriteWholeFile(fileName, DynPassText(list), true);
}

void SaveBackupServer(const TZOLSystemParameters& system, std::u16string_view mainServer,
                      std::u16string_view backupServer, int32_t mainPort, int32_t backupPort) {
  std::string path = WideToSys(BackupServersFilePath(system));
  TBackupServerArray list;
  bool needsRewrite = false;
  // Whatever the reader wants rewritten goes out with the protected write below.
  ReadBackupServersFile(path, list, needsRewrite);
  std::u16string key = AsciiUpperCaseU(mainServer);
  TBackupServerArrayRecord* found = nullptr;
  for (TBackupServerArrayRecord& rec : list) {
    if (rec.MainPort == mainPort && AsciiUpperCaseU(rec.MainServer) == key) {
      found = &rec;
      break;
    }
  }
  if (found == nullptr) {
    list.push_back({});
    found = &list.back();
    found->MainServer = std::u16string(mainServer);
    found->MainPort = mainPort;
  }
  found->BackupServer = std::u16string(backupServer);
  found->BackupPort = backupPort;
  found->TimeStamp = NowStamp();
  WriteBackupServersProtected(path, list);
}

bool LoadBackupServer(const TZOLSystemParameters& system, std::u16string_view mainServer, int32_t mainPort,
                      std::u16string& backupServer, int32_t& backupPort) {
  std::string path = WideToSys(BackupServersFilePath(system));
  TBackupServerArray list;
  bool needsRewrite = false;
  ReadBackupServersFile(path, list, needsRewrite);
  if (needsRewrite) WriteBackupServersProtected(path, list);
  std::u16string key = AsciiUpperCaseU(mainServer);
  const TBackupServerArrayRecord* answer = nullptr;
  for (const TBackupServerArrayRecord& rec : list) {
    if (rec.MainPort == mainPort && AsciiUpperCaseU(rec.MainServer) == key) {
      answer = &rec;
      break;
    }
  }
  if (answer == nullptr) {
    for (const TBackupServerArrayRecord& rec : list) {
      if (AsciiUpperCaseU(rec.MainServer) != key) continue;
      if (answer == nullptr || rec.TimeStamp > answer->TimeStamp) answer = &rec;
    }
  }
  if (answer == nullptr) return false;
  backupServer = answer->BackupServer;
  backupPort = answer->BackupPort;
  return true;
}

void SaveDynamicPassword(const TZOLSystemParameters& system, std::u16string_view eMail,
                         std::u16string_view server, std::u16string_view password) {
  std::string path = WideToSys(DynPassFilePath(system));
  TDynPassArray list;
  ReadDynPassFile(path, list);
  std::u16string mailKey = AsciiUpperCaseU(eMail);
  std::u16string serverKey = AsciiUpperCaseU(server);
  TDynPassArrayRecord* found = nullptr;
  for (TDynPassArrayRecord& rec : list) {
    if (AsciiUpperCaseU(rec.EMail) == mailKey && AsciiUpperCaseU(rec.Server) == serverKey) {
      found = &rec;
      break;
    }
  }
  if (found == nullptr) {
    list.push_back({});
    found = &list.back();
    found->EMail = std::u16string(eMail);
    found->Server = std::u16string(server);
  }
  found->Password = std::u16string(password);
  found->TimeStamp = NowStamp();
  RewriteProtected(path, true, [&](const std::string& staged) { WriteDynPassFile(staged, list); });
}

void FindDynamicPassword(const TZOLSystemParameters& system, std::u16string_view eMail,
                         std::u16string_view server, std::u16string& newestForEMail, std::u16string& exact) {
  newestForEMail.clear();
  exact.clear();
  std::string path = WideToSys(DynPassFilePath(system));
  TDynPassArray list;
  if (ReadDynPassFile(path, list))
    RewriteProtected(path, true, [&](const std::string& staged) { WriteDynPassFile(staged, list); });
  std::u16string mailKey = AsciiUpperCaseU(eMail);
  std::u16string serverKey = AsciiUpperCaseU(server);
  const TDynPassArrayRecord* newest = nullptr;
  bool exactFound = false;
  for (const TDynPassArrayRecord& rec : list) {
    if (AsciiUpperCaseU(rec.EMail) != mailKey) continue;
    if (!exactFound && AsciiUpperCaseU(rec.Server) == serverKey) {
      exact = rec.Password;
      exactFound = true;
    }
    if (newest == nullptr || rec.TimeStamp > newest->TimeStamp) newest = &rec;
  }
  if (newest != nullptr) newestForEMail = newest->Password;
}

std::u16string DynPassKeyText(std::u16string_view eMail, std::u16string_view server) {
  std::u16string text = u"[";
  text.append(eMail);
  text += u'/';
  text.append(server);
  text += u']';
  return text;
}
