#pragma once
// The three radio interfaces without radio hardware, one wire each (handle 0):
// - TZOLRadioIfcVOX (VOX:<threshold>): an input that is active while the
//   capture level passed to the read reaches the threshold;
// - TZOLRadioIfcFILE (FILE:<path>): one wire whose state is the existence of a
//   marker file, so other programs can key the client or follow it;
// - TZOLRadioIfcCTRL (CTRL:CTRL): an input that reads the owner's carrier flag
//   (set by the local command channel).
// Same thread rules as TZOLRadioIfc; the FILE interface blocks only on the
// file system.
#include <string>

#include "radio/radioifc.h"

class TZOLRadioIfcVOX : public TZOLRadioIfc {
 public:
  // Enabled when the device is a 32-bit decimal number >= 0 (the threshold).
  TZOLRadioIfcVOX(TZOLRadioIfcOwner* owner, std::u16string deviceText, std::u16string device);

  int32_t DoOpen() override;     // 0 when enabled, else 2
  int32_t DoClose() override;    // 0
  int32_t DoRefresh() override;  // 0
  TZOLIfcWires GetWires() const override;
  TZOLIfcWires GetWireNames() const override;
  // The system's text for the code (also for 0).
  std::u16string ErrorText(int32_t code) override;
  int32_t WriteWire(int32_t handle, uint8_t value) override;  // 13: never an output
  int32_t ReadWire(int32_t handle, int32_t level, uint8_t& value) override;
  bool IsInverted(int32_t handle) const override { return false; }
  uint8_t WireDirection(int32_t handle) const override { return ZOL_WIRE_INPUT; }
  std::u16string WireName(int32_t handle) const override { return u"VOX"; }
  // Inputs only, any number of them; name and mode ignored.
  int32_t ConfigureWire(uint8_t direction, const std::u16string& name, uint8_t inverted, int32_t& handle) override;

  bool Enabled() const noexcept { return enabled_; }
  int32_t Threshold() const noexcept { return threshold_; }

 private:
  bool enabled_ = false;
  int32_t threshold_ = 0;
};

class TZOLRadioIfcFILE : public TZOLRadioIfc {
 public:
  TZOLRadioIfcFILE(TZOLRadioIfcOwner* owner, std::u16string deviceText, std::u16string device);
  ~TZOLRadioIfcFILE() override;

  // An inverted output creates its file so that it starts inactive.
  int32_t DoOpen() override;
  // An output deletes its file (failures ignored).
  int32_t DoClose() override;
  int32_t DoRefresh() override;
  TZOLIfcWires GetWires() const override;
  TZOLIfcWires GetWireNames() const override;
  // Empty for 0, else the message of the last failure.
  std::u16string ErrorText(int32_t code) override;
  // Active (value XOR inverted): file created; inactive: file deleted.
  int32_t WriteWire(int32_t handle, uint8_t value) override;
  // A directory entry of that name exists, XOR inverted.
  int32_t ReadWire(int32_t handle, int32_t level, uint8_t& value) override;
  // Inputs only: puts the file into the inactive state; a failure is reported.
  void ResetInput(int32_t handle) override;
  bool IsInverted(int32_t handle) const override { return inverted_ != 0; }
  uint8_t WireDirection(int32_t handle) const override { return direction_; }
  std::u16string WireName(int32_t handle) const override { return Device(); }
  // One line per interface, either direction.
  int32_t ConfigureWire(uint8_t direction, const std::u16string& name, uint8_t inverted, int32_t& handle) override;

  const std::string& Path() const noexcept { return path_; }

 private:
  // Creates the marker without following a final symlink and without
  // truncating what is there; 0 or errno.
  int CreateMarker() const noexcept;
  // Removes the marker; 0 (also when it was missing) or errno.
  int DeleteMarker() const noexcept;
  int32_t Failed(std::u16string message);

  std::string path_;
  std::u16string lastError_;
  uint8_t direction_ = ZOL_WIRE_INPUT;
  uint8_t inverted_ = 0;
  uint8_t configured_ = 0;
};

class TZOLRadioIfcCTRL : public TZOLRadioIfc {
 public:
  // Always device "CTRL", whatever device the line specification names.
  TZOLRadioIfcCTRL(TZOLRadioIfcOwner* owner, std::u16string deviceText, std::u16string device);

  int32_t DoOpen() override { return 0; }
  int32_t DoClose() override { return 0; }
  int32_t DoRefresh() override { return 0; }
  TZOLIfcWires GetWires() const override;
  TZOLIfcWires GetWireNames() const override;
  std::u16string ErrorText(int32_t code) override { return {}; }
  int32_t WriteWire(int32_t handle, uint8_t value) override { return 0; }
  // The owner's carrier flag (0 without owner).
  int32_t ReadWire(int32_t handle, int32_t level, uint8_t& value) override;
  // Clears the owner's carrier flag.
  void ResetInput(int32_t handle) override;
  bool IsInverted(int32_t handle) const override { return false; }
  uint8_t WireDirection(int32_t handle) const override { return ZOL_WIRE_INPUT; }
  std::u16string WireName(int32_t handle) const override { return u"CTRL"; }
  // One input line per interface.
  int32_t ConfigureWire(uint8_t direction, const std::u16string& name, uint8_t inverted, int32_t& handle) override;

 private:
  uint8_t configured_ = 0;
};
