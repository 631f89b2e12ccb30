/*
 * Checks the parser, search and writers for lines of named items, where a value runs to the first
 * closing tag of exactly its own name. Parse feeds the parser a tightly sized buffer and copies
 * out what was stored, so the table tests can compare plain strings. The writer tests send their
 * output back through Parse, which ties both sides to one format.
 */
#include "base/tag.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Parses a copy of text that ends exactly at its last byte (no NUL after it),
// so AddressSanitizer catches any read past the end.
struct Parsed {
  // The number of items stored, at most the capacity, or -1 for an invalid line.
  int32_t result;
  Items items;
};
Parsed Parse(const std::string& text, int32_t capacity = 8) {
  // For an empty text the vector's data() may be null, so the parser must accept a null pointer
  // with size 0.
  std::vector<char> exact(text.begin(), text.end());
  std::vector<TTagItem> slots(static_cast<size_t>(capacity));
  TTagItemList list;
  list.Items = slots.data();
  list.Capacity = capacity;
  Parsed p{ParseTagItems(list, exact.data(), static_cast<int32_t>(exact.size())), {}};
  // Names and values are copied into strings because slots and exact are gone once Parse returns.
  for (int32_t i = 0; i < list.Count; ++i)
    p.items.emplace_back(std::string(slots[i].NameView()), std::string(slots[i].ValueView()));
  return p;
}

struct LineCase {
  const char* what;
  std::string text;
  int32_t result;
  Items items;
};

TEST(TagFormat, ParsesLinesOfItems) {
  // In the unfinished closing tag case the first try fails at the second <, and the search must
  // start again at that same byte to find the real closing tag.
  const LineCase cases[] = {
      {"empty", "", 0, {}},
      {"blanks only", " \t  ", 0, {}},
      {"shortest item", "<a></a>", 1, {{"a", ""}}},
      {"blanks around and between", " \t<a>1</a> \t<bb>xy</bb>\t ", 2, {{"a", "1"}, {"bb", "xy"}}},
      {"closing tag of another name stays", "<a>x</b>y</a>", 1, {{"a", "x</b>y"}}},
      {"stray < stays", "<a>x<y<</a>", 1, {{"a", "x<y<"}}},
      {"unfinished own closing tag stays", "<a></a</a>", 1, {{"a", "</a"}}},
      {"line end inside a value", "<a>1\r\n2</a>", 1, {{"a", "1\r\n2"}}},
      {"< inside a name", "<a<b>v</a<b>", 1, {{"a<b", "v"}}},
      {"same name twice", "<a>1</a><a>2</a>", 2, {{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Parsed p = Parse(c.text);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.items, c.items);
  }
}

TEST(TagFormat, RejectsInvalidLines) {
  // The nested item fails because the first closing tag ends the value, leaving a second one that
  // cannot begin an item. The shortest valid item has seven bytes, so the six-byte cases sit just
  // below that limit.
  const std::pair<const char*, std::string> cases[] = {
      {"nested item of the same name", "<a><a>x</a></a>"},
      {"closing tag differs in case", "<a>x</A>"},
      {"blank in a name", "<a b>x</a b>"},
      {"TAB in a name", "<a\tb>x</a\tb>"},
      {"begins with a closing tag", "</a>x</a>"},
      {"empty name", "<>xxxx</>"},
      {"CR LF between items", "<a>1</a>\r\n<b>2</b>"},
      {"other byte between items", "<a>1</a>x<b>2</b>"},
      {"one stray byte after", "<a>1</a>x"},
      {"six stray bytes after", "<a>1</a>xxxxxx"},
      {"six bytes only", "<a></a"},
      {"no closing tag", "<abc>value"},
      {"closing tag cut at the end", "<ab>xyz</ab"},
      {"closing tag cut before its >", "<abc>xyz</abc"},
      {"< as the last byte", "<ab>xyzw<"},
      {"no > after the name", "<abcdefgh"},
      {"nothing after the opening tag", "<abcdef>"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(Parse(text).result, -1);
  }
}

TEST(TagFormat, ExtraItemsAreValidatedButNotStored) {
  const Parsed full = Parse("<a>1</a><b>2</b><c>3</c>", 2);
  EXPECT_EQ(full.result, 2);
  EXPECT_EQ(full.items, (Items{{"a", "1"}, {"b", "2"}}));
  // The third item would not be stored, yet its wrong closing tag still makes the whole line
  // invalid.
  EXPECT_EQ(Parse("<a>1</a><b>2</b><c>3</C>", 2).result, -1);
}

TEST(TagFormat, FindReturnsFirstExactMatch) {
  const std::string text = "<SV>1</SV><sv>2</sv><SV>3</SV>";
  TTagItemListN<8> list;
  ASSERT_EQ(ParseTagItems(list, text), 3);
  const TTagItem* sv = FindTagItem(list, "SV");
  ASSERT_NE(sv, nullptr);
  EXPECT_EQ(sv->ValueView(), "1");
  EXPECT_EQ(FindTagItem(list, "sv")->ValueView(), "2");
  // S is only a prefix of SV, and SVX is longer: a name must match in length as well as in bytes.
  EXPECT_EQ(FindTagItem(list, "S"), nullptr);
  EXPECT_EQ(FindTagItem(list, "SVX"), nullptr);
}

TEST(TagFormat, WritersBuildItemsThatParseBack) {
  EXPECT_EQ(MakeTagItem("a", ""), "<a></a>");
  EXPECT_EQ(MakeTagItem("", "value"), "");
  EXPECT_EQ(MakeTagCharItem("CL", '2'), "<CL>2</CL>");
  EXPECT_EQ(MakeTagCharItem("", '2'), "");
  // None of these holds the exact closing tag of a, so each may stand in the value unescaped. A
  // TAB is refused in names only.
  for (const std::string value : {"x</b>y", "<", "</a", "</A>", "a\tb"}) {
    SCOPED_TRACE(value);
    const Parsed p = Parse(MakeTagItem("a", value));
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.items, (Items{{"a", value}}));
  }
}

TEST(TagFormat, WritersRefuseValuesThatWouldChangeTheLine) {
  // The own closing tag would end the item early, and CR or LF would break the line. The writers
  // are stricter here than the parser, which accepts a line end inside a value.
  const std::pair<std::string, std::string> cases[] = {
      {"PW", "x</PW>y"}, {"PW", "</PW>"}, {"ON", "a\rb"}, {"ON", "a\nb"}, {"ON", "\r\n"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(value);
    try {
      MakeTagItem(name, value);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      // The message has to quote the item's name, so the caller can tell which value was refused.
      EXPECT_NE(std::string(e.what()).find("\"" + name + "\""), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(MakeTagCharItem("CL", '\n'), Exception);
  EXPECT_THROW(MakeTagCharItem("CL", '\r'), Exception);
}

}  // namespace
