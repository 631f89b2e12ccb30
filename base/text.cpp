/*
 * Trims, searches, replaces and splits text, giving results as new strings, offsets or the
 * caller's output string. The plain field functions of both character widths share one set of
 * templates, which walk the delimiters from the start of the text on each call, so fetching all
 * fields in turn rescans the line. The escape-aware functions have their own walk and leave escape
 * units in the field; RemoveEscapes is a separate step for the caller.
 */
#include "base/text.h"

#include "base/bytes.h"

bool IsBlankW(char16_t c) noexcept {
  return c <= 32 || c == 0x0085 || c == 0x00A0 || c == 0x3000;
}

std::u16string TrimW(std::u16string_view s) {
  // The second loop stops at b, so an all-blank text ends with b == e and gives an empty result.
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlankW(s[b])) ++b;
  while (e > b && IsBlankW(s[e - 1])) --e;
  return std::u16string(s.substr(b, e - b));
}

std::u16string TrimRightW(std::u16string_view s) {
  std::size_t e = s.size();
  while (e > 0 && IsBlankW(s[e - 1])) --e;
  return std::u16string(s.substr(0, e));
}

std::u16string CollapseBlanks(std::u16string_view s) {
  std::u16string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Looks back in the input, not in the result, so a run of any length keeps just its first
    // space.
    if (s[i] == u' ' && i > 0 && s[i - 1] == u' ') continue;
    r.push_back(s[i]);
  }
  return r;
}

// Counts code units, so a character stored as a surrogate pair adds two.
int CountWordChars(std::u16string_view s) noexcept {
  int n = 0;
  for (char16_t c : s) {
    if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
        (c > 127 && c != 0x0085 && c != 0x00A0 && c != 0x3000))
      ++n;
  }
  return n;
}

const char16_t* ScanCharW(char16_t c, const char16_t* buf, std::ptrdiff_t count) noexcept {
  return ScanWideChar(buf, c, count);
}

std::size_t PosCharW(char16_t c, std::u16string_view s) noexcept { return s.find(c); }

std::size_t PosTextW(std::u16string_view search, std::u16string_view s) noexcept {
  // Without this test find would report an empty search text as a match at 0.
  if (search.empty() || s.empty()) return std::u16string::npos;
  return s.find(search);
}

std::u16string ReplaceTextW(std::u16string_view s, std::u16string_view search,
                            std::u16string_view replacement, unsigned flags) {
  // An empty search text would match without moving from forward, and with kReplaceAll the loop
  // would never end.
  if (search.empty() || s.empty()) return std::u16string(s);
  std::u16string r;
  std::size_t from = 0;
  while (true) {
    std::size_t at = s.find(search, from);
    if (at == std::u16string_view::npos) break;
    r.append(s.substr(from, at - from));
    r.append(replacement);
    // Resumes after the match in the input, so inserted text is not searched again: replacing "aa"
    // by "b" in "aaa" gives "ba".
    from = at + search.size();
    if (!(flags & kReplaceAll)) break;
  }
  r.append(s.substr(from));
  return r;
}

namespace {

template <typename Rec>
bool FindNthField(Rec& rec) noexcept {
  // Zeroed first, so a false return leaves an empty range and not the result of an earlier search.
  rec.FieldStart = 0;
  rec.FieldLength = 0;
  if (rec.Text == nullptr || rec.Length <= 0 || rec.Index < 0) return false;
  std::ptrdiff_t start = 0;
  for (int field = 0; field < rec.Index; ++field) {
    std::ptrdiff_t i = start;
    while (i < rec.Length && rec.Text[i] != rec.Delim) ++i;
    // For "a,b" and index 2, the second pass finds no delimiter from position 2 and ends here.
    if (i >= rec.Length) return false;  // fewer delimiters than needed
    start = i + 1;
  }
  // start may equal Length: "a," with index 1 gives start 2 and an existing, empty field.
  std::ptrdiff_t end = start;
  while (end < rec.Length && rec.Text[end] != rec.Delim) ++end;
  rec.FieldStart = start;
  rec.FieldLength = end - start;
  return true;
}

template <typename Char>
int CountFields(std::basic_string_view<Char> s, Char delim) noexcept {
  if (s.empty()) return 0;
  int n = 1;
  for (Char c : s)
    if (c == delim) ++n;
  return n;
}

template <typename Rec, typename Char>
bool GetField(std::basic_string_view<Char> s, Char delim, int index, std::basic_string<Char>& field) {
  Rec rec;
  rec.Index = index;
  rec.Text = s.data();
  rec.Length = static_cast<std::ptrdiff_t>(s.size());
  rec.Delim = delim;
  if (!FindNthField(rec)) {
    field.clear();
    return false;
  }
  field.assign(s.substr(static_cast<std::size_t>(rec.FieldStart), static_cast<std::size_t>(rec.FieldLength)));
  return true;
}

}  // namespace

bool FindNthFieldA(TFieldSearchA& rec) noexcept { return FindNthField(rec); }
bool FindNthFieldW(TFieldSearchW& rec) noexcept { return FindNthField(rec); }

bool GetFieldW(std::u16string_view s, char16_t delim, int index, std::u16string& field) {
  return GetField<TFieldSearchW>(s, delim, index, field);
}

int CountFieldsW(std::u16string_view s, char16_t delim) noexcept { return CountFields(s, delim); }

bool GetFieldA(std::string_view s, char delim, int index, std::string& field) {
  return GetField<TFieldSearchA>(s, delim, index, field);
}

int CountFieldsA(std::string_view s, char delim) noexcept { return CountFields(s, delim); }

bool GetFieldEsc(std::u16string_view s, char16_t delim, char16_t escape, int index,
                 std::u16string& field) {
  field.clear();
  if (index < 0) return false;
  int counter = 0;
  bool reached = false;
  std::size_t i = 0;
  while (i < s.size()) {
    // Set only while a unit remains to be read in the wanted field. In "a,,b" field 1 is found
    // empty because its closing delimiter is read; in "a," the walk ends before field 1 is
    // reached.
    if (counter == index) reached = true;
    char16_t c = s[i];
    // The escape is tested before the delimiter, so if both are the same unit nothing splits.
    if (c == escape) {
      // The lone escape is left out of the field, but reached is already set: "a" plus an escape
      // still yields "a" and true for index 0.
      if (i + 1 >= s.size()) break;  // a lone escape at the end ends the walk
      if (counter == index) {
        field.push_back(c);
        field.push_back(s[i + 1]);
      }
      i += 2;
      continue;
    }
    if (c == delim) {
      if (counter == index) break;
      ++counter;
    } else if (counter == index) {
      field.push_back(c);
    }
    ++i;
  }
  if (!reached) field.clear();
  return reached;
}

int CountFieldsEsc(std::u16string_view s, char16_t delim, char16_t escape) noexcept {
  // Starts at one, so "a," counts two fields although GetFieldEsc finds no index 1.
  int n = 1;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == escape) {
      ++i;  // the next unit is taken literally
    } else if (s[i] == delim) {
      ++n;
    }
  }
  return n;
}

std::u16string RemoveEscapes(std::u16string_view s, char16_t escape) {
  std::u16string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == escape) {
      // Steps to the unit after the escape, which is copied untested, so a doubled escape leaves
      // one.
      if (++i >= s.size()) break;
    }
    r.push_back(s[i]);
  }
  return r;
}

std::u16string RightStrW(std::u16string_view s, std::ptrdiff_t n) {
  if (n <= 0) return {};
  // The cast is sound because n is positive here, and returning now keeps size() - n from wrapping
  // below zero.
  if (static_cast<std::size_t>(n) >= s.size()) return std::u16string(s);
  return std::u16string(s.substr(s.size() - n));
}

std::string RightStrA(std::string_view s, std::ptrdiff_t n) {
  if (n <= 0) return {};
  if (static_cast<std::size_t>(n) >= s.size()) return std::string(s);
  return std::string(s.substr(s.size() - n));
}

std::u16string CopyFromW(std::u16string_view s, std::ptrdiff_t pos) {
  if (pos <= 0) return std::u16string(s);
  // Must come before substr, which throws for a position past the end.
  if (static_cast<std::size_t>(pos) >= s.size()) return {};
  return std::u16string(s.substr(pos));
}

std::string CopyFromA(std::string_view s, std::ptrdiff_t pos) {
  if (pos <= 0) return std::string(s);
  if (static_cast<std::size_t>(pos) >= s.size()) return {};
  return std::string(s.substr(pos));
}
