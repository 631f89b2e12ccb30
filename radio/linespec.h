#pragma once
// Radio line specifications TYPE:DEVICE[:WIRE[:MODE[:...]]] as written in
// [Radio] PTT, COS, LIGHT, CONNECT and STATIC: the parser, the normalisation
// of device and wire per kind, and the line ids with their directions. Pure
// functions (the GPIODEV normalisation asks the loaded GPIO library about the
// chip); safe on any thread. Bad specifications throw Exception.
#include <cstdint>
#include <string>
#include <string_view>

#include "radio/radioifc.h"

// The parts of one specification: fields split at ":" not preceded by a
// backslash, backslashes removed, trimmed.
struct TZOLLineSpec {
  uint8_t Kind = ZOL_IFC_KIND_UNKNOWN;
  std::u16string DeviceText;
  std::u16string Wire;
  uint8_t Inverted = 0;
  bool operator==(const TZOLLineSpec&) const = default;
};

// Parses one specification. Throws Exception with "Invalid radio interface
// configuration: "<spec>"" (no ":"), "Invalid radio interface type: "<type>""
// or "Invalid wire mode: "<mode>"". Fields after the mode are ignored; the
// kind's availability is not tested.
TZOLLineSpec ParseLineSpec(std::u16string_view spec);

// The device (interface name and pool key) and wire of a kind: GPIO:17 gives
// device and wire "gpio17"; GPIODEV gives the chip path (throws "No device
// name" for an empty device, or the not-supported text without libgpiod);
// UNKNOWN gives "-" and "-"; other kinds keep both.
void NormalizeIfcDevice(uint8_t kind, const std::u16string& deviceText, const std::u16string& wire,
                        std::u16string& device, std::u16string& normWire);

// "Radio interface type "GPIODEV" is not supported on the system. Install gpiod library"
std::u16string GpioDevNotSupportedText();

// The name of a kind ("UNKNOWN" for one out of range).
std::u16string_view RadioIfcKindName(uint8_t kind) noexcept;
// Whether a kind can be created on this system (GPIODEV needs libgpiod).
bool RadioIfcKindAvailable(uint8_t kind) noexcept;

// ZOL_WIRE_OUTPUT for PTT, LIGHT, CONNECT, STATIC; ZOL_WIRE_INPUT for COS.
uint8_t LineDirection(uint8_t lineId) noexcept;
// "PTT", "COS", "LIGHT", "CONNECT", "STATIC" ("" for another id).
std::u16string_view LineIdName(uint8_t lineId) noexcept;
