/*
 * Feeds server list lines to the parsers in both of their forms, tagged text and TLV, and then
 * whole lists to the readers through a scripted connection. The line parsers fill a record passed
 * in by the caller, and the tests reuse records to show that old values do not linger. The readers
 * take a count line, then that many lines from the connection. The tagged parsers put up with
 * malformed input, while the TLV parsers and the readers raise errors whose texts are compared
 * exactly.
 */
#include "protocol/serverlists.h"

#include <gtest/gtest.h>

#include <functional>

#include "net/neterrors.h"
#include "support/converter.h"
#include "support/scriptconn.h"

namespace {

using TLists = TCp1251Fixture;

TEST_F(TLists, TagForms) {
  {
    TZOLBlockMuteRec e;
    // The literal is split after \xFF because a hex escape takes every hex digit that follows and
    // would swallow the 7.
    ParseBlockMuteLineTag("<BC>Crosslink</BC><CM>1</CM><ID>\xFF" "7</ID><RT>123456789012</RT><AI>x</AI>", e, cp1251);
    EXPECT_EQ(1, e.ClientType);
    EXPECT_EQ("\xFF" "7", e.Id);
    // This value does not fit into 32 bits, so the number must be read as a 64-bit one.
    EXPECT_EQ(123456789012, e.NumberB);
    EXPECT_EQ(u"x", e.AI);
    ParseBlockMuteLineTag("<BC>Crosslink</BC><CM>7</CM><RT>x</RT>", e, cp1251);
    EXPECT_EQ(2, e.ClientType);
    // A value that is not a number gives 0, and the missing ID below clears the one left from the
    // previous line.
    EXPECT_EQ(0, e.NumberB);
    EXPECT_EQ("", e.Id);
    ParseBlockMuteLineTag("<ON>\xC8\xE2\xE0\xED</ON>", e, cp1251);
    EXPECT_EQ(u"Иван", e.Operator);
    EXPECT_EQ(2, e.ClientType);  // no BC
  }
  {
    TZOLAdminRec e;
    ParseAdminLineTag("<BC>145</BC><ID>\xC8</ID><ON>Op</ON>", e, cp1251);
    EXPECT_EQ(1, e.ClientType);
    // Admin ids are decoded to UTF-16, while the ids of the block list stay raw bytes, as the \xFF
    // above shows.
    EXPECT_EQ(u"И", e.Id);
    // A line without any tags is no error here; it just empties the fields.
    ParseAdminLineTag("not a line", e, cp1251);
    EXPECT_EQ(u"", e.Operator);
    EXPECT_EQ(u"", e.Id);
  }
  struct Mark {
    const char* line;
    // Only a nonzero number in AI counts as a mark. Zero, a missing item and text that is not a
    // number all leave the entry unmarked.
    uint8_t unmarked;
  } marks[] = {{"<AI>0</AI><ID>a</ID>", 1}, {"<ID>a</ID>", 1}, {"<AI>1</AI>", 0}, {"<AI>x</AI>", 1}, {"<AI>7</AI>", 0}};
  for (const Mark& m : marks) {
    TZOLRightRec e;
    ParseAccessLineTag(m.line, e, cp1251);
    EXPECT_EQ(m.unmarked, e.Unmarked) << m.line;
  }
}

TEST_F(TLists, TlvForms) {
  {
    TZOLBlockMuteRec e;
    // The header 02 is charset flag 0 and client type 2. Items follow as tag, two hex digits of
    // length and value, so 803ID1 is tag 8 with 3 bytes. Item A is UTF-8 even with flag 0 and wins
    // over item 9, and the unknown tag Z is skipped.
    ParseBlockMuteLineTLV("02" "803ID1" "903abc" "A02\xD0\x98" "B03123" "C02-5" "Z01q", e, cp1251);
    EXPECT_EQ(2, e.ClientType);
    EXPECT_EQ("ID1", e.Id);
    EXPECT_EQ(u"И", e.AI);
    EXPECT_EQ(123, e.NumberB);
    EXPECT_EQ(-5, e.NumberC);
    // An empty item A does not displace item 9.
    ParseBlockMuteLineTLV("00" "903abc" "A00", e, cp1251);
    EXPECT_EQ(u"abc", e.AI);
    // Charset flag 1 makes the other texts UTF-8 too: the 4 bytes are two letters.
    ParseBlockMuteLineTLV("10" "204\xD0\x98\xD0\xB2", e, cp1251);
    EXPECT_EQ(u"Ив", e.Operator);
  }
  {
    TZOLAdminRec e;
    e.Operator = u"old";
    ParseAdminLineTLV("01" "803\xC8\xE2\xE0" "C0299", e, cp1251);
    EXPECT_EQ(u"Ива", e.Id);
    // The line has no operator item, so the old value is cleared rather than kept.
    EXPECT_EQ(u"", e.Operator);
    EXPECT_EQ(99, e.Number);
    EXPECT_EQ(1, e.ClientType);
  }
  {
    TZOLRightRec e;
    // The second header digit is the mark here: 1 gives Unmarked 0, and 0 gives Unmarked 1. The
    // literal is split because a and b are hex digits and would join the escape.
    ParseAccessLineTLV("01" "003\xFF" "ab" "805xxxxx", e, cp1251);
    EXPECT_EQ("\xFF" "ab", e.Id);
    EXPECT_EQ(0, e.Unmarked);
    ParseAccessLineTLV("00" "001a", e, cp1251);
    EXPECT_EQ(1, e.Unmarked);
  }
  // Covers a missing body, header digits out of range, a length that is not hex, and a length of 9
  // with only 2 bytes left. The lists word the same fault differently: the admin parser adds a
  // prefix, and the access parser has one text for all.
  struct Bad {
    int list;  // 0 block, 1 admin, 2 access
    const char* line;
    std::string error;
  } bad[] = {
      {0, "00", "wrong length"},
      {0, "2000", "wrong charset flag"},
      {0, "0300", "wrong client type"},
      {0, "00" "2xx1", "Invalid TLV for tag \"2\""},
      {0, "00" "209ab", "Invalid TLV for tag \"2\""},
      {1, "03" "00", "Unknown blocks/mutes list format: wrong client type"},
      {1, "0", "Unknown blocks/mutes list format: wrong length"},
      {1, "00" "209ab", "Unknown blocks/mutes list format: Invalid TLV: \"00209ab\""},
      {2, "02" "00", "Unknown access list format"},
      {2, "x1" "00", "Unknown access list format"},
      {2, "01" "009ab", "Unknown access list format"},
  };
  for (const Bad& b : bad) {
    std::string got;
    if (b.list == 0) {
      TZOLBlockMuteRec e;
      got = ErrorOf([&] { ParseBlockMuteLineTLV(b.line, e, cp1251); });
    } else if (b.list == 1) {
      TZOLAdminRec e;
      got = ErrorOf([&] { ParseAdminLineTLV(b.line, e, cp1251); });
    } else {
      TZOLRightRec e;
      got = ErrorOf([&] { ParseAccessLineTLV(b.line, e, cp1251); });
    }
    EXPECT_EQ(b.error, got) << b.line;
  }
}

TEST_F(TLists, Readers) {
  {
    // The space before the count is tolerated.
    TScriptConnection c(" 2\r\n<ID>a</ID>\r\n<ID>b</ID>\r\n");
    const TZOLBlockMuteArray list = ReadBlockMuteListTag(c, cp1251);
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("b", list[1].Id);
  }
  {
    TScriptConnection c("1\r\n01" "801Q\r\n");
    const TZOLAdminsArray list = ReadAdminListTLV(c, cp1251);
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(u"Q", list[0].Id);
  }
  {
    TScriptConnection c("1\r\n<ID>a</ID><AI>1</AI>\r\n");
    EXPECT_EQ(0, ReadAccessListTag(c, cp1251)[0].Unmarked);
  }
  struct Count {
    std::function<void(TZOLConnection&)> read;
    const char* error;
  } counts[] = {
      {[&](TZOLConnection& c) { ReadAdminListTag(c, cp1251); }, "invalid number of lines at list of admins"},
      {[&](TZOLConnection& c) { ReadAccessListTLV(c, cp1251); }, "invalid number of lines at access list"},
      {[&](TZOLConnection& c) { ReadBlockMuteListTLV(c, cp1251); }, "invalid number of lines at list of bans"},
      {[&](TZOLConnection& c) { ReadAccessModes(c); }, "invalid number of lines at access mode"},
      {[&](TZOLConnection& c) { ReadNotices(c, false, cp1251); }, "Invalid server response: notices: \"-3\""},
  };
  for (const Count& k : counts) {
    // A negative count has to be refused before any line is read; each reader names its own list
    // in the error.
    TScriptConnection c("-3\r\n");
    EXPECT_EQ(k.error, ErrorOf([&] { k.read(c); }));
  }
  {
    TScriptConnection c("2\r\n1\r\nx\r\n");
    EXPECT_EQ("invalid access mode(s)", ErrorOf([&] { ReadAccessModes(c); }));
  }
  {
    TScriptConnection c("x\r\n");
    EXPECT_THROW(ReadNotices(c, true, cp1251), EZOLErrorInvalidServerResponse);
  }
  {
    TScriptConnection c("2\r\n\xD0\x98\r\n\xC8\r\n0\r\n");
    const TZOLNoticesArray n = ReadNotices(c, true, cp1251);
    ASSERT_EQ(2u, n.size());
    EXPECT_EQ(u"И", n[0]);
    // Reads the 0 left in the script, which works only if the first call took exactly its count
    // line and two notices.
    EXPECT_TRUE(ReadNotices(c, false, cp1251).empty());
  }
  {
    TScriptConnection c("2\r\n1\r\n0\r\n1\r\n5\r\n");
    // Both flags start opposite to what the first list sets, so each has to be written to pass.
    bool connections = false, talk = true;
    ApplyAccessModes(ReadAccessModes(c), connections, talk);
    EXPECT_TRUE(connections);
    EXPECT_FALSE(talk);
    // The second list holds a single mode, 5, and both flags come out as they were.
    ApplyAccessModes(ReadAccessModes(c), connections, talk);
    EXPECT_TRUE(connections);
    EXPECT_FALSE(talk);
  }
}

}  // namespace
