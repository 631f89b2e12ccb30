/*
 * Checks inserting and deleting client records, looking up names without regard to case, and the
 * availability of radio interface types. Rec and Ids reduce records to their ids so that whole
 * lists compare at once, and ErrorOf turns a thrown Exception into its text.
 */
#include "client/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace {

TZOLClientRec Rec(const char16_t* id) {
  TZOLClientRec r;
  r.Id = id;
  return r;
}

std::vector<std::u16string> Ids(const TZOLClientsArray& list) {
  std::vector<std::u16string> ids;
  for (const auto& r : list) ids.push_back(r.Id);
  return ids;
}

std::string ErrorOf(auto&& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

TEST(ClientRecs, Insert) {
  TZOLClientsArray list;
  InsertClientRec(list, Rec(u"b"), 0);
  InsertClientRec(list, Rec(u"d"), 1);  // index = length appends
  InsertClientRec(list, Rec(u"a"), 0);
  InsertClientRec(list, Rec(u"c"), 2);
  EXPECT_EQ(Ids(list), (std::vector<std::u16string>{u"a", u"b", u"c", u"d"}));
  EXPECT_EQ(ErrorOf([&] { InsertClientRec(list, Rec(u"x"), 5); }), "Invalid index");
  EXPECT_EQ(ErrorOf([&] { InsertClientRec(list, Rec(u"x"), -1); }), "Invalid index");
  // The rejected inserts, one past the append position and one negative, left the list as it was.
  EXPECT_EQ(list.size(), 4u);
}

TEST(ClientRecs, Delete) {
  struct Case {
    int32_t index, count;
    std::vector<std::u16string> left;  // empty with an error
    const char* error;
  };
  // The index must name an existing record even when nothing is deleted, so 3 with count 0 fails
  // on three records. A range may end at the last record but not beyond: 1 + 3 = 4 is too far.
  const Case cases[] = {
      {0, 0, {u"a", u"b", u"c"}, nullptr},
      {2, 1, {u"a", u"b"}, nullptr},
      {0, 2, {u"c"}, nullptr},
      {1, 2, {u"a"}, nullptr},
      {0, 3, {}, nullptr},
      {3, 0, {}, "Invalid index"},
      {-1, 1, {}, "Invalid index"},
      {1, 3, {}, "Invalid delete count"},
      {1, -1, {}, "Invalid delete count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index << "," << c.count);
    TZOLClientsArray list{Rec(u"a"), Rec(u"b"), Rec(u"c")};
    if (c.error) {
      EXPECT_EQ(ErrorOf([&] { DeleteClientRecs(list, c.index, c.count); }), c.error);
      EXPECT_EQ(list.size(), 3u);
    } else {
      DeleteClientRecs(list, c.index, c.count);
      EXPECT_EQ(Ids(list), c.left);
    }
  }
}

TEST(ClientRecs, IndexOfNameCI) {
  const std::u16string names[] = {u"X", u"ABC", u"abc"};
  // The first match wins, even though the entry at 2 has the same case.
  EXPECT_EQ(IndexOfNameCI(u"abc", names), 1);
  EXPECT_EQ(IndexOfNameCI(u"aBc", names), 1);
  EXPECT_EQ(IndexOfNameCI(u"ab", names), -1);
  EXPECT_EQ(IndexOfNameCI(u"abc", std::span<const std::u16string>()), -1);
  // Only a-z fold: an accented letter does not match its capital.
  const std::u16string accented[] = {u"\u00c9T\u00c9"};
  EXPECT_EQ(IndexOfNameCI(u"\u00e9t\u00e9", accented), -1);
  EXPECT_EQ(IndexOfNameCI(u"socks5", ProxyTypeNames), 4);
  EXPECT_EQ(IndexOfNameCI(u"netowner", RoleNames), 2);
}

TEST(ClientRecs, GpioDevAvailabilityComesFromItsDriver) {
  const auto& row = RadioIfcTypeNames[7];
  EXPECT_EQ(row.Name, u"GPIODEV");
  EXPECT_FALSE(row.Available());
  // The answer follows whichever test is installed at the time of the call.
  SetIfcTypeGpioDevTest([] { return true; });
  EXPECT_TRUE(row.Available());
  // Removing the test also keeps it from leaking into later tests.
  SetIfcTypeGpioDevTest(nullptr);
  EXPECT_FALSE(row.Available());
  EXPECT_FALSE(RadioIfcTypeNames[0].Available());
  EXPECT_TRUE(RadioIfcTypeNames[1].Available());
}

}  // namespace
