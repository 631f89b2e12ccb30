/*
 * Turns the modem control lines of a serial port into on/off wires. DoOpen opens the port, sets
 * raw mode and drops the outputs, and keeps the descriptor only when all of that has worked.
 * WriteWire and ReadWire then fetch the whole modem word and work on the single bit that belongs
 * to the handle. Results are 0 or an errno value, which ErrorText turns into a message.
 */
#include "radio/serialifc.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/charset.h"
#include "base/fileops.h"

namespace {

int SystemModemIoctl(int fd, unsigned long request, int* word) {
  return ioctl(fd, request, word) == 0 ? 0 : errno;
}

// Atomic, so the hook can be swapped while another thread is loading it. It is never null, because
// SetSerialModemIoctl replaces nullptr with the system call.
std::atomic<TSerialModemIoctl> g_modemIoctl{&SystemModemIoctl};

// A row's index is its wire handle, so the order must match the ZOL_COM_WIRE_ constants. The last
// field marks an output.
constexpr TZOLIfcWireCmdRec kComWires[ZOL_COM_WIRE_COUNT] = {
    {u"ST", TIOCM_ST, false},   {u"SR", TIOCM_SR, false},   {u"CTS", TIOCM_CTS, false},
    {u"DCD", TIOCM_CAR, false}, {u"RING", TIOCM_RNG, false}, {u"DSR", TIOCM_DSR, false},
    {u"LE", TIOCM_LE, true},    {u"DTR", TIOCM_DTR, true},  {u"RTS", TIOCM_RTS, true},
};

}  // namespace

int SerialOpen(const std::string& path, int flags, int& fd) noexcept {
  fd = OpenCloexecNoIntr(path.c_str(), flags);
  return fd >= 0 ? 0 : errno;
}

int SerialGetModemLines(int fd, int& word) noexcept {
  int w = 0;
  const int code = g_modemIoctl.load()(fd, TIOCMGET, &w);
  // On failure the caller's word stays as it was.
  if (code == 0) word = w;
  return code;
}

// TIOCMSET replaces the state of all settable lines at once, so the word must start from a fresh
// SerialGetModemLines.
int SerialSetModemLines(int fd, int word) noexcept { return g_modemIoctl.load()(fd, TIOCMSET, &word); }

int SerialClose(int fd) noexcept {
  close(fd);
  return 0;
}

std::u16string FormatSerialError(int32_t code) {
  char head[48];
  std::snprintf(head, sizeof head, "Serial port error [%d]: ", static_cast<int>(code));
  return SysToWide(std::string(head) + SysErrorTextA(code));
}

TSerialModemIoctl SetSerialModemIoctl(TSerialModemIoctl hook) noexcept {
  return g_modemIoctl.exchange(hook != nullptr ? hook : &SystemModemIoctl);
}

// ---- TZOLRadioIfcCom ----

TZOLRadioIfcCom::TZOLRadioIfcCom(TZOLRadioIfcOwner* owner, std::u16string deviceText, std::u16string device)
    : TZOLRadioIfcWireTable(owner, std::move(deviceText), std::move(device), kComWires) {
  SetKind(ZOL_IFC_KIND_COM, u"COM");
}

int32_t TZOLRadioIfcCom::DoOpen() {
  int fd = -1;
  // O_NONBLOCK keeps the open from waiting for carrier, and O_NOCTTY keeps the port from becoming
  // the controlling terminal.
  int code = SerialOpen(EncodeUtf8(DeviceText()), O_RDWR | O_NOCTTY | O_NONBLOCK, fd);
  if (code != 0) return code;

  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    // Saved before SerialClose, since close may overwrite errno.
    code = errno;
    SerialClose(fd);
    return code;
  }
  cfmakeraw(&tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  // CLOCAL makes the driver ignore carrier loss, which matters here because DCD is just another
  // wire.
  tio.c_cflag |= HUPCL | CLOCAL;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    code = errno;
    SerialClose(fd);
    return code;
  }

  // The kernel raises DTR and RTS when a port opens; a transmitter keyed by
  // either must not go on the air before the first write, so every output is
  // put to its inactive level at once. A port whose lines cannot be set is
  // of no use as a radio interface.
  int word = 0;
  code = SerialGetModemLines(fd, word);
  if (code == 0) {
    for (int32_t h = 0; h < ZOL_COM_WIRE_COUNT; ++h) {
      const TZOLIfcWireCmdRec& w = kComWires[h];
      // LE is left alone unless it is configured, while DTR and RTS are driven even when unused.
      if (!w.Output || (h == ZOL_COM_WIRE_LE && !Used(h))) continue;
      // Value 0 means inactive, so an inverted wire gets its bit set here and a plain one gets it
      // cleared.
      if (LevelOf(h, 0))
        word |= w.Bit;
      else
        word &= ~w.Bit;
    }
    code = SerialSetModemLines(fd, word);
  }
  if (code != 0) {
    SerialClose(fd);
    return code;
  }
  fd_ = fd;
  return 0;
}

int32_t TZOLRadioIfcCom::DoRefresh() {
  uint8_t value = 0;
  return ReadWire(ZOL_COM_WIRE_CTS, 0, value);
}

std::u16string TZOLRadioIfcCom::ErrorText(int32_t code) {
  if (code == 0) return u"";
  return FormatSerialError(code);
}

int32_t TZOLRadioIfcCom::WriteWire(int32_t handle, uint8_t value) {
  if (!IsOutput(handle)) return EINVAL;
  if (fd_ == -1) return EBADF;
  int word = 0;
  int code = SerialGetModemLines(fd_, word);
  if (code != 0) return code;
  // With DTR and RTS both up, writing 0 to a plain RTS clears only its bit and DTR stays up. The
  // read and the set are two separate requests, so concurrent writers to one port must be
  // serialised by the caller.
  if (LevelOf(handle, value))
    word |= Bit(handle);
  else
    word &= ~Bit(handle);
  return SerialSetModemLines(fd_, word);
}

int32_t TZOLRadioIfcCom::ReadWire(int32_t handle, int32_t, uint8_t& value) {
  if (!IsInput(handle)) return EINVAL;
  if (fd_ == -1) return EBADF;
  int word = 0;
  const int code = SerialGetModemLines(fd_, word);
  if (code != 0) return code;
  value = ValueOf(handle, word);
  return 0;
}
