/*
 * Looks up sound file names in two text tables that are loaded on demand. FindSound calls Refresh,
 * which compares the file's size and time with the last reading and, on a change, runs Clear,
 * ReadLine for the lines in order and then Done. The connect table gathers its rows aside and
 * installs them in Done, while the roger table fills its list directly. An error goes to OnError,
 * and the lookup then goes on with what the table holds.
 */
#include "audio/soundtables.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/charset.h"
#include "base/error.h"
#include "base/fileops.h"
#include "base/hostname.h"
#include "base/regularfile.h"
#include "base/utf8.h"

namespace {

// The casts matter where char is signed: bytes from 0x80 up would be negative there, and UTF-8
// letters at the ends would be trimmed.
std::string_view TrimBytes(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<uint8_t>(s[b]) <= 32) ++b;
  while (e > b && static_cast<uint8_t>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

bool HasControl(std::string_view s) {
  for (char c : s)
    if (static_cast<uint8_t>(c) < 32 && c != '\t') return true;
  return false;
}

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  return true;
}

bool IsComment(std::string_view s) { return !s.empty() && (s[0] == '#' || s[0] == ';'); }

}  // namespace

TZOLSoundTableFile::TZOLSoundTableFile(std::u16string fileName)
    : fileName_(std::move(fileName)), sysName_(WideToSys(fileName_)) {}

void TZOLSoundTableFile::Refresh() {
  try {
    struct stat st {};
    // A failure here comes before Clear, so the rows of the last reading stay in use.
    if (stat(sysName_.c_str(), &st) != 0) RaiseFileOpenError(errno, sysName_);
    if (S_ISDIR(st.st_mode)) RaiseFileOpenError(ENOENT, sysName_);
    // size_ starts at -1, which no file has, so the first call reads.
    if (st.st_size == size_ && st.st_mtim.tv_sec == time_.tv_sec && st.st_mtim.tv_nsec == time_.tv_nsec) return;
    // Taken before the reading: a faulty file is read again only once it changes.
    size_ = st.st_size;
    time_ = st.st_mtim;
    Clear();
    ReadFile();
  } catch (const std::exception& e) {
    if (OnError) OnError(DecodeUtf8(e.what()));
  }
}

void TZOLSoundTableFile::ReadFile() {
  // Never waits on what is at the name: a FIFO there would hold the
  // manager's thread for good.
  const TRegularOpen r = OpenRegularNoWait(sysName_, O_RDONLY);
  if (r.Refused != nullptr) RaiseRefusedFile(sysName_, r.Refused);
  RaiseFileOpenError(r.Error, sysName_);
  const int fd = r.Fd;
  std::string text;
  char buffer[8192];
  int32_t number = 0;
  bool first = true;
  auto handle = [&](std::string_view line) {
    ++number;
    if (first) {
      first = false;
      // A UTF-8 byte order mark would otherwise become part of the first field or key.
      if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    }
    try {
      ReadLine(number, line);
    } catch (const std::exception& e) {
      char head[32];
      std::snprintf(head, sizeof head, "line %d: ", number);
      throw Exception(head + std::string(e.what()));
    }
  };
  try {
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) RaiseFileReadError(errno, sysName_);
      if (n == 0) break;
      text.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      // A carriage return before the line feed stays in the line; TrimBytes in ReadLine drops it.
      for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        handle(std::string_view(text).substr(start, lf - start));
      // Keeps the unfinished line for the next read: after "ab\ncd" the line "ab" is handled and
      // "cd" waits in text.
      text.erase(0, start);
    }
    // The last line may lack a line feed.
    if (!text.empty()) handle(text);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  // Not reached when a line throws, so the connect table then stays empty, while the roger table
  // keeps the lines before the bad one.
  Done();
}

// ---------------------------------------------------------------------------

void TZOLConnectSounds::Clear() {
  entries_.clear();
  reading_.clear();
}

// Takes "server|port|network|file". A row that does not fit is skipped silently, so one bad row
// does not end the reading as it does in the roger table.
void TZOLConnectSounds::ReadLine(int32_t, std::string_view raw) {
  const std::string_view line = TrimBytes(raw);
  if (line.empty() || IsComment(line) || HasControl(line)) return;
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Stops at eight fields; the first four are used.
  while (fields.size() < 8) {
    const size_t bar = line.find('|', start);
    fields.push_back(TrimBytes(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (fields.size() < 4) return;
  auto any = [](std::string_view f) { return !f.empty() && f[0] == '*'; };
  TZOLConnectSoundRec rec;
  // Stored in lower case because FindSound compares it with the lowered server name.
  if (!any(fields[0]) && !fields[0].empty())
    rec.Server = AsciiLowerCaseU(IsAscii(fields[0]) ? HostToUnicode(fields[0]) : DecodeUtf8(fields[0]));
  if (!any(fields[1]) && !fields[1].empty()) {
    int32_t port = 0;
    for (char c : fields[1]) {
      // Testing port before the multiplication keeps it from overflowing: the largest value
      // reached is 65535 * 10 + 9 = 655359.
      if (c < '0' || c > '9' || port > 65535) return;
      port = port * 10 + (c - '0');
    }
    // A written 0 is refused, since Port 0 stands for any port.
    if (port < 1 || port > 65535) return;
    rec.Port = port;
  }
  if (!any(fields[2])) {
    rec.Network = DecodeUtf8(fields[2]);
    rec.NetworkLower = AsciiLowerCaseU(rec.Network);
  }
  rec.SoundFile = DecodeUtf8(fields[3]);
  if (rec.SoundFile.empty()) return;
  reading_.push_back(std::move(rec));
}

void TZOLConnectSounds::Done() { entries_ = std::move(reading_); }

// Rows are tried in file order, so a specific row must stand above a general one. soundFile is
// left alone when nothing matches.
bool TZOLConnectSounds::FindSound(std::u16string_view server, int32_t port, std::u16string_view network,
                                  std::u16string& soundFile) {
  Refresh();
  const std::u16string serverLower = AsciiLowerCaseU(server);
  const std::u16string networkLower = AsciiLowerCaseU(network);
  for (const auto& e : entries_) {
    if (!e.Server.empty() && e.Server != serverLower) continue;
    if (e.Port != 0 && e.Port != port) continue;
    if (!e.Network.empty() && e.Network != network && e.NetworkLower != networkLower) continue;
    soundFile = e.SoundFile;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

TZOLRogerSounds::TZOLRogerSounds(std::u16string fileName) : TZOLSoundTableFile(std::move(fileName)) { Clear(); }

// A new list has default settings, so they are set again here. The constructor calls this too,
// which prepares the list even if the file never loads.
void TZOLRogerSounds::Clear() {
  // Keys compare without letter case; the first line of a key wins.
  list_ = TUnicodeStringList<TZOLRogerSoundRec>();
  list_.CaseSensitive = false;
  list_.SetSorted(true);
  list_.Duplicates = TUnicodeStringList<TZOLRogerSoundRec>::TDuplicates::Ignore;
}

// Takes two words and ignores the rest: "abc  beep.wav # x" gives key "abc" and sound "beep.wav".
// Neither word can hold a blank, '#' or ';'.
void TZOLRogerSounds::ReadLine(int32_t, std::string_view raw) {
  const std::string_view line = TrimBytes(raw);
  if (line.empty()) return;
  // Tested before the comment check, so a control character in a comment line is an error too.
  if (HasControl(line)) throw Exception("Invalid characters");
  if (IsComment(line)) return;
  auto stop = [](char c) { return c == ' ' || c == '\t' || c == '#' || c == ';'; };
  size_t i = 0;
  while (i < line.size() && !stop(line[i])) ++i;
  const std::string_view key = line.substr(0, i);
  if (i == line.size() || line[i] == '#' || line[i] == ';') throw Exception("Invalid format");
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == line.size() || line[i] == '#' || line[i] == ';') throw Exception("Invalid format");
  const size_t start = i;
  while (i < line.size() && !stop(line[i])) ++i;
  const std::string_view sound = line.substr(start, i - start);
  if (sound.empty()) throw Exception("Invalid format");
  TZOLRogerSoundRec rec{DecodeUtf8(key), DecodeUtf8(sound)};
  list_.AddText(rec.Key, rec);
}

bool TZOLRogerSounds::FindSound(std::u16string_view key, std::u16string& soundFile) {
  Refresh();
  int index = 0;
  // index is meaningful only after a hit.
  if (!list_.FindText(key, index)) return false;
  soundFile = list_.Object(index).SoundFile;
  return true;
}
