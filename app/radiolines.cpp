/*
 * Tries the configured radio lines on a temporary signaler and prints an ERROR line for each
 * problem found. The table-driven lines go first, then the STATIC list, and a rejected line does
 * not stop the later checks. The result is true only if nothing was reported.
 */
#include "app/radiolines.h"

#include "base/console.h"
#include "base/fileops.h"
#include "base/numbers.h"
#include "base/utf8.h"
#include "client/records.h"
#include "radio/signaler.h"

namespace {

struct TFixedLine {
  uint8_t Id;
  // Pointer to member, so one loop can read a different spec field for each table row.
  const std::u16string TZOLCfgSection_Radio::*Spec;
};
constexpr TFixedLine kCheckedLines[] = {{ZOL_LINE_PTT, &TZOLCfgSection_Radio::PTT},
                                        {ZOL_LINE_COS, &TZOLCfgSection_Radio::COS},
                                        {ZOL_LINE_LIGHT, &TZOLCfgSection_Radio::LIGHT},
                                        {ZOL_LINE_CONNECT, &TZOLCfgSection_Radio::CONNECT}};

}  // namespace

bool CheckRadioLines(TTextFile& out, TAnsiUnicodeConverter* converter, const TZOLSetupData& setup) {
  auto plain = [&](const std::u16string& text) { TextWriteLnFlush(out, EncodeConsoleText(converter, text)); };
  TZOLSignaler signaler;
  bool ok = true;
  for (const TFixedLine& line : kCheckedLines) {
    const std::u16string& spec = setup.Radio.*line.Spec;
    if (spec.empty()) continue;
    const std::u16string prefix = u"ERROR: " + std::u16string(SignalLineNames[line.Id]) + u": ";
    try {
      std::u16string error;
      if (!signaler.SetLine(nullptr, line.Id, spec, error)) {
        plain(prefix + error);
        ok = false;
      }
    } catch (const Exception& e) {
      plain(prefix + DecodeUtf8(e.Message()));
      ok = false;
    }
  }
  if (!setup.Radio.STATIC.empty()) {
    try {
      TZOLIfcErrorList errors;
      signaler.SetStatic(nullptr, setup.Radio.STATIC, errors);
      for (std::size_t i = 0; i < errors.size(); ++i) {
        // An entry with an empty message is no failure but still counts in the numbering, so
        // errors[2] prints as STATIC[3].
        if (errors[i].Message.empty()) continue;
        plain(u"ERROR: STATIC[" + IntToStrW(static_cast<int32_t>(i + 1)) + u"]: " + errors[i].Message);
        ok = false;
      }
    } catch (const Exception& e) {
      plain(u"ERROR: STATIC: " + DecodeUtf8(e.Message()));
      ok = false;
    }
  }
  // Also reached after a reported Exception, since both handlers above only record the failure.
  signaler.FreeAll();
  return ok;
}
