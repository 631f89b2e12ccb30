/*
 * Feeds small INI texts to the [Radio] section reader, and small files to the loader that fills a
 * sorted list with identifiers. The radio tests check first what an absent section gives, then one
 * key at a time against its limits. The list tests write real files into a temporary directory and
 * look the entries up by their padded keys. Some lists start with an old entry, to show that
 * loading replaces the contents instead of adding to them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/bytebuf.h"
#include "base/keylist.h"
#include "base/utf8.h"
#include "client/config.h"
#include "config_fixture.h"

namespace {

// The fixture lives only for this call, and the filled struct is returned by value. Each call
// therefore starts from a fresh configuration and a fresh struct.
TZOLCfgSection_Radio ReadRadio(std::string_view text) {
  TConfigFixture cfg(text);
  TZOLCfgSection_Radio radio;
  ReadRadioSection(cfg.Ini(), radio);
  return radio;
}

TEST(ConfigRadio, SectionMissingGivesDefaults) {
  // PTT is placed under [Audio] on purpose: the reader must not pick up a key of the same name
  // from another section.
  const TZOLCfgSection_Radio r = ReadRadio("[Audio]\nPTT=GPIO:1\n");
  // The joined text is empty only if all five strings are.
  EXPECT_EQ(r.PTT + r.COS + r.LIGHT + r.CONNECT + r.STATIC, u"");
  EXPECT_TRUE(r.PttEnabled);
  EXPECT_TRUE(r.CosEnabled);
  EXPECT_FALSE(r.ResetCosDetectorOnTxReject);
  EXPECT_EQ(r.ResetCosDetectorOnTxRejectDelay, 500);
  EXPECT_EQ(r.CTCSSWakeTime, 0u);
  EXPECT_EQ(r.CarrierCatchTime, 0u);
  EXPECT_EQ(r.CarrierLostTime, 0u);
  EXPECT_EQ(r.CourtesyDelay, -1);
  EXPECT_EQ(r.SquelchSettlingTime, 1);
  EXPECT_EQ(r.DtmfCommands, u"");
  EXPECT_EQ(r.DtmfTimeout, 15);
  EXPECT_EQ(r.DtmfCommandReconnectInterval, 2000);
  EXPECT_EQ(r.SkipShortTime, 0);
  EXPECT_EQ(r.IdNoSoundListFileName, u"");
}

TEST(ConfigRadio, KeyTable) {
  struct TCase {
    const char* line;
    // int64_t holds both the signed and the unsigned fields, so 4294967295 can be compared without
    // wrapping to -1.
    std::function<int64_t(const TZOLCfgSection_Radio&)> field;
    int64_t expected;
  };
  // Negative input for the unsigned times must become 0 before the limit applies: -1 taken as
  // unsigned would be huge, and CTCSSWakeTime would end up at 1000. SkipShortTime goes to the
  // nearest multiple of 40, so 19 gives 0, 20 gives 40 and 61 gives 80.
  // ResetCosDetectorOnTxRejectDelay is stored as written, even when negative.
  const TCase cases[] = {
      {"SkipShortTime=19", [](auto& r) { return r.SkipShortTime; }, 0},
      {"SkipShortTime=20", [](auto& r) { return r.SkipShortTime; }, 40},
      {"SkipShortTime=61", [](auto& r) { return r.SkipShortTime; }, 80},
      {"SkipShortTime=5010", [](auto& r) { return r.SkipShortTime; }, 5000},
      {"SkipShortTime=-3", [](auto& r) { return r.SkipShortTime; }, 0},
      {"CTCSSWakeTime=-1", [](auto& r) { return r.CTCSSWakeTime; }, 0},
      {"CTCSSWakeTime=5000", [](auto& r) { return r.CTCSSWakeTime; }, 1000},
      {"CarrierCatchTime=4294967295", [](auto& r) { return r.CarrierCatchTime; }, 4294967295LL},
      {"CarrierLostTime=-2", [](auto& r) { return r.CarrierLostTime; }, 0},
      {"DtmfTimeout=0", [](auto& r) { return r.DtmfTimeout; }, 1},
      {"DtmfTimeout=-1", [](auto& r) { return r.DtmfTimeout; }, 15},
      {"DtmfTimeout=90", [](auto& r) { return r.DtmfTimeout; }, 60},
      {"DtmfCommandReconnectInterval=100", [](auto& r) { return r.DtmfCommandReconnectInterval; }, 500},
      {"DtmfCommandReconnectInterval=-1", [](auto& r) { return r.DtmfCommandReconnectInterval; }, 2000},
      {"SquelchSettlingTime=0", [](auto& r) { return r.SquelchSettlingTime; }, 1},
      {"SquelchSettlingTime=20000", [](auto& r) { return r.SquelchSettlingTime; }, 10000},
      {"CourtesyDelay=5000", [](auto& r) { return r.CourtesyDelay; }, 5000},  // clamped by its user
      {"ResetCosDetectorOnTxRejectDelay=-9", [](auto& r) { return r.ResetCosDetectorOnTxRejectDelay; }, -9},
      {"PttEnabled=no", [](auto& r) { return r.PttEnabled; }, 0},
      {"CosEnabled=0", [](auto& r) { return r.CosEnabled; }, 0},
  };
  for (const TCase& c : cases) {
    const TZOLCfgSection_Radio r = ReadRadio(std::string("[Radio]\n") + c.line + "\n");
    EXPECT_EQ(c.field(r), c.expected) << c.line;
  }
  // Only the first "=" separates key and value, so DtmfCommands keeps "*1=x". Blanks around a
  // value are removed, and commas stay part of it.
  const TZOLCfgSection_Radio r = ReadRadio("[Radio]\nPTT= GPIO:17 \nSTATIC=GPIO:5,GPIO:6\nDtmfCommands=*1=x\n");
  EXPECT_EQ(r.PTT, u"GPIO:17");
  EXPECT_EQ(r.STATIC, u"GPIO:5,GPIO:6");
  EXPECT_EQ(r.DtmfCommands, u"*1=x");
}

std::vector<std::string> Keys(const TZOLSortedAnsiStringList& list) {
  std::vector<std::string> keys;
  for (int32_t i = 0; i < list.Count(); ++i) keys.push_back(list.Key(i));
  return keys;
}

// Entries are stored under keys passed through PadKeyTo4, so a lookup has to pad in the same way
// or short identifiers would not be found. A negative index means absent.
bool Has(const TZOLSortedAnsiStringList& list, std::string_view key) { return list.IndexOf(PadKeyTo4(key)) >= 0; }

TEST(TextListFile, ReadsIdentifiers) {
  TTempDir dir;
  // Seven identifier-file cases in one text: a byte-order mark, a CRLF ending, an indented
  // comment, a "#" comment, an empty line, blanks around ID2 and a repeated ID1. Three entries
  // remain.
  const std::string file =
      dir.Write("ids.txt", "\xEF\xBB\xBF" "ID1\r\n  ;comment\n# other\n\n  ID2\t \nID1\nlonger-id\n");
  TZOLSortedAnsiStringList list(true);
  list.Add(PadKeyTo4("old"), nullptr);
  TByteBuf line;
  LoadTextListFile(DecodeUtf8(file), line, list);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_TRUE(Has(list, "ID1"));  // without the byte-order mark
  EXPECT_TRUE(Has(list, "ID2"));
  EXPECT_TRUE(Has(list, "longer-id"));
  EXPECT_FALSE(Has(list, "old"));
}

TEST(TextListFile, ControlByteEndsReading) {
  TTempDir dir;
  // The literal is split because "\x012" would be read as a single hex escape. The line holding
  // the control byte is dropped as a whole and C3 is never reached, so only A1 is left.
  const std::string file = dir.Write("ids.txt", "A1\nB\x01" "2\nC3\n");
  TZOLSortedAnsiStringList list(true);
  TByteBuf line;
  LoadTextListFile(DecodeUtf8(file), line, list);
  EXPECT_EQ(Keys(list).size(), 1u);
  EXPECT_TRUE(Has(list, "A1"));
}

// A missing file, or a FIFO nobody writes (never waited on), reads as an
// empty list.
TEST(TextListFile, MissingFileOrFifoGivesEmptyList) {
  TTempDir dir;
  const std::string fifo = dir.File("fifo.txt");
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that waits
  // would hang this test, not fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& name : {dir.File("none.txt"), fifo}) {
    TZOLSortedAnsiStringList list(true);
    list.Add(PadKeyTo4("old"), nullptr);
    TByteBuf line;
    LoadTextListFile(DecodeUtf8(name), line, list);
    EXPECT_EQ(list.Count(), 0) << name;
  }
}

}  // namespace
