/*
 * Checks the reading of the [Internet], [Server] and [Manager] sections. For each section a small
 * helper loads the text, runs the reader or readers and returns the filled struct by value; the
 * [Internet] helper also passes setup flags in and collects warnings. Each section has a test for
 * defaults when it is missing and a table that sets its keys a line or two at a time. Further
 * checks cover addresses, the proxy charset warnings and the status parser.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/utf8.h"
#include "client/config.h"
#include "config_fixture.h"

namespace {

// The unnamed namespace keeps this apart from the function of the same name in
// config_auth_test.cpp, so the two can be linked into one program.
std::string U8(const std::u16string& s) { return EncodeUtf8(s); }

// Warnings go to the caller's array, so a test that checks their number must pass in an empty one.
TZOLInternetParameters ReadInternet(std::string_view text, uint32_t flags, TSetupWarningsArray& warnings) {
  TConfigFixture cfg(text);
  TZOLInternetParameters internet;
  ReadInternetSection(cfg.Ini(), internet, flags, warnings);
  return internet;
}

// Keys of the one [Server] section are split over two structs with a reader each; this holds both
// results so that one table can check either.
struct TServerRead {
  TZOLServerParametersWork Work;
  TZOLServerParametersConn Conn;
};

// Both readers work on the same loaded file, so a case sees the two structs filled from identical
// text.
TServerRead ReadServer(std::string_view text) {
  TConfigFixture cfg(text);
  TServerRead r;
  ReadServerAddressKeys(cfg.Ini(), r.Work);
  ReadServerConnKeys(cfg.Ini(), r.Conn);
  return r;
}

TSection_Manager ReadManager(std::string_view text) {
  TConfigFixture cfg(text);
  TSection_Manager manager;
  ReadManagerSection(cfg.Ini(), manager);
  return manager;
}

TEST(ConfigInternet, SectionMissingGivesDefaults) {
  TSetupWarningsArray warnings;
  // ProxyType=HTTP stands in [Server] and must be ignored. In [Internet] the same name would give
  // 2, not 0.
  const TZOLInternetParameters i = ReadInternet("[Server]\nProxyType=HTTP\n", 0, warnings);
  EXPECT_EQ(i.ProxyType, 0);
  EXPECT_EQ(i.ProxyAddress, u"");
  EXPECT_EQ(i.ProxyPort, -1);
  EXPECT_EQ(i.ProxyCharsetName, u"UTF-8");
  // The joined text is empty only if both parts are, so one check covers the two fields.
  EXPECT_EQ(i.ProxyUsername + i.ProxyPassword, u"");
  EXPECT_EQ(i.RxDelay, 40u);
  EXPECT_EQ(i.TxDelay, 60u);
  EXPECT_EQ(i.ConnectTimeout, 10);
  EXPECT_EQ(i.ProxyConnectTimeout, 5);
  EXPECT_EQ(i.ActivityTimeout, 8);
  EXPECT_TRUE(i.PreferIPV4);
  EXPECT_TRUE(warnings.empty());
}

TEST(ConfigInternet, KeyTable) {
  struct TCase {
    const char* line;
    std::function<int64_t(const TZOLInternetParameters&)> field;
    int64_t expected;
  };
  // Names match regardless of case and some have short forms: s5 equals socks5, while socks
  // without a number is unknown and gives 0. For numbers, an unusable value takes the default and
  // one beyond a limit is clamped. RxDelay=-1 gives 40 but 250 gives 200; ConnectTimeout=0 gives
  // 10 but 31 gives 30. ActivityTimeout=2 is raised to its lower limit 3. ProxyPort=0 is no usable
  // port and reads as -1, not set.
  const TCase cases[] = {
      {"ProxyType=socks5", [](auto& i) { return i.ProxyType; }, 4},
      {"ProxyType=s5", [](auto& i) { return i.ProxyType; }, 4},
      {"ProxyType=socks", [](auto& i) { return i.ProxyType; }, 0},
      {"ProxyType= ", [](auto& i) { return i.ProxyType; }, 0},
      {"ProxyType=http", [](auto& i) { return i.ProxyType; }, 2},
      {"ProxyType=sy", [](auto& i) { return i.ProxyType; }, 1},
      {"ProxyPort=8080", [](auto& i) { return i.ProxyPort; }, 8080},
      {"ProxyPort=0", [](auto& i) { return i.ProxyPort; }, -1},
      {"RxDelay=250", [](auto& i) { return i.RxDelay; }, 200},
      {"RxDelay=-1", [](auto& i) { return i.RxDelay; }, 40},
      {"TxDelay=201", [](auto& i) { return i.TxDelay; }, 200},
      {"ConnectTimeout=0", [](auto& i) { return i.ConnectTimeout; }, 10},
      {"ConnectTimeout=31", [](auto& i) { return i.ConnectTimeout; }, 30},
      {"ProxyConnectTimeout=21", [](auto& i) { return i.ProxyConnectTimeout; }, 20},
      {"ActivityTimeout=2", [](auto& i) { return i.ActivityTimeout; }, 3},
      {"ActivityTimeout=31", [](auto& i) { return i.ActivityTimeout; }, 30},
      {"PreferIPV4=no", [](auto& i) { return i.PreferIPV4; }, 0},
  };
  for (const TCase& c : cases) {
    TSetupWarningsArray warnings;
    const TZOLInternetParameters i = ReadInternet(std::string("[Internet]\n") + c.line + "\n", 0, warnings);
    EXPECT_EQ(c.field(i), c.expected) << c.line;
  }
  TSetupWarningsArray warnings;
  // The ::ffff: prefix of an IPv4-mapped address is removed, leaving the plain dotted form. Outer
  // blanks are trimmed from all three texts, but the blank inside the password stays.
  const TZOLInternetParameters i = ReadInternet(
      "[Internet]\nProxyAddress= ::ffff:192.0.2.1 \nProxyUsername= u \nProxyPassword= p w \n", 0, warnings);
  EXPECT_EQ(i.ProxyAddress, u"192.0.2.1");
  EXPECT_EQ(i.ProxyUsername, u"u");
  EXPECT_EQ(i.ProxyPassword, u"p w");
  // A host name passes through with its letter case unchanged.
  EXPECT_EQ(ReadInternet("[Internet]\nProxyAddress=Proxy.Example\n", 0, warnings).ProxyAddress, u"Proxy.Example");
}

// Charset names are converted to upper case before the check, so the warning quotes
// NO-SUCH-CHARSET and not the spelling in the file. Each block has its own array, so the counts do
// not add up.
TEST(ConfigInternet, ProxyCharsetWarnings) {
  {
    TSetupWarningsArray warnings;
    EXPECT_EQ(ReadInternet("[Internet]\nProxyCharsetName=koi8-r\n", 0, warnings).ProxyCharsetName, u"KOI8-R");
    EXPECT_TRUE(warnings.empty());
  }
  {
    TSetupWarningsArray warnings;
    EXPECT_EQ(ReadInternet("[Internet]\nProxyCharsetName=no-such-charset\n", 0, warnings).ProxyCharsetName,
              u"UTF-8");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(U8(warnings[0]),
              "Unknown charset \"NO-SUCH-CHARSET\" for [Internet].ProxyCharsetName replaced with \"UTF-8\"");
  }
  {
    TSetupWarningsArray warnings;
    // The flag turns off only the check. The name is still converted to upper case, but an unknown
    // one is kept and gives no warning, so the caller has to cope with it.
    EXPECT_EQ(ReadInternet("[Internet]\nProxyCharsetName=no-such-charset\n", SETUP_FLAG_NO_PROXY_CHARSET_CHECK,
                           warnings)
                  .ProxyCharsetName,
              u"NO-SUCH-CHARSET");
    EXPECT_TRUE(warnings.empty());
  }
  {
    // A blank value takes the key's default like every text key.
    TSetupWarningsArray warnings;
    EXPECT_EQ(ReadInternet("[Internet]\nProxyCharsetName=  \n", 0, warnings).ProxyCharsetName, u"UTF-8");
    EXPECT_TRUE(warnings.empty());
  }
}

// The ServerPort in [Internet] must not count, hence the -1. The three UseProxy fields are 0 when
// not configured, which differs from an explicit no, stored as 1.
TEST(ConfigServer, SectionMissingGivesDefaults) {
  const TServerRead r = ReadServer("[Internet]\nServerPort=1\n");
  EXPECT_EQ(r.Work.ServerAddress, u"");
  EXPECT_EQ(r.Work.ServerPort, -1);
  EXPECT_EQ(r.Work.Network, u"");
  EXPECT_EQ(r.Work.TxStartGap, 0);
  EXPECT_FALSE(r.Work.RxAlignEnabled);
  EXPECT_EQ(r.Work.RxAlignTime, 600);
  EXPECT_EQ(r.Work.RxTxHookScript, u"");
  const TZOLServerParametersConn& c = r.Conn;
  EXPECT_EQ(c.ServerReconnectCount, 3);
  EXPECT_EQ(c.ServerReconnectInterval, 5000u);
  EXPECT_EQ(c.PretendAsVersion, 2014004);
  EXPECT_EQ(c.VisibleStatus, 0);
  EXPECT_EQ(c.BackupServerMode, 0);
  EXPECT_EQ(c.MainServerUseProxy, 0);
  EXPECT_EQ(c.BackupServerUseProxy, 0);
  EXPECT_EQ(c.ForcedBackupServerAddress + c.ForcedBackupServerNetwork, u"");
  EXPECT_EQ(c.ForcedBackupServerPort, -1);
  EXPECT_EQ(c.ForcedBackupServerUseProxy, 0);
  EXPECT_EQ(c.ListMode, 1);
  // False here although ListMode is 1. When ProtoListFormat=1 is written out, the table below
  // expects SpeakerInfo to be on, so the same list mode occurs with either value.
  EXPECT_FALSE(c.SpeakerInfo);
  EXPECT_TRUE(c.SoundAck && c.Unicode && c.TempMuteBlock && c.NetChangeInfo && c.MoveClient);
  EXPECT_FALSE(c.CompressList);
  EXPECT_FALSE(c.ShortFrames);
  EXPECT_TRUE(c.Extender1);
  EXPECT_EQ(c.CheckServerInterval, -1);
  EXPECT_EQ(c.InvalidStaticPasswordScript, u"");
  EXPECT_EQ(c.InvalidStaticPasswordGuardTime, 20);
  EXPECT_FALSE(c.Zadrot);
  EXPECT_EQ(c.SessionMaxTime, 0);
}

TEST(ConfigServer, KeyTable) {
  struct TCase {
    // May hold several keys separated by line breaks, which the combinations of ProtoListFormat
    // and ProtoSpeakerInfo need.
    const char* lines;
    std::function<int64_t(const TServerRead&)> field;
    int64_t expected;
  };
  // Several rows depend on more than a range. ProtoListFormat can override ProtoSpeakerInfo: the
  // differential format turns it off despite yes, and format 1 turns it on despite no. An unknown
  // format gives list mode 1. ServerReconnectInterval treats 0 as too small and raises it to 3000,
  // while -1 is invalid and gives the default 5000. SessionMaxTime is in seconds and adds up its
  // parts: 1D 30M is 86400 + 1800 = 88200. A hundred years exceed a signed 32-bit value and stop
  // at 2147483647.
  const TCase cases[] = {
      {"TxStartGap=-1", [](auto& r) { return r.Work.TxStartGap; }, 0},
      {"TxStartGap=3000", [](auto& r) { return r.Work.TxStartGap; }, 2000},
      {"RxAlignTime=100", [](auto& r) { return r.Work.RxAlignTime; }, 400},
      {"RxAlignTime=1001", [](auto& r) { return r.Work.RxAlignTime; }, 1000},
      {"ServerPort=65536", [](auto& r) { return r.Work.ServerPort; }, -1},
      {"ServerPort=5200", [](auto& r) { return r.Work.ServerPort; }, 5200},
      {"ServerReconnectCount=1", [](auto& r) { return r.Conn.ServerReconnectCount; }, 2},
      {"ServerReconnectCount=11", [](auto& r) { return r.Conn.ServerReconnectCount; }, 10},
      {"ServerReconnectInterval=0", [](auto& r) { return r.Conn.ServerReconnectInterval; }, 3000},
      {"ServerReconnectInterval=-1", [](auto& r) { return r.Conn.ServerReconnectInterval; }, 5000},
      {"ServerReconnectInterval=400000", [](auto& r) { return r.Conn.ServerReconnectInterval; }, 300000},
      {"VisibleStatus=na", [](auto& r) { return r.Conn.VisibleStatus; }, 1},
      {"VisibleStatus=as", [](auto& r) { return r.Conn.VisibleStatus; }, 2},
      {"VisibleStatus=2", [](auto& r) { return r.Conn.VisibleStatus; }, 2},
      {"VisibleStatus=5", [](auto& r) { return r.Conn.VisibleStatus; }, 0},
      {"VisibleStatus=away", [](auto& r) { return r.Conn.VisibleStatus; }, 0},
      {"MainServerUseProxy=yes", [](auto& r) { return r.Conn.MainServerUseProxy; }, 2},
      {"BackupServerUseProxy=0", [](auto& r) { return r.Conn.BackupServerUseProxy; }, 1},
      {"ForcedBackupServerUseProxy=x", [](auto& r) { return r.Conn.ForcedBackupServerUseProxy; }, 0},
      {"BackupServerMode=f", [](auto& r) { return r.Conn.BackupServerMode; }, 2},
      {"BackupServerMode=none", [](auto& r) { return r.Conn.BackupServerMode; }, 1},
      {"BackupServerMode=zzz", [](auto& r) { return r.Conn.BackupServerMode; }, 0},
      {"ForcedBackupServerPort=5300", [](auto& r) { return r.Conn.ForcedBackupServerPort; }, 5300},
      {"ProtoListFormat=DifferenciaL\nProtoSpeakerInfo=yes", [](auto& r) { return r.Conn.ListMode; }, 3},
      {"ProtoListFormat=DifferenciaL\nProtoSpeakerInfo=yes", [](auto& r) { return r.Conn.SpeakerInfo; }, 0},
      {"ProtoListFormat=1", [](auto& r) { return r.Conn.ListMode; }, 1},
      {"ProtoListFormat=1\nProtoSpeakerInfo=no", [](auto& r) { return r.Conn.SpeakerInfo; }, 1},
      {"ProtoListFormat=nolist\nProtoSpeakerInfo=yes", [](auto& r) { return r.Conn.SpeakerInfo; }, 1},
      {"ProtoListFormat=bogus\nProtoSpeakerInfo=yes", [](auto& r) { return r.Conn.ListMode; }, 1},
      {"ProtoShortFrames=yes", [](auto& r) { return r.Conn.ShortFrames; }, 1},
      {"ProtoExtender1=no", [](auto& r) { return r.Conn.Extender1; }, 0},
      {"CheckServerInterval=1000", [](auto& r) { return r.Conn.CheckServerInterval; }, 1000},
      {"InvalidStaticPasswordGuardTime=1", [](auto& r) { return r.Conn.InvalidStaticPasswordGuardTime; }, 2},
      {"InvalidStaticPasswordGuardTime=500", [](auto& r) { return r.Conn.InvalidStaticPasswordGuardTime; }, 120},
      {"SessionMaxTime=2h", [](auto& r) { return r.Conn.SessionMaxTime; }, 7200},
      {"SessionMaxTime=1D 30M", [](auto& r) { return r.Conn.SessionMaxTime; }, 88200},
      {"SessionMaxTime=90", [](auto& r) { return r.Conn.SessionMaxTime; }, 90},
      {"SessionMaxTime=abc", [](auto& r) { return r.Conn.SessionMaxTime; }, 0},
      {"SessionMaxTime=100Y", [](auto& r) { return r.Conn.SessionMaxTime; }, 2147483647},
      {"Zadrot=1", [](auto& r) { return r.Conn.Zadrot; }, 1},
      {"PretendAsVersion=2020001", [](auto& r) { return r.Conn.PretendAsVersion; }, 2020001},
  };
  for (const TCase& c : cases) {
    // Rows that share the same text are read again, once for each field they check.
    const TServerRead r = ReadServer(std::string("[Server]\n") + c.lines + "\n");
    EXPECT_EQ(c.field(r), c.expected) << c.lines;
  }
  // ServerAddress gets the same treatment as the proxy address, here with the prefix in upper
  // case. The blank inside the network name is kept, and so is the letter case of the backup host.
  const TServerRead r = ReadServer(
      "[Server]\nServerAddress= ::FFFF:10.0.0.1 \nNetwork= Room 1 \nForcedBackupServerAddress=Backup.Example\n");
  EXPECT_EQ(r.Work.ServerAddress, u"10.0.0.1");
  EXPECT_EQ(r.Work.Network, u"Room 1");
  EXPECT_EQ(r.Conn.ForcedBackupServerAddress, u"Backup.Example");
}

// Accepts a full name, a short form or a number, ignoring case and outer blanks. Anything else
// gives 0, including numbers outside the range and cut-off names such as AVAIL, so a typing error
// cannot be told from an explicit 0.
TEST(ConfigServer, ParseVisibleStatus) {
  EXPECT_EQ(ParseVisibleStatus(u" notavailable "), 1);
  EXPECT_EQ(ParseVisibleStatus(u"ab"), 2);
  EXPECT_EQ(ParseVisibleStatus(u"-1"), 0);
  EXPECT_EQ(ParseVisibleStatus(u"AVAIL"), 0);  // whole names only
}

TEST(ConfigManager, SectionMissingGivesDefaults) {
  // ManagerPort=1 stands in the wrong section, so the default 10025 remains. This port has a real
  // default, unlike the server and proxy ports, which are -1 when not set.
  const TSection_Manager m = ReadManager("[Server]\nManagerPort=1\n");
  EXPECT_EQ(m.ManagerAddress, kDefaultManagerAddress);
  EXPECT_EQ(m.ManagerPort, 10025);
  EXPECT_EQ(m.DynamicPasswordMode, 2);
  EXPECT_EQ(m.Interval, 1000u);
  EXPECT_EQ(m.Latency, -1);
}

TEST(ConfigManager, KeyTable) {
  struct TCase {
    const char* line;
    std::function<int64_t(const TSection_Manager&)> field;
    int64_t expected;
  };
  // 65536 is one above the highest port number, so it gives the default and is not clamped to
  // 65535. An unknown DynamicPasswordMode gives 2, the same as a missing key. Interval=-1 is not a
  // valid unsigned number and falls back to 1000, but a small value such as 20 is kept as written.
  const TCase cases[] = {
      {"ManagerPort=65536", [](auto& m) { return m.ManagerPort; }, 10025},
      {"ManagerPort=11000", [](auto& m) { return m.ManagerPort; }, 11000},
      {"DynamicPasswordMode=soft", [](auto& m) { return m.DynamicPasswordMode; }, 1},
      {"DynamicPasswordMode=maybe", [](auto& m) { return m.DynamicPasswordMode; }, 2},
      {"DynamicPasswordMode=n", [](auto& m) { return m.DynamicPasswordMode; }, 0},
      {"Interval=-1", [](auto& m) { return m.Interval; }, 1000},
      {"Interval=20", [](auto& m) { return m.Interval; }, 20},
      {"Latency=70000", [](auto& m) { return m.Latency; }, 70000},  // clamped by its user
  };
  // The struct returned by ReadManager is a temporary that lives until the end of the full
  // expression, long enough for the lambda to copy the number out.
  for (const TCase& c : cases) EXPECT_EQ(c.field(ReadManager(std::string("[Manager]\n") + c.line + "\n")), c.expected) << c.line;
  EXPECT_EQ(ReadManager("[Manager]\nManagerAddress= sm.example \n").ManagerAddress, u"sm.example");
}

}  // namespace
