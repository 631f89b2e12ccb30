#pragma once
// Reading, setting, clearing and deleting one key of the configuration file
// without a running client (the getparameter, setparameter, clearparameter
// and deleteparameter commands). A change never edits the live file in place:
// the file is copied into a staging directory beside it, edited there, and the
// staged file mover puts it in place or rolls everything back, so a crash or a
// full disk never leaves a half-written configuration file. The file keeps its
// permissions; through a symbolic link the file it leads to is edited and
// the link stays. Runs on the calling thread; blocks on file I/O.
#include <string>
#include <string_view>

// Result codes of the operations below.
inline constexpr int kParamOk = 0;
inline constexpr int kParamFailed = 2;

// 0 and the trimmed value (empty for a missing section, key or empty value),
// or 2 with the failure's message in text.
int GetConfigParameter(std::u16string_view fileName, std::u16string_view section, std::u16string_view key,
                       std::u16string& text);
// Writes the value (creating section and key when needed): 0 with an empty
// errorText, or 2 with the failure's message. A section, key or value that
// would not read back the same (control characters, blanks at the ends of a
// name, "]" in a section, "=" in a key or a key beginning with ";", "#" or
// "[", an unpaired UTF-16 surrogate anywhere) is refused with 2 and the file
// is not touched; so is a file with other hard links, and one that held lines
// a save would drop. A missing file, or a failure to stage or copy it, throws
// EFileException.
int SetConfigParameter(std::u16string_view fileName, std::u16string_view section, std::u16string_view key,
                       std::u16string_view value, std::u16string& errorText);
// Removes the key, leaving the section's header even when it was the last
// key: 0 (also when the key was not there) or 2; throws like SetConfigParameter.
int DeleteConfigParameter(std::u16string_view fileName, std::u16string_view section,
                          std::u16string_view key, std::u16string& errorText);

// Empty when section, key and value would read back as given, else the
// reason for refusing them.
std::u16string CheckConfigParameterText(std::u16string_view section, std::u16string_view key,
                                        std::u16string_view value);
