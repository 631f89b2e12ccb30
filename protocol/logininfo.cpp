/*
 * Assembles the login line as tagged items and holds the passwords that go with it. Both public
 * builders end in BuildLine and differ only in whether the password is filled in. The getters
 * derive login texts from account_ without a lock, while the password and password server fields
 * are copied in and out under lock_. The line carries the value last given to SetLoginPassword,
 * not the static or dynamic one.
 */
#include "protocol/logininfo.h"

#include "base/charset.h"
#include "base/hexlen.h"
#include "base/numbers.h"
#include "base/tag.h"
#include "base/text.h"

namespace {

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The converted text within limit bytes: whole characters (a surrogate pair
// counts as one) are dropped from the end until it fits.
std::string ToBytesLimited(TAnsiUnicodeConverter& converter, int32_t limit, std::u16string_view text) {
  // The limit counts bytes after conversion, which the UTF-16 length does not tell, so each cut is
  // followed by a new conversion. In a charset with two bytes per character, 20 characters under a
  // limit of 37 give 40, then 38, then 36 bytes, and 18 characters remain.
  std::string out = converter.UnicodeToAnsi(text);
  while (!text.empty() && out.size() > static_cast<size_t>(limit)) {
    // The size test comes first, since a single remaining unit has no unit before it to read. An
    // unpaired surrogate is dropped as one unit.
    const bool pair = text.size() >= 2 && IsLowSurrogate(text.back()) && IsHighSurrogate(text[text.size() - 2]);
    text.remove_suffix(pair ? 2 : 1);
    out = converter.UnicodeToAnsi(text);
  }
  return text.empty() ? std::string() : out;
}

std::string BuildLine(int32_t version, const TZOLLoginInfo& info, const std::u16string& network,
                      uint32_t options, TAnsiUnicodeConverter& converter, bool withPassword) {
  const std::u16string email = info.GetEMail();
  // Both the PW item and the U8TF record take this one local, so leaving it empty keeps the
  // password out of both.
  const std::u16string password = withPassword ? info.LoginPassword() : std::u16string();
  const std::u16string operatorText = info.GetOperatorText();
  // Throws for a client type outside 0 to 2, so the CL digit below stays within '0' to '2'.
  const std::u16string band = info.GetBandChannel();
  const std::u16string description = info.GetDescription();
  const std::u16string country = info.GetCountry();
  const std::u16string city = info.GetCityText();
  const uint8_t clientType = info.Account().ClientType;

  std::string line = "CT:";
  line += MakeTagItem("VX", std::to_string(version));
  line += MakeTagItem("EA", converter.UnicodeToAnsi(email));
  line += MakeTagItem("PW", converter.UnicodeToAnsi(password));
  line += MakeTagItem("ON", ToBytesLimited(converter, 37, operatorText));
  line += MakeTagCharItem("CL", static_cast<char>('0' + clientType));
  line += MakeTagItem("BC", ToBytesLimited(converter, 22, band));
  // Trimmed before the cut, so that leading blanks do not use up the 50 bytes.
  line += MakeTagItem("DS", ToBytesLimited(converter, 50, TrimW(description)));
  line += MakeTagItem("NN", ToBytesLimited(converter, 64, country));
  line += MakeTagItem("CT", ToBytesLimited(converter, 43, TrimW(city)));
  // The network name is stripped of login tags like every other field, so
  // that it cannot end an item early.
  line += MakeTagItem("NT", ToBytesLimited(converter, 20, LoginText32(network)));
  if (options != 0) {
    line += MakeTagItem("CEF", std::to_string(options));
    // Bit 8 alone decides on U8TF: options 12 sends it, options 4 sends CEF only. The record is
    // given the texts before conversion and without the byte caps applied above.
    if ((options & 8u) != 0)
      line += MakeTagItem("U8TF", BuildU8TFRecord(clientType, email, operatorText, password, band,
                                                  description, city, country, LoginText32(network)));
  }
  line += "\r\n";
  return line;
}

}  // namespace

TZOLLoginInfo::TZOLLoginInfo(const TZOLAccount& account) : account_(account) {}

// ClearAccount has to run before the assignments, or it would wipe them. Of the password fields
// only the login password is emptied; the dynamic passwords and the password server stay as they
// were.
void TZOLLoginInfo::SetAnonymous() {
  ClearAccount(account_);
  account_.ClientType = kClientTypePC;
  account_.EMailAddress = u"@";
  account_.CharsetName = u"ASCII";
  SetLoginPassword(std::u16string());
}

std::u16string TZOLLoginInfo::GetEMail() const { return AccountLoginEMail(account_); }
std::u16string TZOLLoginInfo::GetStaticPassword() const { return AccountLoginPassword(account_); }

std::u16string TZOLLoginInfo::GetDynamicPassword() const {
  // One copy is taken under the lock, so the empty test and the value used agree even if another
  // thread stores a new password in between.
  const std::u16string kept = DynamicPassword();
  return LoginTextNoLimit(kept.empty() ? account_.DynamicPassword : kept);
}

std::u16string TZOLLoginInfo::GetSecondDynamicPassword() const {
  const std::u16string kept = SecondDynamicPassword();
  return LoginTextNoLimit(kept.empty() ? account_.DynamicPassword : kept);
}

std::u16string TZOLLoginInfo::GetOperatorText() const { return AccountLoginOperatorName(account_); }
std::u16string TZOLLoginInfo::GetBandChannel() const { return AccountLoginBandText(account_); }
std::u16string TZOLLoginInfo::GetDescription() const { return AccountLoginDescription(account_); }
std::u16string TZOLLoginInfo::GetCountry() const { return AccountLoginCountry(account_); }
std::u16string TZOLLoginInfo::GetCityText() const { return AccountLoginCity(account_); }

// std::mutex is not recursive, so no method may call this or the accessors below while it holds
// lock_.
void TZOLLoginInfo::SetLoginPassword(const std::u16string& password) {
  std::lock_guard<std::mutex> guard(lock_);
  loginPassword_ = password;
}
std::u16string TZOLLoginInfo::LoginPassword() const {
  std::lock_guard<std::mutex> guard(lock_);
  return loginPassword_;
}
void TZOLLoginInfo::SetDynamicPassword(const std::u16string& password) {
  std::lock_guard<std::mutex> guard(lock_);
  dynamicPassword_ = password;
}
std::u16string TZOLLoginInfo::DynamicPassword() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dynamicPassword_;
}
void TZOLLoginInfo::SetSecondDynamicPassword(const std::u16string& password) {
  std::lock_guard<std::mutex> guard(lock_);
  secondDynamicPassword_ = password;
}
std::u16string TZOLLoginInfo::SecondDynamicPassword() const {
  std::lock_guard<std::mutex> guard(lock_);
  return secondDynamicPassword_;
}
void TZOLLoginInfo::SetPasswordServer(const std::u16string& host, int32_t port) {
  std::lock_guard<std::mutex> guard(lock_);
  passwordServerHost_ = host;
  passwordServerPort_ = port;
}
std::u16string TZOLLoginInfo::PasswordServerHost() const {
  std::lock_guard<std::mutex> guard(lock_);
  return passwordServerHost_;
}
int32_t TZOLLoginInfo::PasswordServerPort() const {
  std::lock_guard<std::mutex> guard(lock_);
  return passwordServerPort_;
}

std::string BuildLoginLine(int32_t version, const TZOLLoginInfo& info, const std::u16string& network,
                           uint32_t options, TAnsiUnicodeConverter& converter) {
  return BuildLine(version, info, network, options, converter, true);
}

std::string LoginLineForLog(int32_t version, const TZOLLoginInfo& info, const std::u16string& network,
                            uint32_t options, TAnsiUnicodeConverter& converter) {
  return BuildLine(version, info, network, options, converter, false);
}
