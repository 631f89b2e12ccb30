#pragma once
// Hex-length fields of the 8-bit wire texts (network "U" forms, the local
// command channel) and the UTF-8 identity record of the login line. A length
// code is two upper-case hex digits for 0..127, else "81".."84" followed by the
// value in 1..4 bytes as hex pairs, most significant first. Pure functions,
// safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

// The length code of v.
std::string HexLenToText(uint32_t v);
// The length code of v; zero and negative values give "00".
std::string HexLenToTextNonNeg(int32_t v);
// Appends the length code of v to out.
void AppendHexLen(std::string& out, uint32_t v);

// Length code of the content's byte length, then the content ("00" when empty).
std::string MakeHexLenField(std::string_view content);
// Tag byte, length code, content; an empty text when the content is empty.
std::string MakeTagHexLenField(char tag, std::string_view content);
// The same with the content encoded as UTF-8.
std::string MakeTagHexLenFieldW(char tag, std::u16string_view content);

// Reads one length code at cursor, never reading at or past end. True with the
// value and cursor moved past the code (not past the content); false leaves
// cursor and value untouched. Does not compare the value with what follows.
bool ParseHexLen(const char*& cursor, const char* end, uint32_t& value) noexcept;
// Reads a length code whose content must follow within `remaining` characters
// (counted from cursor). True with the value, cursor past the code and
// remaining reduced by the code's characters; false changes nothing.
bool ParseHexLenChecked(const char*& cursor, int32_t& remaining, uint32_t& value) noexcept;
// A number sent as a length code: as ParseHexLenChecked without the check that
// the value fits in what remains.
bool ParseHexLenNumber(const char*& cursor, int32_t& remaining, uint32_t& value) noexcept;

// True with the value of a run of hex digits (either case; empty gives 0);
// false at a byte that is no hex digit. Throws Exception "Integer overflow"
// when the value does not fit 32 bits. value is written only on true.
bool HexBufToUInt32(const char* buf, int32_t length, uint32_t& value);

// The trimmed first n code units of the trimmed text.
std::u16string TrimTruncate(std::u16string_view text, int32_t n);

// The UTF-8 identity record sent as the "U8TF" item of the login line: the
// client type as a decimal digit, then tagged hex-length fields "0" e-mail,
// "1" password, "2" operator (trimmed, cut to 50), "3" band and channel (36),
// "4" description (70), "5" country (64), "6" city (64), "7" network (32);
// empty fields are left out.
std::string BuildU8TFRecord(uint8_t clientType, std::u16string_view email, std::u16string_view operatorName,
                            std::u16string_view password, std::u16string_view bandChannel,
                            std::u16string_view description, std::u16string_view city,
                            std::u16string_view country, std::u16string_view networkName);
