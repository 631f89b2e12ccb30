#pragma once
// Shared parsers and clamps of the settings readers, the protocol and the
// manager: keyword match with abbreviations, the parsers of client type, proxy
// type, IP version, port and delimiter character, the clamps of numeric
// settings and the normalisation of the protocol option word. Pure functions
// without state (ReadIniPort reads the INI model), safe on any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class TIniFileUTF8;

// True when the shorter of the two texts has at least max(minimum, 1) units
// and both begin with the same that many units (exact case).
bool MatchAbbrev(std::u16string_view keyword, std::u16string_view input, int32_t minimum) noexcept;

// Upper-cased (not trimmed): "CROSSLINK"/"CL" 0, "PCONLY" 2, "GATEWAY"/"GW" 1.
bool ParseClientType(std::u16string_view text, uint8_t& type);
// Trimmed and upper-cased: "NONE" 0, "SYSTEM" (2 letters) 1, "HTTP" 2,
// "SOCKS4" (6)/"S4" 3, "SOCKS5" (6)/"S5" 4.
bool ParseProxyType(std::u16string_view text, uint8_t& type);
// Trimmed: "46" or "64" 0 (either), "4" 1, "6" 2.
bool ParseIPVersion(std::u16string_view text, uint8_t& version);

// A trimmed decimal number from 1 to 65535.
bool TryStrToPort(std::u16string_view text, int32_t& port);
bool TryStrToPortA(std::string_view text, int32_t& port);
bool TryBufToPort(const char* buf, std::ptrdiff_t length, int32_t& port) noexcept;
constexpr bool IsValidPort(int32_t n) noexcept { return n >= 1 && n <= 65535; }
// The key as a port; defaultPort when missing or invalid. Never throws for bad content.
int32_t ReadIniPort(const TIniFileUTF8& ini, std::u16string_view section, std::u16string_view key,
                    int32_t defaultPort);

// "\UXhhhh", "\Xhh" (hex), "\\" (a backslash), "\nnn" (decimal), or the first
// character; def for an empty text or a number that is no code unit.
char16_t ParseDelimiterChar(std::u16string_view text, char16_t def);

// [Server] ServerReconnectCount: 2..10.
constexpr int32_t ClampReconnectCount(int32_t n) noexcept { return n < 2 ? 2 : n > 10 ? 10 : n; }
// [Manager] Latency: 0..60000.
constexpr int32_t ClampManagerLatency(int32_t n) noexcept { return n < 0 ? 0 : n > 60000 ? 60000 : n; }
// [Radio] CourtesyDelay: 0..2000.
constexpr int32_t ClampCourtesyDelay(int32_t n) noexcept { return n < 0 ? 0 : n > 2000 ? 2000 : n; }
// [Internet] ConnectTimeout (s): 0 or below gives 10, at most 30.
constexpr int32_t ClampConnectTimeout(int32_t n) noexcept { return n <= 0 ? 10 : n > 30 ? 30 : n; }
// [Internet] ProxyConnectTimeout (s): 0 or below gives 5, at most 20.
constexpr int32_t ClampProxyConnectTimeout(int32_t n) noexcept { return n <= 0 ? 5 : n > 20 ? 20 : n; }
// [Server] InvalidStaticPasswordGuardTime: 0 or below gives 20, 1 gives 2, at most 120.
constexpr int32_t ClampGuardTime(int32_t n) noexcept {
  return n <= 0 ? 20 : n == 1 ? 2 : n > 120 ? 120 : n;
}
// False for a negative value (unchanged); above INT32_MAX becomes INT32_MAX.
bool ClampToMaxInt(int64_t& value) noexcept;

// Makes the protocol option word consistent before it goes into the login line.
uint32_t NormalizeProtoOptions(uint32_t word) noexcept;

// 2 for exactly "PC Only" or "Crosslink", else 1 (client kind of a band/channel text).
uint8_t BandChannelClientKind(const char* bytes, std::ptrdiff_t length) noexcept;
// "a".."z" to upper case in place.
void UpperCaseBufA(char* bytes, std::ptrdiff_t length) noexcept;
