/*
 * Drives output pins and reads buttons through one non-blocking descriptor. A write builds a
 * report for a single pin and remembers it once it was sent whole, so that DoRefresh can repeat
 * it. A read collects bytes in buffer_, keeps the first byte of the newest complete report in
 * inputByte_ and takes the wire's value from there.
 */
#include "radio/cm108ifc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/charset.h"
#include "base/fileops.h"

namespace {

// Bit: the button's bit of the input byte, or the pin's data and mask bit.
constexpr TZOLIfcWireCmdRec kCm108Wires[ZOL_CM108_WIRE_COUNT] = {
    {u"VOLUP", 1, false}, {u"VOLDN", 2, false}, {u"GPIO1", 1, true},
    {u"GPIO2", 2, true},  {u"GPIO3", 4, true},  {u"GPIO4", 8, true},
};

}  // namespace

// A wire handle is a row number of kCm108Wires, so the rows must stay in the order of the
// ZOL_CM108_WIRE constants.
TZOLRadioIfcCm108::TZOLRadioIfcCm108(TZOLRadioIfcOwner* owner, std::u16string deviceText, std::u16string device)
    : TZOLRadioIfcWireTable(owner, std::move(deviceText), std::move(device), kCm108Wires) {
  SetKind(ZOL_IFC_KIND_CM108, u"CM108");
}

int32_t TZOLRadioIfcCm108::DoOpen() {
  const int fd = open(WideToSys(Device()).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fd_ = -1;
    return errno;
  }
  fd_ = fd;
  return 0;
}

int32_t TZOLRadioIfcCm108::DoRefresh() {
  if (fd_ == -1) return EBADF;
  // The length stays 0 until a first report has been written, so there is nothing to repeat and
  // that counts as success.
  if (lastReportLength_ != ZOL_CM108_OUTPUT_REPORT) return 0;
  const ssize_t n = write(fd_, lastReport_, ZOL_CM108_OUTPUT_REPORT);
  if (n < 0) return errno;
  return n == ZOL_CM108_OUTPUT_REPORT ? 0 : EIO;
}

std::u16string TZOLRadioIfcCm108::ErrorText(int32_t code) {
  if (code == 0) return u"";
  return SysErrorTextW(code);
}

int32_t TZOLRadioIfcCm108::WriteReport(uint8_t bit, bool active) {
  if (fd_ == -1) return EBADF;
  // The fourth byte is the mask, the third the level: GPIO3 (bit 4) is {0, 0, 4, 4, 0} when active
  // and {0, 0, 0, 4, 0} when not.
  const uint8_t report[ZOL_CM108_OUTPUT_REPORT] = {0, 0, static_cast<uint8_t>(active ? bit : 0), bit, 0};
  const ssize_t n = write(fd_, report, sizeof report);
  if (n < 0) return errno;
  if (n != ZOL_CM108_OUTPUT_REPORT) return EIO;
  std::memcpy(lastReport_, report, sizeof report);
  lastReportLength_ = ZOL_CM108_OUTPUT_REPORT;
  return 0;
}

int32_t TZOLRadioIfcCm108::ReadReports() {
  if (fd_ == -1) return EBADF;
  for (;;) {
    if (fill_ >= ZOL_CM108_INPUT_REPORT) {
      // With 10 bytes held, whole is 8, the newest complete report starts at 4, and the 2 bytes of
      // an unfinished one move to the front. Fewer than 4 bytes then remain, so the read below has
      // room for at least 297.
      const int32_t whole = fill_ / ZOL_CM108_INPUT_REPORT * ZOL_CM108_INPUT_REPORT;
      inputByte_ = buffer_[whole - ZOL_CM108_INPUT_REPORT];
      std::memmove(buffer_, buffer_ + whole, static_cast<size_t>(fill_ - whole));
      fill_ -= whole;
    }
    const ssize_t n = read(fd_, buffer_ + fill_, static_cast<size_t>(ZOL_CM108_BUFFER - fill_));
    if (n < 0) {
      // Running out of waiting data is the normal end of the loop, not an error.
      if (errno == EAGAIN || errno == EINPROGRESS) return 0;
      return errno;
    }
    if (n == 0) return -1;
    fill_ += static_cast<int32_t>(n);
    // A lone report stays in the buffer until the next read takes it.
    if (fill_ == ZOL_CM108_INPUT_REPORT) return 0;
  }
}

int32_t TZOLRadioIfcCm108::WriteWire(int32_t handle, uint8_t value) {
  if (!IsOutput(handle)) return EINVAL;
  return WriteReport(static_cast<uint8_t>(Bit(handle)), LevelOf(handle, value));
}

int32_t TZOLRadioIfcCm108::ReadWire(int32_t handle, int32_t, uint8_t& value) {
  if (!IsInput(handle)) return EINVAL;
  const int32_t code = ReadReports();
  if (code != 0) return code;
  value = ValueOf(handle, inputByte_);
  return 0;
}
