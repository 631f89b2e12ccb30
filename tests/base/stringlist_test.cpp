/*
 * Looks texts up in a list of UTF-16 strings, each with an object attached: by folded case when
 * unsorted, and by order, search and duplicate rule when sorted. The sorted list holds unique_ptr
 * objects, so inserting has to move them.
 */
#include "base/stringlist.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(UnicodeStringList, CaseFoldsAsciiAndLatin1Only) {
  TUnicodeStringList<int> list;
  list.AddText(u"\u00C9t\u00C9", 1);
  list.AddText(u"\u0141", 2);  // L with stroke: outside Latin-1, never folded
  EXPECT_EQ(list.IndexOfText(u"\u00E9T\u00E9"), 0);
  EXPECT_EQ(list.IndexOfText(u"\u0142"), -1);
  // U+0161 lies 0x20 above U+0141, so folding by that offset outside Latin-1 would match here.
  EXPECT_EQ(list.IndexOfText(u"\u0161"), -1);
  EXPECT_EQ(list.IndexOfText(u"\u0141"), 1);
  EXPECT_EQ(list.IndexOfText(u"\u00D7"), -1);
  list.AddText(u"\u00D7", 3);  // the multiplication sign is no letter
  // U+00D7 and U+00F7 are also 0x20 apart, like a letter pair.
  EXPECT_EQ(list.IndexOfText(u"\u00F7"), -1);
  list.CaseSensitive = true;
  EXPECT_EQ(list.IndexOfText(u"\u00E9T\u00E9"), -1);
}

TEST(UnicodeStringList, SortedListFindsAndInsertsInOrder) {
  TUnicodeStringList<std::unique_ptr<int>> list;
  list.SetSorted(true);
  for (const char16_t* name : {u"delta", u"Alpha", u"charlie", u"BRAVO", u"alphabet"})
    list.AddText(name, std::make_unique<int>(static_cast<int>(name[0])));
  ASSERT_EQ(list.Count(), 5);
  EXPECT_EQ(list.GetText(0), u"Alpha");
  EXPECT_EQ(list.GetText(1), u"alphabet");  // a prefix sorts first
  EXPECT_EQ(list.GetText(2), u"BRAVO");
  EXPECT_EQ(list.GetText(4), u"delta");
  int index = -1;
  EXPECT_TRUE(list.FindText(u"bravo", index));
  EXPECT_EQ(index, 2);
  EXPECT_EQ(*list.Object(index), 'B');
  // On a miss, index is the insertion place: 3, after BRAVO and before charlie.
  EXPECT_FALSE(list.FindText(u"c", index));
  EXPECT_EQ(index, 3);

  list.Duplicates = TUnicodeStringList<std::unique_ptr<int>>::TDuplicates::Ignore;
  EXPECT_EQ(list.AddText(u"Delta", nullptr), 4);
  EXPECT_EQ(list.Count(), 5);
  list.Duplicates = TUnicodeStringList<std::unique_ptr<int>>::TDuplicates::Error;
  EXPECT_THROW(list.AddText(u"DELTA", nullptr), Exception);
  EXPECT_EQ(list.Count(), 5);
}

}  // namespace
