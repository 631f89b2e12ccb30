/*
 * Checks how table text, entries parted by semicolons, becomes command records and how a record is
 * written back as text. Parse chains both steps, so its cases compare normalized strings:
 * upper-case codes, full kind words, resolved program paths. Malformed or overlapping entries
 * vanish silently, while a STATUS entry that gets as far as its kind word throws.
 */
#include "manager/dtmftable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace {

std::vector<std::string> Parse(const std::u16string& text) {
  TZOLCLIDtmfCommands table;
  ParseDtmfCommands(text, u"/w", table);
  std::vector<std::string> forms;
  for (const TZOLCLIDtmfCommand& c : table) forms.push_back(EncodeUtf8(DtmfCommandToText(c)));
  return forms;
}

struct TParseCase {
  std::u16string Text;
  std::vector<std::string> Forms;
};

TEST(DtmfTable, ParsesEntriesAndSkipsMalformedOnesSilently) {
  // Ports 65536, 0 and x are refused, as are an empty host and a blank network. Of two codes where
  // one contains the other, such as 12 and 123, the earlier entry stays, whichever is longer.
  const TParseCase cases[] = {
      {u"12:R;3:N:Europe", {"12:RESET", "3:NETWORK:Europe"}},
      {u"1a:E:run.sh", {"1A:EXECUTE:/w/run.sh"}},
      {u"1:exec:/opt/bin/x", {"1:EXECUTE:/opt/bin/x"}},
      {u"9:C:host.example:5200:Net", {"9:CONNECT:host.example:5200:Net"}},
      {u"9:conn:h:65536:Net;8:C:h:0:Net;7:C:h:x:Net;6:C::5:Net;5:C:h:5: ", {}},
      {u"12:R;123:R", {"12:RESET"}},
      {u"123:R;12:R", {"123:RESET"}},
      {u"12:R;12:N:Other", {"12:RESET"}},
      {u"", {}},
      {u" ; ;;", {}},
      {u" 7 : net :  Local \t", {"7:NETWORK:Local"}},
      {u"5;6:;7:X;8:N;9:N:  ;:R", {}},
      {u"*#:res;a:Network:B", {"*#:RESET", "A:NETWORK:B"}},
  };
  for (const TParseCase& c : cases) EXPECT_EQ(Parse(c.Text), c.Forms) << EncodeUtf8(c.Text);
}

TEST(DtmfTable, ConnectEntryKeepsItsFields) {
  TZOLCLIDtmfCommands table;
  ParseDtmfCommands(u"44:CONNECT: srv : 7000 : Room", u"/w", table);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].Kind, DTMF_CMD_CONNECT);
  EXPECT_EQ(table[0].Server, u"srv");
  EXPECT_EQ(table[0].Port, 7000);
  EXPECT_EQ(table[0].Network, u"Room");
}

TEST(DtmfTable, StatusEntryStopsParsingAndKeepsWhatCameBefore) {
  TZOLCLIDtmfCommands table;
  try {
    ParseDtmfCommands(u"1:R;2:STATUS;3:R", u"/w", table);
    FAIL() << "no exception";
  } catch (const EUnknownDTMFCommand& e) {
    EXPECT_STREQ(e.what(), "Unknown DTMF command");
  }
  // Entries go into the caller's table as they are parsed, so 1:R outlives the exception and 3:R
  // is never reached.
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].Code, "1");
  // A STATUS entry whose code overlaps an earlier one is skipped before its word is looked at.
  TZOLCLIDtmfCommands quiet;
  ParseDtmfCommands(u"12:R;2:S", u"/w", quiet);
  EXPECT_EQ(quiet.size(), 1u);
}

TEST(DtmfTable, KindWords) {
  // Each kind has three accepted spellings, in either case; other beginnings such as RE fail. -1
  // marks a word that must be refused.
  const struct {
    std::u16string Word;
    int Kind;
  } cases[] = {{u"RESET", 0}, {u"r", 0},   {u" Res ", 0}, {u"NET", 1},   {u"n", 1},   {u"network", 1},
               {u"EXEC", 2},  {u"e", 2},   {u"Execute", 2}, {u"STATUS", 3}, {u"sta", 3}, {u"S", 3},
               {u"CONNECT", 4}, {u"c", 4}, {u"conn", 4},  {u"", -1},    {u"RE", -1}, {u"EXECUTES", -1}};
  for (const auto& c : cases) {
    // 99 is no kind, so a call that returned true without setting kind would fail the comparison.
    uint8_t kind = 99;
    EXPECT_EQ(ParseDtmfKindWord(c.Word, kind), c.Kind >= 0) << EncodeUtf8(c.Word);
    if (c.Kind >= 0) {
      EXPECT_EQ(kind, c.Kind) << EncodeUtf8(c.Word);
    }
  }
}

TEST(DtmfTable, TextFormOfEveryKindAndInvalidKind) {
  TZOLCLIDtmfCommand c;
  c.Code = "5";
  // STATUS has a text form although the parser refuses it.
  c.Kind = DTMF_CMD_STATUS;
  EXPECT_EQ(DtmfCommandToText(c), u"5:STATUS");
  c.Code = std::string("\xE9", 1);  // widened byte by byte
  c.Kind = DTMF_CMD_RESET;
  EXPECT_EQ(DtmfCommandToText(c), u"\u00E9:RESET");
  // One past CONNECT, the highest kind, which is 4.
  c.Kind = 5;
  EXPECT_THROW(DtmfCommandToText(c), EInvalidDTMFCommandCode);
}

}  // namespace
