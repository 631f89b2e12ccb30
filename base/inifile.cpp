#include "base/inifile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>

#include "base/bytes.h"
#include "base/charset.h"
#include "base/numbers.h"
#include "base/staged.h"
#include "base/text.h"
#include "base/utf8.h"

namespace {

constexpr int kFileBufferSize = 32768;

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

void TIniFileUTF8::LoadConfigFile() {
  if (!mustExist_) {
    struct stat st{};
    if (stat(fileName_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return;
  }
  auto buffer = std::make_unique<uint8_t[]>(kFileBufferSize);
  TTextFile f;
  OpenTextNamedBufOrRaise(f, fileName_, buffer.get(), kFileBufferSize);
  loaded_ = true;
  TByteBuf line;
  ByteBufInit(line, 256);
  int current = -1;
  int lineNo = 0;
  while (!f.Eof()) {
    ReadTextLineOrRaise(f, line);
    ++lineNo;
    std::string_view s = line.View();
    if (lineNo == 1) {
      s.remove_prefix(static_cast<size_t>(Utf8BomLength(s.data(), std::ssize(s))));
      // A second mark would hide a section header from the loader.
      if (Utf8BomLength(s.data(), std::ssize(s)) != 0)
        throw EIniFileUTF8ExceptionInvalidCharacters(LineError("Invalid characters on text line %d", lineNo));
    }
    if (HasControlChars(s.data(), static_cast<std::ptrdiff_t>(s.size())))
      throw EIniFileUTF8ExceptionInvalidCharacters(LineError("Invalid characters on text line %d", lineNo));
    while (!s.empty() && IsBlankByte(s.front())) s.remove_prefix(1);
    if (s.empty() || s.front() == ';' || s.front() == '#') continue;
    if (s.front() == '[') {
      const size_t close = s.find(']', 1);
      if (s.size() == 1 || close == std::string_view::npos) {
        NoteUnreadLine(lineNo);
        continue;
      }
      std::string_view name = s.substr(1, close - 1);
      while (!name.empty() && IsBlankByte(name.front())) name.remove_prefix(1);
      while (!name.empty() && IsBlankByte(name.back())) name.remove_suffix(1);
      if (name.empty())
        throw EIniFileUTF8ExceptionWrongFormat(LineError("Wrong format on text line %d", lineNo));
      current = FindOrAddSection(IconvUtf8ToWide(name));
      continue;
    }
    const size_t eq = s.find('=');
    if (current < 0 || eq == std::string_view::npos || eq == 0) {
      NoteUnreadLine(lineNo);
      continue;
    }
    std::string_view key = s.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    SetKeyValue(sections_.Object(current), IconvUtf8ToWide(key), IconvUtf8ToWide(s.substr(eq + 1)));
  }
  TryCloseText(f);
}

void TIniFileUTF8::NoteUnreadLine(int lineNo) noexcept {
  if (firstUnreadLine_ == 0) firstUnreadLine_ = lineNo;
}

void TIniFileUTF8::SaveConfigFile() {
  if (firstUnreadLine_ != 0)
    throw EIniFileUTF8Exception(
        LineError("Text line %d is neither a section, a key nor a comment: saving would drop it", firstUnreadLine_));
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
    auto put = [&](std::string_view bytes) { RaiseFileWriteError(TryTextWrite(t, bytes), tmp); };
    for (int i = 0; i < sections_.Count(); ++i) {
      const TKeyList& keys = sections_.Object(i);
      if (keys.Count() == 0 && !WriteEmptySections) continue;
      if (i > 0) put("\n");
      put("[");
      put(IconvWideToUtf8(sections_.GetText(i)));
      put("]\n");
      for (int k = 0; k < keys.Count(); ++k) {
        put(IconvWideToUtf8(keys.GetText(k)));
        put("=");
        put(IconvWideToUtf8(keys.Object(k)));
        put("\n");
      }
    }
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

int TIniFileUTF8::FindOrAddSection(std::u16string_view name) {
  const int i = sections_.IndexOfText(name);
  return i >= 0 ? i : sections_.AddText(name, TKeyList());
}

void TIniFileUTF8::SetKeyValue(TKeyList& keys, std::u16string_view key, std::u16string value) {
  const int i = keys.IndexOfText(key);
  if (i >= 0)
    keys.Object(i) = std::move(value);
  else
    keys.AddText(key, std::move(value));
}

const std::u16string* TIniFileUTF8::FindValue(std::u16string_view section, std::u16string_view key) const {
  const int s = sections_.IndexOfText(section);
  if (s < 0) return nullptr;
  const TKeyList& keys = sections_.Object(s);
  const int k = keys.IndexOfText(key);
  return k < 0 ? nullptr : &keys.Object(k);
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
  SetKeyValue(sections_.Object(FindOrAddSection(section)), key, std::u16string(value));
  modified_ = true;
}

bool TIniFileUTF8::DeleteConfigKey(std::u16string_view section, std::u16string_view key) {
  const int s = sections_.IndexOfText(section);
  if (s < 0) return false;
  TKeyList& keys = sections_.Object(s);
  const int k = keys.IndexOfText(key);
  if (k < 0) return false;
  keys.Delete(k);
  modified_ = true;
  return true;
}
