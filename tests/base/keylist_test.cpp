/*
 * Pins how keys are padded, how they compare, and how a sorted list built on that comparison
 * behaves. Keys compare as 32-bit little-endian words, so the tests either pad text with PadKeyTo4
 * or spell out four-byte keys with explicit NULs. A list made with false sorts those words as
 * signed numbers, one made with true as unsigned, and the positions expected from Find, Add and
 * AddOrFind follow from that order. Each test makes its own list, so none needs another to run
 * first.
 */
#include "base/keylist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Keeps only the direction of a comparison, since its magnitude is not fixed: 7 gives 1 - 0 = 1,
// -300 gives 0 - 1 = -1.
int Sign(int32_t v) { return (v > 0) - (v < 0); }

// Turns a small number into a distinguishable object pointer; it may be compared but never
// dereferenced.
void* P(intptr_t v) { return reinterpret_cast<void*>(v); }

std::vector<std::string> Keys(const TZOLSortedAnsiStringList& list) {
  std::vector<std::string> r;
  for (int32_t i = 0; i < list.Count(); ++i) r.push_back(list.Key(i));
  return r;
}

TEST(PadKeyTo4, PadsWithZeroBytesToAMultipleOfFour) {
  // The s suffix keeps embedded NULs; without it "a\0\0\0" would be cut to "a".
  struct Case {
    std::string key, padded;
  } cases[] = {
      {"", ""},
      {"a", "a\0\0\0"s},
      {"ab", "ab\0\0"s},
      {"abc", "abc\0"s},
      {"abcd", "abcd"},
      {"abcde", "abcde\0\0\0"s},
      {"x\0y"s, "x\0y\0"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PadKeyTo4(c.key), c.padded) << c.key;
    EXPECT_EQ(PadKeyTo4Buf(c.key.data(), static_cast<int32_t>(c.key.size())), c.padded) << c.key;
  }
  EXPECT_EQ(PadKeyTo4Buf("abc", 0), "");
  EXPECT_EQ(PadKeyTo4Buf("abc", -2), "");
}

TEST(CompareKeyWords, OrdersByLittleEndianWordsThenLength) {
  struct Case {
    std::string a, b;
    // The two signs differ where the deciding words differ in their top bit: 0x80000000 is above
    // 0x7F000000 unsigned but negative, so below it, signed.
    int unsigned_sign, signed_sign;
  } cases[] = {
      {"abcd", "abcd", 0, 0},
      // The fourth byte is the word's highest: it decides over the first.
      {"\x02\0\0\x01"s, "\x01\0\0\x02"s, -1, -1},
      {"\x01\0\0\x02"s, "\x02\0\0\x01"s, 1, 1},
      // A fourth byte of 0x80 or above is negative in signed order.
      {"\0\0\0\x80"s, "\0\0\0\x7f"s, 1, -1},
      {"\0\0\0\xff"s, "\0\0\0\x00"s, 1, -1},
      {"\xff\xff\xff\xff"s, "\0\0\0\0"s, 1, -1},
      // Equal whole words: the shorter key first.
      {"abcd", "abcdefgh", -1, -1},
      {"abcd\0\0\0\0"s, "abcd", 1, 1},
      {"", "abcd", -1, -1},
      // Bytes after the last whole word are not compared.
      {"abc", "xyz", 0, 0},
      {"abcdX", "abcdY", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
    EXPECT_EQ(Sign(CompareKeyWordsU(c.a, c.b)), c.unsigned_sign);
    EXPECT_EQ(Sign(CompareKeyWordsS(c.a, c.b)), c.signed_sign);
  }
}

TEST(SortedAnsiStringList, FindOnEmptyAndInsertPositions) {
  TZOLSortedAnsiStringList list(false);
  // No position can be -5, so the 0 below shows that Find writes the index on a miss too.
  int32_t index = -5;
  EXPECT_FALSE(list.Find("abcd", index));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(list.IndexOf("abcd"), -1);
  EXPECT_EQ(list.GetObject("abcd"), nullptr);
  EXPECT_EQ(list.Capacity(), 64);

  // The length is passed because each key starts with NUL and would otherwise become empty. The
  // words are 0x30000000, 0x10000000 and 0x20000000, so the keys must end up as 10, 20, 30.
  for (const char* k : {"\0\0\0\x30", "\0\0\0\x10", "\0\0\0\x20"}) list.Add(std::string(k, 4), P(k[3]));
  EXPECT_TRUE(list.Find("\0\0\0\x20"s, index));
  EXPECT_EQ(index, 1);
  // On a miss the index is the insert position: 0x25 belongs after 0x10 and 0x20, hence 2.
  EXPECT_FALSE(list.Find("\0\0\0\x25"s, index));
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(list.Find("\0\0\0\x40"s, index));
  EXPECT_EQ(index, 3);
  EXPECT_FALSE(list.Find("\0\0\0\x05"s, index));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(list.GetObject("\0\0\0\x30"s), P(0x30));
  EXPECT_EQ(list.IndexOf("\0\0\0\x10"s), 0);
}

TEST(SortedAnsiStringList, SignedAndUnsignedListsSortHighBytesApart) {
  const std::string high = "\0\0\0\x90"s, low = "\0\0\0\x10"s;
  TZOLSortedAnsiStringList s(false), u(true);
  for (auto* list : {&s, &u}) {
    list->Add(low, nullptr);
    list->Add(high, nullptr);
  }
  EXPECT_EQ(Keys(s), (std::vector<std::string>{high, low}));
  EXPECT_EQ(Keys(u), (std::vector<std::string>{low, high}));
  EXPECT_TRUE(u.UnsignedOrder());
  EXPECT_FALSE(s.UnsignedOrder());
}

TEST(SortedAnsiStringList, DuplicatesAreRefusedOrFound) {
  TZOLSortedAnsiStringList list(false);
  EXPECT_EQ(list.AddOrFind(PadKeyTo4("bob"), P(1)), 0);
  // "alic" beats "bob\0" on its fourth byte, whatever the first ones say.
  EXPECT_EQ(list.AddOrFind(PadKeyTo4("alice"), P(2)), 1);
  list.Add(PadKeyTo4("carol"), P(3));
  try {
    list.Add(PadKeyTo4("bob"), P(9));
    ADD_FAILURE();
  } catch (const EZxObjectException& e) {
    EXPECT_STREQ(e.what(), "Duplicate string");
  }
  EXPECT_EQ(list.Count(), 3);
  // A key already present gives -1 - index: bob at 0 gives -1, carol at 2 gives -3. That keeps a
  // find at 0 apart from an insert at 0, and the stored object is not replaced.
  EXPECT_EQ(list.AddOrFind(PadKeyTo4("bob"), P(9)), -1);
  EXPECT_EQ(list.AddOrFind(PadKeyTo4("carol"), P(9)), -3);
  EXPECT_EQ(list.GetObject(PadKeyTo4("bob")), P(1));
  EXPECT_EQ(list.Count(), 3);
}

TEST(SortedAnsiStringList, GrowsByAQuarterPlusFourAndClearShrinks) {
  TZOLSortedAnsiStringList list(false);
  for (uint32_t i = 0; i < 64; ++i) list.Add(std::string(reinterpret_cast<const char*>(&i), 4), nullptr);
  EXPECT_EQ(list.Capacity(), 64);
  list.Add("zzzz", nullptr);
  // The 65th key no longer fits: 64 + 64 / 4 + 4 = 84.
  EXPECT_EQ(list.Capacity(), 84);
  list.SetCapacity(10);  // never below Count
  EXPECT_EQ(list.Capacity(), 65);
  list.SetCapacity(200);
  EXPECT_EQ(list.Capacity(), 200);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 64);
  EXPECT_EQ(list.IndexOf("zzzz"), -1);
}

TEST(SortedAnsiStringList, StaysSortedThroughManyInsertsAndDeletes) {
  TZOLSortedAnsiStringList list(false);
  std::vector<std::string> added;
  uint32_t x = 12345;
  for (int i = 0; i < 500; ++i) {
    x = x * 1103515245u + 12345u;
    std::string key = PadKeyTo4(std::to_string(x % 100000));
    // Repeated numbers return a negative result and are skipped, so added holds distinct keys.
    if (list.AddOrFind(key, P(i + 1)) >= 0) added.push_back(key);
  }
  ASSERT_EQ(list.Count(), static_cast<int32_t>(added.size()));
  for (int32_t i = 1; i < list.Count(); ++i) ASSERT_LT(CompareKeyWordsS(list.Key(i - 1), list.Key(i)), 0) << i;
  // The index is looked up anew each time, as every deletion moves the keys behind it.
  for (size_t i = 0; i < added.size(); i += 2) list.Delete(list.IndexOf(added[i]));
  for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(list.IndexOf(added[i]) >= 0, i % 2 == 1) << i;
  for (int32_t i = 1; i < list.Count(); ++i) ASSERT_LT(CompareKeyWordsS(list.Key(i - 1), list.Key(i)), 0) << i;
}

// Three bytes hold no whole word, so nothing is left to tell these keys apart; padded with
// PadKeyTo4 they would differ.
TEST(SortedAnsiStringList, UnpaddedShortKeysAllLookEqual) {
  TZOLSortedAnsiStringList list(false);
  list.Add("abc", P(1));
  EXPECT_THROW(list.Add("xyz", P(2)), EZxObjectDuplicateString);
  EXPECT_EQ(list.GetObject("qqq"), P(1));
}

TEST(SortedAnsiStringList, IndexesOutOfRangeAreRefused) {
  TZOLSortedAnsiStringList list(false);
  list.Add("abcd", nullptr);
  EXPECT_THROW(list.Delete(1), Exception);
  EXPECT_THROW(list.Delete(-1), Exception);
  // An index equal to Count appends, so with one key 1 is accepted and 2 is refused.
  EXPECT_THROW(list.InsertAt(2, "zzzz", nullptr), Exception);
  list.InsertAt(1, "zzzz", nullptr);
  list.Delete(0);
  EXPECT_EQ(Keys(list), std::vector<std::string>{"zzzz"});
}

}  // namespace
