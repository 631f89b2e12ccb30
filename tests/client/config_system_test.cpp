/*
 * Checks how the [System] and [Message] sections of a configuration text turn into settings
 * structs, and how file paths are built from those settings. Each reading test passes literal INI
 * text to ReadSystem or ReadMessage, which wrap it in a TConfigFixture, call the section reader
 * and return the struct to compare. Reading [System] depends on the locale variables and also
 * installs the GPIO scheme and export timeout for the whole process, so the tests that do it
 * create a TEnvGuard first.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>

#include "base/charset.h"
#include "base/error.h"
#include "base/gpioscheme.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "client/config.h"
#include "config_fixture.h"

namespace {


// Sets the locale variables for one test and puts the old ones, the system
// charset and the GPIO settings back afterwards.
class TEnvGuard {
 public:
  // All three variables are cleared before LANG is set, so that a LANGUAGE or MM_CHARSET from the
  // calling shell cannot affect the result. InitSystemCharset comes last because it has to see the
  // new environment.
  explicit TEnvGuard(const char* lang) {
    for (const char* name : kNames) {
      const char* v = getenv(name);
      // The value is copied because unsetenv may invalidate the pointer. nullopt means the
      // variable was not set, which the destructor keeps apart from one set to an empty string.
      saved_[Index(name)] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
    setenv("LANG", lang, 1);
    InitSystemCharset();
  }
  ~TEnvGuard() {
    for (const char* name : kNames) {
      const auto& v = saved_[Index(name)];
      if (v) setenv(name, v->c_str(), 1); else unsetenv(name);
    }
    InitSystemCharset();
    // These are constants, equal to what a missing [System] section installs, not values saved by
    // the constructor.
    SelectGpioScheme(GPIO_SCHEME_LINUX);
    SetGpioExportTimeout(1000);
  }
  // A copy would restore the environment a second time when destroyed.
  TEnvGuard(const TEnvGuard&) = delete;
  TEnvGuard& operator=(const TEnvGuard&) = delete;

 private:
  static constexpr const char* kNames[] = {"LANG", "LANGUAGE", "MM_CHARSET"};
  // Callers pass only elements of kNames, so the closing return 0 is not reached; an unlisted name
  // would share the slot of LANG.
  static int Index(const char* name) {
    for (int i = 0; i < 3; ++i)
      if (std::string(kNames[i]) == name) return i;
    return 0;
  }
  std::optional<std::string> saved_[3];
};

// The folders are fixed so that tests can recognise them in the result. Expecting no warnings
// means that odd values in the tests, such as GPIOScheme=weird, must fall back silently. An
// exception from the reader passes through to the caller.
TZOLSystemParameters ReadSystem(std::string_view text, uint32_t flags = 0) {
  TConfigFixture cfg(text);
  TZOLSystemParameters system;
  TSetupWarningsArray warnings;
  ReadSystemSection(cfg.Ini(), system, u"/cur", u"/opt/app/", u"/etc/zol", flags, warnings);
  EXPECT_TRUE(warnings.empty());
  return system;
}

// Returns the exception's text so that callers can check how it starts; the fallback text makes a
// missing exception show up as a readable mismatch.
std::string SystemError(std::string_view text) {
  try {
    ReadSystem(text);
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

TEST(ConfigSystem, SectionMissingGivesDefaults) {
  TEnvGuard env("en_US.UTF-8");
  // Start from values that differ from the defaults, so that the checks below prove the read
  // installed them.
  SelectGpioScheme(GPIO_SCHEME_SUNXI);
  SetGpioExportTimeout(3000);
  // The charset key sits in another section and must be ignored: the result is UTF-8 from LANG,
  // not KOI8-R.
  const TZOLSystemParameters s = ReadSystem("[Radio]\nCharsetName=KOI8-R\n");
  EXPECT_EQ(s.CurrentDir, u"/cur");
  EXPECT_EQ(s.ProgramDir, u"/opt/app/");
  EXPECT_EQ(s.ConfigDir, u"/etc/zol");
  EXPECT_EQ(s.CharsetName, u"UTF-8");
  // The joined text is empty only if all four fields are.
  EXPECT_EQ(s.WriteDir + s.TempDir + s.LogFile + s.PidFile, u"");
  EXPECT_EQ(s.BackupServersFileName, u"backupserver1.dat");
  EXPECT_EQ(s.DynamicPasswordFileName, u"dynpass1.dat");
  EXPECT_EQ(s.GuardTimeFileName, u"guardtime.dat");
  EXPECT_EQ(s.LogClientList, 1);
  EXPECT_EQ(s.LogClientListDelimiter, u';');
  EXPECT_EQ(s.LogRxDelimiter, u';');
  EXPECT_EQ(s.GpioScheme, GPIO_SCHEME_LINUX);
  EXPECT_EQ(CurrentGpioSchemeIndex(), GPIO_SCHEME_LINUX);  // installed
  EXPECT_EQ(GpioExportTimeoutMs(), 1000);
  // Switches on by default.
  EXPECT_TRUE(s.LogControlSound && s.LogExternalSound && s.LogRxLong && s.LogCarrier && s.LogRx && s.LogTx &&
              s.LogBackupServerMode && s.LogCheckServer && s.LogRecorder && s.LogDtmfTones && s.LogDtmfCommands &&
              s.LogAudioErrors && s.AudioFilesConvert && s.LogExec && s.LogReopenLog && s.LogListener &&
              s.LogReconnectPause);
  // Switches off by default.
  EXPECT_FALSE(s.LogKeepalive || s.LogSilentBlocks || s.LogGotEmptyBuffer || s.LogSkippedAudio ||
               s.LogRxWaitsPlayStop || s.LogTxWaitsDataEnded || s.LogTxDataEnded || s.LogTiming || s.LogPtt ||
               s.LogCache || s.LogChannelCommands || s.LogReinitAudioEngine || s.LogAudioStreamStartStop);
}

TEST(ConfigSystem, KeyTable) {
  TEnvGuard env("en_US.UTF-8");
  struct TCase {
    const char* line;
    std::function<int64_t(const TZOLSystemParameters&)> field;
    int64_t expected;
  };
  // Each line is read as a section of its own, so the cases cannot affect each other. Unknown
  // words give the default (xyz gives 1, weird gives 0), the escape \x2C is decoded to a comma,
  // and a delimiter of blanks only falls back to the semicolon. The switches are set against their
  // defaults, so an ignored key would show.
  const TCase cases[] = {
      {"LogClientList=full", [](auto& s) { return s.LogClientList; }, 2},
      {"LogClientList=i", [](auto& s) { return s.LogClientList; }, 3},
      {"LogClientList=no", [](auto& s) { return s.LogClientList; }, 0},
      {"LogClientList=xyz", [](auto& s) { return s.LogClientList; }, 1},
      {"LogClientListDelimiter=\\x2C", [](auto& s) { return s.LogClientListDelimiter; }, u','},
      {"LogClientListDelimiter=  ", [](auto& s) { return s.LogClientListDelimiter; }, u';'},
      {"LogRxDelimiter=|", [](auto& s) { return s.LogRxDelimiter; }, u'|'},
      {"GPIOScheme=sunxi", [](auto& s) { return s.GpioScheme; }, 1},
      {"GPIOScheme=1", [](auto& s) { return s.GpioScheme; }, 1},
      {"GPIOScheme=weird", [](auto& s) { return s.GpioScheme; }, 0},
      {"LogPtt=yes", [](auto& s) { return s.LogPtt; }, 1},
      {"LogExec=no", [](auto& s) { return s.LogExec; }, 0},
      {"AudioFilesConvert=0", [](auto& s) { return s.AudioFilesConvert; }, 0},
  };
  for (const TCase& c : cases) {
    const TZOLSystemParameters s = ReadSystem(std::string("[System]\n") + c.line + "\n");
    EXPECT_EQ(c.field(s), c.expected) << c.line;
  }
  const TZOLSystemParameters s = ReadSystem(
      "[System]\nGPIOScheme=s\nGpioExportTimeout=9000\nWriteDir= data/ \nBackupServersFileName=b.dat\n"
      "DynamicPasswordFileName=d.dat\nGuardTimeFileName=g.dat\n");
  EXPECT_EQ(CurrentGpioSchemeIndex(), GPIO_SCHEME_SUNXI);
  // 9000 is over the upper limit and is cut to 5000.
  EXPECT_EQ(GpioExportTimeoutMs(), 5000);
  // Blanks around the value are trimmed, but the trailing slash stays; EffectiveWriteDir drops it
  // later.
  EXPECT_EQ(s.WriteDir, u"data/");
  EXPECT_EQ(s.BackupServersFileName + s.DynamicPasswordFileName + s.GuardTimeFileName, u"b.datd.datg.dat");
}

// The blocks keep the guards from overlapping: each one restores the environment before the next
// saves it.
TEST(ConfigSystem, CharsetFromKeyOrEnvironment) {
  {
    // This locale names no charset, so UTF-8 is used.
    TEnvGuard env("C");
    EXPECT_EQ(ReadSystem("[System]\n").CharsetName, u"UTF-8");
  }
  {
    TEnvGuard env("ru_RU.koi8-r");
    EXPECT_EQ(ReadSystem("[System]\n").CharsetName, u"KOI8-R");
    // The key wins over LANG, and the name comes back in upper case.
    EXPECT_EQ(ReadSystem("[System]\nCharsetName=cp1251\n").CharsetName, u"CP1251");
  }
  {
    TEnvGuard env("xx_XX.NO-SUCH-SET");
    // rfind with position 0 matches only at the start, so this checks the prefix that names the
    // source of the bad charset.
    EXPECT_EQ(SystemError("[System]\n").rfind("environment variable LANG: ", 0), 0u) << SystemError("[System]\n");
    // With the flag the unknown name is accepted as it is instead of throwing.
    EXPECT_EQ(ReadSystem("[System]\n", SETUP_FLAG_NO_SYSTEM_CHARSET_CHECK).CharsetName, u"NO-SUCH-SET");
  }
  {
    TEnvGuard env("C");
    const std::string error = SystemError("[System]\nCharsetName=bogus\nLogPtt=yes\n");
    EXPECT_EQ(error.rfind("parameter [System].CharsetName: ", 0), 0u) << error;
    EXPECT_EQ(ReadSystem("[System]\nCharsetName=bogus\n", SETUP_FLAG_NO_SYSTEM_CHARSET_CHECK).CharsetName, u"BOGUS");
  }
}

// One struct is changed step by step, so later checks depend on fields set earlier. A relative
// PidFile containing a slash goes under ProgramDir, a bare name under /var/run, and an absolute
// path is kept.
TEST(ConfigSystem, Paths) {
  TZOLSystemParameters s;
  s.ProgramDir = u"/opt/app/";
  s.PidFile = u"run/x.pid";
  EXPECT_EQ(PidFilePath(s), u"/opt/app/run/x.pid");
  s.PidFile = u"x.pid";
  EXPECT_EQ(PidFilePath(s), u"/var/run/x.pid");
  s.PidFile = u"";
  EXPECT_EQ(PidFilePath(s), u"/var/run/zolclient.pid");
  s.PidFile = u"/tmp/z.pid";
  EXPECT_EQ(PidFilePath(s), u"/tmp/z.pid");

  EXPECT_EQ(LogFilePath(s), u"/opt/app/zolclient.log");
  s.LogFile = u"log/z.log";
  EXPECT_EQ(LogFilePath(s), u"/opt/app/log/z.log");

  EXPECT_EQ(EffectiveWriteDir(s), u"/opt/app");
  s.WriteDir = u"data/";
  EXPECT_EQ(EffectiveWriteDir(s), u"/opt/app/data");
  // Relative names go under the write folder set above, while absolute ones bypass it.
  EXPECT_EQ(WorkFilePath(u"cache.dat", s), u"/opt/app/data/cache.dat");
  EXPECT_EQ(WorkFilePath(u"/abs/cache.dat", s), u"/abs/cache.dat");
  try {
    WorkFilePath(u"", s);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "no file name");
  }

  // A relative TempDir is resolved against ProgramDir, not against WriteDir, which is still data/
  // here; both trailing slashes are dropped.
  s.TempDir = u"tmp//";
  EXPECT_EQ(EffectiveTempDir(s), u"/opt/app/tmp");
  s.TempDir = u"";
  EXPECT_EQ(EffectiveTempDir(s), DecodeUtf8(GetTempDir()));
}

TSection_Message ReadMessage(std::string_view text) {
  TConfigFixture cfg(text);
  TSection_Message message;
  ReadMessageSection(cfg.Ini(), message);
  return message;
}

TEST(ConfigMessage, SectionMissingGivesDefaults) {
  // LoopProtection=no is in the wrong section, so the switch must stay on.
  const TSection_Message m = ReadMessage("[System]\nLoopProtection=no\n");
  EXPECT_EQ(m.PrivateAutoResponse + m.MessageHookScript, u"");
  EXPECT_TRUE(m.LoopProtection);
  EXPECT_EQ(m.LoopProtectionTime, 60);
  EXPECT_TRUE(m.LoopProtectionSecondsOnly);  // the default text is a bare number
  EXPECT_EQ(m.LoopDetectionTime, 6);
  EXPECT_EQ(m.LoopDetectionCount, 3);
}

TEST(ConfigMessage, KeyTable) {
  struct TCase {
    const char* line;
    std::function<int64_t(const TSection_Message&)> field;
    int64_t expected;
  };
  // Times are converted to seconds, then limited. LoopProtectionTime stays within 10 to 86400: 5
  // becomes 10, and 1D 30M is 86400 + 1800 = 88200, cut to 86400. LoopDetectionTime stays within 1
  // to 120, so 10m = 600 becomes 120. A count of 1 is raised to 2, but -1 gives the default 3.
  // Unreadable text gives 60 seconds, yet does not count as a bare number.
  const TCase cases[] = {
      {"LoopProtectionTime=2m", [](auto& m) { return m.LoopProtectionTime; }, 120},
      {"LoopProtectionTime=2m", [](auto& m) { return m.LoopProtectionSecondsOnly; }, 0},
      {"LoopProtectionTime=5", [](auto& m) { return m.LoopProtectionTime; }, 10},
      {"LoopProtectionTime=5", [](auto& m) { return m.LoopProtectionSecondsOnly; }, 1},
      {"LoopProtectionTime=2D", [](auto& m) { return m.LoopProtectionTime; }, 86400},
      {"LoopProtectionTime=1D 30M", [](auto& m) { return m.LoopProtectionTime; }, 86400},
      {"LoopProtectionTime=abc", [](auto& m) { return m.LoopProtectionTime; }, 60},
      {"LoopProtectionTime=abc", [](auto& m) { return m.LoopProtectionSecondsOnly; }, 0},
      {"LoopDetectionTime=0", [](auto& m) { return m.LoopDetectionTime; }, 1},
      {"LoopDetectionTime=10m", [](auto& m) { return m.LoopDetectionTime; }, 120},
      {"LoopDetectionTime=15s", [](auto& m) { return m.LoopDetectionTime; }, 15},
      {"LoopDetectionCount=1", [](auto& m) { return m.LoopDetectionCount; }, 2},
      {"LoopDetectionCount=-1", [](auto& m) { return m.LoopDetectionCount; }, 3},
      {"LoopDetectionCount=500", [](auto& m) { return m.LoopDetectionCount; }, 120},
      {"LoopProtection=off", [](auto& m) { return m.LoopProtection; }, 0},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.field(ReadMessage(std::string("[Message]\n") + c.line + "\n")), c.expected) << c.line;
  const TSection_Message m = ReadMessage("[Message]\nPrivateAutoResponse= away \nMessageHookScript=/bin/hook\n");
  EXPECT_EQ(m.PrivateAutoResponse, u"away");
  EXPECT_EQ(m.MessageHookScript, u"/bin/hook");
}

}  // namespace
