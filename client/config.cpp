/*
 * Reads typed settings and account data from an INI file and turns an account into the texts used
 * at login. The small readers at the top wrap the INI calls and settle what a missing or
 * out-of-range value becomes; the account reader builds on them, collects warnings for the user
 * and raises when a required charset is missing. The login functions work on a filled account:
 * free text goes through the tag stripper, and some fields are then cut to a length. Nothing here
 * keeps state between calls.
 */
#include "client/config.h"

#include <iterator>

#include "base/console.h"
#include "base/error.h"
#include "base/hostname.h"
#include "base/inifile.h"
#include "base/parsers.h"
#include "base/text.h"
#include "base/utf8.h"
#include "client/records.h"

void AddSetupWarning(TSetupWarningsArray& warnings, std::u16string text) { warnings.push_back(std::move(text)); }

uint32_t ReadCardinal(const TIniFileUTF8& ini, std::u16string_view section, std::u16string_view key,
                      uint32_t def) {
  // Read as 64 bits so that a value outside the 32-bit range is noticed instead of wrapping:
  // 4294967296 gives def, not 0.
  const int64_t v = ini.ReadConfigInt64(section, key, def);
  if (v < 0 || v > 4294967295LL) return def;
  return static_cast<uint32_t>(v);
}

// Returns 1 for on, 0 for off and -1 when the key is not set.
int32_t ReadSwitch(const TIniFileUTF8& ini, std::u16string_view section, std::u16string_view key) {
  // The INI reader takes a boolean default; a value that answers differently
  // to the two defaults was not read at all, so the switch is not set.
  const bool withFalse = ini.ReadConfigBoolOrInt(section, key, false);
  const bool withTrue = ini.ReadConfigBoolOrInt(section, key, true);
  if (withFalse != withTrue) return -1;
  return withFalse ? 1 : 0;
}

uint8_t ReadTriState(const TIniFileUTF8& ini, std::u16string_view section, std::u16string_view key) {
  // Shifts the switch by one to fit an unsigned byte: 0 is not set, 1 is off, 2 is on.
  return static_cast<uint8_t>(ReadSwitch(ini, section, key) + 1);
}

std::u16string ReadConfigText(const TIniFileUTF8& ini, std::u16string_view section, std::u16string_view key,
                              std::u16string_view def) {
  // The default is trimmed as well, since it comes back through the same call.
  return TrimW(ini.ReadConfigString(section, key, def));
}

std::u16string ReadUpperText(const TIniFileUTF8& ini, std::u16string_view section, std::u16string_view key,
                             std::u16string_view def) {
  return AsciiUpperCaseU(ReadConfigText(ini, section, key, def));
}

// ---- [Auth] ----

namespace {

// Cuts before trimming, so a cut that lands just behind a blank leaves no blank at the end. The
// limit counts UTF-16 code units, and the result can be shorter than it.
std::u16string CutTrim(std::u16string text, size_t units) {
  if (text.size() > units) text.resize(units);
  return TrimW(text);
}

// The separator appears only when both parts still hold text after trimming, so a missing part
// leaves no dangling comma or dash.
std::u16string JoinNonEmpty(std::u16string_view a, std::u16string_view separator, std::u16string_view b) {
  const std::u16string ta = TrimW(a);
  const std::u16string tb = TrimW(b);
  if (ta.empty()) return tb;
  if (tb.empty()) return ta;
  return ta + std::u16string(separator) + tb;
}

}  // namespace

// Fills the account in place. The charset check comes after the text fields, so when it raises,
// those are already overwritten while ClientType still has its old value.
void ReadAccountKeys(const TIniFileUTF8& ini, std::u16string_view section, TZOLAccount& account,
                     uint8_t defaultClientType, uint32_t flags, TSetupWarningsArray& warnings) {
  account.Callsign = ReadConfigText(ini, section, u"Callsign");
  account.OperatorName = ReadConfigText(ini, section, u"OperatorName");
  account.EMailAddress = ReadConfigText(ini, section, u"EMailAddress");
  account.City = ReadConfigText(ini, section, u"City");
  account.CityPart = ReadConfigText(ini, section, u"CityPart");
  account.Country = ReadConfigText(ini, section, u"Country");
  // No built-in credential: an account without a password logs in with an
  // empty one, and the user is told once.
  account.Password = ReadConfigText(ini, section, u"Password");
  if (account.Password.empty())
    AddSetupWarning(warnings, u"Parameter [" + std::u16string(section) +
                                  u"].Password is not set: an empty password will be sent");
  account.DynamicPassword = ReadConfigText(ini, section, u"DynamicPassword");
  account.Description = ReadConfigText(ini, section, u"Description");
  account.BandChannel = ReadConfigText(ini, section, u"BandChannel");
  account.CharsetName = ReadUpperText(ini, section, u"CharsetName", u"");
  // Callers that can do without a charset pass the flag; for the others an empty name ends the
  // read.
  if (account.CharsetName.empty() && (flags & SETUP_FLAG_EMPTY_AUTH_CHARSET_OK) == 0)
    throw Exception("ZOL ANSI charset is not set: parameter [" + EncodeUtf8(section) + "].CharsetName is empty ");
  // The bounds check keeps a default type beyond the name table from indexing past its end; the
  // default name is then empty.
  const std::u16string_view defaultName =
      defaultClientType < std::size(ClientTypeNames) ? ClientTypeNames[defaultClientType] : std::u16string_view();
  uint8_t type = defaultClientType;
  // Setting the default again after a failed parse makes the result independent of whatever the
  // parser left in type.
  if (!ParseClientType(ini.ReadConfigString(section, u"ClientType", defaultName), type)) type = defaultClientType;
  account.ClientType = type;
}

void ReadAuthSection(const TIniFileUTF8& ini, TZOLAccount& account, uint8_t defaultClientType, uint32_t flags,
                     TSetupWarningsArray& warnings) {
  ReadAccountKeys(ini, kSectionAuth, account, defaultClientType, flags, warnings);
}

std::u16string StripLoginTags(std::u16string_view text) {
  static constexpr std::u16string_view kTags[] = {
      u"<CEF>", u"</CEF>", u"<U8TF>", u"</U8TF>", u"<ID>", u"</ID>", u"<VX>", u"</VX>", u"<CL>",
      u"</CL>", u"<EA>",   u"</EA>",  u"<PW>",    u"</PW>", u"<ON>", u"</ON>", u"<CT>", u"</CT>",
      u"<BC>",  u"</BC>",  u"<DS>",   u"</DS>",   u"<NN>", u"</NN>", u"<NT>", u"</NT>", u"|"};
  std::u16string result = TrimW(text);
  // One pass can join the halves of a nested tag ("<P<PW>W>"); repeat until
  // a pass removes nothing, so no tag can survive.
  for (;;) {
    // Each replacement only removes text, so an unchanged length means an unchanged text, and the
    // loop must end. With "<P|W>" the first pass drops the bar, the last entry of the list, and
    // the second pass removes the "<PW>" this formed.
    const size_t before = result.size();
    for (std::u16string_view tag : kTags) result = ReplaceTextW(result, tag, u"", kReplaceAll);
    if (result.size() == before) return result;
  }
}

std::u16string LoginTextNoLimit(std::u16string_view text) { return StripLoginTags(text); }
// Tags are stripped before the cut in all the limited variants, so they use up none of the allowed
// length.
std::u16string LoginText32(std::u16string_view text) { return CutTrim(StripLoginTags(text), 32); }
std::u16string LoginText64(std::u16string_view text) { return CutTrim(StripLoginTags(text), 64); }
std::u16string LoginText70(std::u16string_view text) { return CutTrim(StripLoginTags(text), 70); }
std::u16string LoginCountryText(std::u16string_view text) { return CutTrim(StripLoginTags(text), 64); }
std::u16string LoginBandText(std::u16string_view text) { return CutTrim(StripLoginTags(text), 36); }

std::u16string LoginCityText(std::u16string_view city, std::u16string_view cityPart) {
  // The limit applies to the joined text, so an overlong pair loses the end of the city part
  // first. "Berlin" and "Mitte" give "Berlin - Mitte".
  return CutTrim(StripLoginTags(JoinNonEmpty(city, u" - ", cityPart)), 64);
}

// Joined as "callsign, name" and, unlike the city text, not cut to a length.
std::u16string JoinLoginOperatorName(std::u16string_view callsign, std::u16string_view name) {
  return StripLoginTags(JoinNonEmpty(callsign, u", ", name));
}

std::u16string AccountLoginEMail(const TZOLAccount& account) { return LoginText64(account.EMailAddress); }
std::u16string AccountLoginDescription(const TZOLAccount& account) { return LoginText70(account.Description); }
// Kept at full length, because a shortened password would be a different password.
std::u16string AccountLoginPassword(const TZOLAccount& account) { return StripLoginTags(account.Password); }
std::u16string AccountLoginCountry(const TZOLAccount& account) { return LoginCountryText(account.Country); }
std::u16string AccountLoginCity(const TZOLAccount& account) {
  return LoginCityText(account.City, account.CityPart);
}
std::u16string AccountLoginOperatorName(const TZOLAccount& account) {
  return JoinLoginOperatorName(account.Callsign, account.OperatorName);
}

// Only a gateway sends its configured channel; the other two kinds send a fixed text and ignore
// BandChannel.
std::u16string AccountLoginBandText(const TZOLAccount& account) {
  static constexpr std::u16string_view kCrosslink = u"Crosslink";
  static constexpr std::u16string_view kPcOnly = u"PC Only";
  switch (account.ClientType) {
    case ZOL_CLIENT_TYPE_CROSSLINK:
      return std::u16string(kCrosslink);
    case ZOL_CLIENT_TYPE_PC:
      return std::u16string(kPcOnly);
    case ZOL_CLIENT_TYPE_GATEWAY: {
      // A gateway must not pass for another client kind.
      std::u16string band = LoginBandText(account.BandChannel);
      // The comparison uses the stripped and trimmed text, so a reserved name wrapped in tags,
      // such as "<BC>PC Only</BC>", is replaced too.
      if (band == kCrosslink || band == kPcOnly) band = u"000.000FM #00";
      return band;
    }
    default:
      throw Exception("Unknown Account.ClientType");
  }
}

// Converts the ten text fields only. ClientType and CharsetName in dst keep their values, so a
// caller who needs them from src must copy them separately.
void MakeEffectiveAccount(TZOLAccount& dst, const TZOLAccount& src, TAnsiUnicodeConverter& converter) {
  auto effective = [&converter](const std::u16string& text) {
    // Stripping comes last, so a tag that appears only through the charset conversion is removed
    // as well.
    return StripLoginTags(SanitizeForCharset(text, converter));
  };
  dst.Callsign = effective(src.Callsign);
  dst.OperatorName = effective(src.OperatorName);
  dst.EMailAddress = effective(src.EMailAddress);
  dst.City = effective(src.City);
  dst.CityPart = effective(src.CityPart);
  dst.Country = effective(src.Country);
  dst.Password = effective(src.Password);
  dst.DynamicPassword = effective(src.DynamicPassword);
  dst.Description = effective(src.Description);
  dst.BandChannel = effective(src.BandChannel);
}

void CopyAccount(TZOLAccount& dst, const TZOLAccount& src) { dst = src; }

void ClearAccount(TZOLAccount& account) {
  account = TZOLAccount{};
  // Set explicitly so that a cleared account has a kind that AccountLoginBandText accepts,
  // whatever the default of the type is.
  account.ClientType = ZOL_CLIENT_TYPE_PC;
}
