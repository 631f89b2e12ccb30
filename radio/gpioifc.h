#pragma once
// TZOLRadioIfcGPIO: one GPIO pin driven through the kernel's sysfs GPIO files
// in the installed naming scheme (base/gpioscheme.h): exported and set up at
// every open, unexported at every close. Plus the sysfs file operations it
// is built on. Same thread rules as TZOLRadioIfc; the operations block on the
// sysfs files and, while a pin is being exported, on sleeps of 20 ms up to
// the export time-out.
//
// The sysfs tree is found under an optional root directory put before the
// scheme's base directory; it is empty in production and lets tests point
// the driver at a fake tree.
#include <cstdint>
#include <string>
#include <string_view>

#include "radio/radioifc.h"

// The root put before the scheme's base directory ("" = the real tree).
void SetGpioSysfsRoot(std::u16string_view root);
std::u16string GpioSysfsRoot();
// Root + the scheme's base directory, with a trailing "/".
std::u16string GpioBaseDir();

// Writes the pin number to "export". Errors become exceptions whose message
// starts with "GPIO_Export: "; returns 16 when the pin was exported already,
// 5 for a short write, else 0. An empty number writes nothing.
int GpioExport(std::u16string_view pinNumber);
// The same with "unexport"; every error is swallowed.
void GpioUnexport(std::u16string_view pinNumber) noexcept;
// The pin's directory exists and its direction file opens for writing.
bool GpioIsExported(std::u16string_view pinName) noexcept;
// Waits (20 ms steps) until exported or the export time-out has passed,
// then 10 ms more and one last test.
bool GpioWaitExported(std::u16string_view pinName);
// Writes the scheme's input or output word to the direction file.
void GpioSetDirection(std::u16string_view pinName, bool input);
// Makes the pin an output at the given raw level in one step ("high"/"low"),
// for layouts that understand it (those with an active-low file).
void GpioSetOutputLevel(std::u16string_view pinName, bool high);
// Writes "1" or "0" to the active-low file.
void GpioSetActiveLow(std::u16string_view pinName, bool value);
// Writes "1" or "0" to the value file.
void GpioWriteValue(std::u16string_view pinName, bool value);
// True when the value file holds "1" (trimmed).
bool GpioReadValue(std::u16string_view pinName);

class TZOLRadioIfcGPIO : public TZOLRadioIfc {
 public:
  // deviceText is the pin number written to export; device is the pin name.
  TZOLRadioIfcGPIO(TZOLRadioIfcOwner* owner, std::u16string deviceText, std::u16string device);
  ~TZOLRadioIfcGPIO() override;

  // Exports the pin, waits for it and sets it up; an output starts at its
  // inactive level. -1 with the message on failure (the pin is unexported).
  int32_t DoOpen() override;
  // Active-low off, input, unexport.
  int32_t DoClose() override;
  // Reads the value file.
  int32_t DoRefresh() override;
  TZOLIfcWires GetWires() const override;
  TZOLIfcWires GetWireNames() const override;
  // Empty for 0, else the last failure's message.
  std::u16string ErrorText(int32_t code) override;
  int32_t WriteWire(int32_t handle, uint8_t value) override;
  int32_t ReadWire(int32_t handle, int32_t level, uint8_t& value) override;
  bool IsInverted(int32_t handle) const override { return inverted_ != 0; }
  uint8_t WireDirection(int32_t handle) const override { return direction_; }
  std::u16string WireName(int32_t handle) const override { return pinName_; }
  // One line per pin, either direction; 4 for a second one.
  int32_t ConfigureWire(uint8_t direction, const std::u16string& name, uint8_t inverted,
                        int32_t& handle) override;

  const std::u16string& LastErrorMessage() const noexcept { return lastError_; }

 private:
  int32_t Failed(const std::exception& e);

  std::u16string pinName_;
  std::u16string lastError_;
  uint8_t direction_ = ZOL_WIRE_INPUT;
  uint8_t inverted_ = 0;
  uint8_t configured_ = 0;
};
