#pragma once
// Host names and IP literals in their three forms (UTF-16 settings text, 8-bit
// ASCII for the wire and the resolver, bracketed literals beside a port):
// Punycode labels with the "xn--" prefix, IPv4/IPv6 parsers and printers,
// literal normalisation, and the byte-text helpers of the socket layer (ASCII
// tests and case mapping, raw 8-bit/UTF-16 copies, Base64, part extraction,
// line-break search, big-endian packing). Plain functions; none throws.
// Positions are 0-based.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

struct TStringBldU;

// Each non-ASCII label becomes "xn--" + Punycode; other labels are copied
// (low byte of each unit).
std::string HostToAscii(std::u16string_view host);
// Each label "xn--..." that decodes is replaced by its decoded form; others are
// widened byte by byte.
std::u16string HostToUnicode(std::string_view host);
// Punycode (RFC 3492) of UTF-16 units taken as code points up to 0xFFFF;
// false on overflow.
bool PunycodeEncode(std::u16string_view input, std::string& output);
// false on a bad digit, overflow or a value above 0xFFFF.
bool PunycodeDecode(std::string_view input, std::u16string& output);

// Canonical form of an IP literal and its family (4 or 6); other text unchanged
// with family 0. An IPv4-mapped IPv6 literal becomes dotted IPv4 unless keep_mapped.
std::u16string NormalizeIpText(std::u16string_view s, bool keep_mapped, int& family);
// "::0" -> "::", "[::0]" -> "[::]", anything else unchanged.
std::u16string NormalizeAnyAddrText(std::u16string_view s);
// host ":" port; a host with ':' is bracketed unless it already holds '['.
std::u16string JoinHostPort(std::u16string_view host, std::u16string_view port);
// Appends the JoinHostPort text to a builder.
void AppendHostPort(TStringBldU& b, std::u16string_view host, std::u16string_view port);

// Four dot-separated decimal octets (spaces around parts allowed).
bool IsIPv4TextA(std::string_view s);
bool ParseIPv4A(std::string_view s, uint8_t out[4]);
bool ParseIPv4(std::u16string_view s, uint8_t out[4]);
// One byte per dot-separated part: low byte of its decimal value (0 when not a number).
std::string IPv4TextToBytesA(std::string_view s);
bool IsIPv6TextA(std::string_view s);
bool IsIPv6Text(std::u16string_view s);
// "::" written out as zero groups; empty for more than 7 colons.
std::string ExpandIPv6TextA(std::string_view s);
// Address bytes (network order); all zero when the text is not valid.
void ParseIPv6A(uint8_t out[16], std::string_view s);
// Compressed lower-case text; all zero gives "::0".
std::string FormatIPv6A(const uint8_t addr[16]);
std::u16string FormatIPv6(const uint8_t addr[16]);

// ASCII tests, case mapping and raw copies.
bool IsAscii7A(std::string_view s) noexcept;
inline bool IsAscii7U(std::string_view s) noexcept { return IsAscii7A(s); }
bool IsAscii7Buf(const void* buf, std::ptrdiff_t length) noexcept;
std::u16string AsciiLowerCaseU(std::u16string_view s);
std::u16string AsciiUpperCaseU(std::u16string_view s);
std::string AsciiUpperCaseA(std::string_view s);
// One byte per unit: its low byte.
std::string UnicodeToAnsiRaw(std::u16string_view s);
// One unit per byte, same value.
std::u16string AnsiToUnicodeRaw(std::string_view s);
inline std::u16string RawBytesToUnicode(std::string_view s) { return AnsiToUnicodeRaw(s); }
std::u16string BufToUnicodeRaw(const void* buf, std::ptrdiff_t length);
// Low bytes of count units; returns the destination end.
uint8_t* NarrowCopyBuf(uint8_t* dest, const char16_t* src, std::ptrdiff_t count) noexcept;
// Widened bytes; returns the destination end.
char16_t* WidenCopyBuf(char16_t* dest, const uint8_t* src, std::ptrdiff_t count) noexcept;

// Socket-layer byte-text helpers (only ' ' is a blank here).
void PauseMs(int milliseconds);
std::string PackWord16BE(uint16_t v);
// Bytes pos and pos + 1 as a big-endian value; 0 unless both exist.
uint16_t UnpackWord16BE(std::string_view s, std::ptrdiff_t pos) noexcept;
std::string PackLong32BE(uint32_t v);
constexpr uint32_t ReverseBytes32(uint32_t v) noexcept {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
std::string TrimSpacesLeftA(std::string_view s);
std::string TrimSpacesRightA(std::string_view s);
std::string TrimSpacesA(std::string_view s);
// Text before / after the first delim, or the whole text.
std::string PartBeforeA(std::string_view s, std::string_view delim);
std::string PartAfterA(std::string_view s, std::string_view delim);
// Returns the part before the first delim (whole text when absent); s := the
// rest after it, empty when absent.
std::string TakePartA(std::string& s, std::string_view delim);
// TakePartA, then part and rest trimmed of spaces.
std::string TakeTrimmedPartA(std::string& s, std::string_view delim);
std::string ReplaceAllA(std::string_view s, std::string_view search, std::string_view replacement);
// Index of the first CR or LF and the break (CR LF / LF CR when paired); -1 and
// an empty break when none.
std::ptrdiff_t FindLineBreakA(std::string_view s, std::string& line_break);
std::ptrdiff_t CountByteA(std::string_view s, char b) noexcept;
template <typename T>
constexpr T* PtrAdvance(T* p, std::ptrdiff_t count) noexcept { return p + count; }
void StreamWriteTextA(std::ostream& stream, std::string_view s);
// RFC 4648 Base64, standard alphabet, "=" padding.
std::string EncodeBase64(std::string_view data);
// alphabet: 64 characters, optionally a 65th padding character.
std::string EncodeBase64With(std::string_view data, std::string_view alphabet);
