#pragma once
// TZOLRadioIfcCm108: the GPIO pins and volume buttons of a CM108-family USB
// sound adapter, through its hidraw node. Outputs (GPIO1..GPIO4) are set by
// 5-byte HID output reports; inputs (VOLUP, VOLDN) are bits of the first byte
// of the 4-byte input reports the adapter sends. One interface is one node
// with up to six wires, one line per wire. Reports are plain reads and writes
// on the opened descriptor, so any descriptor that carries them will do.
// Same thread rules as TZOLRadioIfc; reads never block (O_NONBLOCK).
#include <cstdint>
#include <string>

#include "radio/wiretable.h"

// Wire handles (rows of the wire table).
inline constexpr int32_t ZOL_CM108_WIRE_VOLUP = 0;
inline constexpr int32_t ZOL_CM108_WIRE_VOLDN = 1;
inline constexpr int32_t ZOL_CM108_WIRE_GPIO1 = 2;
inline constexpr int32_t ZOL_CM108_WIRE_GPIO2 = 3;
inline constexpr int32_t ZOL_CM108_WIRE_GPIO3 = 4;
inline constexpr int32_t ZOL_CM108_WIRE_GPIO4 = 5;
inline constexpr int32_t ZOL_CM108_WIRE_COUNT = 6;

inline constexpr int ZOL_CM108_INPUT_REPORT = 4;
inline constexpr int ZOL_CM108_OUTPUT_REPORT = 5;
inline constexpr int ZOL_CM108_BUFFER = 300;

class TZOLRadioIfcCm108 : public TZOLRadioIfcWireTable {
 public:
  TZOLRadioIfcCm108(TZOLRadioIfcOwner* owner, std::u16string deviceText, std::u16string device);

  // Opens the node read-write, non-blocking, close-on-exec; 0 or errno.
  int32_t DoOpen() override;
  // Re-sends the last output report (a replugged adapter gets its pins
  // back); 9 when closed.
  int32_t DoRefresh() override;
  // Empty for 0, else the system's text for the code.
  std::u16string ErrorText(int32_t code) override;
  // Writes {0, 0, active ? bit : 0, bit, 0}; errno, or 5 for a short write.
  int32_t WriteWire(int32_t handle, uint8_t value) override;
  // Takes every report sent since the last read; the newest complete one
  // gives the buttons. errno on failure, -1 at end of file.
  int32_t ReadWire(int32_t handle, int32_t level, uint8_t& value) override;

  uint8_t InputByte() const noexcept { return inputByte_; }

 private:
  int32_t WriteReport(uint8_t bit, bool active);
  int32_t ReadReports();

  // The buffer, the input byte and the last report survive a reopen.
  uint8_t buffer_[ZOL_CM108_BUFFER] = {};
  int32_t fill_ = 0;
  uint8_t inputByte_ = 0;
  uint8_t lastReport_[ZOL_CM108_OUTPUT_REPORT] = {};
  int32_t lastReportLength_ = 0;
};
