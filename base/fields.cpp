/*
 * Cuts a line at its delimiter in one forward pass, recording pointers into the caller's buffer,
 * so that buffer must outlive the fields. The view overload only packs its arguments into a record
 * for the main routine.
 */
#include "base/fields.h"

int32_t SplitLineFields(const TSplitLineRec& rec) noexcept {
  int32_t count = 0;
  const char* cursor = rec.Data;
  int32_t remaining = rec.Length > 0 ? rec.Length : 0;
  while (count < rec.FieldCount && remaining > 0) {
    const char* start = cursor;
    // The delimiter test comes before the control-byte test, so a control character can itself be
    // the delimiter.
    while (remaining > 0 && *cursor != rec.Delimiter) {
      auto byte = static_cast<unsigned char>(*cursor);
      if (byte < 32 && byte != 9) return -2;
      ++cursor;
      --remaining;
    }
    rec.Fields[count++] = {start, static_cast<int32_t>(cursor - start)};
    if (remaining > 0) {  // stopped at a delimiter
      ++cursor;
      --remaining;
      // A trailing delimiter still separates: an empty last field follows.
      if (remaining == 0 && count < rec.FieldCount) rec.Fields[count++] = {cursor, 0};
    }
  }
  // An empty line arrives here with count 0.
  for (int32_t i = count; i < rec.FieldCount; ++i) rec.Fields[i] = {cursor, 0};
  return count;
}

int32_t SplitLineFields(std::string_view line, char delimiter, std::span<TSplitField> fields) noexcept {
  TSplitLineRec rec;
  rec.Data = line.data();
  rec.Fields = fields.data();
  rec.Length = static_cast<int32_t>(line.size());
  rec.FieldCount = static_cast<int32_t>(fields.size());
  rec.Delimiter = delimiter;
  return SplitLineFields(rec);
}
