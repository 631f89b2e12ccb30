/*
 * Cleans and cuts text before it is encoded, and writes the fixed usage, help and about lines of
 * the command line. Each printer hands its lines to PrintLine, which encodes them with
 * EncodeConsoleText and writes them to the caller's file. PrintHelpHint alone flushes, so the
 * printers other than it and PrintUsageError, which ends with it, leave their lines to a later
 * flush. The one piece of shared state is the set of about texts, written by SetAboutTexts and
 * read by PrintAboutText without a lock.
 */
#include "base/console.h"

#include <array>

#include "base/charset.h"
#include "base/fileops.h"
#include "base/paths.h"

namespace {

struct TAboutTexts {
  std::u16string Site = u"-";
  std::u16string Origin = u"zolconsole, a headless ZOL voice client";
  std::u16string EMail = u"-";
};
// The texts are built on first use, so a call from another file's static initialiser finds them
// ready. The reference is to the one shared instance, which SetAboutTexts changes in place.
TAboutTexts& AboutTexts() {
  static TAboutTexts texts;
  return texts;
}

void PrintLine(TTextFile& file, TAnsiUnicodeConverter* converter, std::u16string_view line) {
  TextWriteLn(file, EncodeConsoleText(converter, line));
}

// N is named at the call because a braced list gives nothing to deduce it from. It must equal the
// number of strings: a surplus string does not compile, while a missing one leaves an empty view
// that prints as a blank line.
template <size_t N>
void PrintLines(TTextFile& file, TAnsiUnicodeConverter* converter, const std::array<std::u16string_view, N>& lines) {
  for (auto line : lines) PrintLine(file, converter, line);
}

std::u16string FileNamePart(const std::u16string& path) {
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::u16string SanitizeForCharset(std::u16string_view text, TAnsiUnicodeConverter& converter) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c == u'\t') {
      out.push_back(u' ');
      continue;
    }
    // Each unit is encoded by itself, so the test sees that unit's own bytes. A form of several
    // bytes is kept even if one of them is below 32.
    const std::string form = converter.UnicodeToAnsi(std::u16string_view(&c, 1));
    if (form.size() == 1 && static_cast<unsigned char>(form[0]) < 32) continue;
    out.push_back(c);
  }
  return out;
}

std::string WideToAnsiLimited(TAnsiUnicodeConverter& converter, int32_t limit, std::u16string_view text) {
  if (limit < 0 || text.empty()) return {};
  std::string out = converter.UnicodeToAnsi(text);
  // The bytes per unit depend on the charset, so the text is encoded again after each cut instead
  // of cutting bytes, which could split a character. In UTF-8 with limit 2, "aé" takes 3 bytes;
  // dropping "é" leaves "a" with 1 byte.
  while (out.size() > static_cast<size_t>(limit)) {
    text.remove_suffix(1);
    out = text.empty() ? std::string() : converter.UnicodeToAnsi(text);
  }
  return out;
}

std::u16string CleanChannelText(std::u16string_view text) {
  constexpr size_t kMaxUnits = 500;
  std::u16string out;
  for (char16_t c : text) {
    if (c < 32 && c != u'\t') continue;
    out.push_back(c);
    // The count is of units kept, so dropped control units do not use up the 500. Testing after
    // the append stops at exactly 500.
    if (out.size() == kMaxUnits) break;
  }
  return out;
}

std::string EncodeConsoleText(TAnsiUnicodeConverter* converter, std::u16string_view text) {
  return converter ? converter->UnicodeToAnsi(text) : WideToSysOut(text);
}

void PrintCommandLineFormat(TTextFile& file, TAnsiUnicodeConverter* converter) {
  PrintLine(file, converter, u"Command line format:");
  PrintLine(file, converter,
            u"  " + FileNamePart(ProgramFileName()) + u" [flags ...] [command [parameters ...]]");
}

void PrintHelpHint(TTextFile& file, TAnsiUnicodeConverter* converter) {
  PrintLine(file, converter, u"Use \"help\" command for full help");
  TextFlush(file);
}

void PrintUsageError(TTextFile& file, TAnsiUnicodeConverter* converter, std::u16string_view banner,
                     std::u16string_view detail) {
  if (!banner.empty()) PrintLine(file, converter, banner);
  if (detail.empty())
    PrintLine(file, converter, u"ERROR: wrong command or flags or parameters");
  else
    PrintLine(file, converter, u"ERROR: wrong command or flags or parameters: " + std::u16string(detail));
  PrintCommandLineFormat(file, converter);
  PrintHelpHint(file, converter);
}

void PrintFlagsTitle(TTextFile& file, TAnsiUnicodeConverter* converter) {
  PrintLine(file, converter, u"Flags:");
}

void PrintCommandsTitle(TTextFile& file, TAnsiUnicodeConverter* converter) {
  PrintLine(file, converter, u"Commands:");
}

void PrintUtf8FlagHelp(TTextFile& file, TAnsiUnicodeConverter* converter) {
  PrintLine(file, converter, u" -u, --utf8: use UTF8 encoding for text output");
}

void PrintDelimiterFlagHelp(TTextFile& file, TAnsiUnicodeConverter* converter) {
  PrintLine(file, converter, u" -r <c>, --deli <c>: delimiter char <c> for lists");
}

void PrintParameterCommandsHelp(TTextFile& file, TAnsiUnicodeConverter* converter) {
  // The first entry is two adjacent literals that the compiler joins, so the list holds 4 strings;
  // a comma between them would make 5.
  PrintLines<4>(file, converter,
                {u" setparameter <section> <parameter> \"new text value\" [config] - set \"new text value\" "
                 u"for <parameter> in <section>",
                 u" clearparameter <section> <parameter> [config] - clear <parameter> in <section>",
                 u" deleteparameter <section> <parameter> [config] - delete <parameter> from <section>",
                 u" getparameter <section> <parameter> [config] - get text value of <parameter> from <section>"});
}

void PrintDaemonCommandsHelp(TTextFile& file, TAnsiUnicodeConverter* converter) {
  PrintLines<6>(file, converter,
                {u" daemon [config] - run as daemon", u" pidfilename [config] - show fact PID-file name",
                 u" stop [config] - stop the running daemon, sends SIGTERM",
                 u" reopenlog [config] - reopen log file for the running daemon; sends reopen signal",
                 u" deletepidfile [config] - delete saved PID-file",
                 u" pid [config] - show PID of the daemon from PID-file"});
}

void PrintAboutText(TTextFile& file, TAnsiUnicodeConverter* converter, std::u16string_view banner) {
  if (!banner.empty()) PrintLine(file, converter, banner);
  const TAboutTexts& about = AboutTexts();
  PrintLine(file, converter, u"Site: " + about.Site);
  PrintLine(file, converter, u"Origin: " + about.Origin);
  PrintLine(file, converter, u"E-Mail: " + about.EMail);
}

void SetAboutTexts(std::u16string site, std::u16string origin, std::u16string email) {
  TAboutTexts& about = AboutTexts();
  about.Site = std::move(site);
  about.Origin = std::move(origin);
  about.EMail = std::move(email);
}

std::u16string BackupServerModeText(bool on) {
  // The first operand must be a string object, since two literals cannot be added, and the
  // brackets are needed because + binds tighter than ?:.
  return std::u16string(u"Backup server mode: ") + (on ? u"ON" : u"OFF");
}

std::u16string DynPasswordRequestedText(bool withDetail, std::u16string_view detail) {
  std::u16string s = u"Dynamic password is requested";
  // The flag decides, not the text: withDetail with an empty detail still adds ": ".
  if (withDetail) s += u": " + std::u16string(detail);
  return s;
}

std::u16string StaticPasswordRequestedText(bool withDetail, std::u16string_view detail) {
  std::u16string s = u"Static password is requested";
  if (withDetail) s += u": " + std::u16string(detail);
  return s;
}
