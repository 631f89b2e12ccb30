#pragma once
// UTF-16 text helpers: the blank set and trims applied to every setting and
// received text, search and replace, word counting, and splitting a line into
// delimited fields (with or without an escape unit). Plain functions without
// state; none throws except on memory exhaustion. Positions and field indexes
// are 0-based; "not found" is std::u16string::npos.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// True for code units 0..32, U+0085, U+00A0 and U+3000.
bool IsBlankW(char16_t c) noexcept;
// The text without leading and trailing blank units.
std::u16string TrimW(std::u16string_view s);
// The text without trailing blank units.
std::u16string TrimRightW(std::u16string_view s);
// Every run of two or more U+0020 spaces becomes one space (other blanks stay).
std::u16string CollapseBlanks(std::u16string_view s);
// Number of ASCII letters and digits plus units above 127 that are not blanks.
int CountWordChars(std::u16string_view s) noexcept;

// First unit equal to c among buf[0..count), nullptr when none.
const char16_t* ScanCharW(char16_t c, const char16_t* buf, std::ptrdiff_t count) noexcept;
// Index of the first unit equal to c, npos when none.
std::size_t PosCharW(char16_t c, std::u16string_view s) noexcept;
// Index of the first occurrence of search in s (exact units), npos when none
// or when either text is empty.
std::size_t PosTextW(std::u16string_view search, std::u16string_view s) noexcept;
// Replaces the first occurrence of search, or all when bit 0 of flags is set;
// matches are found left to right in the input only.
std::u16string ReplaceTextW(std::u16string_view s, std::u16string_view search,
                            std::u16string_view replacement, unsigned flags = 0);
constexpr unsigned kReplaceAll = 1;

// Field `index` (from 0) between delimiters. True when the text is not empty,
// index >= 0 and the text holds at least index delimiters; field is cleared
// when it does not exist.
bool GetFieldW(std::u16string_view s, char16_t delim, int index, std::u16string& field);
// 0 for an empty text, else delimiters + 1.
int CountFieldsW(std::u16string_view s, char16_t delim) noexcept;
bool GetFieldA(std::string_view s, char delim, int index, std::string& field);
int CountFieldsA(std::string_view s, char delim) noexcept;

// Search record of the field finders: Index (from 0), the text and the
// delimiter in; FieldStart/FieldLength out (offsets into Text).
struct TFieldSearchA {
  int Index = 0;
  const char* Text = nullptr;
  std::ptrdiff_t Length = 0;
  char Delim = ',';
  std::ptrdiff_t FieldStart = 0;
  std::ptrdiff_t FieldLength = 0;
};
struct TFieldSearchW {
  int Index = 0;
  const char16_t* Text = nullptr;
  std::ptrdiff_t Length = 0;
  char16_t Delim = u',';
  std::ptrdiff_t FieldStart = 0;
  std::ptrdiff_t FieldLength = 0;
};
// Locates field Index; true when it exists (rules of GetFieldW).
bool FindNthFieldA(TFieldSearchA& rec) noexcept;
bool FindNthFieldW(TFieldSearchW& rec) noexcept;

// As GetFieldW, but a delimiter preceded by the escape unit does not split; the
// field keeps its escape units. A field that would begin after a delimiter at
// the very end of the text is not found.
bool GetFieldEsc(std::u16string_view s, char16_t delim, char16_t escape, int index,
                 std::u16string& field);
// Unescaped delimiters + 1 (1 for an empty text).
int CountFieldsEsc(std::u16string_view s, char16_t delim, char16_t escape) noexcept;
// Drops each escape unit and keeps the unit after it; a trailing lone escape goes.
std::u16string RemoveEscapes(std::u16string_view s, char16_t escape);

// The last n units/bytes; the whole text when shorter; empty for n <= 0.
std::u16string RightStrW(std::u16string_view s, std::ptrdiff_t n);
std::string RightStrA(std::string_view s, std::ptrdiff_t n);
// The text from index pos to its end; whole text for pos <= 0, empty past the end.
std::u16string CopyFromW(std::u16string_view s, std::ptrdiff_t pos);
std::string CopyFromA(std::string_view s, std::ptrdiff_t pos);
inline std::string CopyFromA2(std::string_view s, std::ptrdiff_t pos) { return CopyFromA(s, pos); }
