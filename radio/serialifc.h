#pragma once
// TZOLRadioIfcCom: the modem control lines of a serial port as radio wires.
// RTS, DTR and LE key the transmitter; CTS, DCD, DSR, RING, ST and SR carry
// the carrier detect. No data is sent or received on the port. One interface
// is one port with up to nine wires, one line per wire.
// Same thread rules as TZOLRadioIfc; calls block only on the port's driver.
//
// The modem-line requests (TIOCMGET, TIOCMSET) go through one process-wide
// hook so that tests can put a fake modem behind a pty (ptys refuse them);
// production never sets it.
#include <cstdint>
#include <string>

#include "radio/wiretable.h"

// ---- serial helpers ----

// Opens the port (close-on-exec is always added); 0 with fd, or errno.
int SerialOpen(const std::string& path, int flags, int& fd) noexcept;
// TIOCMGET: 0 with the modem word, or errno.
int SerialGetModemLines(int fd, int& word) noexcept;
// TIOCMSET: 0 or errno.
int SerialSetModemLines(int fd, int word) noexcept;
// Closes the descriptor; 0.
int SerialClose(int fd) noexcept;
// "Serial port error [<code>]: <system text>".
std::u16string FormatSerialError(int32_t code);

// The request is TIOCMGET or TIOCMSET; result 0 or an errno value.
using TSerialModemIoctl = int (*)(int fd, unsigned long request, int* word);
// Installs the hook (nullptr: the system's ioctl again); returns the previous one.
TSerialModemIoctl SetSerialModemIoctl(TSerialModemIoctl hook) noexcept;

// Wire handles (rows of the wire table).
inline constexpr int32_t ZOL_COM_WIRE_ST = 0;
inline constexpr int32_t ZOL_COM_WIRE_SR = 1;
inline constexpr int32_t ZOL_COM_WIRE_CTS = 2;
inline constexpr int32_t ZOL_COM_WIRE_DCD = 3;
inline constexpr int32_t ZOL_COM_WIRE_RING = 4;
inline constexpr int32_t ZOL_COM_WIRE_DSR = 5;
inline constexpr int32_t ZOL_COM_WIRE_LE = 6;
inline constexpr int32_t ZOL_COM_WIRE_DTR = 7;
inline constexpr int32_t ZOL_COM_WIRE_RTS = 8;
inline constexpr int32_t ZOL_COM_WIRE_COUNT = 9;

class TZOLRadioIfcCom : public TZOLRadioIfcWireTable {
 public:
  TZOLRadioIfcCom(TZOLRadioIfcOwner* owner, std::u16string deviceText, std::u16string device);

  // Opens the port raw at 9600 baud with HUPCL and CLOCAL, then drives every
  // output to its inactive level (RTS and DTR dropped unless an inverted
  // wire wants them up), so the transmitter is not keyed by the open.
  int32_t DoOpen() override;
  // Reads CTS: proves the port still answers. (Closing the port lets HUPCL
  // drop DTR and RTS.)
  int32_t DoRefresh() override;
  // Empty for 0, else FormatSerialError.
  std::u16string ErrorText(int32_t code) override;
  // Sets or clears the wire's bit (value XOR inverted), other bits unchanged.
  int32_t WriteWire(int32_t handle, uint8_t value) override;
  // The wire's bit XOR inverted; unconfigured input wires read uninverted.
  int32_t ReadWire(int32_t handle, int32_t level, uint8_t& value) override;
};
