/*
 * Checks the one-line channel requests, from their bytes to what is done with the parsed result.
 * ParseChannelRequest turns a line into a TChannelRequest, whose values are compared with a table,
 * then passed on to the log text and to the choice between local and manager handling. The
 * remaining tests cover the field reader beneath the parser, the path that identifies a
 * configuration, the mapping between answer words and codes, and randomly damaged lines.
 */
#include "command/requests.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/hexlen.h"

namespace {

// One table row: a line and the values it must yield. The defaults stand for values a letter does
// not carry, so a refused line needs only the text and false.
struct TLineCase {
  TLineCase(std::string line, bool valid, char letter = 0, bool flag = false, int32_t mode = 0, int32_t time = 0,
            std::u16string id = u"", std::u16string text = u"")
      : Line(std::move(line)), Valid(valid), Letter(letter), Flag(flag), Mode(mode), Time(time), Id(std::move(id)),
        Text(std::move(text)) {}
  std::string Line;
  bool Valid;
  char Letter;
  bool Flag;
  int32_t Mode;
  int32_t Time;
  std::u16string Id;
  std::u16string Text;
};

// By the rows below, a field is a hex byte count followed by that many bytes: "0a0123456789" reads
// as the ten characters "0123456789", and "00" is an empty field.
std::string Fld(const std::string& content) { return MakeHexLenField(content); }

class RequestLineTable : public ::testing::TestWithParam<TLineCase> {};

TEST_P(RequestLineTable, AcceptsExactlyTheTableRows) {
  const TLineCase& c = GetParam();
  TChannelRequest r;
  // On a refused line the test ends after this check, so nothing is promised about the contents of
  // r in that case.
  ASSERT_EQ(ParseChannelRequest(c.Line, r), c.Valid) << c.Line;
  if (!c.Valid) return;
  // All six values are compared for each accepted letter, so one that the letter does not use must
  // still be zero or empty.
  EXPECT_EQ(r.Letter, c.Letter);
  EXPECT_EQ(r.Flag, c.Flag);
  EXPECT_EQ(r.Mode, c.Mode);
  EXPECT_EQ(r.Time, c.Time);
  EXPECT_EQ(r.Id, c.Id);
  EXPECT_EQ(r.Text, c.Text);
}

// 128 is hex 80, the first length with the top bit set. The table writes it both as "80" and, with
// a leading count of length bytes, as "8180".
const std::string k128(128, 'x');

// Numbers after a move use the same coding as lengths: in "81FF" the 81 announces one byte, FF,
// giving 255, while "8480000000" announces four bytes worth 2147483648, one more than int32_t
// holds, and is refused. The decimal times of mute rows stop at the same limit, 2147483647. A
// network field of blanks passes like an empty one, but "net" is refused. The "?" in "00K:00?"
// yields mode -1, yet as the flag of a mark request it is invalid.
INSTANTIATE_TEST_SUITE_P(
    Lines, RequestLineTable,
    ::testing::Values(
        // Prefix and line checks.
        TLineCase{"00B:0", false}, TLineCase{"01B:00", false}, TLineCase{"00B-00", false},
        TLineCase{"00Z:00", false}, TLineCase{"00R:00\x01", false},
        // Letters whose body is "00" and whose tail is not looked at.
        TLineCase{"00B:00", true, 'B'}, TLineCase{"00B:00junk", true, 'B'}, TLineCase{"00C:00xx", true, 'C'},
        TLineCase{"00M:00", true, 'M'}, TLineCase{"00R:00", true, 'R'}, TLineCase{"00X:0012", true, 'X'},
        TLineCase{"00B:01", false},
        // Whole-line letters: one byte more is invalid.
        TLineCase{"00J:00", true, 'J'}, TLineCase{"00J:000", false}, TLineCase{"00f:00", true, 'f'},
        TLineCase{"00Y:00", true, 'Y'}, TLineCase{"00Y:0000", false},
        TLineCase{"00f:00 ", false}, TLineCase{"00g:00", true, 'g'}, TLineCase{"00T:0000", true, 'T'},
        TLineCase{"00T:00000", false}, TLineCase{"00T:" + Fld("a") + "00", false},
        TLineCase{"00T:00" + Fld("a"), false}, TLineCase{"00a:01", true, 'a', true},
        TLineCase{"00a:00", true, 'a', false}, TLineCase{"00a:02", false}, TLineCase{"00a:011", false},
        TLineCase{"00e:01", true, 'e', false, 0x01}, TLineCase{"00e:43", true, 'e', false, 0x43},
        TLineCase{"00e:82", true, 'e', false, 0x82}, TLineCase{"00e:04", false}, TLineCase{"00e:411", false},
        // Mute and block: network, number field, id, one flag byte.
        TLineCase{"00D:0000" + Fld("C1") + "1", true, 'D', true, 0, 0, u"C1"},
        TLineCase{"00D:00" + Fld("3600") + Fld("C1") + "1", true, 'D', true, 0, 3600, u"C1"},
        TLineCase{"00E:00" + Fld(" 60 ") + Fld("C2") + "0", true, 'E', false, 0, 60, u"C2"},
        TLineCase{"00D:00" + Fld("4294967296") + Fld("C1") + "1", false},
        TLineCase{"00D:00" + Fld("2147483648") + Fld("C1") + "1", false},
        TLineCase{"00D:00" + Fld("2147483647") + Fld("C1") + "1", true, 'D', true, 0, 2147483647, u"C1"},
        TLineCase{"00D:00" + Fld("12a") + Fld("C1") + "1", false},
        TLineCase{"00D:0000" + Fld("C1") + "2", false}, TLineCase{"00D:0000" + Fld("C1") + "10", false},
        TLineCase{"00D:0000" + Fld("C1"), false},
        TLineCase{"00D:" + Fld("net") + "00" + Fld("C1") + "1", false},
        TLineCase{"00D:" + Fld("   ") + "00" + Fld("C1") + "1", true, 'D', true, 0, 0, u"C1"},
        // Admin, right, mark: network, one field, flag.
        TLineCase{"00F:00" + Fld("C3") + "1", true, 'F', true, 0, 0, u"C3"},
        TLineCase{"00G:00" + Fld("a@b.c") + "0", true, 'G', false, 0, 0, u"a@b.c"},
        TLineCase{"00H:00" + Fld("a@b.c") + "?", false},
        // Notice: nothing after the text.
        TLineCase{"00I:00" + Fld("hello") , true, 'I', false, 0, 0, u"", u"hello"},
        TLineCase{"00I:00" + Fld("hello") + "x", false},
        // Connection and talk switches.
        TLineCase{"00K:001", true, 'K', false, 1}, TLineCase{"00L:000", true, 'L', false, 0},
        TLineCase{"00K:00?", true, 'K', false, -1}, TLineCase{"00K:00x", false},
        // Move: id, empty, target, number code, nothing after.
        TLineCase{"00S:" + Fld("C1") + "00" + Fld("Room") + "81FF", true, 'S', false, 0, 255, u"C1", u"Room"},
        TLineCase{"00S:" + Fld("C1") + "00" + Fld("Room"), true, 'S', false, 0, 0, u"C1", u"Room"},
        TLineCase{"00S:" + Fld("C1") + "00" + Fld("Room") + "81FF0", false},
        TLineCase{"00S:" + Fld("C1") + Fld("x") + Fld("Room") + "00", false},
        TLineCase{"00S:0000" + Fld("Room") + "00", false},
        TLineCase{"00S:" + Fld("C1") + "00" + "00" + "00", false},
        TLineCase{"00S:" + Fld("C1") + "00" + Fld("Room") + "8480000000", false},
        // Messages: the number is read when present; what follows is not looked at.
        TLineCase{"00U:00" + Fld("C9") + Fld("hi") + "05", true, 'U', false, 0, 0, u"C9", u"hi"},
        TLineCase{"00U:0000" + Fld("all") + "x", true, 'U', false, 0, 0, u"", u"all"},
        TLineCase{"00U:0000" + Fld("all") + "xy", false},
        // Field coding: 128 bytes as "80" or "8180", lower-case hex, overlong field.
        TLineCase{"00W:80" + k128, true, 'W', false, 0, 0, u"", std::u16string(128, u'x')},
        TLineCase{"00W:8180" + k128, true, 'W', false, 0, 0, u"", std::u16string(128, u'x')},
        TLineCase{"00W:0a0123456789", true, 'W', false, 0, 0, u"", u"0123456789"},
        TLineCase{"00W:0B0123456789", false}, TLineCase{"00W:zz", false},
        // Content must be UTF-8 of characters up to U+FFFF.
        TLineCase{"00W:" + Fld("\xC3\xA9t\xC3\xA9"), true, 'W', false, 0, 0, u"", u"\u00e9t\u00e9"},
        TLineCase{"00W:" + Fld("\xC3("), false}, TLineCase{"00W:" + Fld("\xF0\x9F\x98\x80"), false},
        TLineCase{"00W:" + Fld("\xC1\x81"), false}));

TEST(RequestShapes, ReadersAdvanceAndStopAtTheShape) {
  const std::string body = Fld("one") + Fld(" two ") + "tail";
  // The reader takes both by reference and must move them in step: the cursor forward and the
  // count of unread bytes down.
  const char* cursor = body.data();
  int32_t remaining = static_cast<int32_t>(body.size());
  TCommandParse_StrStr p;
  ASSERT_TRUE(ParseCmdStrStr(cursor, remaining, p));
  EXPECT_EQ(p.Text1, u"one");
  // The field holds five bytes, " two ", and the raw view is trimmed to three. The cursor must
  // still pass all five, or the next read would start inside the field.
  EXPECT_EQ(p.Raw2, "two");
  EXPECT_EQ(p.Len2, 3);
  // Building the string from pointer and count checks both: a count that was not lowered with the
  // cursor would give a different length.
  EXPECT_EQ(std::string(cursor, static_cast<size_t>(remaining)), "tail");
}

TEST(RequestLog, TextsNameTheRequestAndItsValues) {
  // The text depends on values as well as on the letter. A mute with time 0 is "Mute" and with 90
  // "MuteTemp"; the move's "0A" is read as 10 and makes it "MoveTemp"; a message with an empty id
  // is "Public". An unblock drops its time of 90 from the text.
  struct {
    std::string Line;
    std::u16string Text;
  } cases[] = {
      {"00D:0000" + Fld("C1") + "1", u"Got channel command: Mute, clientid=C1"},
      {"00D:00" + Fld("90") + Fld("C1") + "1", u"Got channel command: MuteTemp, clientid=C1, time=90"},
      {"00E:00" + Fld("90") + Fld("C1") + "0", u"Got channel command: Unblock, clientid=C1"},
      {"00H:00" + Fld("m@x") + "0", u"Got channel command: RigthUnmark, email=m@x"},
      {"00S:" + Fld("C1") + "00" + Fld("R") + "0A", u"Got channel command: MoveTemp, clientid=C1, time=10"},
      {"00U:00" + Fld("C7") + Fld("yo"), u"Got channel command: Private (send private message), to=C7, text=\"yo\""},
      {"00U:0000" + Fld("yo"), u"Got channel command: Public (send public message), text=\"yo\""},
      {"00W:" + Fld("x"), u"Got command: LogText"},
      {"00e:83", u"Got channel command: RadioDisable"},
      {"00e:02", u"Got channel command: CosStatus"},
      {"00g:00", u"Got channel command: Get last list of networks(rooms)"},
  };
  for (const auto& c : cases) {
    TChannelRequest r;
    ASSERT_TRUE(ParseChannelRequest(c.Line, r)) << c.Line;
    EXPECT_EQ(ChannelRequestLogText(r), c.Text) << c.Line;
  }
}

TEST(RequestRouting, ManagerAnswersAllButTheLocalRequests) {
  // The letter alone does not decide: "00e:41" is answered locally, while "00e:03" in the next
  // list goes to the manager.
  const std::string local[] = {"00B:00", "00M:00", "00R:00", "00T:0000", "00W:00",
                               "00X:00", "00Y:00", "00a:01", "00e:41"};
  const std::string managed[] = {"00C:00", "00J:00", "00K:00?", "00e:03", "00f:00", "00g:00"};
  // One request object serves all lines, so what an earlier line left in it must not change the
  // answer for a later one.
  TChannelRequest r;
  for (const auto& l : local) {
    ASSERT_TRUE(ParseChannelRequest(l, r)) << l;
    EXPECT_FALSE(ChannelRequestNeedsManager(r)) << l;
  }
  for (const auto& l : managed) {
    ASSERT_TRUE(ParseChannelRequest(l, r)) << l;
    EXPECT_TRUE(ChannelRequestNeedsManager(r)) << l;
  }
}

// The identity answer names the configuration by its real path, on one
// line whatever bytes the path holds.
TEST(RequestIdentity, TheConfigurationIsNamedByItsRealPathOnOneLine) {
  // mkdtemp writes the chosen name over the six X characters, so this must be a writable array and
  // not a pointer to a literal.
  char folder[] = "/tmp/zolidXXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string dir = folder;
  const std::string file = dir + "/a%b\r\nc.cfg";
  // The temporary stream is closed at the end of this statement, so the file exists on disk before
  // its real path is asked for.
  std::ofstream(file) << "[Command]\n";
  ASSERT_EQ(::symlink(file.c_str(), (dir + "/link.cfg").c_str()), 0);
  // The percent sign becomes %25, carriage return %0D and line feed %0A. Escaping the percent sign
  // too keeps a literal "%0D" in a name distinct from an escaped byte. The directory part is
  // expected unchanged, which holds as long as /tmp is not itself a symbolic link.
  const std::string shown = dir + "/a%25b%0D%0Ac.cfg";
  EXPECT_EQ(ChannelConfigIdentity(file), shown);
  EXPECT_EQ(ChannelConfigIdentity(dir + "/link.cfg"), shown);
  EXPECT_EQ(ChannelConfigIdentity(dir + "/./link.cfg"), shown);
  // A name that leads nowhere is named as given.
  EXPECT_EQ(ChannelConfigIdentity(dir + "/gone.cfg"), dir + "/gone.cfg");
  std::filesystem::remove_all(dir);
}

TEST(Answers, WireWordsMapToCodesExactly) {
  uint8_t code = 99;
  // An empty word is a valid answer with a code of its own, not a parse failure.
  EXPECT_TRUE(ParseChannelAnswer("", code));
  EXPECT_EQ(code, kAnswerNoAnswer);
  EXPECT_TRUE(ParseChannelAnswer("-TOOMANYMANAGERS", code));
  EXPECT_EQ(code, kAnswerTooManyManagers);
  EXPECT_TRUE(ParseChannelAnswer("+OK", code));
  EXPECT_EQ(code, kAnswerOk);
  // Matching is exact: lower case or one trailing space is enough to refuse a word.
  EXPECT_FALSE(ParseChannelAnswer("-busy", code));
  EXPECT_FALSE(ParseChannelAnswer("-BUSY ", code));
  for (uint8_t c = 0; c < kChannelAnswerCount; ++c) {
    const std::string_view w = ChannelAnswerWord(c);
    // Codes without a word cannot make the round trip, since the empty word always parses to
    // kAnswerNoAnswer.
    if (w.empty()) continue;
    ASSERT_TRUE(ParseChannelAnswer(w, code));
    EXPECT_EQ(code, c);
  }
  EXPECT_EQ(ChannelAnswerText(kAnswerTimedOut), u"Answer timed out");
  // A code outside the known ones gets a fallback text, so 200 must stay unassigned for this
  // check.
  EXPECT_EQ(ChannelAnswerText(200), u"Unknown answer");
}

}  // namespace

namespace {

// Mutated request lines: whatever the bytes, the reader stays inside the line
// (the sanitizer builds watch that) and never yields a negative time.
TEST(RequestMutations, MutatedLinesAreReadSafely) {
  // Valid lines of different shapes, so that small edits reach the number, target, message and
  // long-length paths instead of failing at the prefix.
  const std::string seeds[] = {"00D:00" + Fld("3600") + Fld("C1") + "1", "00S:" + Fld("C1") + "00" + Fld("R") + "81FF",
                               "00U:00" + Fld("C9") + Fld("hi") + "05", "00W:8180" + std::string(128, 'x'),
                               "00K:00?", "00e:83"};
  // The fixed start value gives the same 20000 lines on each run, so a failure can be repeated.
  uint32_t state = 12345;
  // Unsigned arithmetic wraps modulo 2^32, which this generator relies on.
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string line = seeds[next() % std::size(seeds)];
    const int edits = 1 + next() % 3;
    // Erasing or cutting can leave the line empty, and the modulo below would then divide by zero.
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const size_t at = next() % line.size();
      switch (next() % 3) {
        // The shift takes the byte from higher bits, because the lowest eight bits of such a
        // generator repeat after 256 steps.
        case 0: line[at] = static_cast<char>(next() >> 8); break;
        // Removes one to four bytes; erase stops at the end of the line when fewer are left.
        case 1: line.erase(at, 1 + next() % 4); break;
        default: line.resize(at); break;
      }
    }
    TChannelRequest r;
    if (ParseChannelRequest(line, r)) {
      ++accepted;
      EXPECT_GE(r.Time, 0) << line;
    }
  }
  // Without an accepted line the check on the time would never have run and the test would prove
  // little.
  EXPECT_GT(accepted, 0);
}

}  // namespace
