/*
 * Builds radio lines from their text form. CreateRadioLine parses and normalises the text, asks
 * the pool for an interface with that kind and device, has CreateRadioIfc make one if none is
 * filed, and configures the wire on it. The pool owns the interfaces while each line gets a plain
 * pointer, so the pool must outlive the use of its lines.
 */
#include "radio/factory.h"

#include "radio/cm108ifc.h"
#include "radio/gpiodifc.h"
#include "radio/gpioifc.h"
#include "radio/serialifc.h"
#include "radio/simpleifc.h"

std::unique_ptr<TZOLRadioIfc> CreateRadioIfc(TZOLRadioIfcOwner* owner, uint8_t kind, const std::u16string& deviceText,
                                             const std::u16string& device) {
  switch (kind) {
    case ZOL_IFC_KIND_COM:
      return std::make_unique<TZOLRadioIfcCom>(owner, deviceText, device);
    case ZOL_IFC_KIND_VOX:
      return std::make_unique<TZOLRadioIfcVOX>(owner, deviceText, device);
    case ZOL_IFC_KIND_FILE:
      return std::make_unique<TZOLRadioIfcFILE>(owner, deviceText, device);
    case ZOL_IFC_KIND_CTRL:
      return std::make_unique<TZOLRadioIfcCTRL>(owner, deviceText, device);
    case ZOL_IFC_KIND_CM108:
      return std::make_unique<TZOLRadioIfcCm108>(owner, deviceText, device);
    case ZOL_IFC_KIND_GPIODEV:
      // Checked before construction, so no object of this class is made where the kind is
      // unavailable.
      if (!RadioIfcKindAvailable(ZOL_IFC_KIND_GPIODEV)) throw Exception(GpioDevNotSupportedText());
      return std::make_unique<TZOLRadioIfcGpioDev>(owner, deviceText, device);
    case ZOL_IFC_KIND_GPIO:
      return std::make_unique<TZOLRadioIfcGPIO>(owner, deviceText, device);
    // CreateRadioLine turns this nullptr into an exception that names the kind.
    default:
      return nullptr;
  }
}

// ---- TZOLRadioIfcPool ----

TZOLRadioIfcPool::TZOLRadioIfcPool() {
  list_.CaseSensitive = true;
  list_.Duplicates = decltype(list_)::TDuplicates::Error;
  list_.SetSorted(true);
}

TZOLRadioIfcPool::~TZOLRadioIfcPool() { Clear(); }

std::u16string TZOLRadioIfcPool::Key(std::u16string_view kindName, std::u16string_view device) {
  std::u16string key(kindName);
  key += u'|';
  key += device;
  return key;
}

// Builds the key from RadioIfcKindName, while Add uses the interface's own KindName(). The two
// texts must agree for a kind: otherwise an interface already filed is not found, and adding a
// second one for the device throws.
TZOLRadioIfc* TZOLRadioIfcPool::Find(uint8_t kind, std::u16string_view device) const {
  int index = 0;
  if (!list_.FindText(Key(RadioIfcKindName(kind), device), index)) return nullptr;
  return list_.Object(index).get();
}

TZOLRadioIfc* TZOLRadioIfcPool::Add(std::unique_ptr<TZOLRadioIfc> ifc) {
  // Taken before the move, since ifc no longer holds the interface when the key has been filed.
  TZOLRadioIfc* raw = ifc.get();
  list_.AddText(Key(raw->KindName(), raw->Device()), std::move(ifc));
  return raw;
}

// Each interface is closed before it is freed. Pointers returned by Find and Add, and those held
// by lines, are invalid afterwards.
void TZOLRadioIfcPool::Clear() {
  for (int i = 0; i < list_.Count(); ++i) {
    std::unique_ptr<TZOLRadioIfc>& ifc = list_.Object(i);
    if (!ifc) continue;
    ifc->Close();
    ifc.reset();
  }
  list_.Clear();
}

std::unique_ptr<TZOLRadioIfcLine> CreateRadioLine(TZOLRadioIfcOwner* owner, uint8_t lineId, std::u16string_view spec,
                                                  TZOLRadioIfcPool& pool, const TZOLIfcTextHandler& onLog,
                                                  const TZOLIfcTextHandler& onError, std::u16string& errorText) {
  const uint8_t direction = LineDirection(lineId);
  TZOLLineSpec parsed = ParseLineSpec(spec);
  std::u16string device;
  std::u16string wire;
  NormalizeIfcDevice(parsed.Kind, parsed.DeviceText, parsed.Wire, device, wire);
  // Only the wire is replaced by its normalised form; DeviceText stays as parsed and appears that
  // way in the error text.
  parsed.Wire = wire;

  TZOLRadioIfc* ifc = pool.Find(parsed.Kind, device);
  if (ifc == nullptr) {
    std::unique_ptr<TZOLRadioIfc> created = CreateRadioIfc(owner, parsed.Kind, parsed.DeviceText, device);
    if (!created) throw Exception(u"Can not create the interface " + std::u16string(RadioIfcKindName(parsed.Kind)));
    // The handlers are set only on a new interface, before its first wire is configured. A line
    // that shares an existing interface leaves the handlers of the first line in place.
    created->SetLogHandler(onLog);
    created->SetErrorHandler(onError);
    ifc = pool.Add(std::move(created));
  }

  int32_t handle = -1;
  const int32_t code = ifc->ConfigureWire(direction, parsed.Wire, parsed.Inverted, handle);
  // A refused wire does not remove the interface: even one created just now stays in the pool, and
  // the next line with the same kind and device finds it. On success errorText is left as it was.
  if (code != 0) {
    errorText = std::u16string(direction == ZOL_WIRE_OUTPUT ? u"WRITE" : u"READ") + u": wire \"" +
                std::u16string(RadioIfcKindName(parsed.Kind)) + u":" + parsed.DeviceText + u":" + parsed.Wire + u":" +
                std::u16string(WireModeNames[parsed.Inverted != 0 ? 1 : 0]) + u"\": " + TZOLRadioIfc::CodeText(code);
    return nullptr;
  }
  return std::make_unique<TZOLRadioIfcLine>(lineId, ifc, handle);
}
