/*
 * Tests how the server's client lines become records, in the tagged form and in the compact form
 * of a status byte followed by coded fields. Single lines are parsed first, then whole lists read
 * from a scripted connection, then edits to an existing list, and last the cache that the speaker
 * and messenger records are taken from. The layers build on each other: the compact lines, list
 * edits and cache lines all start from the same status byte. Most tests pair accepted input with
 * refused input and compare the exact error text.
 */
#include "protocol/clientlines.h"

#include <gtest/gtest.h>

#include "net/neterrors.h"
#include "support/converter.h"
#include "support/scriptconn.h"

namespace {

// A byte string literal with its NUL bytes.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  // The length is passed because a string built from the pointer alone would end at the first NUL.
  // N counts the literal's own terminator, which is left out.
  return std::string(text, N - 1);
}

using TLines = TCp1251Fixture;

TEST_F(TLines, StatusByte) {
  // Two hex digits hold five values. The lowest two bits are the status, 0x04 is listen-only, 0x08
  // muted, 0x30 the client type and 0x80 extended. 8C is 0x80 + 0x08 + 0x04, so extended, muted
  // and listen-only with status 0 and type 0. Status 3 and type 3 are refused, as 83 and 30 show,
  // while 0x40 is ignored.
  struct Case {
    const char* text;
    bool ok;
    uint8_t status, muted, listenOnly, type, extended;
  } cases[] = {
      {"8C", true, 0, 1, 1, 0, 1}, {"8c", true, 0, 1, 1, 0, 1}, {"21", true, 1, 0, 0, 2, 0},
      {"12", true, 2, 0, 0, 1, 0}, {"40", true, 0, 0, 0, 0, 0}, {"83", false, 0, 0, 0, 0, 0},
      {"30", false, 0, 0, 0, 0, 0}, {"G0", false, 0, 0, 0, 0, 0}, {"0x", false, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TZOLClientRec r;
    // No valid byte gives 9, so a refused one that still wrote to the record would be noticed.
    r.Status = 9;
    EXPECT_EQ(c.ok, ParseClientStatusByte(c.text, r)) << c.text;
    if (!c.ok) {
      EXPECT_EQ(9, r.Status) << c.text;
      continue;
    }
    EXPECT_EQ(c.status, r.Status) << c.text;
    EXPECT_EQ(c.muted, r.Muted) << c.text;
    EXPECT_EQ(c.listenOnly, r.ListenOnly) << c.text;
    EXPECT_EQ(c.type, r.ClientType) << c.text;
    EXPECT_EQ(c.extended, r.Extended) << c.text;
  }
}

TEST_F(TLines, TlvLines) {
  {
    TZOLClientRec r;
    r.Id = u"kept";
    // A line with only the status byte is complete, and the fields it does not name keep their
    // values.
    ParseClientLineTLV("02", 2, r, &cp1251);
    EXPECT_EQ(2, r.Status);
    EXPECT_EQ(u"kept", r.Id);
  }
  {
    // Codes 9 and 0 are skipped; a repeated code wins last; 8-bit texts
    // through the converter.
    const std::string line = "10" "804ID42" "903xyz" "005skip!" "206\xC8\xE2\xE0\xED !" "204Ivan" "506Russia";
    // After the status byte 10 each field is a code digit, a two-digit length and the text: 8 04
    // ID42 is the id, 2 the operator and 5 the country. The operator comes twice, and Ivan
    // replaces the first value.
    TZOLClientRec r;
    ParseClientLineTLV(line.data(), static_cast<int32_t>(line.size()), r, &cp1251);
    EXPECT_EQ(u"ID42", r.Id);
    EXPECT_EQ(u"Ivan", r.Operator);
    EXPECT_EQ(u"Russia", r.Country);
    EXPECT_EQ(1, r.ClientType);
  }
  {
    // Status bit 7: UTF-8 texts; without a converter: one unit per byte.
    const std::string body = "208\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD";
    TZOLClientRec r;
    // The same eight bytes are read twice. With status 80 they are UTF-8 and give four letters,
    // with status 00 and no converter they give eight separate units.
    const std::string utf8 = "80" + body;
    ParseClientLineTLV(utf8.data(), static_cast<int32_t>(utf8.size()), r, &cp1251);
    EXPECT_EQ(u"Иван", r.Operator);
    const std::string raw = "00" + body;
    ParseClientLineTLV(raw.data(), static_cast<int32_t>(raw.size()), r, nullptr);
    EXPECT_EQ(8u, r.Operator.size());
    EXPECT_EQ(u'\xD0', r.Operator[0]);
  }
  // An unreadable length such as xx is a different error from a readable one that promises too
  // much: 205abc announces five bytes and brings three.
  struct Bad {
    std::string line;
    const char* error;
  } bad[] = {
      {"0", "Data is too short"},
      {"83", "Invalid status"},
      {"00" "2xxabc", "Invalid TLV"},
      {"00" "205abc", "Invalid format client line"},
      {"00" "2", "Invalid TLV"},
      {"00" "2FFFFFFFF", "Invalid TLV"},
  };
  for (const Bad& b : bad) {
    TZOLClientRec r;
    EXPECT_EQ(b.error, ErrorOf([&] { ParseClientLineTLV(b.line.data(), static_cast<int32_t>(b.line.size()), r, &cp1251); }))
        << b.line;
  }
}

TEST_F(TLines, TagLines) {
  // S carries status and listen-only together: 3, 5 and 6 give status 2, 0 and 1, each with
  // ListenOnly set. An explicit CL decides the type even where the band text is PC Only. Without
  // CL that text alone gives type 2, and a blank one leaves the type as it was.
  struct Case {
    const char* line;
    uint8_t status, listenOnly, muted, type;
    std::u16string band;
  } cases[] = {
      {"<S>6</S><ID>7</ID>", 1, 1, 0, 5, u""},
      {"<S>3</S>", 2, 1, 0, 5, u""},
      {"<S>5</S><M>1</M>", 0, 1, 1, 5, u""},
      {"<M>0</M><BC> PC Only </BC>", 0, 0, 0, 2, u"PC Only"},
      {"<BC>PC Only</BC><CL>1</CL>", 0, 0, 0, 1, u"PC Only"},
      {"<BC>145.500</BC><CL>9</CL>", 0, 0, 0, 1, u"145.500"},
      {"<BC> </BC>", 0, 0, 0, 5, u""},
  };
  for (const Case& c : cases) {
    TZOLClientRec r;
    // Both values are preset to show the difference: the type survives a line that does not name
    // it, while Extended is cleared every time.
    r.ClientType = 5;
    r.Extended = 1;
    ParseClientLineTag(c.line, r, cp1251);
    EXPECT_EQ(c.status, r.Status) << c.line;
    EXPECT_EQ(c.listenOnly, r.ListenOnly) << c.line;
    EXPECT_EQ(c.muted, r.Muted) << c.line;
    EXPECT_EQ(c.type, r.ClientType) << c.line;
    EXPECT_EQ(c.band, r.BandChannel) << c.line;
    EXPECT_EQ(0, r.Extended) << c.line;
  }
  TZOLClientRec r;
  ParseClientLineTag("<ID> ID1 </ID><ON>\xC8\xE2\xE0\xED</ON><NN>RU</NN><CT>Msk</CT><DS>d</DS>", r, cp1251);
  EXPECT_EQ(u"ID1", r.Id);
  EXPECT_EQ(u"Иван", r.Operator);
  EXPECT_EQ(u"Msk", r.City);
  // A line without usable tags empties the texts but leaves the status alone, unlike the compact
  // form, where fields that are not named are kept.
  r.Status = 1;
  ParseClientLineTag("<broken", r, cp1251);
  EXPECT_EQ(u"", r.Id);
  EXPECT_EQ(u"", r.Operator);
  EXPECT_EQ(1, r.Status);
}

TEST_F(TLines, ListReaders) {
  {
    // Two bytes come before the line with the count, and the counted lines follow.
    TScriptConnection c("\x01\x02" "2\r\n<ID>A</ID>\r\n<ID>B</ID><S>1</S>\r\nnext\r\n");
    const TZOLClientsArray list = ReadClientListTag(c, cp1251);
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(u"B", list[1].Id);
    EXPECT_EQ(1, list[1].Status);
    // The reader takes exactly the announced number of lines, so the next one is still there for
    // whoever reads on.
    EXPECT_EQ("next", ReadListLine(c));
  }
  {
    // The script begins with NUL bytes, so it has to go through Bytes. After the count of 1 comes
    // one compact line: status 00 and the id ID1.
    TScriptConnection c(Bytes("\x00\x00" "1\r\n00" "803ID1\r\n"));
    const TZOLClientsArray list = ReadClientListTLV(c, cp1251);
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(u"ID1", list[0].Id);
  }
  {
    TScriptConnection c("3\r\n");
    // Only the count line is read here. The result is already sized, with records still to be
    // filled.
    EXPECT_EQ(3u, ReadClientCount(c).size());
  }
  // Counts are never trusted: negative, too large or not a number.
  for (const char* count : {"-1", "65536", "2147483647", "x", ""}) {
    // A refused count throws before a list is sized from it, so a huge number cannot cause a huge
    // allocation.
    TScriptConnection c(std::string(count) + "\r\n");
    EXPECT_EQ("invalid number of lines at list of client", ErrorOf([&] { ReadClientCount(c); })) << count;
  }
  {
    // A list that promises more lines than come: the peer close ends it.
    TScriptConnection c(Bytes("\x00\x00" "60000\r\n<ID>A</ID>\r\n"));
    EXPECT_THROW(ReadClientListTag(c, cp1251), EZOLErrorPeerDisconnected);
  }
  {
    TScriptConnection c(Bytes("\x00\x00" "1\r\n83\r\n"));
    EXPECT_EQ("Invalid status", ErrorOf([&] { ReadClientListTLV(c, cp1251); }));
  }
}

TEST_F(TLines, ChangeLines) {
  // Six records with the ids a to f, so that ids() shows order and length of the list in one short
  // string.
  auto makeList = [] {
    TZOLClientsArray list(6);
    for (size_t i = 0; i < list.size(); ++i) list[i].Id = std::u16string(1, static_cast<char16_t>(u'a' + i));
    return list;
  };
  auto ids = [](const TZOLClientsArray& list) {
    std::u16string s;
    for (const auto& r : list) s += r.Id;
    return s;
  };
  {
    TZOLClientsArray list = makeList();
    // A change is a four-digit index starting at 0, a command character and its operand. This one
    // deletes two records from index 3 on, d and e.
    ApplyClientListChange("0003-2", list, cp1251);
    EXPECT_EQ(u"abcf", ids(list));
    // An insert goes in front of the record at the index, so X lands between a and b.
    ApplyClientListChange("0001+00" "801X", list, cp1251);
    EXPECT_EQ(u"aXbcf", ids(list));
    // An index equal to the list's length, five here, is allowed for an insert and appends.
    ApplyClientListChange("0005+00" "801Z", list, cp1251);
    EXPECT_EQ(u"aXbcfZ", ids(list));
    ApplyClientListChange("0000=10" "801Q", list, cp1251);
    EXPECT_EQ(u"QXbcfZ", ids(list));
    EXPECT_EQ(1, list[0].ClientType);
    // The star replaces the status byte only: 09 is 0x08 for muted plus status 1, and the texts
    // stay.
    ApplyClientListChange("0002*09", list, cp1251);
    EXPECT_EQ(1, list[2].Status);
    EXPECT_EQ(1, list[2].Muted);
    ApplyClientListChange("0002*33", list, cp1251);  // refused status: no change
    EXPECT_EQ(1, list[2].Status);
  }
  // The list has indexes 0 to 5, so 9 is outside for each command. 0003-9 has a readable count,
  // but only three records remain from index 3. A refused status byte is an error for an insert,
  // though the star command above ignores it.
  struct Bad {
    const char* line;
    const char* reason;
  } bad[] = {
      {"0003", "Wrong length"},
      {"0003*", "Wrong length"},
      {"00G3-1", "Wrong index"},
      {"0009*00", "Wrong index"},
      {"0009=00", "Wrong index"},
      {"0003?", "Wrong command"},
      {"0003-x", "Wrong delete count"},
      {"0003-9", "Invalid delete count"},
      {"0009-1", "Invalid index"},
      {"0009+00", "Invalid index"},
      {"0001+83", "Invalid status"},
  };
  for (const Bad& b : bad) {
    TZOLClientsArray list = makeList();
    EXPECT_EQ(std::string("Unknown client list format: ") + b.reason + ": " + b.line,
              ErrorOf([&] { ApplyClientListChange(b.line, list, cp1251); }))
        << b.line;
  }
  {
    // Inserts add up across change markers; the list as a whole stays capped.
    TZOLClientsArray list(kListCountMax - 1);
    ApplyClientListChange("0000+00", list, cp1251);
    EXPECT_EQ(static_cast<size_t>(kListCountMax), list.size());
    EXPECT_EQ("Unknown client list format: Client list too long: 0000+00",
              ErrorOf([&] { ApplyClientListChange("0000+00", list, cp1251); }));
    EXPECT_EQ(static_cast<size_t>(kListCountMax), list.size());
  }
  {
    // Changes before a bad line stay applied.
    TScriptConnection c(Bytes("\x00\x00" "2\r\n0000-1\r\n0003?\r\n"));
    TZOLClientsArray list = makeList();
    EXPECT_THROW(ReadClientListChanges(c, list, cp1251), Exception);
    // Only a is gone: the delete came before the faulty line and is not rolled back.
    EXPECT_EQ(u"bcdef", ids(list));
  }
}

TEST_F(TLines, Cache) {
  TZOLClientInfoState state;
  // The cache is empty until it has been sized, so even index 05 is out of range at first.
  EXPECT_EQ("Cache index is out of cache range", ErrorOf([&] { ApplyCacheElementLine("05" "00", state, cp1251); }));
  state.Cache.resize(kClientCacheSize);
  // Indexes are hex: 20 is 32 and just outside, while 1F, or 31, is used below as the last slot.
  EXPECT_EQ("Cache index is out of cache range", ErrorOf([&] { ApplyCacheElementLine("20" "00", state, cp1251); }));
  EXPECT_EQ("Cache index is out of cache range", ErrorOf([&] { ApplyCacheUseLine("zz", state, true); }));
  // An index within range is not enough. The slot must have been filled by a cache line before it
  // can be used.
  EXPECT_EQ("Cache value is not set", ErrorOf([&] { ApplyCacheUseLine("05", state, true); }));

  EXPECT_EQ(5, ApplyCacheElementLine("05" "00" "803ID5", state, cp1251));
  // With true the cached record becomes the speaker's, and its index is remembered for later
  // refreshes.
  EXPECT_EQ(5, ApplyCacheUseLine("05", state, true));
  EXPECT_EQ(u"ID5", state.SpeakerRec.Id);
  EXPECT_EQ(5, state.SpeakerCacheIndex);
  // A new cache line for the speaker's index refreshes the speaker.
  ApplyCacheElementLine("05" "00" "204Hans", state, cp1251);
  EXPECT_EQ(u"Hans", state.SpeakerRec.Operator);
  // The new line named only the operator, so the id stored in the slot before it is kept.
  EXPECT_EQ(u"ID5", state.SpeakerRec.Id);
  EXPECT_EQ(0, state.MessengerRecValid);

  // Three reads consume this script in order: a cache line for slot 31, a line with just that
  // index, and a speaker record that bypasses the cache.
  TScriptConnection c("1F" "00" "804ID31\r\n" "1F\r\n" "00" "802SR\r\n");
  EXPECT_EQ(31, ReadCacheElement(c, state, cp1251));
  EXPECT_EQ(31, UseCacheElementAsMessenger(c, state));
  EXPECT_EQ(u"ID31", state.MessengerRec.Id);
  ReadSpeakerRecord(c, state, cp1251);
  EXPECT_EQ(u"SR", state.SpeakerRec.Id);
  // The record sent directly is laid over the speaker's present one, so the operator it does not
  // name remains.
  EXPECT_EQ(u"Hans", state.SpeakerRec.Operator);
  // Back to the starting state: the cache has to be sized and filled again before any index is
  // accepted.
  state.Reset();
  EXPECT_TRUE(state.Cache.empty());
  EXPECT_EQ(-1, state.SpeakerCacheIndex);
}

}  // namespace
