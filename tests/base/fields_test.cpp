/*
 * Checks how a line is cut at a separator into a fixed number of entries that point into the line
 * itself. The table test uses the call that takes a container, and the second test packs the same
 * inputs into one record and looks at what a failed call leaves behind.
 */
#include "base/fields.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

struct TCase {
  std::string line;
  int entries;
  // Fields found, at most entries: an empty line gives 0, "|" gives 2 empty fields, and -2 reports
  // a carriage return in an examined field.
  int32_t result;
  std::vector<std::string> fields;  // every entry, also the empty ones
};

TEST(SplitLineFields, Table) {
  const TCase cases[] = {
      {"a|b", 3, 2, {"a", "b", ""}},
      {"a|", 3, 2, {"a", "", ""}},
      {"a|", 1, 1, {"a"}},
      {"", 3, 0, {"", "", ""}},
      {"|", 3, 2, {"", "", ""}},
      {"||x", 3, 3, {"", "", "x"}},
      {"a\tb|c", 2, 2, {"a\tb", "c"}},
      {"a\rb|c", 2, -2, {}},
      {"a|b\r", 2, -2, {}},
      {"a|b|c\x01", 2, 2, {"a", "b"}},  // bytes after the last entry are not examined
      {"h.example|20000|b.example|20001|20260101120000|x|y|z|w", 8, 8,
       {"h.example", "20000", "b.example", "20001", "20260101120000", "x", "y", "z"}},  // the ninth field is never looked at
      {"a|b|c", 0, 0, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.line + " / " + std::to_string(c.entries));
    // Null and 99 are start values that no correct result keeps, so an entry the call forgot to
    // write cannot pass for an empty one.
    std::vector<TSplitField> fields(static_cast<size_t>(c.entries), TSplitField{nullptr, 99});
    int32_t n = SplitLineFields(c.line, '|', fields);
    EXPECT_EQ(n, c.result);
    if (n < 0) continue;
    ASSERT_EQ(fields.size(), c.fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(std::string(fields[i].View()), c.fields[i]) << "entry " << i;
      // Every entry points into the line, also the empty ones.
      EXPECT_GE(fields[i].Data, c.line.data());
      EXPECT_LE(fields[i].Data, c.line.data() + c.line.size());
    }
  }
}

TEST(SplitLineFields, ControlByteKeepsEntriesWrittenSoFar) {
  const std::string line = "ab|c\nd|e";
  std::array<TSplitField, 3> fields{};
  TSplitLineRec rec{line.data(), fields.data(), static_cast<int32_t>(line.size()), 3, '|'};
  // The line feed sits in the second field, so "ab" is already stored when the scan fails.
  EXPECT_EQ(SplitLineFields(rec), -2);
  EXPECT_EQ(std::string(fields[0].View()), "ab");
  EXPECT_EQ(fields[0].Data, line.data());
}

}  // namespace
