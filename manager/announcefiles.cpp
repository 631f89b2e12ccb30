/*
 * Builds the paths by string work alone: a setting, or its default name, is resolved against the
 * program's directory and a file name is appended where one is needed.
 */
#include "manager/announcefiles.h"

#include "base/fileops.h"
#include "base/hostname.h"
#include "base/paths.h"
#include "client/config.h"

namespace {

std::u16string DirOrDefault(std::u16string_view dirSetting, std::u16string_view fallback,
                            std::u16string_view programDir) {
  // The default is chosen before resolving, so it too ends up relative to the program's directory.
  return ResolvePath(dirSetting.empty() ? fallback : dirSetting, programDir);
}

}  // namespace

std::u16string HourAnnouncementFile(std::u16string_view dirSetting, std::u16string_view programDir,
                                    std::u16string_view name) {
  return IncludeSlash(DirOrDefault(dirSetting, u"hours", programDir)) + std::u16string(name) + u".wav";
}

std::u16string InformerDirectory(std::u16string_view dirSetting, std::u16string_view programDir) {
  return DirOrDefault(dirSetting, u"informer", programDir);
}

std::u16string AnnounceScriptTempDir(std::u16string_view extTempDir, const TZOLSystemParameters& system) {
  if (!extTempDir.empty()) return ResolvePath(extTempDir, system.ProgramDir);
  const std::u16string temp = EffectiveTempDir(system);
  // The program's directory is the last resort when no temporary directory is known.
  return temp.empty() ? system.ProgramDir : temp;
}

std::u16string ScriptOutputFile(std::u16string_view dir, std::u16string_view programDir, std::u16string_view line) {
  std::u16string file = IncludeSlash(ResolvePath(ExcludeSlashes(std::u16string(dir)), programDir)) + std::u16string(line);
  // The length is tested first because substr would throw on a start that wrapped below zero.
  // "news.Wav" stays as it is, "news.mp3" becomes "news.mp3.wav".
  if (line.size() < 4 || AsciiUpperCaseU(line.substr(line.size() - 4)) != u".WAV") file += u".wav";
  return file;
}
