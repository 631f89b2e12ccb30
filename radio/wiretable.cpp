/*
 * Keeps a driver's per-wire state in two arrays parallel to its table, so that one handle, the row
 * index, reaches name, direction, inversion and use alike. ConfigureWire claims a row and records
 * its inversion, which the header's inline helpers then apply. Nothing here opens the descriptor;
 * DoClose releases it, also from the destructor.
 */
#include "radio/wiretable.h"

#include "base/fileops.h"
#include "base/hostname.h"

// The span does not copy the rows, so the table must outlive this object.
TZOLRadioIfcWireTable::TZOLRadioIfcWireTable(TZOLRadioIfcOwner* owner, std::u16string deviceText,
                                             std::u16string device, std::span<const TZOLIfcWireCmdRec> table)
    : TZOLRadioIfc(owner, std::move(deviceText), device, device),
      table_(table),
      inverted_(table.size(), 0),
      used_(table.size(), 0) {}

// Not virtual here: the descriptor is this class's own to release.
TZOLRadioIfcWireTable::~TZOLRadioIfcWireTable() { TZOLRadioIfcWireTable::DoClose(); }

int32_t TZOLRadioIfcWireTable::DoClose() {
  CloseFdVar(fd_);
  return 0;
}

TZOLIfcWires TZOLRadioIfcWireTable::GetWires() const {
  TZOLIfcWires wires;
  for (const TZOLIfcWireCmdRec& w : table_)
    wires.push_back({std::u16string(w.Name), w.Output ? ZOL_WIRE_CAP_WRITE : ZOL_WIRE_CAP_READ});
  return wires;
}

int32_t TZOLRadioIfcWireTable::ConfigureWire(uint8_t direction, const std::u16string& name, uint8_t inverted,
                                             int32_t& handle) {
  const std::u16string upper = AsciiUpperCaseU(name);
  for (size_t h = 0; h < table_.size(); ++h) {
    if (table_[h].Name != upper) continue;
    // Tested before the direction: a claimed wire reports used even when the direction is wrong
    // too.
    if (used_[h] != 0) return ZOL_IFC_WIRE_USED;
    if ((direction == ZOL_WIRE_OUTPUT) != table_[h].Output) return ZOL_IFC_WIRE_ACCESS;
    inverted_[h] = inverted == 1 ? 1 : 0;
    used_[h] = 1;
    handle = static_cast<int32_t>(h);
    return ZOL_IFC_OK;
  }
  return ZOL_IFC_WIRE_NOT_FOUND;
}
