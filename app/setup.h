#pragma once
// Reading the configuration file into the setup record, and the summary of
// the effective settings printed before an engine run. Main thread, before
// any worker exists; blocks on file I/O.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/regularfile.h"
#include "client/config.h"
#include "command/settings.h"

class TAnsiUnicodeConverter;
class TTextFile;

// Load options: bit 0 accepts an empty [Auth] CharsetName, bit 1 skips the
// check of [System] CharsetName.
inline constexpr uint32_t kLoadEmptyAuthCharsetOk = SETUP_FLAG_EMPTY_AUTH_CHARSET_OK;
inline constexpr uint32_t kLoadNoSystemCharsetCheck = SETUP_FLAG_NO_SYSTEM_CHARSET_CHECK;

// Reads the configuration from file, what the trust check found at
// fileName: the regular file it opened, which is read from that descriptor
// and never looked up again by name (the caller keeps it). Where the check
// found no regular file, raises what reading it would have: "Configuration
// file \"<name>\" not found" for a missing file or a folder, the refusal of
// anything else. Any reader error passes on. The [Command] record of the
// command channel is read beside the setup record.
void LoadConfig(std::u16string_view fileName, const TRegularOpen& file, TZOLSetupData& setup,
                TZOLCommandSettings& command, std::u16string_view currentDir, std::u16string_view programDir,
                uint32_t loadOptions, TSetupWarningsArray& warnings);

// Writes the warnings (and empties the list), then the summary; false (after
// the error line) when the System Manager settings cannot work.
bool PrintConfigSummary(TTextFile& out, TAnsiUnicodeConverter* converter, const TZOLSetupData& setup,
                        TSetupWarningsArray& warnings);

// One line for each program the configuration has the client start (hooks,
// hour and informer scripts, the recorder script, DTMF command programs;
// unset and switched-off ones are left out) that would not start as things
// are: it fails the check every start makes (CheckTrustedProgram) or cannot
// be reached. "ERROR: [Server] RxTxHookScript \"/srv/hook\" will not run:
// can be written by members of group ...: refused". Names are resolved as
// the client resolves them when it runs them.
std::vector<std::u16string> UnstartableProgramLines(const TZOLSetupData& setup);

// Whether the configuration holds a password: [Auth] Password, [Auth]
// DynamicPassword or [Internet] ProxyPassword is not empty.
bool SetupHoldsPassword(const TZOLSetupData& setup);
// Whether section and key (as an edit names them, in any case) are one of
// those three.
bool IsPasswordKey(std::u16string_view section, std::u16string_view key);
// "WARNING: Configuration file \"/srv/zol.cfg\" holds a password that every
// account can read (owner root, mode 0644): make it readable by its owner
// only (\"chmod 600\")." for the file at fileName with status st.
std::u16string OpenPasswordWarning(std::u16string_view fileName, const struct stat& st);

// The help text.
void PrintFullHelp(TTextFile& out, TAnsiUnicodeConverter* converter);
