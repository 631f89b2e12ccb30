#pragma once
// Text cleaning before text goes to the network's charset or the local command
// channel, cutting a text to a byte limit, console encoding, the usage and help
// texts of the command line, and fixed log texts. Plain functions; a converter
// passed in belongs to the calling thread. Printers block only on the output
// file and report no write errors.
#include <cstdint>
#include <string>
#include <string_view>

class TAnsiUnicodeConverter;
class TTextFile;

// TAB becomes a blank; a character whose form in the converter's charset is a
// single byte below 32 is dropped; everything else passes unchanged.
std::u16string SanitizeForCharset(std::u16string_view text, TAnsiUnicodeConverter& converter);
// The converted text, cut by whole UTF-16 units from its end until it fits
// limit bytes; empty for an empty text or a negative limit.
std::string WideToAnsiLimited(TAnsiUnicodeConverter& converter, int32_t limit, std::u16string_view text);
// Without units 0..8 and 10..31 (TAB stays), at most 500 units taken over.
std::u16string CleanChannelText(std::u16string_view text);
// Through the converter when given, else in the system's output charset.
std::string EncodeConsoleText(TAnsiUnicodeConverter* converter, std::u16string_view text);

// Help printers: each line is encoded with EncodeConsoleText and followed by
// an LF when it was written without error.
void PrintCommandLineFormat(TTextFile& file, TAnsiUnicodeConverter* converter);
// The hint line, then the buffer goes to the file.
void PrintHelpHint(TTextFile& file, TAnsiUnicodeConverter* converter);
// Banner (when not empty), the error line, the command-line format, the hint.
void PrintUsageError(TTextFile& file, TAnsiUnicodeConverter* converter, std::u16string_view banner,
                     std::u16string_view detail);
void PrintFlagsTitle(TTextFile& file, TAnsiUnicodeConverter* converter);
void PrintCommandsTitle(TTextFile& file, TAnsiUnicodeConverter* converter);
void PrintUtf8FlagHelp(TTextFile& file, TAnsiUnicodeConverter* converter);
void PrintDelimiterFlagHelp(TTextFile& file, TAnsiUnicodeConverter* converter);
void PrintParameterCommandsHelp(TTextFile& file, TAnsiUnicodeConverter* converter);
void PrintDaemonCommandsHelp(TTextFile& file, TAnsiUnicodeConverter* converter);
// Banner (when not empty), then "Site: ", "Origin: " and "E-Mail: " lines
// with the texts installed by SetAboutTexts.
void PrintAboutText(TTextFile& file, TAnsiUnicodeConverter* converter, std::u16string_view banner);
// Sets the three about texts; call at start-up, before threads start.
void SetAboutTexts(std::u16string site, std::u16string origin, std::u16string email);

// "Backup server mode: ON" / "... OFF".
std::u16string BackupServerModeText(bool on);
// "Dynamic password is requested", + ": " + detail when withDetail.
std::u16string DynPasswordRequestedText(bool withDetail, std::u16string_view detail);
// "Static password is requested", + ": " + detail when withDetail.
std::u16string StaticPasswordRequestedText(bool withDetail, std::u16string_view detail);
