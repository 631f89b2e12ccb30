/*
 * Checks how folder settings and names from a script become full paths, by comparing plain
 * strings; the expected paths need not exist.
 */
#include "manager/announcefiles.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "client/config.h"

namespace {

TEST(AnnounceFiles, HourFileAndInformerDirectory) {
  EXPECT_EQ(HourAnnouncementFile(u"", u"/opt/zol", u"14_00"), u"/opt/zol/hours/14_00.wav");
  // A relative folder is joined to the program folder without doubling slashes, while an absolute
  // one, as below, replaces it.
  EXPECT_EQ(HourAnnouncementFile(u"voice/", u"/opt/zol/", u"09_30"), u"/opt/zol/voice/09_30.wav");
  EXPECT_EQ(HourAnnouncementFile(u"/srv/h", u"/opt/zol", u"00_00"), u"/srv/h/00_00.wav");
  EXPECT_EQ(InformerDirectory(u"", u"/opt/zol"), u"/opt/zol/informer");
  EXPECT_EQ(InformerDirectory(u"/srv/inf", u"/opt/zol"), u"/srv/inf");
}

TEST(AnnounceFiles, ScriptOutputLinesBecomeWavFiles) {
  const struct {
    // The ending is matched in any letter case and needs its dot: "a.WaV" stays, "wav" becomes
    // "wav.wav".
    std::u16string Dir, Line, File;
  } cases[] = {
      {u"hours", u"time", u"/p/hours/time.wav"},
      {u"hours//", u"a.WaV", u"/p/hours/a.WaV"},
      {u"/tmp/x/", u"b.wav", u"/tmp/x/b.wav"},
      {u"out", u"wav", u"/p/out/wav.wav"},
      {u"out", u"c.mp3", u"/p/out/c.mp3.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScriptOutputFile(c.Dir, u"/p", c.Line), c.File) << EncodeUtf8(c.Line);
}

TEST(AnnounceFiles, ScriptTempDirectory) {
  TZOLSystemParameters system;
  system.ProgramDir = u"/opt/zol";
  system.TempDir = u"/var/tmp/zol/";
  EXPECT_EQ(AnnounceScriptTempDir(u"work", system), u"/opt/zol/work");
  // An empty setting falls back to the system's temporary folder, less its closing slash.
  EXPECT_EQ(AnnounceScriptTempDir(u"", system), u"/var/tmp/zol");
}

}  // namespace
