#include "command/communicator.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/charset.h"
#include "base/error.h"
#include "base/hexlen.h"
#include "base/utf8.h"
#include "command/requests.h"
#include "support/channelpeers.h"

namespace {

using namespace std::chrono_literals;

TZOLCommandSettings SettingsFor(uint16_t port, uint8_t ipVersion = kCommandIPv4Only) {
  TZOLCommandSettings s;
  s.CommandPort = port;
  s.IPVersion = ipVersion;
  return s;
}

std::string Fld(const std::string& s) { return MakeHexLenField(s); }

std::string ReadFile(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Every builder writes its row of the request table.
TEST(ChannelBuilders, EachBuilderSendsItsRequestLine) {
  TFakeDaemon d(TFakeDaemon::Answer("+0\r\n"));
  const TZOLCommandSettings s = SettingsFor(d.Port());
  TZOLChannelCommandAnswerList lines;
  uint8_t a = 99;
  using Call = std::function<int32_t()>;
  const std::pair<Call, std::string> rows[] = {
      {[&] { return ChannelStop(s, a); }, "00B:00"},
      {[&] { return ChannelList(s, lines, a); }, "00C:00"},
      {[&] { return ChannelMute(s, u"C1", 0, a); }, "00D:0000" + Fld("C1") + "1"},
      {[&] { return ChannelMute(s, u"C1", -5, a); }, "00D:0000" + Fld("C1") + "1"},
      {[&] { return ChannelMuteTemp(s, u"C1", 3600, a); }, "00D:00" + Fld("3600") + Fld("C1") + "1"},
      {[&] { return ChannelUnmute(s, u"C1", a); }, "00D:0000" + Fld("C1") + "0"},
      {[&] { return ChannelBlock(s, u"C2", 7, a); }, "00E:00" + Fld("7") + Fld("C2") + "1"},
      {[&] { return ChannelUnblock(s, u"C2", a); }, "00E:0000" + Fld("C2") + "0"},
      {[&] { return ChannelAdminAdd(s, u"C3", a); }, "00F:00" + Fld("C3") + "1"},
      {[&] { return ChannelAdminDel(s, u"C3", a); }, "00F:00" + Fld("C3") + "0"},
      {[&] { return ChannelRightAdd(s, u"a@b", a); }, "00G:00" + Fld("a@b") + "1"},
      {[&] { return ChannelRightDel(s, u"a@b", a); }, "00G:00" + Fld("a@b") + "0"},
      {[&] { return ChannelRightMark(s, u"a@b", a); }, "00H:00" + Fld("a@b") + "1"},
      {[&] { return ChannelRightUnmark(s, u"a@b", a); }, "00H:00" + Fld("a@b") + "0"},
      {[&] { return ChannelNoticeSet(s, u"Caf\u00e9", a); }, "00I:00" + Fld("Caf\xC3\xA9")},
      {[&] { return ChannelNoticeClear(s, a); }, "00J:00"},
      {[&] { return ChannelConnEnable(s, a); }, "00K:001"},
      {[&] { return ChannelConnDisable(s, a); }, "00K:000"},
      {[&] { return ChannelConnStatus(s, lines, a); }, "00K:00?"},
      {[&] { return ChannelTalkEnable(s, a); }, "00L:001"},
      {[&] { return ChannelTalkDisable(s, a); }, "00L:000"},
      {[&] { return ChannelTalkStatus(s, lines, a); }, "00L:00?"},
      {[&] { return ChannelReopenLog(s, a); }, "00M:00"},
      {[&] { return ChannelUptime(s, lines, a); }, "00R:00"},
      {[&] { return ChannelMove(s, u"C1", u"Room", 0, a); }, "00S:" + Fld("C1") + "00" + Fld("Room") + "00"},
      {[&] { return ChannelMove(s, u"C1", u"Room", -3, a); }, "00S:" + Fld("C1") + "00" + Fld("Room") + "00"},
      {[&] { return ChannelMoveTemp(s, u"C1", u"Room", 255, a); }, "00S:" + Fld("C1") + "00" + Fld("Room") + "81FF"},
      {[&] { return ChannelDisconnect(s, a); }, "00T:0000"},
      {[&] { return ChannelSendMessage(s, u"", u"hi all", a); }, "00U:0000" + Fld("hi all")},
      {[&] { return ChannelSendMessage(s, std::u16string(200, u'i'), std::u16string(600, u't'), a); },
       "00U:00" + Fld(std::string(128, 'i')) + Fld(std::string(500, 't'))},
      {[&] { return ChannelLogText(s, std::u16string(501, u'x'), a); }, "00W:" + Fld(std::string(500, 'x'))},
      {[&] { return ChannelDPid(s, lines, a); }, "00X:00"},
      {[&] { return ChannelIdentity(s, lines, a); }, "00Y:00"},
      {[&] { return ChannelCarrier(s, true, a); }, "00a:01"},
      {[&] { return ChannelCarrier(s, false, a); }, "00a:00"},
      {[&] { return ChannelRadioStatus(s, 3, lines, a); }, "00e:03"},
      {[&] { return ChannelRadioControl(s, 0x42, a); }, "00e:42"},
      {[&] { return ChannelRadioControl(s, 0x81, a); }, "00e:81"},
      {[&] { return ChannelGetActiveNetwork(s, lines, a); }, "00f:00"},
      {[&] { return ChannelGetNetworks(s, lines, a); }, "00g:00"},
  };
  for (const auto& [call, line] : rows) {
    a = 99;
    EXPECT_EQ(call(), 0) << line;
    EXPECT_EQ(a, kAnswerOk) << line;
    ASSERT_FALSE(d.Lines().empty());
    EXPECT_EQ(d.Lines().back(), line);
    // What the tool builds, the running client accepts.
    TChannelRequest r;
    EXPECT_TRUE(ParseChannelRequest(line, r)) << line;
  }
  EXPECT_EQ(d.Lines().size(), std::size(rows));
}

TEST(ChannelBuilders, BadTimesAreRefusedBeforeAnythingIsSent) {
  TFakeDaemon d(TFakeDaemon::Answer("+OK\r\n"));
  const TZOLCommandSettings s = SettingsFor(d.Port());
  uint8_t a = 99;
  const std::function<int32_t()> calls[] = {
      [&] { return ChannelMute(s, u"C1", 2147483648LL, a); },
      [&] { return ChannelBlock(s, u"C1", 1LL << 40, a); },
      [&] { return ChannelMuteTemp(s, u"C1", 0, a); },
      [&] { return ChannelBlockTemp(s, u"C1", -1, a); },
      [&] { return ChannelMove(s, u"C1", u"R", 2147483648LL, a); },
      [&] { return ChannelMoveTemp(s, u"C1", u"R", 0, a); },
  };
  for (const auto& call : calls) {
    a = 99;
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(a, kAnswerWrongParams);
  }
  EXPECT_TRUE(d.Lines().empty());
  EXPECT_EQ(AnswerToExitCode(kAnswerWrongParams), 16);
}

// Every answer line the running client may send, to the code and the exit code.
TEST(ChannelAnswers, OneLineAnswersMapToTheirExitCodes) {
  const struct {
    std::string Wire;
    uint8_t Code;
    int Exit;
  } rows[] = {
      {"+OK\r\n", kAnswerOk, 0},           {"+1\r\n", kAnswerOk, 0},
      {"\r\n", kAnswerNoAnswer, 16},        {"  -BUSY \r\n", kAnswerBusy, 21},
      {"-NONET\r\n", kAnswerNoNet, 16},     {"-NOSUPPORT\r\n", kAnswerNoSupport, 20},
      {"-NOCLIENT\r\n", kAnswerNoClient, 16}, {"-FAKE\r\n", kAnswerFake, 16},
      {"-DENIED\r\n", kAnswerDenied, 18},   {"-NOTCONNECTED\r\n", kAnswerNotConnected, 19},
      {"-NOTADMIN\r\n", kAnswerNotAdmin, 18}, {"-NOTOWNER\r\n", kAnswerNotOwner, 18},
      {"-NOLIST\r\n", kAnswerNoList, 20},   {"-ERROR\r\n", kAnswerError, 16},
      {"-NOMANAGER\r\n", kAnswerNoManager, 16}, {"-TOOMANYMANAGERS\r\n", kAnswerTooManyManagers, 16},
      {"what?\r\n", kAnswerUnknown, 16},    {"-busy\r\n", kAnswerUnknown, 16},
  };
  for (const auto& row : rows) {
    TFakeDaemon d(TFakeDaemon::Answer(row.Wire));
    uint8_t a = 99;
    ASSERT_EQ(ChannelMute(SettingsFor(d.Port()), u"C1", 0, a), 0) << row.Wire;
    EXPECT_EQ(a, row.Code) << row.Wire;
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(ReportChannelResult(0, a, u"ERROR: mute", nullptr, err), row.Exit) << row.Wire;
    const std::string printed = ReadFile(err);
    std::fclose(err);
    if (row.Exit == 0) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_EQ(printed, "ERROR: mute: " + std::string(EncodeUtf8(ChannelAnswerText(a))) + "\n");
    }
  }
}

TEST(ChannelAnswers, MultiLineAnswers) {
  const struct {
    std::string Wire;
    uint8_t Code;
    std::vector<std::string> Lines;
  } rows[] = {
      {"+0\r\n", kAnswerOk, {}},
      {"+2\r\nCOS: Enabled\r\nPTT: Disabled \r\n", kAnswerOk, {"COS: Enabled", "PTT: Disabled "}},
      {"+OK\r\n", kAnswerUnknown, {}},
      {"+-1\r\n", kAnswerUnknown, {}},
      {"+99999999999\r\n", kAnswerUnknown, {}},
      {"+100001\r\n", kAnswerUnknown, {}},
      {"-NOTCONNECTED\r\n", kAnswerNotConnected, {}},
      {"-WHAT\r\n", kAnswerUnknown, {}},
      {"=1\r\n", kAnswerUnknown, {}},
      {"\r\n", kAnswerNoAnswer, {}},
  };
  for (const auto& row : rows) {
    TFakeDaemon d(TFakeDaemon::Answer(row.Wire));
    uint8_t a = 99;
    TZOLChannelCommandAnswerList lines;
    ASSERT_EQ(ChannelRadioStatus(SettingsFor(d.Port()), 3, lines, a), 0) << row.Wire;
    EXPECT_EQ(a, row.Code) << row.Wire;
    EXPECT_EQ(lines, row.Lines) << row.Wire;
  }
}

TEST(ChannelAnswers, IncompleteListTimesOutAsAnswerCode) {
  // Two of three lines, then silence while the connection stays open.
  TFakeDaemon d([](const std::string&, int fd) {
    WriteAll(fd, "+3\r\nA\r\nB\r\n");
    WaitClosed(fd, 60000);
  });
  TZOLCommandCommunicator c(SettingsFor(d.Port()));
  c.ReadTimeoutMs = 300;
  uint8_t a = 99;
  TZOLChannelCommandAnswerList lines;
  // The peer holds the connection until the tool closes it: only the tool's
  // own time-out can end the request.
  EXPECT_EQ(c.RequestLines("00C:00\r\n", a, lines), 0);
  EXPECT_EQ(a, kAnswerTimedOut);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(AnswerToExitCode(a), 16);
}

TEST(ChannelFailures, SocketErrorsAreReportedWithExitCode16) {
  uint8_t a = 99;
  // Nothing listens.
  uint16_t closedPort = 0;
  const int closed = BoundLoopback(closedPort);
  ASSERT_GE(closed, 0);
  const int32_t refused = ChannelStop(SettingsFor(closedPort), a);
  close(closed);
  EXPECT_EQ(refused, ECONNREFUSED);
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(ReportChannelResult(refused, a, u"ERROR: dstop", nullptr, err), 16);
  EXPECT_EQ(ReadFile(err).rfind("ERROR: dstop: Socket error (111): ", 0), 0u);
  std::fclose(err);

  // The running client drops the line without an answer.
  TFakeDaemon closer(nullptr);
  EXPECT_NE(ChannelStop(SettingsFor(closer.Port()), a), 0);

  // A silent peer: the answer time-out.
  TFakeDaemon silent([](const std::string&, int fd) { WaitClosed(fd, 60000); });
  TZOLCommandCommunicator c(SettingsFor(silent.Port()));
  c.ReadTimeoutMs = 200;
  EXPECT_EQ(c.Request("00R:00\r\n", a), ETIMEDOUT);
}

TEST(ChannelFailures, EndlessLineOrFloodIsCut) {
  // A peer that sends without ever ending a line, as fast as it can.
  TFakeDaemon flood([](const std::string&, int fd) {
    const std::string chunk(65536, 'z');
    while (WriteAll(fd, chunk)) {
    }
  });
  uint8_t a = 99;
  EXPECT_EQ(ChannelStop(SettingsFor(flood.Port()), a), EMSGSIZE);
  // A list whose lines never stop: cut at the total cap.
  TFakeDaemon lister([](const std::string&, int fd) {
    std::string chunk = "+100000\r\n";
    const std::string line(60000, 'y');
    while (WriteAll(fd, chunk)) chunk = line + "\r\n";
  });
  TZOLChannelCommandAnswerList lines;
  EXPECT_EQ(ChannelList(SettingsFor(lister.Port()), lines, a), EMSGSIZE);
  EXPECT_TRUE(lines.empty());
}

TEST(ChannelConnect, UsesTheLiteralLoopbackOfEachFamily) {
  TFakeDaemon v4(TFakeDaemon::Answer("+OK\r\n"), "127.0.0.1");
  uint8_t a = 99;
  // Both families, IPv6 preferred: "::1" is tried first, then "127.0.0.1".
  TZOLCommandSettings s = SettingsFor(v4.Port(), kCommandIPBoth);
  s.PreferIPv4 = false;
  EXPECT_EQ(ChannelReopenLog(s, a), 0);
  EXPECT_EQ(a, kAnswerOk);
  // IPv6 only never reaches the IPv4 listener.
  EXPECT_NE(ChannelReopenLog(SettingsFor(v4.Port(), kCommandIPv6Only), a), 0);
  if (!CanBindIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  TFakeDaemon v6(TFakeDaemon::Answer("-DENIED\r\n"), "::1");
  EXPECT_EQ(ChannelReopenLog(SettingsFor(v6.Port(), kCommandIPv6Only), a), 0);
  EXPECT_EQ(a, kAnswerDenied);
}

TEST(ChannelPrinting, ClientListStopsAtTheFirstBadLine) {
  const TZOLChannelCommandAnswerList lines = {"one", "two", "bad", "four"};
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int r = PrintChannelClientList(
      u';', nullptr, lines,
      [](std::string_view line, char16_t sep) -> std::u16string {
        if (line == "bad") throw Exception("Invalid client line");
        return Utf8ToWide(line) + sep + u"x";
      },
      out, err);
  EXPECT_EQ(r, 17);
  EXPECT_EQ(ReadFile(out), "one;x\ntwo;x\n");
  EXPECT_EQ(ReadFile(err), "ERROR: list: Invalid client line\n");
  std::fclose(out);
  std::fclose(err);
}

TEST(ChannelPrinting, AnswerLinesAreDecodedFromUtf8) {
  std::FILE* out = std::tmpfile();
  TAnsiUnicodeConverter* noConverter = nullptr;
  PrintChannelAnswerLines({"Client uptime: 1m05s / 65 seconds", "R\xC3\xA9seau"}, noConverter, out);
  const std::string printed = ReadFile(out);
  std::fclose(out);
  EXPECT_EQ(printed.substr(0, 34), "Client uptime: 1m05s / 65 seconds\n");
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2);
}

// What the running client answers carries texts of the server and of other
// clients; the tool prints their control characters as escapes, keeps the
// separator the user chose and other letters as they are.
TEST(ChannelPrinting, ControlCharactersOfAnswersArePrintedAsEscapes) {
  const struct {
    std::string Raw, Shown;
  } cases[] = {
      {"E\x1B[31mVIL", "E\\x001B[31mVIL"},
      {"te\rxt\x1B]0;pwn\x07", "te\\x000Dxt\\x001B]0;pwn\\x0007"},
      {std::string("nul\0here", 8), "nul\\x0000here"},
      {"file\xE2\x80\xAEtxt.exe", "file\\x202Etxt.exe"},
      {"del\x7F", "del\\x007F"},
      {"\xC2\x9B" "31m\xC2\x80\xC2\x9D" "0;x\xC2\x9C", "\\x009B31m\\x0080\\x009D0;x\\x009C"},
      {"Z\xC3\xBCrich \xD0\x96 \xE2\x80\x93 ok", "Z\xC3\xBCrich \xD0\x96 \xE2\x80\x93 ok"},
  };
  TAnsiUnicodeConverter utf8;
  utf8.SetCharset(u"UTF-8");
  for (const auto& c : cases) {
    std::FILE* out = std::tmpfile();
    PrintChannelAnswerLines({c.Raw}, &utf8, out);
    EXPECT_EQ(ReadFile(out), c.Shown + "\n");
    std::fclose(out);

    out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int r = PrintChannelClientList(
        u'\t', &utf8, {c.Raw},
        [](std::string_view line, char16_t sep) { return DecodeUtf8(line) + sep + u"x" + sep + DecodeUtf8(line); },
        out, err);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(ReadFile(out), c.Shown + "\tx\t" + c.Shown + "\n");
    std::fclose(out);
    std::fclose(err);
  }
}


// A listener of another account, started before the client took the port:
// a child of the test drops to the user nobody, listens on a loopback port,
// writes the port to the pipe, accepts one connection and writes the number
// of bytes it received before the connection ended.
struct TForeignListener {
  pid_t Pid = -1;
  int Report = -1;
  uint16_t Port = 0;

  bool Start(uid_t uid, gid_t gid) {
    int p[2];
    if (pipe(p) != 0) return false;
    Pid = fork();
    if (Pid == 0) {
      close(p[0]);
      int fd = -1;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0 ||
          (fd = socket(AF_INET, SOCK_STREAM, 0)) < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
          listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        _exit(1);
      const uint16_t port = ntohs(a.sin_port);
      if (write(p[1], &port, sizeof port) != sizeof port) _exit(1);
      const int c = accept(fd, nullptr, nullptr);
      uint64_t total = 0;
      char buf[512];
      pollfd pf{c, POLLIN, 0};
      while (c >= 0 && poll(&pf, 1, 60000) == 1) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        total += static_cast<uint64_t>(n);
      }
      if (write(p[1], &total, sizeof total) != sizeof total) _exit(1);
      _exit(0);
    }
    close(p[1]);
    Report = p[0];
    return Pid > 0 && read(Report, &Port, sizeof Port) == sizeof Port;
  }
  // The bytes the listener received; -1 when it did not say.
  int64_t Received() {
    uint64_t total = 0;
    pollfd pf{Report, POLLIN, 0};
    if (poll(&pf, 1, 60000) != 1 || read(Report, &total, sizeof total) != sizeof total) return -1;
    return static_cast<int64_t>(total);
  }
  ~TForeignListener() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
    if (Report >= 0) close(Report);
  }
};

// Whatever listens on the command port is asked nothing unless it runs as
// the tool's own user or root: another account that took the port first
// gets not a byte of the request, and the tool fails as for a connection
// that could not be made.
TEST(ChannelConnect, ListenerOfAnotherUserIsRefused) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  TForeignListener impostor;
  ASSERT_TRUE(impostor.Start(nobody->pw_uid, nobody->pw_gid));
  uint8_t a = 99;
  TZOLChannelCommandAnswerList lines;
  const int32_t err = ChannelDPid(SettingsFor(impostor.Port), lines, a);
  EXPECT_EQ(err, kChannelErrPortForeign);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(impostor.Received(), 0);
  std::FILE* out = std::tmpfile();
  EXPECT_EQ(ReportChannelResult(err, a, u"ERROR: dpid", nullptr, out), 16);
  EXPECT_EQ(ReadFile(out), "ERROR: dpid: the command port is held by a process of another user: refused\n");
  std::fclose(out);
}

// Another account holding only the IPv4 loopback of the command port stops
// no request: the tool refuses that listener and reaches the client on its
// other loopback address.
TEST(ChannelConnect, AfterAForeignListenerTheOtherLoopbackIsTried) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  if (!CanBindIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  TForeignListener impostor;
  ASSERT_TRUE(impostor.Start(nobody->pw_uid, nobody->pw_gid));
  TZOLCommandSettings s = SettingsFor(impostor.Port, kCommandIPBoth);
  s.PreferIPv4 = true;
  uint8_t a = 99;
  TZOLChannelCommandAnswerList lines;
  TFakeDaemon client(TFakeDaemon::Answer("+1\r\n4242\r\n"), "::1", impostor.Port);
  ASSERT_EQ(client.Port(), impostor.Port);
  EXPECT_EQ(ChannelDPid(s, lines, a), 0);
  EXPECT_EQ(a, kAnswerOk);
  EXPECT_EQ(lines, TZOLChannelCommandAnswerList{"4242"});
  EXPECT_EQ(client.Lines(), std::vector<std::string>{"00X:00"});
  EXPECT_EQ(impostor.Received(), 0);
}

// A listener that never accepts leaves its end of the connection without an
// owner: after the connect wait the tool gives up without sending.
TEST(ChannelConnect, ListenerThatNeverAcceptsIsRefused) {
  uint16_t port = 0;
  const int lfd = ListenLoopback(port);
  ASSERT_GE(lfd, 0);
  TZOLCommandCommunicator c(SettingsFor(port));
  c.ConnectTimeoutMs = 200;
  uint8_t a = 99;
  const int32_t err = c.Request("00B:00\r\n", a);
  EXPECT_EQ(err, kChannelErrPortOwnerUnknown);
  const int fd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadUntilClosed(fd), "");
  close(fd);
  close(lfd);
  std::FILE* out = std::tmpfile();
  EXPECT_EQ(ReportChannelResult(err, a, u"ERROR: dstop", nullptr, out), 16);
  EXPECT_EQ(ReadFile(out), "ERROR: dstop: the owner of the command port cannot be found: refused\n");
  std::fclose(out);
}

}  // namespace

// A client ends a connection that brings no line within its first wait: a
// tool that a loaded machine holds up between its connect and the look for
// the owner finds only the end it left. Nothing was sent on it, so the tool
// connects again within its wait, and the request reaches the client once.
TEST(ChannelConnect, AConnectionEndedBeforeItsOwnerIsFoundIsMadeAgain) {
  uint16_t port = 0;
  const int lfd = ListenLoopback(port);
  ASSERT_GE(lfd, 0);
  std::mutex lock;
  std::condition_variable cond;
  bool firstEnded = false;
  std::string firstGot = "?", secondGot;
  std::thread client([&] {
    const int first = accept(lfd, nullptr, nullptr);
    {
      // Its end is gone before the tool's first look.
      std::lock_guard<std::mutex> g(lock);
      firstGot = first >= 0 && StaysSilent(first, 0) ? "" : "?";
      if (first >= 0) close(first);
      firstEnded = true;
    }
    cond.notify_all();
    const int second = accept(lfd, nullptr, nullptr);
    if (second < 0) return;
    secondGot = ReadLine(second);
    if (!WriteAll(second, "+\r\n")) secondGot += "(unanswered)";
    WaitClosed(second);
    close(second);
  });
  TZOLCommandCommunicator c(SettingsFor(port));
  c.ConnectTimeoutMs = kEventWaitMs;
  int looks = 0;
  c.OnOwnerLook = [&] {
    if (looks++ > 0) return;
    std::unique_lock<std::mutex> g(lock);
    cond.wait_for(g, std::chrono::milliseconds(kEventWaitMs), [&] { return firstEnded; });
  };
  uint8_t a = 99;
  EXPECT_EQ(c.Request("00B:00\r\n", a), 0);
  EXPECT_EQ(a, kAnswerOk);
  ::shutdown(lfd, SHUT_RDWR);  // a tool that never came again leaves no accept waiting
  client.join();
  close(lfd);
  EXPECT_EQ(firstGot, "");
  EXPECT_EQ(secondGot, "00B:00\r\n");
}
