#pragma once
// TIniFileUTF8: the configuration file, an INI file in UTF-8. The whole file is
// loaded into memory by the constructor (only a regular file, or a link to
// one, of at most 4 MiB); reads apply the defaulting and trimming rules of the
// configuration readers; writes and deletions are recorded and the file is
// rewritten when the object is finished or destroyed. An operator's notes are
// data: a write changes only the value on its key's line (a new key goes after
// the last key of its section, a new section at the end of the file), a
// deletion removes only its key's lines, and every other byte (comments,
// blank lines, empty sections, a byte-order mark, CRLF line ends) stays.
// A rewrite never edits the file in place: the new content goes to a
// temporary file beside it (created exclusively, never through a symlink,
// with the mode of the file it replaces), is flushed to storage and renamed
// over the file in one step, so a crash leaves the old or the new file whole.
// A file reached through a symbolic link is replaced where the link leads
// (the link stays); a file with other hard links is not rewritten.
// One thread at a time; no lock; may block on file I/O.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytebuf.h"
#include "base/error.h"
#include "base/fileops.h"
#include "base/stringlist.h"

class EIniFileUTF8Exception : public Exception {
 public:
  using Exception::Exception;
};
class EIniFileUTF8ExceptionInvalidCharacters : public EIniFileUTF8Exception {
 public:
  using EIniFileUTF8Exception::EIniFileUTF8Exception;
};
class EIniFileUTF8ExceptionWrongFormat : public EIniFileUTF8Exception {
 public:
  using EIniFileUTF8Exception::EIniFileUTF8Exception;
};

// "TRUE" / "FALSE" and "Yes" / "No".
std::u16string BoolToTrueFalse(bool b);
std::u16string BoolToYesNo(bool b);

// Reads the next line of a text file opened for reading into line (without
// its LF; CRs right before the LF are dropped; the last line needs no LF).
// Byte $04 is kept in the line like any other byte, so callers that refuse
// control characters refuse it and a loop to the end of the file always ends.
// Returns 0 or the errno of a failed read; at the end of the file the line is
// empty and f.Eof() is true.
int ReadTextLine(TTextFile& f, TByteBuf& line);
// The same; throws EFileException with the read error of the file.
void ReadTextLineOrRaise(TTextFile& f, TByteBuf& line);

class TIniFileUTF8 {
 public:
  using TKeyList = TUnicodeStringList<std::u16string>;
  using TSectionList = TUnicodeStringList<TKeyList>;

  // Loads the file. A missing file gives an empty model unless mustExist,
  // which raises EFileExceptionOpenError; so does a file that is not a regular
  // file; one over 4 MiB raises EFileException. Invalid content raises
  // EIniFileUTF8ExceptionInvalidCharacters / ...WrongFormat.
  TIniFileUTF8(std::string fileName, bool mustExist);
  // Loads the regular file open at fd, from its start, as the file named
  // fileName (errors name it; a save writes at that name). The caller keeps
  // and closes fd.
  TIniFileUTF8(std::string fileName, int fd);
  // Saves when modified (see SaveIfModified); a save error escapes the
  // destructor unless another exception is already in flight, in which case
  // the save is attempted and its error dropped.
  ~TIniFileUTF8() noexcept(false);
  TIniFileUTF8(const TIniFileUTF8&) = delete;
  TIniFileUTF8& operator=(const TIniFileUTF8&) = delete;

  // Rewrites the file when anything changed; throws the file error on failure
  // (the file then keeps its old content and Modified stays set). Lines the
  // loader passed over (keys before the first section, headers without "]",
  // lines without a key and "=") are saved as they were. Content larger than
  // a load accepts (4 MiB) is not saved: that throws EIniFileUTF8Exception
  // before anything is written.
  void SaveIfModified();
  // What a save would write (throwing as a save does when it is over the
  // limit); the model then counts as saved, also when that throws, as the
  // caller writes the text where it must go and nothing is saved by name.
  std::string TakeSavedText();

  std::u16string ReadRawValue(std::u16string_view section, std::u16string_view key,
                              std::u16string_view def) const;
  // Trimmed value; def (unchanged) when missing or blank.
  std::u16string ReadConfigString(std::u16string_view section, std::u16string_view key,
                                  std::u16string_view def) const;
  // Value (or def) without leading blanks.
  std::u16string ReadConfigStringLeft(std::u16string_view section, std::u16string_view key,
                                      std::u16string_view def) const;
  // defMissing when missing, defBlank when blank, else the trimmed value.
  std::u16string ReadConfigString2(std::u16string_view section, std::u16string_view key,
                                   std::u16string_view defMissing, std::u16string_view defBlank) const;
  int32_t ReadConfigInteger(std::u16string_view section, std::u16string_view key, int32_t def) const;
  int32_t ReadConfigInteger3(std::u16string_view section, std::u16string_view key, int32_t defMissing,
                             int32_t defBlank, int32_t defInvalid) const;
  int64_t ReadConfigInt64(std::u16string_view section, std::u16string_view key, int64_t def) const;
  bool ReadConfigBool(std::u16string_view section, std::u16string_view key, bool def) const;
  // Untrimmed value: a number (non-zero true) or a boolean word; def otherwise.
  bool ReadConfigBoolOrInt(std::u16string_view section, std::u16string_view key, bool def) const;
  // Trimmed value parsed with decimalSeparator as the decimal point.
  float ReadConfigFloat(std::u16string_view section, std::u16string_view key, float def,
                        char16_t decimalSeparator = u'.') const;

  // Creates section and key when needed; sets Modified. Of keys written more
  // than once, the last one (the one read) is changed; its line keeps the
  // blanks after "=" unless the value is empty or begins with its own blank.
  void WriteConfigString(std::u16string_view section, std::u16string_view key, std::u16string_view value);
  // False when section or key is missing; else removes every line of the key
  // (the section stays) and sets Modified.
  bool DeleteConfigKey(std::u16string_view section, std::u16string_view key);

  bool Modified() const noexcept { return modified_; }
  bool Loaded() const noexcept { return loaded_; }
  const std::string& FileName() const noexcept { return fileName_; }
  const TSectionList& Sections() const noexcept { return sections_; }

 private:
  void LoadConfigFile();
  void ParseLoaded(const std::string& data);
  void SaveConfigFile();
  std::string SavedText() const;
  // Lines of a key in a section, and the line after which a new key of the
  // section goes (-1 when the file has no such section).
  struct TKeyPlaces {
    std::vector<size_t> Keys;
    std::ptrdiff_t LastInSection = -1;
  };
  TKeyPlaces FindKeyLines(std::u16string_view section, std::u16string_view key) const;
  std::string LineBreak() const;
  // Gives the line a line end when it has none (the last line of a file).
  void EndLine(size_t index);
  int FindSection(std::u16string_view name) const;
  int FindOrAddSection(std::u16string_view name);
  int FindKey(int section, std::u16string_view key) const;
  void SetKeyValue(int section, std::u16string_view key, std::u16string value);
  const std::u16string* FindValue(std::u16string_view section, std::u16string_view key) const;

  bool modified_ = false;
  bool loaded_ = false;
  std::string fileName_;
  TSectionList sections_;
  // The file as read, one element per line with its line end; saved as it is.
  std::vector<std::string> lines_;
  // Sections and the keys of each by folded name, so that a large file loads
  // in linear time.
  std::unordered_map<std::u16string, int> sectionIndex_;
  std::vector<std::unordered_map<std::u16string, int>> keyIndexes_;
  bool mustExist_;
  int uncaught_;  // exceptions in flight at construction
};
