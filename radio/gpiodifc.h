#pragma once
// TZOLRadioIfcGpioDev: GPIO lines of one GPIO chip (/dev/gpiochipN) through
// libgpiod's version-1 interface, which is loaded at run time: without it
// the GPIODEV kind is unavailable. One interface is one chip carrying any
// number of wires, each a line named by its offset or its name; lines are
// requested at every open and released, as bias-free inputs, at every close.
// Same thread rules as TZOLRadioIfc; calls block only inside the library.
//
// The loader is process-wide: LoadGpiod runs once at start-up before any
// configuration is read (and before threads), UnloadGpiod at the end.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "radio/radioifc.h"

// Loads "libgpiod.so", else "libgpiod.so.2"; a library that lacks one of the
// version-1 functions is closed and the next name tried. Registers the
// GPIODEV availability test. True when a library with every function is loaded.
bool LoadGpiod();
// The same with the given library names, tried in order (tests name a fake).
bool LoadGpiodFrom(std::initializer_list<const char*> names);
// Closes the library; GPIODEV becomes unavailable.
void UnloadGpiod() noexcept;
// True while a library with every function is loaded.
bool IsGpiodLoaded() noexcept;

// Consumer label of every requested line: "quendrixclient." + the process id.
// Called at start-up and again once the daemon's process exists.
void SetGpioConsumerLabel();
std::string GpioConsumerLabel();

// The chip path of a device: the library's lookup ("/dev/" + the chip's
// name), else "/dev/gpiochip" + N for a number, a path starting with "/"
// unchanged, anything else "/dev/" + device.
std::u16string NormalizeGpioChipPath(const std::u16string& device);

struct gpiod_chip;
struct gpiod_line;

struct TZOLRadioIfcGpioDevWireData {
  std::string Name;            // the line's name (system charset); empty when numbered
  gpiod_line* Line = nullptr;  // while requested
  int32_t Number = -1;         // the configured offset; -1 when named
  int32_t Offset = -1;         // resolved at the last open; -1 when not open
  uint8_t Output = 0;
  uint8_t Inverted = 0;        // requested active-low
};

class TZOLRadioIfcGpioDev : public TZOLRadioIfc {
 public:
  TZOLRadioIfcGpioDev(TZOLRadioIfcOwner* owner, std::u16string deviceText, std::u16string device);
  ~TZOLRadioIfcGpioDev() override;

  // Opens the chip and requests every wire's line; a wire that cannot be had
  // is reported on its own and stays without a line (its reads and writes
  // give 22). Fails only when the chip cannot be opened.
  int32_t DoOpen() override;
  // Releases every line (left as bias-free inputs) and closes the chip.
  int32_t DoClose() override;
  // Asks the chip for its line count: fails when the chip is gone.
  int32_t DoRefresh() override;
  TZOLIfcWires GetWires() const override;
  TZOLIfcWires GetWireNames() const override;
  // The system's text for the code (also for 0).
  std::u16string ErrorText(int32_t code) override;
  int32_t WriteWire(int32_t handle, uint8_t value) override;
  int32_t ReadWire(int32_t handle, int32_t level, uint8_t& value) override;
  bool IsInverted(int32_t handle) const override;
  uint8_t WireDirection(int32_t handle) const override;
  // The line's name, or its number in decimal.
  std::u16string WireName(int32_t handle) const override;
  // A number or a line name; checked against the chip when it can be
  // opened. 3 no such line, 4 configured already or used elsewhere, 5 the
  // line refuses the direction. Throws "Wire has no name and no number".
  int32_t ConfigureWire(uint8_t direction, const std::u16string& name, uint8_t inverted,
                        int32_t& handle) override;

  int32_t OpenedCount() const noexcept { return opened_; }
  const std::vector<TZOLRadioIfcGpioDevWireData>& Wires() const noexcept { return wires_; }

 private:
  // Reports one unusable wire at open.
  void WireFailed(std::u16string text);

  gpiod_chip* chip_ = nullptr;
  int32_t opened_ = 0;
  std::vector<TZOLRadioIfcGpioDevWireData> wires_;
};
