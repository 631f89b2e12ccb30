#pragma once
// Where the announcement sounds and their scripts' files are: the hour file
// of a slot, the informer directory, the temporary directory an announcement
// script works in, and the file a script named in an output line. Plain
// functions of the manager thread; none touches the file system.
#include <string>
#include <string_view>

struct TZOLSystemParameters;

// The hours directory (dirSetting, "hours" when empty) resolved against the
// program's directory, "/", name and ".wav".
std::u16string HourAnnouncementFile(std::u16string_view dirSetting, std::u16string_view programDir,
                                    std::u16string_view name);
// The informer directory (dirSetting, "informer" when empty) resolved against the program's directory.
std::u16string InformerDirectory(std::u16string_view dirSetting, std::u16string_view programDir);
// The temporary directory of an announcement script: extTempDir resolved
// against the program's directory, else the [System] temporary directory.
std::u16string AnnounceScriptTempDir(std::u16string_view extTempDir, const TZOLSystemParameters& system);
// The file an output line of a script names: dir (trailing slashes removed)
// resolved against the program's directory, "/", the line, and ".wav" unless
// the line already ends in ".wav" in any mix of case.
std::u16string ScriptOutputFile(std::u16string_view dir, std::u16string_view programDir, std::u16string_view line);
