// Radio line specifications from the [Radio] settings.
#include "base/error.h"
#include "radio/linespec.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::string rest = in.Rest();
  const std::u16string spec = (mode & 1) ? FuzzUnits(rest) : FuzzWiden(rest);
  try {
    const TZOLLineSpec parsed = ParseLineSpec(spec);
    // GPIODEV asks the GPIO library about the chip: not a parser, left out.
    if (parsed.Kind != ZOL_IFC_KIND_GPIODEV) {
      std::u16string device, wire;
      NormalizeIfcDevice(parsed.Kind, parsed.DeviceText, parsed.Wire, device, wire);
    }
  } catch (const Exception&) {
  }
  RadioIfcKindName(mode);
  return 0;
}
