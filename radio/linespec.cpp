/*
 * Splits a colon-separated specification into kind, device, wire and polarity, then maps device
 * and wire to the names used to create and configure the interface. ParseLineSpec judges the
 * syntax alone; NormalizeIfcDevice is a second step that the caller runs on its result, and that
 * is where a missing GPIODEV device name or library is noticed.
 */
#include "radio/linespec.h"

#include "base/hostname.h"
#include "base/text.h"
#include "client/messages.h"
#include "client/normalise.h"
#include "client/records.h"
#include "radio/gpiodifc.h"

namespace {

constexpr char16_t kFieldSep = u':';
constexpr char16_t kEscape = u'\\';

// Field `index` (from 0) with its escapes removed and trimmed; empty when the
// specification has no such field.
std::u16string SpecField(std::u16string_view spec, int index) {
  std::u16string field;
  GetFieldEsc(spec, kFieldSep, kEscape, index, field);
  // Escapes go only after the split, which needs them to tell a literal colon from a separator:
  // field 1 of COM:a\:b is cut out whole and becomes "a:b" here.
  return TrimW(RemoveEscapes(field, kEscape));
}

// Only code units 0..32 at both ends (the type field).
std::u16string_view TrimControlAndBlank(std::u16string_view s) noexcept {
  while (!s.empty() && s.front() <= 32) s.remove_prefix(1);
  while (!s.empty() && s.back() <= 32) s.remove_suffix(1);
  return s;
}

std::u16string Quoted(std::u16string_view s) { return u"\"" + std::u16string(s) + u"\""; }

}  // namespace

TZOLLineSpec ParseLineSpec(std::u16string_view spec) {
  const int count = CountFieldsEsc(spec, kFieldSep, kEscape);
  if (count < 2) throw Exception(TextInvalidRadioIfcConfig() + u": " + Quoted(spec));

  TZOLLineSpec result;
  std::u16string typeField;
  GetFieldEsc(spec, kFieldSep, kEscape, 0, typeField);
  // The trimmed view may point into a temporary that dies at the end of this statement, so its
  // text is copied into a string.
  const std::u16string type(TrimControlAndBlank(RemoveEscapes(typeField, kEscape)));
  const std::u16string upper(TrimControlAndBlank(AsciiUpperCaseU(type)));
  bool found = false;
  // Starting at 1 keeps the UNKNOWN row out of reach, so UNKNOWN:x is refused as an invalid type.
  for (uint8_t kind = 1; kind < ZOL_RADIO_IFC_TYPE_COUNT; ++kind) {
    if (upper == RadioIfcTypeNames[kind].Name) {
      result.Kind = kind;
      found = true;
      break;
    }
  }
  if (!found) throw Exception(TextInvalidRadioIfcType() + u": " + Quoted(type));

  result.DeviceText = SpecField(spec, 1);
  if (count > 2) result.Wire = SpecField(spec, 2);
  if (count > 3) {
    const std::u16string mode = SpecField(spec, 3);
    // An empty mode counts as no mode and leaves Inverted at 0.
    if (!mode.empty()) {
      bool inverted = false;
      if (!ParseWireInverted(mode, inverted)) throw Exception(TextInvalidWireMode() + u": " + Quoted(mode));
      result.Inverted = inverted ? 1 : 0;
    }
  }
  return result;
}

std::u16string GpioDevNotSupportedText() {
  return u"Radio interface type \"GPIODEV\" is not supported on the system. Install gpiod library";
}

void NormalizeIfcDevice(uint8_t kind, const std::u16string& deviceText, const std::u16string& wire,
                        std::u16string& device, std::u16string& normWire) {
  switch (kind) {
    case ZOL_IFC_KIND_UNKNOWN:
      device = u"-";
      normWire = u"-";
      return;
    case ZOL_IFC_KIND_GPIO:
      // A named wire wins over the device text: GPIO:17:gpio4 gives "gpio4". With both empty, wire
      // and device stay empty and nothing is thrown.
      normWire = (wire.empty() && !deviceText.empty()) ? u"gpio" + deviceText : wire;
      // Every sysfs pin is an interface of its own, named after the pin.
      device = normWire;
      return;
    case ZOL_IFC_KIND_GPIODEV:
      if (deviceText.empty()) throw Exception(std::u16string(u"No device name"));
      // Tested before the path is normalised, because that step asks the loaded library about the
      // chip.
      if (!RadioIfcKindAvailable(ZOL_IFC_KIND_GPIODEV)) throw Exception(GpioDevNotSupportedText());
      device = NormalizeGpioChipPath(deviceText);
      normWire = wire;
      return;
    default:
      device = deviceText;
      normWire = wire;
      return;
  }
}

std::u16string_view RadioIfcKindName(uint8_t kind) noexcept {
  return kind < ZOL_RADIO_IFC_TYPE_COUNT ? RadioIfcTypeNames[kind].Name : RadioIfcTypeNames[0].Name;
}

bool RadioIfcKindAvailable(uint8_t kind) noexcept {
  return kind < ZOL_RADIO_IFC_TYPE_COUNT && RadioIfcTypeNames[kind].Available();
}

// An id outside the known lines also counts as an output.
uint8_t LineDirection(uint8_t lineId) noexcept { return lineId == ZOL_LINE_COS ? ZOL_WIRE_INPUT : ZOL_WIRE_OUTPUT; }

std::u16string_view LineIdName(uint8_t lineId) noexcept {
  return lineId <= ZOL_LINE_STATIC ? SignalLineNames[lineId] : std::u16string_view();
}
