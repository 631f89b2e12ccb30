#include "base/inifile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>

#include "base/bytes.h"
#include "base/charset.h"
#include "base/numbers.h"
#include "base/regularfile.h"
#include "base/staged.h"
#include "base/text.h"
#include "base/utf8.h"

namespace {

constexpr int kFileBufferSize = 32768;
constexpr int64_t kMaxIniFileSize = 4 << 20;

std::string LineError(const char* format, int line) {
  char text[96];
  std::snprintf(text, sizeof text, format, line);
  return text;
}

bool IsBlankByte(char c) noexcept { return static_cast<unsigned char>(c) <= 32; }

// Opens an existing, stale temporary file left by an interrupted save and
// removes it, unless another save holds its lock. Returns 0 or the errno to
// report (EEXIST while another save is writing it).
int RemoveStaleTemp(const std::string& tmp) noexcept {
  struct stat st{};
  if (lstat(tmp.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) return EEXIST;
  if (!S_ISREG(st.st_mode)) return unlink(tmp.c_str()) == 0 ? 0 : errno;  // a link is removed, never followed
  int fd = open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  int rc = 0;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    rc = errno == EWOULDBLOCK ? EEXIST : errno;
  } else if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    rc = errno;
  }
  close(fd);
  return rc;
}

// True when path names the file open at fd, not one put in its place.
bool IsFileOfFd(const std::string& path, int fd) noexcept {
  struct stat held{}, named{};
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// The line without its end: the LF and the CRs right before it.
std::string_view LineContent(std::string_view raw) noexcept {
  if (raw.empty() || raw.back() != '\n') return raw;
  raw.remove_suffix(1);
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return raw;
}

std::string_view LineEnd(std::string_view raw) noexcept { return raw.substr(LineContent(raw).size()); }

enum class TIniLineKind { Skip, Section, Key, Unread };

// One line as the loader reads it: a comment or empty line, a section header
// (its trimmed name), a key (its name, and where its value lies in the line)
// or a line that is none of these.
struct TIniLine {
  TIniLineKind Kind = TIniLineKind::Skip;
  std::string_view Name;
  size_t ValueStart = 0, ValueLength = 0;
};

TIniLine ParseIniLine(std::string_view raw, bool first) noexcept {
  TIniLine line;
  const std::string_view content = LineContent(raw);
  std::string_view s = content;
  if (first) s.remove_prefix(static_cast<size_t>(Utf8BomLength(s.data(), std::ssize(s))));
  while (!s.empty() && IsBlankByte(s.front())) s.remove_prefix(1);
  if (s.empty() || s.front() == ';' || s.front() == '#') return line;
  if (s.front() == '[') {
    const size_t close = s.find(']', 1);
    if (s.size() == 1 || close == std::string_view::npos) {
      line.Kind = TIniLineKind::Unread;
      return line;
    }
    std::string_view name = s.substr(1, close - 1);
    while (!name.empty() && IsBlankByte(name.front())) name.remove_prefix(1);
    while (!name.empty() && IsBlankByte(name.back())) name.remove_suffix(1);
    line.Kind = TIniLineKind::Section;
    line.Name = name;
    return line;
  }
  const size_t eq = s.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    line.Kind = TIniLineKind::Unread;
    return line;
  }
  std::string_view key = s.substr(0, eq);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  line.Kind = TIniLineKind::Key;
  line.Name = key;
  line.ValueStart = static_cast<size_t>(s.data() - raw.data()) + eq + 1;
  line.ValueLength = content.size() - line.ValueStart;
  return line;
}

// Names compare without case for ASCII and Latin-1 letters; this is the
// folded form under which they are looked up.
std::u16string FoldName(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) c = Latin1LowerUnit(c);
  return folded;
}

// The whole of the regular file open at fd (named name in errors), read
// from its start; of a bounded size, as a device could be endless.
std::string ReadWholeFd(int fd, const struct stat& st, const std::string& name) {
  auto tooLarge = [&] {
    throw EFileException("File \"" + name + "\" is larger than " + std::to_string(kMaxIniFileSize) + " bytes");
  };
  if (st.st_size > kMaxIniFileSize) tooLarge();
  // A file may grow while it is read: the bound holds for what is read.
  constexpr size_t kCap = static_cast<size_t>(kMaxIniFileSize);
  std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t have = 0;
  for (;;) {
    if (have == data.size()) data.resize(std::min(data.size() * 2, kCap + 1));
    const ssize_t n = ::pread(fd, data.data() + have, data.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseFileReadError(errno, name);
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (have > kCap) tooLarge();
  }
  data.resize(have);
  return data;
}

// The whole of a configuration file. Only a regular file (or a link to one)
// is read: a FIFO would block the reader for ever.
std::string ReadWholeFile(const std::string& name) {
  const TRegularOpen r = OpenRegularNoWait(name, O_RDONLY);
  if (r.Refused != nullptr) RaiseRefusedFile(name, r.Refused);
  RaiseFileOpenError(r.Error, name);
  try {
    std::string data = ReadWholeFd(r.Fd, r.Stat, name);
    ::close(r.Fd);
    return data;
  } catch (...) {
    ::close(r.Fd);
    throw;
  }
}

}  // namespace

std::u16string BoolToTrueFalse(bool b) { return b ? u"TRUE" : u"FALSE"; }
std::u16string BoolToYesNo(bool b) { return b ? u"Yes" : u"No"; }

int ReadTextLine(TTextFile& f, TByteBuf& line) {
  ByteBufClear(line);
  for (;;) {
    if (f.Available() == 0) {
      const int rc = f.TryFill();
      if (rc != 0) return rc;
      if (f.Available() == 0) return 0;  // end of file: the last line needs no LF
    }
    const uint8_t* data = f.Data();
    const size_t n = f.Available();
    const uint8_t* lf = ScanLF(data, static_cast<std::ptrdiff_t>(n));
    if (lf == nullptr) {
      ByteBufAddBytes(line, data, static_cast<int32_t>(n));
      f.Consume(n);
      continue;
    }
    const size_t k = static_cast<size_t>(lf - data);
    ByteBufAddBytes(line, data, static_cast<int32_t>(k));
    f.Consume(k + 1);
    int32_t len = line.Length;
    while (len > 0 && line.Data[len - 1] == '\r') --len;
    ByteBufSetLength(line, len);
    return 0;
  }
}

void ReadTextLineOrRaise(TTextFile& f, TByteBuf& line) {
  RaiseFileReadError(ReadTextLine(f, line), f.name);
}

TIniFileUTF8::TIniFileUTF8(std::string fileName, bool mustExist)
    : fileName_(std::move(fileName)), mustExist_(mustExist), uncaught_(std::uncaught_exceptions()) {
  LoadConfigFile();
}

TIniFileUTF8::TIniFileUTF8(std::string fileName, int fd)
    : fileName_(std::move(fileName)), mustExist_(true), uncaught_(std::uncaught_exceptions()) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) RaiseFileReadError(errno, fileName_);
  if (const char* kind = NotRegularKind(st.st_mode)) RaiseRefusedFile(fileName_, kind);
  ParseLoaded(ReadWholeFd(fd, st, fileName_));
}

TIniFileUTF8::~TIniFileUTF8() noexcept(false) {
  if (!modified_) return;
  if (std::uncaught_exceptions() > uncaught_) {
    // Unwinding already: a second exception would end the process.
    try {
      SaveConfigFile();
    } catch (...) {
    }
    return;
  }
  SaveConfigFile();
}

void TIniFileUTF8::SaveIfModified() {
  if (modified_) SaveConfigFile();
}

std::string TIniFileUTF8::TakeSavedText() {
  // Whatever comes of it, the caller writes the text: never a save by name.
  modified_ = false;
  return SavedText();
}

std::string TIniFileUTF8::SavedText() const {
  // A file the next load would refuse is never written.
  size_t size = 0;
  for (const std::string& line : lines_) size += line.size();
  if (size > static_cast<size_t>(kMaxIniFileSize))
    throw EIniFileUTF8Exception("The file would grow to " + std::to_string(size) + " bytes, over the limit of " +
                                std::to_string(kMaxIniFileSize) + " bytes for reading it: not saved");
  std::string text;
  text.reserve(size);
  for (const std::string& line : lines_) text += line;
  return text;
}

void TIniFileUTF8::LoadConfigFile() {
  if (!mustExist_) {
    struct stat st{};
    if (stat(fileName_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return;
  }
  ParseLoaded(ReadWholeFile(fileName_));
}

void TIniFileUTF8::ParseLoaded(const std::string& data) {
  loaded_ = true;
  int current = -1;
  for (size_t pos = 0; pos < data.size();) {
    const size_t lf = data.find('\n', pos);
    const size_t next = lf == std::string::npos ? data.size() : lf + 1;
    lines_.emplace_back(data, pos, next - pos);
    pos = next;
    const int lineNo = static_cast<int>(lines_.size());
    const std::string_view raw = lines_.back();
    std::string_view s = LineContent(raw);
    if (lineNo == 1) {
      s.remove_prefix(static_cast<size_t>(Utf8BomLength(s.data(), std::ssize(s))));
      // A second mark would hide a section header from the loader.
      if (Utf8BomLength(s.data(), std::ssize(s)) != 0)
        throw EIniFileUTF8ExceptionInvalidCharacters(LineError("Invalid characters on text line %d", lineNo));
    }
    if (HasControlChars(s.data(), static_cast<std::ptrdiff_t>(s.size())))
      throw EIniFileUTF8ExceptionInvalidCharacters(LineError("Invalid characters on text line %d", lineNo));
    const TIniLine line = ParseIniLine(raw, lineNo == 1);
    switch (line.Kind) {
      case TIniLineKind::Skip:
        break;
      case TIniLineKind::Section:
        if (line.Name.empty())
          throw EIniFileUTF8ExceptionWrongFormat(LineError("Wrong format on text line %d", lineNo));
        current = FindOrAddSection(IconvUtf8ToWide(line.Name));
        break;
      case TIniLineKind::Key:
        // A key before the first section is not in the model; its line stays.
        if (current >= 0)
          SetKeyValue(current, IconvUtf8ToWide(line.Name), IconvUtf8ToWide(raw.substr(line.ValueStart, line.ValueLength)));
        break;
      case TIniLineKind::Unread:
        break;  // the operator's text: not in the model, saved as it is
    }
  }
}

void TIniFileUTF8::SaveConfigFile() {
  const std::string text = SavedText();
  // Through a link, the file it leads to is replaced and the link stays.
  const std::string target = RewriteTargetOrRaise(fileName_);
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = FileOfPathA(target);
  const std::string tmp = dir + "." + name + ".$new";

  // The new file gets the permissions (and, for root, the owner) of the file
  // it replaces; a new configuration file holds a password, so 0600.
  const int mode = ReplaceModeOf(target, true);
  struct stat old{};
  const bool haveOld = stat(target.c_str(), &old) == 0;

  auto buffer = std::make_unique<uint8_t[]>(kFileBufferSize);
  TTextFile t;
  int rc = TryCreateTextExclNamedBuf(t, tmp, mode, buffer.get(), kFileBufferSize);
  if (rc == EEXIST) {
    rc = RemoveStaleTemp(tmp);
    if (rc == 0) rc = TryCreateTextExclNamedBuf(t, tmp, mode, buffer.get(), kFileBufferSize);
  }
  RaiseFileCreateError(rc, tmp);
  try {
    // Marks the temporary file as in use, so that a concurrent save does not
    // take it for the leftover of an interrupted one.
    flock(t.Fd(), LOCK_EX | LOCK_NB);
    if (haveOld && geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0)) {
      [[maybe_unused]] int ignored = fchown(t.Fd(), old.st_uid, old.st_gid);
    }
    RaiseFileWriteError(TryTextWrite(t, text), tmp);
    RaiseFileWriteError(TextSync(t), tmp);
    // A concurrent save can take the file for a leftover only in the moment
    // before it was locked; a file that is no longer ours is never renamed.
    if (!IsFileOfFd(tmp, t.Fd())) RaiseFileCreateError(EEXIST, tmp);
    RaiseRenameError(TryRenameFile(tmp, target), tmp, target);
  } catch (...) {
    if (t.IsOpen() && IsFileOfFd(tmp, t.Fd())) TryDeleteFile(tmp);
    TryCloseText(t);
    throw;
  }
  TryCloseText(t);  // flushed and on the storage already; kept open (and locked) until renamed
  // The rename is durable only once the directory is on the storage too; the
  // file is in place either way, so a failure here is not reported.
  TrySyncDir(DirOfPathA(target));
  modified_ = false;
}

int TIniFileUTF8::FindSection(std::u16string_view name) const {
  const auto it = sectionIndex_.find(FoldName(name));
  return it == sectionIndex_.end() ? -1 : it->second;
}

int TIniFileUTF8::FindOrAddSection(std::u16string_view name) {
  const auto [it, added] = sectionIndex_.try_emplace(FoldName(name), sections_.Count());
  if (added) {
    sections_.AddText(name, TKeyList());
    keyIndexes_.emplace_back();
  }
  return it->second;
}

int TIniFileUTF8::FindKey(int section, std::u16string_view key) const {
  const auto& index = keyIndexes_[static_cast<size_t>(section)];
  const auto it = index.find(FoldName(key));
  return it == index.end() ? -1 : it->second;
}

void TIniFileUTF8::SetKeyValue(int section, std::u16string_view key, std::u16string value) {
  TKeyList& keys = sections_.Object(section);
  const auto [it, added] = keyIndexes_[static_cast<size_t>(section)].try_emplace(FoldName(key), keys.Count());
  if (added)
    keys.AddText(key, std::move(value));
  else
    keys.Object(it->second) = std::move(value);
}

const std::u16string* TIniFileUTF8::FindValue(std::u16string_view section, std::u16string_view key) const {
  const int s = FindSection(section);
  if (s < 0) return nullptr;
  const int k = FindKey(s, key);
  return k < 0 ? nullptr : &sections_.Object(s).Object(k);
}

std::u16string TIniFileUTF8::ReadRawValue(std::u16string_view section, std::u16string_view key,
                                          std::u16string_view def) const {
  const std::u16string* v = FindValue(section, key);
  return v ? *v : std::u16string(def);
}

std::u16string TIniFileUTF8::ReadConfigString(std::u16string_view section, std::u16string_view key,
                                              std::u16string_view def) const {
  const std::u16string* v = FindValue(section, key);
  std::u16string t = TrimW(v ? std::u16string_view(*v) : def);
  return t.empty() ? std::u16string(def) : t;
}

std::u16string TIniFileUTF8::ReadConfigStringLeft(std::u16string_view section, std::u16string_view key,
                                                  std::u16string_view def) const {
  const std::u16string* v = FindValue(section, key);
  return TrimLeftW(v ? std::u16string_view(*v) : def);
}

std::u16string TIniFileUTF8::ReadConfigString2(std::u16string_view section, std::u16string_view key,
                                               std::u16string_view defMissing,
                                               std::u16string_view defBlank) const {
  const std::u16string* v = FindValue(section, key);
  if (!v) return std::u16string(defMissing);
  std::u16string t = TrimW(*v);
  return t.empty() ? std::u16string(defBlank) : t;
}

int32_t TIniFileUTF8::ReadConfigInteger(std::u16string_view section, std::u16string_view key,
                                        int32_t def) const {
  int32_t n = 0;
  return TryStrToInt32W(ReadConfigString(section, key, u""), n) ? n : def;
}

int32_t TIniFileUTF8::ReadConfigInteger3(std::u16string_view section, std::u16string_view key,
                                         int32_t defMissing, int32_t defBlank, int32_t defInvalid) const {
  const std::u16string* v = FindValue(section, key);
  if (!v) return defMissing;
  const std::u16string t = TrimW(*v);
  if (t.empty()) return defBlank;
  int32_t n = 0;
  return TryStrToInt32W(t, n) ? n : defInvalid;
}

int64_t TIniFileUTF8::ReadConfigInt64(std::u16string_view section, std::u16string_view key,
                                      int64_t def) const {
  int64_t n = 0;
  return TryStrToInt64W(ReadConfigString(section, key, u""), n) ? n : def;
}

bool TIniFileUTF8::ReadConfigBool(std::u16string_view section, std::u16string_view key, bool def) const {
  bool b = false;
  return TryStrToBoolW(ReadConfigString(section, key, BoolToTrueFalse(def)), b) ? b : def;
}

bool TIniFileUTF8::ReadConfigBoolOrInt(std::u16string_view section, std::u16string_view key,
                                       bool def) const {
  const std::u16string* v = FindValue(section, key);
  if (!v) return def;
  int32_t n = 0;
  if (TryStrToInt32W(*v, n)) return n != 0;
  bool b = false;
  return TryStrToBoolW(*v, b) ? b : def;
}

float TIniFileUTF8::ReadConfigFloat(std::u16string_view section, std::u16string_view key, float def,
                                    char16_t decimalSeparator) const {
  const std::u16string t = ReadConfigString(section, key, u"");
  if (t.empty()) return def;
  std::string ascii;
  ascii.reserve(t.size());
  for (char16_t c : t) {
    if (c == decimalSeparator) {
      ascii.push_back('.');
    } else if (c == u'.' || c >= 0x80) {
      return def;  // '.' is no decimal point under another separator
    } else {
      ascii.push_back(static_cast<char>(c));
    }
  }
  const char* first = ascii.data();
  const char* last = first + ascii.size();
  if (first != last && *first == '+') ++first;
  float value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // "nan" and "inf" parse too, but no setting can use them.
  return (ec == std::errc() && end == last && std::isfinite(value)) ? value : def;
}

void TIniFileUTF8::WriteConfigString(std::u16string_view section, std::u16string_view key,
                                     std::u16string_view value) {
  const TKeyPlaces places = FindKeyLines(section, key);
  const std::string value8 = IconvWideToUtf8(value);
  std::u16string stored(value);  // what a load of the saved line gives
  if (!places.Keys.empty()) {
    // Only the value changes: the key as written, the blanks around "=" and
    // the line end stay ("PTT = GPIO:17" becomes "PTT = GPIO:22").
    const size_t at = places.Keys.back();
    std::string& raw = lines_[at];
    const TIniLine line = ParseIniLine(raw, at == 0);
    size_t start = line.ValueStart;
    const bool ownBlank = !value.empty() && (value.front() == u' ' || value.front() == u'\t');
    if (!value.empty() && !ownBlank)
      while (start < line.ValueStart + line.ValueLength && (raw[start] == ' ' || raw[start] == '\t')) ++start;
    stored = IconvUtf8ToWide(std::string_view(raw).substr(line.ValueStart, start - line.ValueStart)) + stored;
    raw = raw.substr(0, start) + value8 + std::string(LineEnd(raw));
  } else if (places.LastInSection >= 0) {
    // A new key goes after the last key of its section (or its header).
    const size_t at = static_cast<size_t>(places.LastInSection);
    EndLine(at);
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at + 1),
                  IconvWideToUtf8(key) + "=" + value8 + LineBreak());
  } else {
    // A new section goes at the end of the file, after an empty line.
    if (!lines_.empty()) {
      EndLine(lines_.size() - 1);
      if (!TrimA(LineContent(lines_.back())).empty()) lines_.push_back(LineBreak());
    }
    lines_.push_back("[" + IconvWideToUtf8(section) + "]" + LineBreak());
    lines_.push_back(IconvWideToUtf8(key) + "=" + value8 + LineBreak());
  }
  SetKeyValue(FindOrAddSection(section), key, std::move(stored));
  modified_ = true;
}

bool TIniFileUTF8::DeleteConfigKey(std::u16string_view section, std::u16string_view key) {
  const int s = FindSection(section);
  if (s < 0) return false;
  const int k = FindKey(s, key);
  if (k < 0) return false;
  // Every line of the key goes, so that no earlier duplicate takes its place.
  const TKeyPlaces places = FindKeyLines(section, key);
  for (auto it = places.Keys.rbegin(); it != places.Keys.rend(); ++it)
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*it));
  TKeyList& keys = sections_.Object(s);
  keys.Delete(k);
  auto& index = keyIndexes_[static_cast<size_t>(s)];
  index.clear();
  for (int i = 0; i < keys.Count(); ++i) index.emplace(FoldName(keys.GetText(i)), i);
  modified_ = true;
  return true;
}

TIniFileUTF8::TKeyPlaces TIniFileUTF8::FindKeyLines(std::u16string_view section, std::u16string_view key) const {
  TKeyPlaces places;
  bool inSection = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const TIniLine line = ParseIniLine(lines_[i], i == 0);
    if (line.Kind == TIniLineKind::Section) {
      inSection = CompareNamesW(IconvUtf8ToWide(line.Name), section, false) == 0;
      if (inSection) places.LastInSection = static_cast<std::ptrdiff_t>(i);
    } else if (line.Kind == TIniLineKind::Key && inSection) {
      places.LastInSection = static_cast<std::ptrdiff_t>(i);
      if (CompareNamesW(IconvUtf8ToWide(line.Name), key, false) == 0) places.Keys.push_back(i);
    }
  }
  return places;
}

std::string TIniFileUTF8::LineBreak() const {
  // The file's own line end: that of its first line, LF for a new file.
  if (lines_.empty()) return "\n";
  const std::string_view end = LineEnd(lines_.front());
  return end.empty() ? "\n" : std::string(end);
}

void TIniFileUTF8::EndLine(size_t index) {
  if (LineEnd(lines_[index]).empty()) lines_[index] += LineBreak();
}
