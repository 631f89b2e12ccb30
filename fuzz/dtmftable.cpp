// The DTMF command table text of the configuration ("code:word[:field...]"
// entries separated by ";"), parsed into commands that must each print, and
// the script output line that names an announcement file.
#include "base/error.h"
#include "fuzz_util.h"
#include "manager/announcefiles.h"
#include "manager/dtmftable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::string rest = in.Rest();
  const std::u16string text = (mode & 1) ? FuzzUnits(rest) : FuzzWiden(rest);
  TZOLCLIDtmfCommands table;
  try {
    ParseDtmfCommands(text, u"/var/lib/zol", table);
  } catch (const Exception&) {
  }
  for (size_t i = 0; i < table.size(); ++i) {
    const TZOLCLIDtmfCommand& c = table[i];
    FUZZ_CHECK(!c.Code.empty() && c.Kind <= DTMF_CMD_CONNECT);
    if (c.Kind == DTMF_CMD_CONNECT) FUZZ_CHECK(c.Port >= 1 && c.Port <= 65535);
    // No code lies inside another one.
    for (size_t j = 0; j < i; ++j)
      FUZZ_CHECK(c.Code.find(table[j].Code) == std::string::npos && table[j].Code.find(c.Code) == std::string::npos);
    DtmfCommandToText(c);
  }
  uint8_t kind = 0;
  ParseDtmfKindWord(text, kind);
  ScriptOutputFile(u"informer/", u"/opt/zol", text);
  return 0;
}
