// The configuration file loaded from any bytes, then saved and loaded again.
#include "base/inifile.h"
#include "fuzz_util.h"

namespace {

// Loads arbitrary bytes as a configuration file, reads every key through each typed getter, then
// adds one key, saves and loads the file a second time. The two models must match in sections,
// keys and values. An EIniFileUTF8Exception is an accepted outcome at any of these steps, while
// other exception types escape and end the run as a finding.
void ReadAll(const TIniFileUTF8& ini) {
  const auto& sections = ini.Sections();
  for (int i = 0; i < sections.Count(); ++i) {
    const std::u16string& section = sections.GetText(i);
    const auto& keys = sections.Object(i);
    for (int k = 0; k < keys.Count(); ++k) {
      const std::u16string& key = keys.GetText(k);
      ini.ReadConfigString(section, key, u"");
      ini.ReadConfigInteger(section, key, 0);
      ini.ReadConfigInteger3(section, key, 1, 2, 3);
      ini.ReadConfigInt64(section, key, 0);
      ini.ReadConfigBool(section, key, false);
      ini.ReadConfigBoolOrInt(section, key, false);
      ini.ReadConfigFloat(section, key, 0.0f);
      ini.ReadConfigFloat(section, key, 0.0f, u',');
    }
  }
}

// Compares by index, so a changed order of sections or keys counts as a difference even when the
// contents are equal.
bool SameModel(const TIniFileUTF8& a, const TIniFileUTF8& b) {
  const auto& sa = a.Sections();
  const auto& sb = b.Sections();
  if (sa.Count() != sb.Count()) return false;
  for (int i = 0; i < sa.Count(); ++i) {
    if (sa.GetText(i) != sb.GetText(i)) return false;
    const auto& ka = sa.Object(i);
    const auto& kb = sb.Object(i);
    if (ka.Count() != kb.Count()) return false;
    for (int k = 0; k < ka.Count(); ++k)
      if (ka.GetText(k) != kb.GetText(k) || ka.Object(k) != kb.Object(k)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = FuzzTempFile("fuzz.ini");
  // The path is the same in each run of the process; opening it with "wb" truncates it, so nothing
  // saved by the run before is left in the input.
  FuzzWriteFile(path, data, size);
  try {
    TIniFileUTF8 ini(path, true);
    ReadAll(ini);
    // What was loaded is saved and loads back the same.
    ini.WriteConfigString(u"Fuzz", u"Key", u"Value");
    ini.SaveIfModified();
    TIniFileUTF8 again(path, true);
    FUZZ_CHECK(SameModel(ini, again));
  } catch (const EIniFileUTF8Exception&) {
  }
  return 0;
}
