#pragma once
// The tag format of the network's text lines: items "<name>value</name>" in
// 8-bit text, no attributes, no escaping, no nesting; a value runs to the first
// closing tag of its own name. Pure functions, safe on any thread; a
// TTagItemList belongs to its caller.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// One parsed item: slices of the parsed text, valid while that text is unchanged.
struct TTagItem {
  const char* Name = nullptr;
  const char* Value = nullptr;  // where the value starts (also when it is empty)
  int32_t NameLen = 0;
  int32_t ValueLen = 0;

  std::string_view NameView() const noexcept { return {Name, static_cast<size_t>(NameLen)}; }
  std::string_view ValueView() const noexcept { return {Value, static_cast<size_t>(ValueLen)}; }
};

// Parser state: the caller supplies Items and Capacity.
struct TTagItemList {
  TTagItem* Items = nullptr;
  const char* Text = nullptr;
  int32_t Length = 0;
  int32_t Capacity = 0;
  int32_t Count = 0;
};

// A list with its own N slots.
template <int32_t N>
struct TTagItemListN : TTagItemList {
  std::array<TTagItem, N> Slots{};
  TTagItemListN() noexcept {
    Items = Slots.data();
    Capacity = N;
  }
  TTagItemListN(const TTagItemListN&) = delete;
  TTagItemListN& operator=(const TTagItemListN&) = delete;
};

// "<name>value</name>"; an empty name gives an empty text. Throws Exception
// naming the tag when the value holds "</name>" or a CR or LF.
std::string MakeTagItem(std::string_view name, std::string_view value);
// The item whose value is the single byte c; same rules.
std::string MakeTagCharItem(std::string_view name, char c);
// Throws the writers' exception when value may not stand inside the item `name`.
void CheckTagItemValue(std::string_view name, std::string_view value);

// Parses a whole line of items (blanks and TABs around them). Returns the
// number stored (at most Capacity; further items are validated, not stored),
// or -1 when the text is not a valid line; sets Text, Length and Count.
int32_t ParseTagItems(TTagItemList& list, const char* text, int32_t length) noexcept;
int32_t ParseTagItems(TTagItemList& list, std::string_view text) noexcept;
// First stored item whose name has exactly these bytes (case counts); nullptr when none.
const TTagItem* FindTagItem(const TTagItemList& list, const char* name, int32_t nameLen) noexcept;
const TTagItem* FindTagItem(const TTagItemList& list, std::string_view name) noexcept;
