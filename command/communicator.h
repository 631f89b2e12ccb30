#pragma once
// The tool side of the local command channel: TZOLCommandCommunicator sends
// one request line to a running client's command port on the loopback
// address and reads its answer; the request builders write the line of each
// request; the report helpers turn the outcome into a message and the tool's
// exit code. Runs on the calling thread and blocks at most for the connect
// time-out plus the answer time-out.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "command/settings.h"

class TAnsiUnicodeConverter;
class TTCPBlockSocket;

// The lines of a multi-line answer as received, without CR LF.
using TZOLChannelCommandAnswerList = std::vector<std::string>;

// Limits of what the tool takes from the other side.
constexpr uint32_t kChannelMaxAnswerLines = 100000;
constexpr size_t kChannelMaxAnswerLineBytes = 65536;
constexpr size_t kChannelMaxAnswerBytes = 16u << 20;

// One request. The destination is the literal loopback address of the
// configured family ("127.0.0.1" and/or "::1"), never a looked-up name; with
// both, a listener of another account on the first is passed over for the
// second.
class TZOLCommandCommunicator {
 public:
  explicit TZOLCommandCommunicator(const TZOLCommandSettings& settings);
  ~TZOLCommandCommunicator();
  TZOLCommandCommunicator(const TZOLCommandCommunicator&) = delete;
  TZOLCommandCommunicator& operator=(const TZOLCommandCommunicator&) = delete;

  // Sends line (with its CR LF) and reads a one-line answer; returns the
  // socket error (0 when none) and sets answer when it is 0.
  int32_t Request(std::string_view line, uint8_t& answer);
  // The same for a counted multi-line answer ("+n" and n lines).
  int32_t RequestLines(std::string_view line, uint8_t& answer, TZOLChannelCommandAnswerList& lines);

  // Start from the defaults below, or from the floor set by
  // SetChannelWaitFloorMs when that is longer.
  int32_t ConnectTimeoutMs;
  int32_t ReadTimeoutMs;
  // Test seam: runs before each look for the owner of the listener's end,
  // so that a test can hold the tool where a loaded machine holds it.
  std::function<void()> OnOwnerLook;

 private:
  int32_t ConnectAndSend(std::string_view line);
  // 0 when the socket's other end belongs to the tool's own user or root,
  // else kChannelErrPortForeign / kChannelErrPortOwnerUnknown; waits until
  // deadline (ms of the monotonic clock) for the listener to accept. A
  // listener that ends the connection before its owner is found gives
  // kPeerEndedUnseen at once.
  int32_t CheckPortOwner(int64_t deadline);
  static constexpr int32_t kPeerEndedUnseen = -1;
  // One line without CR LF before deadline (ms of the 64-bit monotonic clock);
  // 0, or 110 when the time ran out, or the socket error.
  int32_t ReceiveLine(int64_t deadline, std::string& line);
  void Close() noexcept;

  TZOLCommandSettings settings_;
  TTCPBlockSocket* socket_ = nullptr;
  std::string buffer_;
  size_t received_ = 0;
};

// Socket errors of a request refused before anything was sent: the command
// port is held by a process of another user than the tool's own or root, or
// no owner of the other end of the connection could be found in time.
constexpr int32_t kChannelErrPortForeign = -20;
constexpr int32_t kChannelErrPortOwnerUnknown = -21;

// The usual waits of a request: for the connection, and for each answer line.
constexpr int32_t kChannelConnectWaitMs = 3000;
constexpr int32_t kChannelAnswerWaitMs = 2000;

// A machine loaded with other work may answer later than the usual waits
// allow: communicators made after this call wait at least ms for the
// connection and for each answer line. Never shortens a wait.
void SetChannelWaitFloorMs(int32_t ms) noexcept;

// Creates a communicator, runs Request / RequestLines, frees it.
int32_t ChannelRequest(const TZOLCommandSettings& s, std::string_view line, uint8_t& answer);
int32_t ChannelRequestLines(const TZOLCommandSettings& s, std::string_view line, uint8_t& answer,
                            TZOLChannelCommandAnswerList& lines);

// Request builders: each writes its request line and runs it; the result is
// the socket error (0 when none). A time that does not fit a signed 32-bit
// number of seconds, and a temporary form without a time above 0, are refused
// with answer kAnswerWrongParams before anything is sent.
int32_t ChannelStop(const TZOLCommandSettings& s, uint8_t& answer);
int32_t ChannelList(const TZOLCommandSettings& s, TZOLChannelCommandAnswerList& lines, uint8_t& answer);
int32_t ChannelMute(const TZOLCommandSettings& s, std::u16string_view clientId, int64_t seconds, uint8_t& answer);
int32_t ChannelMuteTemp(const TZOLCommandSettings& s, std::u16string_view clientId, int64_t seconds,
                        uint8_t& answer);
int32_t ChannelUnmute(const TZOLCommandSettings& s, std::u16string_view clientId, uint8_t& answer);
int32_t ChannelBlock(const TZOLCommandSettings& s, std::u16string_view clientId, int64_t seconds, uint8_t& answer);
int32_t ChannelBlockTemp(const TZOLCommandSettings& s, std::u16string_view clientId, int64_t seconds,
                         uint8_t& answer);
int32_t ChannelUnblock(const TZOLCommandSettings& s, std::u16string_view clientId, uint8_t& answer);
int32_t ChannelAdminAdd(const TZOLCommandSettings& s, std::u16string_view clientId, uint8_t& answer);
int32_t ChannelAdminDel(const TZOLCommandSettings& s, std::u16string_view clientId, uint8_t& answer);
int32_t ChannelRightAdd(const TZOLCommandSettings& s, std::u16string_view email, uint8_t& answer);
int32_t ChannelRightDel(const TZOLCommandSettings& s, std::u16string_view email, uint8_t& answer);
int32_t ChannelRightMark(const TZOLCommandSettings& s, std::u16string_view email, uint8_t& answer);
int32_t ChannelRightUnmark(const TZOLCommandSettings& s, std::u16string_view email, uint8_t& answer);
int32_t ChannelNoticeSet(const TZOLCommandSettings& s, std::u16string_view text, uint8_t& answer);
int32_t ChannelNoticeClear(const TZOLCommandSettings& s, uint8_t& answer);
int32_t ChannelConnEnable(const TZOLCommandSettings& s, uint8_t& answer);
int32_t ChannelConnDisable(const TZOLCommandSettings& s, uint8_t& answer);
int32_t ChannelConnStatus(const TZOLCommandSettings& s, TZOLChannelCommandAnswerList& lines, uint8_t& answer);
int32_t ChannelTalkEnable(const TZOLCommandSettings& s, uint8_t& answer);
int32_t ChannelTalkDisable(const TZOLCommandSettings& s, uint8_t& answer);
int32_t ChannelTalkStatus(const TZOLCommandSettings& s, TZOLChannelCommandAnswerList& lines, uint8_t& answer);
int32_t ChannelReopenLog(const TZOLCommandSettings& s, uint8_t& answer);
int32_t ChannelUptime(const TZOLCommandSettings& s, TZOLChannelCommandAnswerList& lines, uint8_t& answer);
// A negative time is written as 0.
int32_t ChannelMove(const TZOLCommandSettings& s, std::u16string_view clientId, std::u16string_view network,
                    int64_t seconds, uint8_t& answer);
int32_t ChannelMoveTemp(const TZOLCommandSettings& s, std::u16string_view clientId, std::u16string_view network,
                        int64_t seconds, uint8_t& answer);
int32_t ChannelDisconnect(const TZOLCommandSettings& s, uint8_t& answer);
// receiverId empty: a public message. The id is cut to 128, the text to 500 units.
int32_t ChannelSendMessage(const TZOLCommandSettings& s, std::u16string_view receiverId, std::u16string_view text,
                           uint8_t& answer);
int32_t ChannelLogText(const TZOLCommandSettings& s, std::u16string_view text, uint8_t& answer);
int32_t ChannelDPid(const TZOLCommandSettings& s, TZOLChannelCommandAnswerList& lines, uint8_t& answer);
// The client's process id and its configuration (ChannelConfigIdentity).
int32_t ChannelIdentity(const TZOLCommandSettings& s, TZOLChannelCommandAnswerList& lines, uint8_t& answer);
int32_t ChannelCarrier(const TZOLCommandSettings& s, bool on, uint8_t& answer);
// line: 1 PTT, 2 COS, 3 both.
int32_t ChannelRadioStatus(const TZOLCommandSettings& s, uint8_t line, TZOLChannelCommandAnswerList& lines,
                           uint8_t& answer);
// value: 0x41..0x43 enable, 0x81..0x83 disable.
int32_t ChannelRadioControl(const TZOLCommandSettings& s, uint8_t value, uint8_t& answer);
int32_t ChannelGetActiveNetwork(const TZOLCommandSettings& s, TZOLChannelCommandAnswerList& lines,
                                uint8_t& answer);
int32_t ChannelGetNetworks(const TZOLCommandSettings& s, TZOLChannelCommandAnswerList& lines, uint8_t& answer);

// The tool's exit code for an answer code: 0, 18, 19, 20, 21 or 16.
int AnswerToExitCode(uint8_t answer) noexcept;
// Writes prefix + ": " + the socket error text or the answer text to err
// (converted for the console) and returns the exit code; nothing and 0 on
// success.
int ReportChannelResult(int32_t socketError, uint8_t answer, std::u16string_view prefix,
                        TAnsiUnicodeConverter* converter, std::FILE* err = stderr);
// Each line decoded from UTF-8, its control characters escaped (as
// EscapeControlChars), converted, followed by LF; then a flush.
void PrintChannelAnswerLines(const TZOLChannelCommandAnswerList& lines, TAnsiUnicodeConverter* converter,
                             std::FILE* out = stdout);
// Turns one client line of the list form into its printable line (fields
// joined by the separator); throws Exception with the reason for a bad line.
// The shell passes the client-list parser and formatter.
using TChannelClientLineFormatter = std::function<std::u16string(std::string_view line, char16_t separator)>;
// Prints every line through the formatter, the control characters of its
// fields escaped (as EscapeControlChars; the separator stays); at the first
// bad line writes "ERROR: list: " + the reason to err and returns 17; else 0.
int PrintChannelClientList(char16_t separator, TAnsiUnicodeConverter* converter,
                           const TZOLChannelCommandAnswerList& lines, const TChannelClientLineFormatter& formatter,
                           std::FILE* out = stdout, std::FILE* err = stderr);
