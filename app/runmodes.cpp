/*
 * Prints the available radio interface types with the wires each offers and the access each wire
 * allows, and writes 0 to the radio outputs named in the setup. Neither method returns a result:
 * the listing goes out through WriteLine, and the other reports its errors through LogLine. The
 * signaler that writes the outputs lives only for that one call.
 */
#include "app/run.h"

#include "base/numbers.h"
#include "base/utf8.h"
#include "client/records.h"
#include "net/tick.h"
#include "radio/factory.h"
#include "radio/signaler.h"

void TZOLRun::ListRadioInterfaces() {
  WriteLine(u"Names of radio interface types and names of their wires for config:");
  for (uint8_t kind = 0; kind < ZOL_RADIO_IFC_TYPE_COUNT; ++kind) {
    const auto& type = RadioIfcTypeNames[kind];
    if (!type.Available()) continue;
    WriteLine(type.Name);
    // Built only to be asked for its wires and destroyed at the end of the pass; when none comes
    // back, the type is still listed, with no wires under it.
    const std::unique_ptr<TZOLRadioIfc> ifc = CreateRadioIfc(nullptr, kind, u"0", u"0");
    if (!ifc) continue;
    for (const TZOLIfcWireRecord& wire : ifc->GetWireNames()) {
      std::u16string_view access = u"no access";
      // Compared whole, not bit by bit: a value with any other bit set stays "no access".
      if (wire.Caps == (ZOL_WIRE_CAP_READ | ZOL_WIRE_CAP_WRITE))
        access = u"Input/Output";
      else if (wire.Caps == ZOL_WIRE_CAP_READ)
        access = u"Input";
      else if (wire.Caps == ZOL_WIRE_CAP_WRITE)
        access = u"Output";
      WriteLine(u"  " + wire.Name + u" - " + std::u16string(access));
    }
  }
}

void TZOLRun::RadioDown(const TZOLSetupData& setup) {
  TZOLSignaler signaler;
  signaler.SetChangeHandler([](uint8_t, uint8_t) {});
  signaler.SetLogHandler([this](const std::u16string& text) { LogLine(text); });
  signaler.SetErrorHandler([this](const std::u16string& text) { LogLine(u"ERROR: Radio: " + text); });
  const uint32_t tick = GetTickMs();
  struct TOutput {
    uint8_t Id;
    const std::u16string& Spec;
  };
  const TOutput outputs[] = {{ZOL_LINE_PTT, setup.Radio.PTT},
                             {ZOL_LINE_LIGHT, setup.Radio.LIGHT},
                             {ZOL_LINE_CONNECT, setup.Radio.CONNECT}};
  for (const TOutput& o : outputs) {
    if (o.Spec.empty()) continue;
    const std::u16string prefix = u"ERROR: Radio: " + std::u16string(SignalLineNames[o.Id]) + u": ";
    // Caught inside the loop, so an exception from one output is logged and the next output still
    // gets its turn.
    try {
      std::u16string error;
      if (signaler.SetLine(nullptr, o.Id, o.Spec, error)) {
        signaler.WriteLine(o.Id, 0, tick);
        signaler.FreeLine(o.Id);
      } else {
        LogLine(prefix + error);
      }
    } catch (const Exception& e) {
      LogLine(prefix + DecodeUtf8(e.Message()));
    }
  }
  if (!setup.Radio.STATIC.empty()) {
    try {
      TZOLIfcErrorList errors;
      signaler.SetStatic(nullptr, setup.Radio.STATIC, errors);
      // Positions are logged from 1: errors[0] shows as STATIC[1]. Errors listed here do not keep
      // WriteStatic below from running.
      for (std::size_t i = 0; i < errors.size(); ++i)
        if (!errors[i].Message.empty())
          LogLine(u"ERROR: Radio: STATIC[" + IntToStrW(static_cast<int32_t>(i + 1)) + u"]: " + errors[i].Message);
      signaler.WriteStatic(0, tick);
      signaler.FreeStatic();
    } catch (const Exception& e) {
      LogLine(u"ERROR: Radio: STATIC: " + DecodeUtf8(e.Message()));
    }
  }
}
