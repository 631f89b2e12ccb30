#include "base/paramedit.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <functional>

#include "base/charset.h"
#include "base/copy.h"
#include "base/fileops.h"
#include "base/inifile.h"
#include "base/paths.h"
#include "base/staged.h"
#include "base/text.h"
#include "base/utf8.h"

namespace {

bool IsBlankByteUnit(char16_t c) noexcept { return c <= 32; }

bool HasControl(std::u16string_view s, bool allowTab) noexcept {
  for (char16_t c : s)
    if (c < 32 && !(allowTab && c == u'\t')) return true;
  return false;
}

bool HasBlankEnds(std::u16string_view s) noexcept {
  return !s.empty() && (IsBlankByteUnit(s.front()) || IsBlankByteUnit(s.back()));
}

// Copies the file into a staging directory beside it, lets edit change the
// staged copy through the INI class and moves the result into place.
int EditConfigFile(std::u16string_view fileName, const std::function<void(TIniFileUTF8&)>& edit,
                   std::u16string& errorText) {
  errorText.clear();
  const std::string name = WideToSys(fileName);
  struct stat st{};
  if (stat(name.c_str(), &st) != 0) RaiseFileError(errno, name);

  // Through a link, the file it leads to is edited (staged beside it) and
  // the link stays; a file with other hard links is refused.
  std::string target;
  try {
    target = RewriteTargetOrRaise(name);
  } catch (const EFileException& e) {
    errorText = IconvUtf8ToWide(e.what());
    return kParamFailed;
  }
  const std::string full = ExpandFileNameA(target);
  const std::string dir = DirOfPathA(full);
  const std::string base = FileOfPathA(full);
  TFileMoverGuard mover(FileMoverCreate(kConfigStagingPrefix, dir));
  TFileMoverSync* synchro = FileMoverAddSynchro(mover.get(), dir);
  const std::string staged = FileMoverAddMasterFile(synchro, base, TStagedMode::KeepOldElsePrivate);
  CopyFile128K(full, staged);
  try {
    {
      TIniFileUTF8 ini(staged, true);
      edit(ini);
      ini.SaveIfModified();
    }
    FileMoverApply(mover.get());
    return kParamOk;
  } catch (const std::exception& e) {
    errorText = IconvUtf8ToWide(e.what());
    return kParamFailed;
  }
}

}  // namespace

std::u16string CheckConfigParameterText(std::u16string_view section, std::u16string_view key,
                                        std::u16string_view value) {
  if (section.empty()) return u"Section name must not be empty";
  if (HasControl(section, false)) return u"Section name must not contain control characters";
  if (HasBlankEnds(section)) return u"Section name must not begin or end with a blank";
  if (section.find(u']') != std::u16string_view::npos) return u"Section name must not contain \"]\"";
  if (key.empty()) return u"Parameter name must not be empty";
  if (HasControl(key, false)) return u"Parameter name must not contain control characters";
  if (HasBlankEnds(key)) return u"Parameter name must not begin or end with a blank";
  if (key.find(u'=') != std::u16string_view::npos) return u"Parameter name must not contain \"=\"";
  if (key.front() == u';' || key.front() == u'#' || key.front() == u'[')
    return u"Parameter name must not begin with \";\", \"#\" or \"[\"";
  if (HasControl(value, true)) return u"Parameter value must not contain control characters other than TAB";
  if (HasLoneSurrogate(section) || HasLoneSurrogate(key) || HasLoneSurrogate(value))
    return u"Section name, parameter name and value must not contain an unpaired UTF-16 surrogate";
  return {};
}

int GetConfigParameter(std::u16string_view fileName, std::u16string_view section, std::u16string_view key,
                       std::u16string& text) {
  text.clear();
  try {
    TIniFileUTF8 ini(WideToSys(fileName), true);
    text = TrimW(ini.ReadRawValue(section, key, u""));
    return kParamOk;
  } catch (const std::exception& e) {
    text = IconvUtf8ToWide(e.what());
    return kParamFailed;
  }
}

int SetConfigParameter(std::u16string_view fileName, std::u16string_view section, std::u16string_view key,
                       std::u16string_view value, std::u16string& errorText) {
  errorText = CheckConfigParameterText(section, key, value);
  if (!errorText.empty()) return kParamFailed;
  return EditConfigFile(
      fileName, [&](TIniFileUTF8& ini) { ini.WriteConfigString(section, key, value); }, errorText);
}

int DeleteConfigParameter(std::u16string_view fileName, std::u16string_view section,
                          std::u16string_view key, std::u16string& errorText) {
  return EditConfigFile(
      fileName,
      [&](TIniFileUTF8& ini) { ini.DeleteConfigKey(section, key); },
      errorText);
}
