// VOX, FILE and CTRL interfaces end to end: from the line specification through
// the signaler to the file system and the owner's carrier flag.
#include "radio/simpleifc.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/fileops.h"
#include "base/utf8.h"
#include "net/tick.h"
#include "radio/signaler.h"
#include "support/fake_radio_ifc.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// lstat looks at the entry itself, so a dangling symlink and a directory both count as existing.
// Any failure of the call reads as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of the statement, so the text is written out before
// the caller goes on. Existing contents are replaced.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::u16string U(const std::string& s) { return DecodeUtf8(s); }

// Directory, sinks and owner are declared before the signaler and so outlive it. Its destructor
// can still close devices, remove markers and report while they exist.
struct SignalerFixture : ::testing::Test {
  TRadioTestDir dir;
  TTextSink errors;
  TTextSink logs;
  TFakeCarrierOwner owner;
  TZOLSignaler signaler;
  uint32_t t0 = GetTickMs();

  void SetUp() override {
    signaler.SetErrorHandler(errors.Handler());
    signaler.SetLogHandler(logs.Handler());
  }

  void Set(uint8_t id, const std::string& spec) {
    std::u16string err;
    ASSERT_TRUE(signaler.SetLine(&owner, id, U(spec), err)) << EncodeUtf8(err);
  }
  // Uses EXPECT rather than ASSERT because the function returns a value, which a fatal assertion
  // does not allow. The caller can then compare the text in any case.
  std::string Refused(uint8_t id, const std::string& spec) {
    std::u16string err;
    EXPECT_FALSE(signaler.SetLine(&owner, id, U(spec), err));
    return EncodeUtf8(err);
  }
};

// ---- VOX ----

TEST_F(SignalerFixture, VoxComparesTheCaptureLevelWithItsThreshold) {
  Set(ZOL_LINE_COS, "VOX:250");
  // The threshold itself counts as active: 250 gives 1 and 249 gives 0.
  EXPECT_EQ(signaler.ReadLine(ZOL_LINE_COS, 250, t0), 1);
  EXPECT_EQ(signaler.ReadLine(ZOL_LINE_COS, 32767, t0), 1);
  EXPECT_EQ(signaler.ReadLine(ZOL_LINE_COS, 249, t0), 0);

  // The level source stands in for the audio engine's latest capture report.
  struct Level : TZOLCaptureLevelSource {
    int32_t value = 0;
    int32_t CaptureLevel() const noexcept override { return value; }
  } level;
  signaler.SetLevelSource(&level);
  level.value = 300;
  // This overload takes no level and asks the source instead, at each read: 300 is above 250 and
  // gives 1, then 10 gives 0.
  EXPECT_EQ(signaler.ReadLine(ZOL_LINE_COS, t0), 1);
  level.value = 10;
  EXPECT_EQ(signaler.ReadLine(ZOL_LINE_COS, t0), 0);
  EXPECT_THAT(errors.Texts, IsEmpty());
}

TEST_F(SignalerFixture, VoxWireAndModeAreIgnoredAndZeroAlwaysTriggers) {
  Set(ZOL_LINE_COS, "VOX:250:anything:INVERTED");
  // If INVERTED were honoured, these two results would be swapped.
  EXPECT_EQ(signaler.ReadLine(ZOL_LINE_COS, 250, t0), 1);
  EXPECT_EQ(signaler.ReadLine(ZOL_LINE_COS, 0, t0), 0);

  TZOLSignaler other;
  std::u16string err;
  ASSERT_TRUE(other.SetLine(nullptr, ZOL_LINE_COS, u"VOX:0", err));
  // The comparison includes equality, so with a threshold of 0 even a level of 0 is active.
  EXPECT_EQ(other.ReadLine(ZOL_LINE_COS, 0, t0), 1);
}

TEST_F(SignalerFixture, VoxWithoutAValidThresholdFailsToOpenAndReadsZero) {
  for (const char* spec : {"VOX:-1", "VOX:abc"}) {
    TZOLSignaler s;
    TTextSink errs;
    s.SetErrorHandler(errs.Handler());
    std::u16string err;
    // The spec is accepted here because the threshold is only checked when the interface opens,
    // which the first read brings about.
    ASSERT_TRUE(s.SetLine(nullptr, ZOL_LINE_COS, U(spec), err));
    EXPECT_EQ(s.ReadLine(ZOL_LINE_COS, 30000, t0), 0);
    // Only 100 ms after the failed open, so it is not tried again and no second error is added.
    EXPECT_EQ(s.ReadLine(ZOL_LINE_COS, 30000, t0 + 100), 0);
    // Cuts off the four characters of "VOX:", leaving "-1" or "abc" as the device name in the
    // message.
    const std::string device = std::string(spec).substr(4);
    EXPECT_THAT(errs.Texts, ElementsAre("OPEN DEVICE: " + device + ": " + SysErrorTextA(ENOENT))) << spec;
  }
}

TEST_F(SignalerFixture, PttOnAnInputOnlyInterfaceIsRefused) {
  // The refusal comes from SetLine, before anything is opened. The doubled colon in the message is
  // the empty wire name between device and mode.
  EXPECT_EQ(Refused(ZOL_LINE_PTT, "VOX:250"), "WRITE: wire \"VOX:250::NORMAL\": Invalid access to wire on the device");
  EXPECT_EQ(Refused(ZOL_LINE_PTT, "CTRL:CTRL"),
            "WRITE: wire \"CTRL:CTRL::NORMAL\": Invalid access to wire on the device");
}

// ---- FILE ----

TEST_F(SignalerFixture, FilePttCreatesAndDeletesItsMarker) {
  const std::string ptt = dir / "ptt";
  Set(ZOL_LINE_PTT, "FILE:" + ptt);
  signaler.OpenAll(true, t0);
  // A normal output is inactive without its marker, so opening must leave none behind.
  EXPECT_FALSE(Exists(ptt));
  signaler.WriteLine(ZOL_LINE_PTT, 1, t0);
  EXPECT_TRUE(Exists(ptt));
  signaler.WriteLine(ZOL_LINE_PTT, 0, t0);
  EXPECT_FALSE(Exists(ptt));
  signaler.WriteLine(ZOL_LINE_PTT, 0, t0);  // already gone: no error
  signaler.WriteLine(ZOL_LINE_PTT, 1, t0);
  signaler.OpenAll(false, t0);  // closing an output removes the marker
  EXPECT_FALSE(Exists(ptt));
  EXPECT_THAT(errors.Texts, IsEmpty());
}

TEST_F(SignalerFixture, InvertedFilePttStartsInactiveWithTheMarkerPresent) {
  const std::string ptt = dir / "ptt";
  Set(ZOL_LINE_PTT, "FILE:" + ptt + "::INVERTED");
  signaler.OpenAll(true, t0);
  // For an inverted output the marker's presence is the inactive state, so the open itself has to
  // create it.
  EXPECT_TRUE(Exists(ptt));
  signaler.WriteLine(ZOL_LINE_PTT, 1, t0);
  EXPECT_FALSE(Exists(ptt));
  signaler.WriteLine(ZOL_LINE_PTT, 0, t0);
  EXPECT_TRUE(Exists(ptt));
  // Closing deletes the marker in either mode; it does not leave the inactive state of an inverted
  // line behind.
  signaler.OpenAll(false, t0);
  EXPECT_FALSE(Exists(ptt));
  EXPECT_THAT(errors.Texts, IsEmpty());
}

TEST_F(SignalerFixture, FileCosFollowsTheEntryAndResetRemovesIt) {
  const std::string cos = dir / "cos";
  Set(ZOL_LINE_COS, "FILE:" + cos);
  EXPECT_EQ(signaler.ReadLine(ZOL_LINE_COS, 0, t0), 0);
  // Only the existence of the entry matters, so an empty file is enough to make COS active.
  WriteFile(cos, "");
  EXPECT_EQ(signaler.ReadLine(ZOL_LINE_COS, 0, t0), 1);
  signaler.ResetLine(ZOL_LINE_COS);
  EXPECT_FALSE(Exists(cos));
  ASSERT_EQ(::mkdir(cos.c_str(), 0755), 0);  // a directory counts too
  EXPECT_EQ(signaler.ReadLine(ZOL_LINE_COS, 0, t0), 1);
  EXPECT_THAT(errors.Texts, IsEmpty());
}

TEST_F(SignalerFixture, InvertedFileCosIsActiveWithoutTheFileAndResetCreatesIt) {
  const std::string cos = dir / "cos";
  // "I" is accepted as a short form of INVERTED.
  Set(ZOL_LINE_COS, "FILE:" + cos + "::I");
  EXPECT_EQ(signaler.ReadLine(ZOL_LINE_COS, 0, t0), 1);
  // Reset brings the input to its inactive state. For an inverted one that means creating the
  // file, where a normal one deletes it.
  signaler.ResetLine(ZOL_LINE_COS);
  EXPECT_TRUE(Exists(cos));
  EXPECT_EQ(signaler.ReadLine(ZOL_LINE_COS, 0, t0), 0);
  signaler.ResetLine(ZOL_LINE_COS);  // already there: fine
  EXPECT_THAT(errors.Texts, IsEmpty());
}

TEST_F(SignalerFixture, FileMarkerNeverFollowsAPlantedSymlinkNorTruncates) {
  const std::string ptt = dir / "ptt";
  const std::string target = dir / "victim";
  WriteFile(target, "precious");
  ASSERT_EQ(::symlink(target.c_str(), ptt.c_str()), 0);
  Set(ZOL_LINE_PTT, "FILE:" + ptt);

  // Keying has to create the marker, but a link already has that name. Creation fails with ELOOP
  // instead of opening the target, and the error names the wire by the file's path.
  signaler.WriteLine(ZOL_LINE_PTT, 1, t0);
  EXPECT_EQ(Slurp(target), "precious");
  ASSERT_EQ(errors.Texts.size(), 1u);
  EXPECT_EQ(errors.Texts[0], "Setting value for wire " + ptt + ": " + FileCreateErrorText(ELOOP, ptt));

  // A dangling link is refused as well: its target is not created.
  const std::string cos = dir / "cos";
  const std::string missing = dir / "missing";
  ASSERT_EQ(::symlink(missing.c_str(), cos.c_str()), 0);
  TZOLSignaler other;
  TTextSink errs;
  other.SetErrorHandler(errs.Handler());
  std::u16string err;
  // An inverted COS is used because its reset creates the file, which takes the same refusal
  // through a second path. The error text here has no "Setting value" prefix.
  ASSERT_TRUE(other.SetLine(nullptr, ZOL_LINE_COS, U("FILE:" + cos + "::INVERTED"), err));
  other.ResetLine(ZOL_LINE_COS);
  EXPECT_FALSE(Exists(missing));
  EXPECT_THAT(errs.Texts, ElementsAre(FileCreateErrorText(ELOOP, cos)));

  // A regular file already at the marker's name keeps its contents.
  const std::string light = dir / "light";
  WriteFile(light, "keep");
  Set(ZOL_LINE_LIGHT, "FILE:" + light);
  // The marker is already there, so keying has nothing to create and must not empty the file.
  signaler.WriteLine(ZOL_LINE_LIGHT, 1, t0);
  EXPECT_EQ(Slurp(light), "keep");
}

TEST_F(SignalerFixture, FileInAMissingDirectoryFailsAndReopensOnTheRhythm) {
  const std::string ptt = dir / "nodir/ptt";
  // Inverted, so that the open has to create the marker and already fails on the missing
  // directory, before any write.
  Set(ZOL_LINE_PTT, "FILE:" + ptt + "::INVERTED");
  signaler.OpenAll(true, t0);
  const std::string expected = "OPEN DEVICE: " + ptt + ": " + FileCreateErrorText(ENOENT, ptt);
  EXPECT_THAT(errors.Texts, ElementsAre(expected));
  signaler.Poll(t0 + 2999);
  EXPECT_EQ(errors.Texts.size(), 1u);
  ASSERT_EQ(::mkdir((dir / "nodir").c_str(), 0755), 0);
  // The failed open was at 0, so the retry is due at 3000. The directory exists by now, and the
  // reopen creates the marker of the inactive inverted line.
  signaler.Poll(t0 + 3000);
  EXPECT_THAT(logs.Texts, ElementsAre("Device is successfully reopened: " + ptt));
  EXPECT_TRUE(Exists(ptt));
}

TEST_F(SignalerFixture, OneLinePerFileInterface) {
  const std::string path = dir / "x";
  Set(ZOL_LINE_PTT, "FILE:" + path);
  // The mode is not part of the interface's identity: the same path finds the same FILE interface,
  // whose single wire PTT already holds.
  EXPECT_EQ(Refused(ZOL_LINE_LIGHT, "FILE:" + path + "::INVERTED"),
            "WRITE: wire \"FILE:" + path + "::INVERTED\": Wire already used on the device");
}

// What the PTT guard reads: the value the client meant, not the wire's level,
// and kept while the device is failed (the reopen applies it).
TEST_F(SignalerFixture, WrittenValueIsTheLinesIntentNotItsWire) {
  const std::string ptt = dir / "ptt";
  const std::string light = dir / "nodir/light";
  Set(ZOL_LINE_PTT, "FILE:" + ptt + "::INVERTED");
  Set(ZOL_LINE_LIGHT, "FILE:" + light);
  signaler.OpenLine(ZOL_LINE_PTT, true, t0);
  // Right after the open the value is 0 although the marker exists. After writing 1 it is 1
  // although the marker is gone.
  EXPECT_EQ(signaler.WrittenValue(ZOL_LINE_PTT), 0);
  signaler.WriteLine(ZOL_LINE_PTT, 1, t0);
  EXPECT_EQ(signaler.WrittenValue(ZOL_LINE_PTT), 1);
  EXPECT_FALSE(Exists(ptt));
  // The directory is missing, so nothing reaches the disk, yet the value stays 1 for a later
  // reopen.
  signaler.WriteLine(ZOL_LINE_LIGHT, 1, t0);
  EXPECT_EQ(signaler.WrittenValue(ZOL_LINE_LIGHT), 1);
  EXPECT_EQ(errors.Texts.size(), 1u);  // the missing directory

  signaler.FreeLine(ZOL_LINE_PTT);
  EXPECT_EQ(signaler.WrittenValue(ZOL_LINE_PTT), 0);
  signaler.WriteLine(ZOL_LINE_PTT, 1, t0);  // no line: nothing is meant
  EXPECT_EQ(signaler.WrittenValue(ZOL_LINE_PTT), 0);
  Set(ZOL_LINE_LIGHT, "FILE:" + dir / "light2");
  // A replacement line starts at 0 and does not inherit the 1 written to the line before it.
  EXPECT_EQ(signaler.WrittenValue(ZOL_LINE_LIGHT), 0);
  // STATIC stands for a list of lines rather than one, so asking by this id gives 0.
  EXPECT_EQ(signaler.WrittenValue(ZOL_LINE_STATIC), 0);
}

// ---- CTRL ----

TEST_F(SignalerFixture, CtrlCosReadsTheOwnersCarrierFlagAndResetClearsIt) {
  Set(ZOL_LINE_COS, "CTRL:CTRL");
  EXPECT_EQ(signaler.ReadLine(ZOL_LINE_COS, 0, t0), 0);
  // The flag lives in the owner passed to SetLine and not in the interface, so a change shows at
  // the next read without a poll.
  owner.Carrier = true;
  EXPECT_EQ(signaler.ReadLine(ZOL_LINE_COS, 0, t0), 1);
  // Reset clears the owner's own flag, so the owner sees the carrier as gone too.
  signaler.ResetLine(ZOL_LINE_COS);
  EXPECT_FALSE(owner.Carrier);
  EXPECT_EQ(signaler.ReadLine(ZOL_LINE_COS, 0, t0), 0);

  TZOLSignalInfo info;
  signaler.LineInfo(ZOL_LINE_COS, info);
  EXPECT_EQ(info.Kind, ZOL_IFC_KIND_CTRL);
  EXPECT_EQ(info.Device, u"CTRL");
  EXPECT_EQ(info.Parameter, u"CTRL");
  // The spec named no wire, so the wire name reported here comes from the interface.
  EXPECT_EQ(info.WireName, u"CTRL");
}

TEST_F(SignalerFixture, CtrlWithoutOwnerReadsZero) {
  TZOLSignaler s;
  std::u16string err;
  // Kind and device are accepted in lower case. The owner is null here, unlike in the fixture's
  // Set.
  ASSERT_TRUE(s.SetLine(nullptr, ZOL_LINE_COS, u"ctrl:ctrl", err));
  EXPECT_EQ(s.ReadLine(ZOL_LINE_COS, 0, t0), 0);
  // There is no flag to clear, so getting through this call is the whole check.
  s.ResetLine(ZOL_LINE_COS);
}

}  // namespace
