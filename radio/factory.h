#pragma once
// From a line specification to a working line: the factory that creates an
// interface of a kind, the pool that lets the lines of one signaler share an
// interface per kind and device (key "KIND|device", e.g. "COM|/dev/ttyUSB0",
// "GPIO|gpio17"), and CreateRadioLine that parses, normalises, finds or
// creates the interface, configures the wire and builds the line.
// No locks: one thread at a time, like the interfaces themselves.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/stringlist.h"
#include "radio/linespec.h"
#include "radio/radioifc.h"

// A closed, unconfigured interface of the kind; nullptr for kind 0 (or one
// out of range). GPIODEV without libgpiod throws the not-supported text.
std::unique_ptr<TZOLRadioIfc> CreateRadioIfc(TZOLRadioIfcOwner* owner, uint8_t kind, const std::u16string& deviceText,
                                             const std::u16string& device);

// The interfaces of one signaler, filed under kind name + "|" + device. Owns
// them; keys compare exactly.
class TZOLRadioIfcPool {
 public:
  TZOLRadioIfcPool();
  TZOLRadioIfcPool(const TZOLRadioIfcPool&) = delete;
  TZOLRadioIfcPool& operator=(const TZOLRadioIfcPool&) = delete;
  ~TZOLRadioIfcPool();

  // The interface filed under the key of kind and device, or nullptr.
  TZOLRadioIfc* Find(uint8_t kind, std::u16string_view device) const;
  // Files the interface under its own kind and device; throws Exception when
  // the key is taken (the interface is then freed). Returns the interface.
  TZOLRadioIfc* Add(std::unique_ptr<TZOLRadioIfc> ifc);
  // Closes and frees every interface in key order.
  void Clear();
  int Count() const noexcept { return list_.Count(); }

  static std::u16string Key(std::u16string_view kindName, std::u16string_view device);

 private:
  TUnicodeStringList<std::unique_ptr<TZOLRadioIfc>> list_;
};

// Parses and normalises the line specification, finds the interface in the pool
// or creates it (with the given handlers) and adds it, configures the wire for
// the line's direction and returns the line. When the wire is refused:
// nullptr and errorText = "WRITE"/"READ" + ": wire "
// + "\"KIND:device text:wire:MODE\"" + ": " + CodeText(code). Exceptions of the
// parser, the normaliser, the factory and the pool pass through.
std::unique_ptr<TZOLRadioIfcLine> CreateRadioLine(TZOLRadioIfcOwner* owner, uint8_t lineId, std::u16string_view spec,
                                                  TZOLRadioIfcPool& pool, const TZOLIfcTextHandler& onLog,
                                                  const TZOLIfcTextHandler& onError, std::u16string& errorText);
