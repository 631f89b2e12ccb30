/*
 * Checks how the [Command] section of an INI file becomes a TZOLCommandSettings. ReadFrom passes
 * the text through a temporary file, and the tests compare the fields for missing, odd and
 * out-of-range values.
 */
#include "command/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/inifile.h"

namespace {

TZOLCommandSettings ReadFrom(const std::string& text) {
  char name[] = "/tmp/zolcmdXXXXXX";
  const int fd = mkstemp(name);
  close(fd);
  std::ofstream(name) << text;
  TZOLCommandSettings s;
  {
    // The inner block ends the reader's life before the file is removed.
    TIniFileUTF8 ini(name, true);
    ReadCommandSettings(ini, u"Command", true, s);
  }
  std::remove(name);
  return s;
}

TEST(CommandSettings, MissingKeysGiveTheDefaults) {
  const TZOLCommandSettings s = ReadFrom("[Command]\n");
  EXPECT_TRUE(s.IPv6Available);
  EXPECT_FALSE(s.CommandEnabled);
  EXPECT_EQ(s.CommandPort, 10022);
  EXPECT_EQ(s.AmplitudePort, 10020);
  EXPECT_EQ(s.IPVersion, kCommandIPBoth);
  EXPECT_TRUE(s.PreferIPv4);
  EXPECT_EQ(s.Timeout1, 1);
  EXPECT_EQ(s.Timeout2, 2);
}

TEST(CommandSettings, ValuesAreParsedAndClamped) {
  const TZOLCommandSettings s = ReadFrom(
      "[Command]\nCommandEnabled=yes\nCommandPort=70000\nCommandIPVersion= 6 \nCommandPreferIPv4=off\n"
      "CommandLogLevel=-3\nCommandTimeout1=0\nCommandTimeout2=9\nAmplitudeEnabled=1\nAmplitudePort=12345\n");
  EXPECT_TRUE(s.CommandEnabled);
  // 70000 exceeds the highest port, 65535, and gives the default instead of the nearest limit.
  // Timeouts differ: 9 is pulled down to 5 below.
  EXPECT_EQ(s.CommandPort, 10022);
  EXPECT_EQ(s.IPVersion, kCommandIPv6Only);
  EXPECT_FALSE(s.PreferIPv4);
  EXPECT_EQ(s.LogLevel, 0);
  EXPECT_EQ(s.Timeout1, 1);
  EXPECT_EQ(s.Timeout2, 5);
  EXPECT_TRUE(s.AmplitudeEnabled);
  EXPECT_EQ(s.AmplitudePort, 12345);
  // An unknown version, here 5, falls back to both families.
  EXPECT_EQ(ReadFrom("[Command]\nCommandIPVersion=5\nCommandTimeout1=-1\n").IPVersion, kCommandIPBoth);
  EXPECT_EQ(ReadFrom("[Command]\nCommandTimeout1=-1\n").Timeout1, 1);
}

}  // namespace
