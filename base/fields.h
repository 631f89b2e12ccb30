#pragma once
// Splitting one line of bytes at a delimiter into (pointer, length) fields
// without copying or allocating: the readers of the small "|"-separated cache
// and table files use it. Plain function without state; never throws.
#include <cstdint>
#include <span>
#include <string_view>

// One field: a pointer into the line and its length in bytes.
struct TSplitField {
  const char* Data = nullptr;
  int32_t Length = 0;

  std::string_view View() const noexcept { return {Data, static_cast<std::size_t>(Length)}; }
};

// The line and the caller's array of FieldCount entries.
struct TSplitLineRec {
  const char* Data = nullptr;
  TSplitField* Fields = nullptr;
  int32_t Length = 0;
  int32_t FieldCount = 0;
  char Delimiter = '|';
};

// Splits at each Delimiter into at most FieldCount fields; a delimiter that is
// the last byte adds one empty field; entries after the last field found get
// the current position and length 0. Returns the number of fields, or -2 at a
// byte below 32 other than TAB inside a field examined (entries written so far
// stay). Bytes after the last field wanted are not examined.
int32_t SplitLineFields(const TSplitLineRec& rec) noexcept;
// The same over a view and a span of entries.
int32_t SplitLineFields(std::string_view line, char delimiter, std::span<TSplitField> fields) noexcept;
