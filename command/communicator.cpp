/*
 * Sends one request line to the command port of a client on loopback, reads the answer, and turns
 * the outcome into console text and an exit code. The request builders assemble a body, end it
 * with Line and hand it to ChannelRequest or ChannelRequestLines, which make a communicator for
 * that single exchange. ConnectAndSend goes through the loopback addresses and sends nothing until
 * CheckPortOwner has accepted the listener; ReceiveLine then cuts the received bytes into lines.
 * Two results travel side by side: the returned socket error, and answer, which counts only when
 * that error is 0.
 */
#include "command/communicator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "base/charset.h"
#include "base/console.h"
#include "base/error.h"
#include "base/hexlen.h"
#include "base/numbers.h"
#include "base/utf8.h"
#include "command/peerowner.h"
#include "command/requests.h"
#include "net/connparams.h"
#include "net/resolver.h"
#include "net/tcpsocket.h"

namespace {

// Read only when a communicator is constructed, so a later change leaves existing ones as they
// are. At 0 the usual waits apply.
std::atomic<int32_t> waitFloorMs{0};

int64_t NowMs() {
  // The steady clock does not jump when the system time is set, so a deadline built from it keeps
  // its length.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The loopback addresses to try, in order.
std::vector<std::u16string> LoopbackTargets(const TZOLCommandSettings& s) {
  switch (s.IPVersion) {
    case kCommandIPv4Only:
      return {u"127.0.0.1"};
    case kCommandIPv6Only:
      return {u"::1"};
    default:
      // The preference only decides the order; with both families allowed, the other address is
      // still tried.
      if (s.PreferIPv4) return {u"127.0.0.1", u"::1"};
      return {u"::1", u"127.0.0.1"};
  }
}

// The text becomes UTF-8 before the field is made, so MakeHexLenField works on bytes and not on
// UTF-16 units.
std::string Field(std::u16string_view text) { return MakeHexLenField(EncodeUtf8(text)); }

// The limit counts UTF-16 units, and a shorter text comes back whole.
std::u16string Cut(std::u16string_view text, size_t units) {
  return std::u16string(text.substr(0, std::min(text.size(), units)));
}

// Adds the CR LF that ends a request, so the bodies passed in must not carry one themselves.
std::string Line(std::string body) {
  body += "\r\n";
  return body;
}

// Checks the upper end only: 2147483647 passes and 2147483648 does not. Negative times pass, and
// the callers write them as no time or as 0.
bool TimeFits(int64_t seconds) { return seconds <= std::numeric_limits<int32_t>::max(); }

// The temporary forms need a time above 0; otherwise the answer is wrong
// parameters and nothing is sent.
bool TempTimeOk(int64_t seconds, uint8_t& answer) {
  // On false the callers return 0, so the refusal is reported as an answer text and not as a
  // socket error.
  if (seconds > 0) return true;
  answer = kAnswerWrongParams;
  return false;
}

// "00D:" / "00E:" with network, number field, client id and flag.
int32_t MuteLike(const TZOLCommandSettings& s, char letter, std::u16string_view id, int64_t seconds, char flag,
                 uint8_t& answer) {
  if (!TimeFits(seconds)) {
    answer = kAnswerWrongParams;
    return 0;
  }
  std::string line = std::string("00") + letter + ":00";
  // A time of 0 or below is written as "00" in place of the number field. ChannelUnmute, with
  // letter D, time 0 and flag 0, gives "00D:0000", the id field and "0".
  line += seconds > 0 ? MakeHexLenField(std::to_string(seconds)) : "00";
  line += Field(id);
  line += flag;
  return ChannelRequest(s, Line(std::move(line)), answer);
}

// Builds the requests that carry one text and a flag: ChannelAdminAdd gives "00F:00", the id field
// and "1", and ChannelAdminDel the same line ending in "0".
int32_t FieldFlag(const TZOLCommandSettings& s, char letter, std::u16string_view value, char flag,
                  uint8_t& answer) {
  std::string line = std::string("00") + letter + ":00" + Field(value) + flag;
  return ChannelRequest(s, Line(std::move(line)), answer);
}

int32_t Simple(const TZOLCommandSettings& s, std::string_view body, uint8_t& answer) {
  return ChannelRequest(s, Line(std::string(body)), answer);
}

int32_t SimpleLines(const TZOLCommandSettings& s, std::string_view body, TZOLChannelCommandAnswerList& lines,
                    uint8_t& answer) {
  return ChannelRequestLines(s, Line(std::string(body)), answer, lines);
}

// Does not flush. The callers do that once after their last line, or earlier where the order
// between two streams matters.
void WriteConsoleLine(std::FILE* f, TAnsiUnicodeConverter* converter, std::u16string_view text) {
  std::string bytes = EncodeConsoleText(converter, text);
  bytes += '\n';
  std::fwrite(bytes.data(), 1, bytes.size(), f);
}

// What the running client answered carries texts of the server and of other
// clients: their control characters are printed as visible escapes, so a
// list cannot drive the terminal. The separator between fields is the
// user's own and stays.
std::u16string ShownAnswerText(std::u16string_view text, char16_t separator) {
  std::u16string shown;
  for (size_t from = 0;;) {
    const size_t at = text.find(separator, from);
    // After the last separator at is npos, and substr cuts the oversized count to the rest of the
    // text. With ";" as separator, "a;b" is escaped as "a" and "b" and joined again by the
    // untouched ";".
    shown += EscapeControlChars(text.substr(from, at - from));
    if (at == std::u16string_view::npos) return shown;
    shown += separator;
    from = at + 1;
  }
}

}  // namespace

void SetChannelWaitFloorMs(int32_t ms) noexcept { waitFloorMs.store(ms); }

TZOLCommandCommunicator::TZOLCommandCommunicator(const TZOLCommandSettings& settings)
    : ConnectTimeoutMs(std::max(kChannelConnectWaitMs, waitFloorMs.load())),
      ReadTimeoutMs(std::max(kChannelAnswerWaitMs, waitFloorMs.load())),
      settings_(settings) {}

TZOLCommandCommunicator::~TZOLCommandCommunicator() { Close(); }

void TZOLCommandCommunicator::Close() noexcept {
  // Without a socket nothing happens, so error paths and the destructor can call this after an
  // earlier close.
  if (!socket_) return;
  // No drain before the close: a peer that keeps sending must not hold the tool.
  socket_->AbortSocket();
  delete socket_;
  socket_ = nullptr;
}

int32_t TZOLCommandCommunicator::CheckPortOwner(int64_t deadline) {
  // Another account may bind the port before the client does; it would get
  // the requests and could answer anything. Only a listener of our own user
  // or root is talked to. Until the listener accepts, its end of the
  // connection has no owner in the socket table yet.
  for (;;) {
    if (OnOwnerLook) OnOwnerLook();
    uid_t uid = 0;
    // The effective user id is compared, so a tool running under a changed identity accepts
    // listeners of that identity.
    if (FindPeerSocketOwner(socket_->Descriptor, uid))
      return uid == 0 || uid == geteuid() ? 0 : kChannelErrPortForeign;
    // An ended end belongs to nobody in the table however long we wait.
    pollfd p{socket_->Descriptor, POLLRDHUP, 0};
    // The zero time-out makes this a mere look at the state; the waiting is done by the sleep
    // below.
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return kPeerEndedUnseen;
    // Tested after the look, so the owner is looked up at least once even when connecting has used
    // up the whole wait.
    if (NowMs() >= deadline) return kChannelErrPortOwnerUnknown;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Leaves socket_ open only when it returns 0; each failure closes it. The callers therefore close
// only after a successful start.
int32_t TZOLCommandCommunicator::ConnectAndSend(std::string_view line) {
  Close();
  // Bytes left over from an earlier exchange would otherwise be read as the start of this answer,
  // and its byte count would shorten the allowance of this one.
  buffer_.clear();
  received_ = 0;
  TZOLConnectionParams params;
  params.ConnectTimeout = ConnectTimeoutMs;
  params.ProxyConnectTimeout = ConnectTimeoutMs;
  params.ReadTimeout = ReadTimeoutMs;
  params.WriteTimeout = ReadTimeoutMs;
  // CheckPortOwner judges the process at the other end of this very socket. Through a proxy that
  // would be the proxy and not the client.
  params.ProxyKind = kProxyNone;
  params.PreferIPV4 = settings_.IPVersion == kCommandIPv4Only ||
                      (settings_.IPVersion == kCommandIPBoth && settings_.PreferIPv4);
  // Another account may hold the port on one loopback address only, while
  // the client listens on the other: a refused listener is passed over like
  // one that could not be reached. When none is left, a refusal says more
  // than a failed connection.
  int32_t firstError = 0;
  int32_t refusal = 0;
  const std::u16string port = IntToStrW(settings_.CommandPort);
  for (const std::u16string& host : LoopbackTargets(settings_)) {
    // Each address gets its own deadline, which covers the repeated connects and the search for
    // the owner together.
    const int64_t deadline = NowMs() + ConnectTimeoutMs;
    int32_t err = 0;
    // The client closes a connection that brings no line within its first
    // wait (1 s by default), and a tool that a loaded machine holds up
    // between its connect and the look may only find the end it left: no
    // request was sent on it, so the connection is made again while the
    // wait lasts.
    for (;;) {
      socket_ = new TTCPBlockSocket();
      ApplyParamsToSocket(*socket_, params);
      socket_->SetReuseAddr(true);
      socket_->SetTcpNoDelay(true);
      // Drops errors of the option calls above, so that LastError after Connect speaks of the
      // connection alone.
      socket_->ClearError();
      socket_->Connect(host, port);
      err = socket_->LastError;
      if (err != 0) break;
      err = CheckPortOwner(deadline);
      if (err != kPeerEndedUnseen) break;
      // The next round makes a new socket object, so this one has to be freed first.
      Close();
      if (NowMs() >= deadline) {
        // kPeerEndedUnseen is internal to the retry; when the wait is over it is turned into a
        // code that ReportChannelResult has a text for.
        err = kChannelErrPortOwnerUnknown;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Leaves the loop with socket_ still open; this is the connection the request goes out on.
    if (err == 0) break;
    if (err == kChannelErrPortForeign || err == kChannelErrPortOwnerUnknown) {
      if (refusal != kChannelErrPortForeign) refusal = err;
    } else if (firstError == 0) {
      firstError = err;
    }
    Close();
  }
  // No socket means that every address failed, and each failure has set refusal or firstError, so
  // the result here is not 0.
  if (!socket_) return refusal != 0 ? refusal : firstError;
  socket_->SendString(std::string(line));
  const int32_t err = socket_->LastError;
  if (err != 0) Close();
  return err;
}

// Bytes after the first LF stay in buffer_ for the next call. If "+2", "a" and "b" arrive in one
// chunk, three calls return them and only the first one reads from the socket.
int32_t TZOLCommandCommunicator::ReceiveLine(int64_t deadline, std::string& line) {
  for (;;) {
    const size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      size_t end = lf;
      // A CR is dropped only directly before the LF, so lines ending in a bare LF are taken as
      // well.
      if (end > 0 && buffer_[end - 1] == '\r') --end;
      line.assign(buffer_, 0, end);
      buffer_.erase(0, lf + 1);
      return 0;
    }
    // Reached only when the buffer holds no complete line, so many short lines waiting together do
    // not count against this limit.
    if (buffer_.size() > kChannelMaxAnswerLineBytes) return EMSGSIZE;
    const int64_t left = deadline - NowMs();
    if (left <= 0) return ETIMEDOUT;
    // CanRead takes a 32-bit time, so a longer remainder is clamped first; the loop works out what
    // is left again on each round.
    if (!socket_->CanRead(static_cast<int32_t>(std::min<int64_t>(left, std::numeric_limits<int32_t>::max())))) {
      return socket_->LastError != 0 ? socket_->LastError : ETIMEDOUT;
    }
    char chunk[4096];
    const int n = socket_->RecvBuffer(chunk, sizeof chunk);
    // When the other side closes without a socket error, an unfinished line is reported as
    // ECONNRESET and not returned as if it were whole.
    if (n <= 0) return socket_->LastError != 0 ? socket_->LastError : ECONNRESET;
    received_ += static_cast<size_t>(n);
    // Caps the whole exchange at 16777216 bytes. The other two limits alone would allow 100000
    // lines of 65536 bytes, over 6 GB.
    if (received_ > kChannelMaxAnswerBytes) return EMSGSIZE;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

int32_t TZOLCommandCommunicator::Request(std::string_view line, uint8_t& answer) {
  int32_t err = ConnectAndSend(line);
  if (err != 0) return err;
  std::string text;
  err = ReceiveLine(NowMs() + ReadTimeoutMs, text);
  // The answer is complete or lost at this point, so the connection is ended before the text is
  // judged.
  Close();
  if (err != 0) return err;
  text = TrimA(text);
  if (text.empty()) {
    answer = kAnswerNoAnswer;
  } else if (text[0] == '+') {
    // The plus sign alone decides; text after it is ignored here, while RequestLines reads it as
    // the line count.
    answer = kAnswerOk;
  } else if (!ParseChannelAnswer(text, answer)) {
    answer = kAnswerUnknown;
  }
  return 0;
}

int32_t TZOLCommandCommunicator::RequestLines(std::string_view line, uint8_t& answer,
                                              TZOLChannelCommandAnswerList& lines) {
  // Emptied before connecting, so no failure leaves lines of an earlier request with the caller.
  lines.clear();
  int32_t err = ConnectAndSend(line);
  if (err != 0) return err;
  std::string text;
  err = ReceiveLine(NowMs() + ReadTimeoutMs, text);
  if (err != 0) {
    Close();
    return err;
  }
  text = TrimA(text);
  // Stays -1 unless a valid count is read, so the line loop is skipped for refusals and unreadable
  // answers. "+0" is a success with an empty list.
  int64_t count = -1;
  if (text.empty()) {
    answer = kAnswerNoAnswer;
  } else if (text[0] == '-') {
    if (!ParseChannelAnswer(text, answer)) answer = kAnswerUnknown;
  } else if (text[0] != '+') {
    answer = kAnswerUnknown;
  } else {
    int32_t n = 0;
    const std::string rest = text.substr(1);
    // A count beyond the cap is no answer this system would send.
    if (rest.empty() || rest[0] < '0' || rest[0] > '9' || !TryStrToInt32A(rest, n) ||
        static_cast<uint32_t>(n) > kChannelMaxAnswerLines) {
      answer = kAnswerUnknown;
    } else {
      count = n;
      answer = kAnswerOk;
    }
  }
  if (count > 0) {
    // One deadline serves all lines: 10 ms for each plus the usual wait. With 300 lines and a
    // ReadTimeoutMs of 2000 that is 5000 ms in total.
    const int64_t deadline = NowMs() + count * 10 + ReadTimeoutMs;
    for (int64_t i = 0; i < count; ++i) {
      std::string item;
      err = ReceiveLine(deadline, item);
      // Running out of time inside the list becomes an answer code, whereas a time-out on the
      // first line stays a socket error. The partial list is dropped so that it cannot pass for a
      // full one.
      if (err == ETIMEDOUT) {
        answer = kAnswerTimedOut;
        err = 0;
        lines.clear();
        break;
      }
      // answer already holds kAnswerOk here, so a caller must look at the returned error first, as
      // ReportChannelResult does.
      if (err != 0) {
        lines.clear();
        break;
      }
      lines.push_back(std::move(item));
    }
  }
  Close();
  return err;
}

int32_t ChannelRequest(const TZOLCommandSettings& s, std::string_view line, uint8_t& answer) {
  TZOLCommandCommunicator c(s);
  return c.Request(line, answer);
}

int32_t ChannelRequestLines(const TZOLCommandSettings& s, std::string_view line, uint8_t& answer,
                            TZOLChannelCommandAnswerList& lines) {
  TZOLCommandCommunicator c(s);
  return c.RequestLines(line, answer, lines);
}

int32_t ChannelStop(const TZOLCommandSettings& s, uint8_t& answer) { return Simple(s, "00B:00", answer); }
int32_t ChannelList(const TZOLCommandSettings& s, TZOLChannelCommandAnswerList& lines, uint8_t& answer) {
  return SimpleLines(s, "00C:00", lines, answer);
}
int32_t ChannelMute(const TZOLCommandSettings& s, std::u16string_view id, int64_t seconds, uint8_t& answer) {
  return MuteLike(s, 'D', id, seconds, '1', answer);
}
int32_t ChannelMuteTemp(const TZOLCommandSettings& s, std::u16string_view id, int64_t seconds, uint8_t& answer) {
  // Adds only the refusal of times of 0 or below; the line sent is the one ChannelMute writes.
  // ChannelMute itself takes 0 and sends it without a number.
  if (!TempTimeOk(seconds, answer)) return 0;
  return ChannelMute(s, id, seconds, answer);
}
int32_t ChannelUnmute(const TZOLCommandSettings& s, std::u16string_view id, uint8_t& answer) {
  return MuteLike(s, 'D', id, 0, '0', answer);
}
int32_t ChannelBlock(const TZOLCommandSettings& s, std::u16string_view id, int64_t seconds, uint8_t& answer) {
  return MuteLike(s, 'E', id, seconds, '1', answer);
}
int32_t ChannelBlockTemp(const TZOLCommandSettings& s, std::u16string_view id, int64_t seconds, uint8_t& answer) {
  if (!TempTimeOk(seconds, answer)) return 0;
  return ChannelBlock(s, id, seconds, answer);
}
int32_t ChannelUnblock(const TZOLCommandSettings& s, std::u16string_view id, uint8_t& answer) {
  return MuteLike(s, 'E', id, 0, '0', answer);
}
int32_t ChannelAdminAdd(const TZOLCommandSettings& s, std::u16string_view id, uint8_t& answer) {
  return FieldFlag(s, 'F', id, '1', answer);
}
int32_t ChannelAdminDel(const TZOLCommandSettings& s, std::u16string_view id, uint8_t& answer) {
  return FieldFlag(s, 'F', id, '0', answer);
}
int32_t ChannelRightAdd(const TZOLCommandSettings& s, std::u16string_view email, uint8_t& answer) {
  return FieldFlag(s, 'G', email, '1', answer);
}
int32_t ChannelRightDel(const TZOLCommandSettings& s, std::u16string_view email, uint8_t& answer) {
  return FieldFlag(s, 'G', email, '0', answer);
}
int32_t ChannelRightMark(const TZOLCommandSettings& s, std::u16string_view email, uint8_t& answer) {
  return FieldFlag(s, 'H', email, '1', answer);
}
int32_t ChannelRightUnmark(const TZOLCommandSettings& s, std::u16string_view email, uint8_t& answer) {
  return FieldFlag(s, 'H', email, '0', answer);
}
int32_t ChannelNoticeSet(const TZOLCommandSettings& s, std::u16string_view text, uint8_t& answer) {
  return ChannelRequest(s, Line("00I:00" + Field(text)), answer);
}
int32_t ChannelNoticeClear(const TZOLCommandSettings& s, uint8_t& answer) { return Simple(s, "00J:00", answer); }
int32_t ChannelConnEnable(const TZOLCommandSettings& s, uint8_t& answer) { return Simple(s, "00K:001", answer); }
int32_t ChannelConnDisable(const TZOLCommandSettings& s, uint8_t& answer) { return Simple(s, "00K:000", answer); }
int32_t ChannelConnStatus(const TZOLCommandSettings& s, TZOLChannelCommandAnswerList& lines, uint8_t& answer) {
  // The "?" stands where the enable and disable requests put 1 or 0, and the reply is read as a
  // counted list instead of a single line.
  return SimpleLines(s, "00K:00?", lines, answer);
}
int32_t ChannelTalkEnable(const TZOLCommandSettings& s, uint8_t& answer) { return Simple(s, "00L:001", answer); }
int32_t ChannelTalkDisable(const TZOLCommandSettings& s, uint8_t& answer) { return Simple(s, "00L:000", answer); }
int32_t ChannelTalkStatus(const TZOLCommandSettings& s, TZOLChannelCommandAnswerList& lines, uint8_t& answer) {
  return SimpleLines(s, "00L:00?", lines, answer);
}
int32_t ChannelReopenLog(const TZOLCommandSettings& s, uint8_t& answer) { return Simple(s, "00M:00", answer); }
int32_t ChannelUptime(const TZOLCommandSettings& s, TZOLChannelCommandAnswerList& lines, uint8_t& answer) {
  return SimpleLines(s, "00R:00", lines, answer);
}
int32_t ChannelMove(const TZOLCommandSettings& s, std::u16string_view id, std::u16string_view network,
                    int64_t seconds, uint8_t& answer) {
  // Has to come before the cast below, which would not keep a value above the 32-bit range.
  if (!TimeFits(seconds)) {
    answer = kAnswerWrongParams;
    return 0;
  }
  const int32_t t = seconds < 0 ? 0 : static_cast<int32_t>(seconds);
  // The time goes last and through HexLenToTextNonNeg, unlike the decimal number field that
  // MuteLike places before the id.
  return ChannelRequest(s, Line("00S:" + Field(id) + "00" + Field(network) + HexLenToTextNonNeg(t)), answer);
}
int32_t ChannelMoveTemp(const TZOLCommandSettings& s, std::u16string_view id, std::u16string_view network,
                        int64_t seconds, uint8_t& answer) {
  if (!TempTimeOk(seconds, answer)) return 0;
  return ChannelMove(s, id, network, seconds, answer);
}
int32_t ChannelDisconnect(const TZOLCommandSettings& s, uint8_t& answer) { return Simple(s, "00T:0000", answer); }
int32_t ChannelSendMessage(const TZOLCommandSettings& s, std::u16string_view receiverId, std::u16string_view text,
                           uint8_t& answer) {
  // Both cuts come before the UTF-8 encoding, so 500 units of three-byte characters still make
  // 1500 bytes. An empty receiver is sent as an empty field, which keeps the text in second place.
  return ChannelRequest(s, Line("00U:00" + Field(Cut(receiverId, 128)) + Field(Cut(text, 500))), answer);
}
int32_t ChannelLogText(const TZOLCommandSettings& s, std::u16string_view text, uint8_t& answer) {
  // Here the field follows the colon directly, without the "00" that the message request has in
  // between.
  return ChannelRequest(s, Line("00W:" + Field(Cut(text, 500))), answer);
}
int32_t ChannelDPid(const TZOLCommandSettings& s, TZOLChannelCommandAnswerList& lines, uint8_t& answer) {
  return SimpleLines(s, "00X:00", lines, answer);
}
int32_t ChannelIdentity(const TZOLCommandSettings& s, TZOLChannelCommandAnswerList& lines, uint8_t& answer) {
  return SimpleLines(s, "00Y:00", lines, answer);
}
int32_t ChannelCarrier(const TZOLCommandSettings& s, bool on, uint8_t& answer) {
  return Simple(s, on ? "00a:01" : "00a:00", answer);
}
int32_t ChannelRadioStatus(const TZOLCommandSettings& s, uint8_t line, TZOLChannelCommandAnswerList& lines,
                           uint8_t& answer) {
  // Shares its letter with ChannelRadioControl; only the byte tells the two apart. This one
  // expects a counted list, the other a single answer line.
  return SimpleLines(s, "00e:" + ByteToHex(line), lines, answer);
}
int32_t ChannelRadioControl(const TZOLCommandSettings& s, uint8_t value, uint8_t& answer) {
  return Simple(s, "00e:" + ByteToHex(value), answer);
}
int32_t ChannelGetActiveNetwork(const TZOLCommandSettings& s, TZOLChannelCommandAnswerList& lines,
                                uint8_t& answer) {
  return SimpleLines(s, "00f:00", lines, answer);
}
int32_t ChannelGetNetworks(const TZOLCommandSettings& s, TZOLChannelCommandAnswerList& lines, uint8_t& answer) {
  return SimpleLines(s, "00g:00", lines, answer);
}

int AnswerToExitCode(uint8_t answer) noexcept {
  switch (answer) {
    case kAnswerOk:
      return 0;
    case kAnswerNoSupport:
    case kAnswerNoList:
      return 20;
    case kAnswerDenied:
    case kAnswerNotAdmin:
    case kAnswerNotOwner:
      return 18;
    case kAnswerBusy:
      return 21;
    case kAnswerNotConnected:
      return 19;
    // Catches the codes without a case of their own, among them kAnswerWrongParams,
    // kAnswerNoAnswer, kAnswerTimedOut and kAnswerUnknown.
    default:
      return 16;
  }
}

int ReportChannelResult(int32_t socketError, uint8_t answer, std::u16string_view prefix,
                        TAnsiUnicodeConverter* converter, std::FILE* err) {
  std::u16string text(prefix);
  text += u": ";
  int code = 0;
  // The two refusal codes are the channel's own negative numbers and no system errors, so they are
  // picked out before the general branch asks for a system text.
  if (socketError == kChannelErrPortForeign) {
    text += u"the command port is held by a process of another user: refused";
    code = 16;
  } else if (socketError == kChannelErrPortOwnerUnknown) {
    text += u"the owner of the command port cannot be found: refused";
    code = 16;
  } else if (socketError != 0) {
    text += SysToWide(SysSocketErrorText(socketError));
    code = 16;
  } else if (answer != kAnswerOk) {
    text += ChannelAnswerText(answer);
    code = AnswerToExitCode(answer);
  } else {
    return 0;
  }
  WriteConsoleLine(err, converter, text);
  std::fflush(err);
  return code;
}

void PrintChannelAnswerLines(const TZOLChannelCommandAnswerList& lines, TAnsiUnicodeConverter* converter,
                             std::FILE* out) {
  // Decoding comes before escaping, so that control characters written as several UTF-8 bytes are
  // recognised too.
  for (const std::string& line : lines) WriteConsoleLine(out, converter, EscapeControlChars(DecodeUtf8(line)));
  std::fflush(out);
}

int PrintChannelClientList(char16_t separator, TAnsiUnicodeConverter* converter,
                           const TZOLChannelCommandAnswerList& lines, const TChannelClientLineFormatter& formatter,
                           std::FILE* out, std::FILE* err) {
  int result = 0;
  for (const std::string& line : lines) {
    std::u16string printable;
    try {
      printable = formatter(line, separator);
    } catch (const std::exception& e) {
      // Puts the lines printed so far ahead of the error when both streams go to the same
      // terminal.
      std::fflush(out);
      // The reason is escaped as well, because it can quote a part of the bad line.
      WriteConsoleLine(err, converter, u"ERROR: list: " + EscapeControlChars(Utf8ToWide(e.what())));
      std::fflush(err);
      result = 17;
      break;
    }
    WriteConsoleLine(out, converter, ShownAnswerText(printable, separator));
  }
  std::fflush(out);
  return result;
}
