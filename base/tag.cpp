/*
 * Builds and reads lines of tagged items. The writers refuse a value holding its own closing tag,
 * because the parser ends a value at the first one it meets. The parser copies no text: it fills
 * the caller's slots with pointers into the line, and the lookups walk just the filled slots.
 */
#include "base/tag.h"

#include <cstring>
#include <limits>

#include "base/error.h"

namespace {

bool IsTagBlank(char c) noexcept { return c == ' ' || c == '\t'; }

// True when "</name>" occurs in value.
bool HoldsClosingTag(std::string_view name, std::string_view value) noexcept {
  // Counts "</", the name and ">", so 5 bytes for the name "ab".
  const size_t need = name.size() + 3;
  for (size_t pos = value.find("</"); pos != std::string_view::npos; pos = value.find("</", pos + 1)) {
    // Later candidates have even less room, so the search can stop; this also keeps the index of
    // the '>' test in range.
    if (value.size() - pos < need) return false;
    if (value.compare(pos + 2, name.size(), name) == 0 && value[pos + 2 + name.size()] == '>') return true;
  }
  return false;
}

}  // namespace

void CheckTagItemValue(std::string_view name, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos)
    throw Exception("Value of tag \"" + std::string(name) + "\" contains a line break");
  if (HoldsClosingTag(name, value))
    throw Exception("Value of tag \"" + std::string(name) + "\" contains its closing tag");
}

std::string MakeTagItem(std::string_view name, std::string_view value) {
  if (name.empty()) return {};
  CheckTagItemValue(name, value);
  std::string s;
  // The five extra bytes are the "<", ">", "</" and ">" around the two names.
  s.reserve(2 * name.size() + value.size() + 5);
  s += '<';
  s += name;
  s += '>';
  s += value;
  s += "</";
  s += name;
  s += '>';
  return s;
}

std::string MakeTagCharItem(std::string_view name, char c) { return MakeTagItem(name, std::string_view(&c, 1)); }

int32_t ParseTagItems(TTagItemList& list, const char* text, int32_t length) noexcept {
  list.Text = text;
  list.Length = length;
  // When -1 is returned later, Count still holds the items stored before the bad one, so test the
  // result and not Count.
  list.Count = 0;
  if (length <= 0) return 0;
  const char* p = text;
  const char* const end = text + length;
  while (p < end) {
    while (p < end && IsTagBlank(*p)) ++p;
    if (p == end) break;
    // The shortest item, "<a></a>", takes seven bytes.
    if (end - p < 7 || *p != '<') return -1;
    ++p;
    if (*p == '/') return -1;  // at least six bytes remain here
    const char* name = p;
    while (p < end && *p != '>') {
      if (IsTagBlank(*p)) return -1;
      ++p;
    }
    if (p == end || p == name) return -1;
    const int32_t nameLen = static_cast<int32_t>(p - name);
    ++p;
    if (p == end) return -1;
    const char* value = p;
    // The closing tag "</name>" takes nameLen + 3 bytes from its "<"; a
    // candidate that would end beyond the text means there is none.
    const char* close = nullptr;
    // Any other '<' belongs to the value: "<a>1<b></a>" gives the value "1<b>". The length test
    // leaves bytes after lt, so q stays before end.
    for (const char* q = p;;) {
      const char* lt = static_cast<const char*>(std::memchr(q, '<', static_cast<size_t>(end - q)));
      if (lt == nullptr || end - lt < nameLen + 3) return -1;
      if (lt[1] == '/' && std::memcmp(lt + 2, name, static_cast<size_t>(nameLen)) == 0 && lt[2 + nameLen] == '>') {
        close = lt;
        break;
      }
      q = lt + 1;
    }
    p = close + nameLen + 3;
    // With the slots full the walk goes on, so a malformed item further along still yields -1.
    if (list.Count < list.Capacity) {
      TTagItem& item = list.Items[list.Count];
      item.Name = name;
      item.NameLen = nameLen;
      item.Value = value;
      item.ValueLen = static_cast<int32_t>(close - value);
      ++list.Count;
    }
  }
  return list.Count;
}

int32_t ParseTagItems(TTagItemList& list, std::string_view text) noexcept {
  // A larger size would not survive the cast to int32_t.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    list.Text = text.data();
    list.Length = 0;
    list.Count = 0;
    return -1;
  }
  return ParseTagItems(list, text.data(), static_cast<int32_t>(text.size()));
}

const TTagItem* FindTagItem(const TTagItemList& list, const char* name, int32_t nameLen) noexcept {
  for (int32_t i = 0; i < list.Count; ++i) {
    const TTagItem& item = list.Items[i];
    // Equal lengths are required first, which keeps memcmp inside the stored name.
    if (item.NameLen == nameLen && std::memcmp(item.Name, name, static_cast<size_t>(nameLen)) == 0) return &item;
  }
  return nullptr;
}

const TTagItem* FindTagItem(const TTagItemList& list, std::string_view name) noexcept {
  return FindTagItem(list, name.data(), static_cast<int32_t>(name.size()));
}
