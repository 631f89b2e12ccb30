#pragma once
// TZOLRadioIfcWireTable: the common part of the drivers whose device is one
// file descriptor with a fixed table of wires (the modem lines of a serial
// port, the pins and buttons of a CM108 adapter): the descriptor, the table
// of names, bits and directions, and which wires are configured and
// inverted. The drivers add opening, the check and the wire routines. Same
// thread rules as TZOLRadioIfc.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "radio/radioifc.h"

// One row of a driver's wire table; the row index is the wire's handle.
struct TZOLIfcWireCmdRec {
  std::u16string_view Name;
  int Bit;      // the device's bit for this wire
  bool Output;  // written (true) or read (false)
};

class TZOLRadioIfcWireTable : public TZOLRadioIfc {
 public:
  // Closes the descriptor when it is still open.
  ~TZOLRadioIfcWireTable() override;

  // Closes the descriptor; 0.
  int32_t DoClose() override;
  // Every wire of the table in handle order: inputs readable, outputs writable.
  TZOLIfcWires GetWires() const override;
  TZOLIfcWires GetWireNames() const override { return GetWires(); }
  bool IsInverted(int32_t handle) const override {
    return Valid(handle) && inverted_[static_cast<size_t>(handle)] != 0;
  }
  uint8_t WireDirection(int32_t handle) const override {
    return Valid(handle) && table_[static_cast<size_t>(handle)].Output ? ZOL_WIRE_OUTPUT : ZOL_WIRE_INPUT;
  }
  std::u16string WireName(int32_t handle) const override {
    return Valid(handle) ? std::u16string(table_[static_cast<size_t>(handle)].Name) : u"";
  }
  // The name is matched without regard to ASCII case: 3 no such wire, 4
  // configured already, 5 it cannot be used in that direction; else 0 with
  // the handle.
  int32_t ConfigureWire(uint8_t direction, const std::u16string& name, uint8_t inverted,
                        int32_t& handle) override;

  int Fd() const noexcept { return fd_; }

 protected:
  TZOLRadioIfcWireTable(TZOLRadioIfcOwner* owner, std::u16string deviceText, std::u16string device,
                        std::span<const TZOLIfcWireCmdRec> table);

  bool Valid(int32_t handle) const noexcept { return handle >= 0 && static_cast<size_t>(handle) < table_.size(); }
  bool IsInput(int32_t handle) const noexcept { return Valid(handle) && WireDirection(handle) == ZOL_WIRE_INPUT; }
  bool IsOutput(int32_t handle) const noexcept { return WireDirection(handle) == ZOL_WIRE_OUTPUT; }
  bool Used(int32_t handle) const noexcept { return Valid(handle) && used_[static_cast<size_t>(handle)] != 0; }
  // The wire's bit of a valid handle.
  int Bit(int32_t handle) const noexcept { return table_[static_cast<size_t>(handle)].Bit; }
  // The value a device word gives the wire (its bit XOR inverted).
  uint8_t ValueOf(int32_t handle, int word) const noexcept {
    return static_cast<uint8_t>(((word & Bit(handle)) != 0) != IsInverted(handle));
  }
  // The level a written value gives the wire (value XOR inverted).
  bool LevelOf(int32_t handle, uint8_t value) const noexcept { return (value != 0) != IsInverted(handle); }

  int fd_ = -1;

 private:
  std::span<const TZOLIfcWireCmdRec> table_;
  std::vector<uint8_t> inverted_;
  std::vector<uint8_t> used_;
};
