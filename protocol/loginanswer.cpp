/*
 * Interprets the server's login answer and decides how the login goes on. ParseLoginAnswer fills
 * the answer record from the tags, or throws when the access level is missing or refuses the
 * login. ChooseLoginStrategy then picks one of two strategies by version numbers; its first phase
 * reads further tags and passes a backup server to the link. Text decoding follows one option bit,
 * so the option word has to be known before the texts are read.
 */
#include "protocol/loginanswer.h"

#include "base/charset.h"
#include "base/hostname.h"
#include "base/numbers.h"
#include "base/parsers.h"
#include "base/text.h"
#include "base/utf8.h"
#include "client/messages.h"
#include "net/connection.h"
#include "net/neterrors.h"
#include "protocol/clientlines.h"

namespace {

// The view points into the item's own buffer, so it is valid only as long as the answer line is.
std::string_view TrimmedValue(const TTagItem& item) noexcept {
  const char* p = item.Value;
  std::ptrdiff_t n = item.ValueLen;
  TrimBuf(p, n);
  return {p, static_cast<size_t>(n)};
}

std::string_view WholeLine(const TTagItemList& items) noexcept {
  // A tag list with no text has a null pointer, which must not be paired with a length; it gives
  // an empty quote for the error message.
  return items.Text == nullptr ? std::string_view() : std::string_view(items.Text, items.Length);
}

bool AllDigits(std::string_view s) noexcept {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // Empty text has no wrong digit in the loop, so it is refused here.
  return !s.empty();
}

// A host that a resolver or the backup cache would misread.
bool IsUsableHostText(std::u16string_view host) noexcept {
  for (char16_t c : host)
    if (c < 32 || c == 127 || c == u'|' || IsBlankW(c)) return false;
  return !host.empty();
}

}  // namespace

std::u16string TagText(const TTagItem& item, bool utf8, TAnsiUnicodeConverter& conv) {
  const std::string_view v = TrimmedValue(item);
  return utf8 ? DecodeUtf8(v) : conv.AnsiToUnicode(v);
}

void ParseLoginAnswer(const TTagItemList& items, std::string_view line, TAnsiUnicodeConverter& conv,
                      std::u16string_view loginPassword, TZOLLoginAnswer& answer,
                      const std::function<void(int32_t counter)>& countRefusal, const std::function<void()>& onWrong) {
  auto count = [&countRefusal](int32_t counter) {
    if (countRefusal) countRefusal(counter);
  };
  if (const TTagItem* sef = FindTagItem(items, "SEF")) {
    int32_t v;
    // Read as a signed number and cast, which keeps the bits of a word sent as a negative: -1
    // becomes 0xFFFFFFFF. A value that can't be read leaves the earlier word in effect.
    if (TryBufToInt32(sef->Value, sef->ValueLen, v)) answer.Options = static_cast<uint32_t>(v);
  }
  // The digit follows the word in effect, also after a re-sent answer without SEF.
  answer.VoiceDigit = (answer.Options & kOptShortFrames) ? '8' : '1';
  const bool utf8 = (answer.Options & kOptUnicode) != 0;

  // The access text is read before the level because the refusals below carry it in their
  // exceptions. It is cleared first so that a text from an earlier answer can't show up there.
  answer.AccessInfo.clear();
  const TTagItem* mtu = FindTagItem(items, "MTU");
  // MTU counts only when the Unicode option is set; otherwise MT is used. An MTU that is present
  // but empty still keeps MT from being read.
  if (utf8 && mtu != nullptr) {
    std::u16string text = DecodeUtf8(TrimmedValue(*mtu));
    if (text.size() > 500) text.resize(500);
    answer.AccessInfo = std::move(text);
  } else if (const TTagItem* mt = FindTagItem(items, "MT")) {
    std::string_view v = TrimmedValue(*mt);
    // The cut comes before the conversion here, so the limit is 500 bytes; in the MTU branch it is
    // 500 UTF-16 units after decoding.
    if (v.size() > 500) v = v.substr(0, 500);
    answer.AccessInfo = conv.AnsiToUnicode(v);
  }

  const TTagItem* al = FindTagItem(items, "AL");
  if (al == nullptr) {
    // The counter is called before the raise because nothing after it runs; the refusals below
    // keep the same order, and WRONG also calls onWrong first.
    count(kLoginCountNoAccessLevel);
    RaiseInvalidServerResponse(TextNoAccessLevelTag(), line);
  }
  // Upper-cased so that the level matches in any letter case.
  const std::string level = AsciiUpperCaseA(TrimmedValue(*al));
  if (level == "ADMIN") {
    answer.AccessLevel = ZOL_ACCESS_ADMIN;
  } else if (level == "OWNER") {
    answer.AccessLevel = ZOL_ACCESS_SERVOWNER;
  } else if (level == "NETOWNER") {
    answer.AccessLevel = ZOL_ACCESS_NETOWNER;
  } else if (level == "WRONG") {
    count(kLoginCountWrong);
    if (onWrong) onWrong();
    RaiseAnswerWrong(TextWrongAuthData(), std::u16string(loginPassword), WideToSys(answer.AccessInfo));
  } else if (level == "BLOCK") {
    count(kLoginCountBlocked);
    RaiseAnswerBlocked(TextAccountBlocked(), answer.AccessInfo);
  } else if (level == "DUPL") {
    count(kLoginCountDuplOrError);
    RaiseAnswerDupl(TextAccountAlreadyConnected(), answer.AccessInfo);
  } else if (level == "ERROR") {
    count(kLoginCountDuplOrError);
    RaiseAnswerError(TextUnknownServerError(), answer.AccessInfo);
  } else {
    // A value that is not in the list, even an empty one, is taken as an ordinary user and does
    // not fail the login.
    answer.AccessLevel = ZOL_ACCESS_USER;
  }

  // NT and ID are emptied when their tag is missing. The tags after them, TT, AVR, EM and UT,
  // change their field only when they hold a usable value, so what was there before stays.
  const TTagItem* nt = FindTagItem(items, "NT");
  answer.NetworkName = nt != nullptr ? TagText(*nt, utf8, conv) : std::u16string();
  const TTagItem* id = FindTagItem(items, "ID");
  answer.OwnClientId = id != nullptr ? TagText(*id, utf8, conv) : std::u16string();
  if (const TTagItem* tt = FindTagItem(items, "TT")) {
    int32_t v;
    if (TryBufToInt32(tt->Value, tt->ValueLen, v)) answer.SpeechLimit = v;
  }
  if (const TTagItem* avr = FindTagItem(items, "AVR")) {
    std::u16string text = TagText(*avr, utf8, conv);
    if (!text.empty()) answer.ServerVersionText = std::move(text);
  }
  if (const TTagItem* em = FindTagItem(items, "EM")) {
    const std::string_view v = TrimmedValue(*em);
    if (!v.empty()) {
      // Clearing bit 0x20 turns a lower-case letter into its capital, as 's' (0x73) into 'S'
      // (0x53). Only the first letter is looked at, and an unknown one keeps the earlier mode.
      switch (v[0] & ~0x20) {
        case 'S': answer.ManagerMode = 0; break;
        case 'N': answer.ManagerMode = 1; break;
        case 'L': answer.ManagerMode = 2; break;
        case 'Z': answer.ManagerMode = 3; break;
        default: break;
      }
    }
  }
  if (const TTagItem* ut = FindTagItem(items, "UT")) {
    int64_t v;
    if (TryBufToInt64(ut->Value, ut->ValueLen, v)) answer.Uptime = v;
  }
}

void TZolProtoCustom::LoginPhase1(bool, TAnsiUnicodeConverter&, const TTagItemList&) {
  // Runs only for a strategy that has no override of its own, and makes that show up as an error
  // at the first login.
  throw Exception(std::string("Empty method TZolProtoCustom.LoginPhase1"));
}

void TZolProtoCustom::LoginPhase2() { throw Exception(std::string("Empty method TZolProtoCustom.LoginPhase2")); }

void TZolProtoCustom::ReadBackupServerTags(bool utf8, TAnsiUnicodeConverter& conv, const TTagItemList& answer) {
  const TTagItem* bn = FindTagItem(answer, "BN");
  // This and the later early returns end without an error and without calling SetBackup: a backup
  // is passed on only when host and port are both usable.
  if (bn == nullptr) return;
  const std::string_view raw = TrimmedValue(*bn);
  if (raw.empty()) return;
  std::u16string host;
  if (IsAscii7A(raw)) {
    try {
      host = HostToUnicode(raw);
    } catch (const std::exception&) {
      // A name that HostToUnicode rejects is taken byte for byte, so it does not fail the login;
      // the host check below still applies to it.
      host = AnsiToUnicodeRaw(raw);
    }
  } else {
    host = utf8 ? DecodeUtf8(raw) : conv.AnsiToUnicode(raw);
  }
  host = AsciiLowerCaseU(host);
  // Control bytes, blanks or "|" would corrupt the backup cache or the resolver.
  if (!IsUsableHostText(host)) return;

  const TTagItem* bp = FindTagItem(answer, "BP");
  if (bp == nullptr) return;
  const std::string_view portText = TrimmedValue(*bp);
  int32_t port;
  if (portText.empty() || !TryBufToInt32(portText.data(), static_cast<std::ptrdiff_t>(portText.size()), port) ||
      !IsValidPort(port))
    return;
  int family = 0;
  // The call needs somewhere to put the address family, which is not used here.
  host = NormalizeIpText(host, false, family);
  if (link_.SetBackup) link_.SetBackup(host, port);
}

void TZolProto2012000::LoginPhase1(bool utf8, TAnsiUnicodeConverter& conv, const TTagItemList& answer) {
  ReadBackupServerTags(utf8, conv, answer);
}

void TZolProto2010002::LoginPhase1(bool utf8, TAnsiUnicodeConverter& conv, const TTagItemList& answer) {
  const TTagItem* kp = FindTagItem(answer, "KP");
  if (kp == nullptr) RaiseInvalidServerResponse(TextNoControlValueTag(), WholeLine(answer));
  const std::string_view v = TrimmedValue(*kp);
  // Exactly six digits: "004217" is accepted, "4217" is not. The value is kept as text, so its
  // leading zeros survive.
  if (v.size() != 6 || !AllDigits(v)) RaiseInvalidServerResponse(TextInvalidControlValue(), WholeLine(answer));
  control_.assign(v);
  // Comes after the control value checks, so an answer that fails them does not set a backup
  // server.
  ReadBackupServerTags(utf8, conv, answer);
}

void TZolProto2010002::LoginPhase2() {
  // The answer to the control value needs the older servers' transformation,
  // which this client does not have; sending a made-up answer would only
  // look like a wrong password to the server.
  throw EZOLErrorZOLProtocol(u"The server (version " + IntToStrW(serverVersion_) +
                             u") needs the older login, which this client does not support");
}

bool NeedsOlderLogin(int32_t serverVersion, int32_t ownVersion) noexcept {
  // This is not a plain threshold. 2012000 and everything from 2014000 up use the newer login;
  // 2013002 needs the older one only when our own version is 2011002; others, such as 2013005 or
  // 2011000, need it whatever our version is.
  if (serverVersion == 2012000 || serverVersion >= 2014000) return false;
  if (serverVersion == 2013002) return ownVersion == 2011002;
  return true;
}

std::unique_ptr<TZolProtoCustom> ChooseLoginStrategy(int32_t serverVersion, int32_t ownVersion,
                                                     TZolProtoLink link) {
  // Only the older strategy is given the server version, which its second phase quotes in the
  // error.
  if (NeedsOlderLogin(serverVersion, ownVersion))
    return std::make_unique<TZolProto2010002>(std::move(link), serverVersion);
  return std::make_unique<TZolProto2012000>(std::move(link));
}

int32_t ParseClientLastVersion(std::string_view line) noexcept {
  int32_t v;
  // An unreadable line yields a number and no error, so the caller can't tell it from a server
  // that really sent 9999999.
  if (!TryBufToInt32(line.data(), static_cast<std::ptrdiff_t>(line.size()), v)) return 9999999;
  return v;
}

void ReadNetworksList(TZOLConnection& conn, bool utf8, TAnsiUnicodeConverter& conv, TZOLNetworksArray& list) {
  std::string line;
  conn.ReadLine(line, kListLineMax);
  int32_t n;
  if (!TryBufToInt32(line.data(), static_cast<std::ptrdiff_t>(line.size()), n))
    RaiseInvalidServerResponse(u"networks", line);
  // Unlike a client list, where a count of 0 is valid, a network list must have at least one
  // entry.
  if (n < 1) RaiseInvalidServerResponse(u"networks", "empty network list");
  if (n > kListCountMax) RaiseInvalidServerResponse(u"networks", "too many networks");
  // Built aside and moved over at the end, so a read or conversion that throws leaves the caller's
  // list as it was.
  TZOLNetworksArray fresh;
  for (int32_t i = 0; i < n; ++i) {
    conn.ReadLine(line, kListLineMax);
    fresh.push_back(TZOLNetworkRec{utf8 ? DecodeUtf8(line) : conv.AnsiToUnicode(line)});
  }
  list = std::move(fresh);
}
