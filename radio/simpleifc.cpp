/*
 * Provides three radio interfaces that have one wire each and keep no device open. VOX compares an
 * audio level with a threshold, FILE uses the existence of a marker file, and CTRL reads a carrier
 * flag held by the owner. ConfigureWire comes first, as it fixes the direction and inversion that
 * the FILE methods rely on. FILE failures return -1 with the text kept in lastError_, while VOX
 * works with errno values.
 */
#include "radio/simpleifc.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/charset.h"
#include "base/fileops.h"
#include "base/numbers.h"

// ---- VOX ----

TZOLRadioIfcVOX::TZOLRadioIfcVOX(TZOLRadioIfcOwner* owner, std::u16string deviceText, std::u16string device)
    : TZOLRadioIfc(owner, std::move(deviceText), device, device) {
  SetKind(ZOL_IFC_KIND_VOX, u"VOX");
  int32_t threshold = 0;
  // A negative number switches the interface off: "-1" parses but leaves enabled_ false, so DoOpen
  // returns ENOENT. Text that is not a number leaves both members at their defaults.
  if (TryStrToInt32W(Device(), threshold)) {
    threshold_ = threshold;
    enabled_ = threshold >= 0;
  }
}

int32_t TZOLRadioIfcVOX::DoOpen() { return enabled_ ? 0 : ENOENT; }
int32_t TZOLRadioIfcVOX::DoClose() { return 0; }
int32_t TZOLRadioIfcVOX::DoRefresh() { return 0; }

TZOLIfcWires TZOLRadioIfcVOX::GetWires() const { return {{u"VOX", ZOL_WIRE_CAP_READ}}; }
TZOLIfcWires TZOLRadioIfcVOX::GetWireNames() const { return GetWires(); }

std::u16string TZOLRadioIfcVOX::ErrorText(int32_t code) { return SysErrorTextW(code); }

int32_t TZOLRadioIfcVOX::WriteWire(int32_t, uint8_t) { return EACCES; }

int32_t TZOLRadioIfcVOX::ReadWire(int32_t, int32_t level, uint8_t& value) {
  // The threshold itself counts as active: with 500, a level of 500 reads 1 and 499 reads 0. A
  // threshold of 0 is met even by level 0.
  value = (enabled_ && level >= threshold_) ? 1 : 0;
  return 0;
}

// Nothing records that the wire is taken, so it can be configured repeatedly. The inversion
// argument is ignored, and ReadWire reports the plain comparison.
int32_t TZOLRadioIfcVOX::ConfigureWire(uint8_t direction, const std::u16string&, uint8_t, int32_t& handle) {
  if (direction == ZOL_WIRE_OUTPUT) return ZOL_IFC_WIRE_ACCESS;
  handle = 0;
  return 0;
}

// ---- FILE ----

TZOLRadioIfcFILE::TZOLRadioIfcFILE(TZOLRadioIfcOwner* owner, std::u16string deviceText, std::u16string device)
    : TZOLRadioIfc(owner, std::move(deviceText), device, device), path_(WideToSys(device)) {
  SetKind(ZOL_IFC_KIND_FILE, u"FILE");
}

// Close has to run here, because from the base destructor virtual calls would no longer reach this
// class's DoClose.
TZOLRadioIfcFILE::~TZOLRadioIfcFILE() { Close(); }

int TZOLRadioIfcFILE::CreateMarker() const noexcept {
  // An empty path cannot be created and is an error, whereas DeleteMarker treats it as nothing to
  // do.
  if (path_.empty()) return ENOENT;
  // O_NOFOLLOW: a symlink planted at the marker's name is refused (ELOOP)
  // instead of creating or touching its target. No O_TRUNC: only the
  // existence counts, and a file that is there keeps its contents.
  // O_NONBLOCK: a FIFO at that name cannot hang the caller.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int TZOLRadioIfcFILE::DeleteMarker() const noexcept {
  if (path_.empty()) return 0;
  // A marker that is already gone counts as deleted, so switching off twice succeeds.
  if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

// Stores the text and returns a plain -1. ErrorText returns that text for any nonzero code, so
// lastError_ must be set before the failure is reported.
int32_t TZOLRadioIfcFILE::Failed(std::u16string message) {
  lastError_ = std::move(message);
  return -1;
}

int32_t TZOLRadioIfcFILE::DoOpen() {
  // For an inverted output the file's presence means inactive, so it has to exist as soon as the
  // interface opens.
  if (direction_ == ZOL_WIRE_OUTPUT && inverted_ != 0) {
    const int err = CreateMarker();
    if (err != 0) return Failed(SysToWide(FileCreateErrorText(err, path_)));
  }
  lastError_.clear();
  return 0;
}

int32_t TZOLRadioIfcFILE::DoClose() {
  if (direction_ == ZOL_WIRE_OUTPUT) DeleteMarker();
  return 0;
}

int32_t TZOLRadioIfcFILE::DoRefresh() {
  uint8_t value = 0;
  // ReadWire returns 0 in every case, so a refresh of this interface does not fail.
  return ReadWire(0, 0, value);
}

TZOLIfcWires TZOLRadioIfcFILE::GetWires() const { return {{u"FILE", ZOL_WIRE_CAP_READ | ZOL_WIRE_CAP_WRITE}}; }
TZOLIfcWires TZOLRadioIfcFILE::GetWireNames() const { return GetWires(); }

std::u16string TZOLRadioIfcFILE::ErrorText(int32_t code) { return code == 0 ? std::u16string() : lastError_; }

int32_t TZOLRadioIfcFILE::WriteWire(int32_t, uint8_t value) {
  // Value 1 creates the file on a plain wire and deletes it on an inverted one; value 0 does the
  // opposite.
  const bool active = (value != 0) != (inverted_ != 0);
  if (active) {
    const int err = CreateMarker();
    if (err != 0) return Failed(SysToWide(FileCreateErrorText(err, path_)));
  } else {
    const int err = DeleteMarker();
    if (err != 0) return Failed(SysToWide(FileDeleteErrorText(err, path_)));
  }
  return 0;
}

int32_t TZOLRadioIfcFILE::ReadWire(int32_t, int32_t, uint8_t& value) {
  struct stat st {};
  // lstat looks at the name itself, so even a dangling symlink counts as existing. Any lstat
  // error, not just a missing file, reads as absent.
  const bool exists = !path_.empty() && ::lstat(path_.c_str(), &st) == 0;
  value = (exists != (inverted_ != 0)) ? 1 : 0;
  return 0;
}

void TZOLRadioIfcFILE::ResetInput(int32_t) {
  // An output's marker belongs to WriteWire, so a reset leaves it alone.
  if (direction_ != ZOL_WIRE_INPUT) return;
  int err = 0;
  std::u16string message;
  // Inactive means present for an inverted input and absent for a plain one, so the reset creates
  // or deletes accordingly.
  if (inverted_ != 0) {
    err = CreateMarker();
    if (err == EEXIST) err = 0;
    if (err != 0) message = SysToWide(FileCreateErrorText(err, path_));
  } else {
    err = DeleteMarker();
    if (err != 0) message = SysToWide(FileDeleteErrorText(err, path_));
  }
  if (err == 0) return;
  // There is no result to return, so the failure is recorded and reported from here.
  SetLastCode(err);
  lastError_ = message;
  ReportError(message);
}

int32_t TZOLRadioIfcFILE::ConfigureWire(uint8_t direction, const std::u16string&, uint8_t inverted, int32_t& handle) {
  // One marker file can serve one wire only, so a second request is refused.
  if (configured_ != 0) return ZOL_IFC_WIRE_USED;
  // Any direction other than output becomes input, and only an inverted value of exactly 1
  // inverts; 2 would count as plain.
  direction_ = direction == ZOL_WIRE_OUTPUT ? ZOL_WIRE_OUTPUT : ZOL_WIRE_INPUT;
  inverted_ = inverted == 1 ? 1 : 0;
  handle = 0;
  configured_ = 1;
  return 0;
}

// ---- CTRL ----

TZOLRadioIfcCTRL::TZOLRadioIfcCTRL(TZOLRadioIfcOwner* owner, std::u16string, std::u16string)
    : TZOLRadioIfc(owner, u"CTRL", u"CTRL", u"CTRL") {
  SetKind(ZOL_IFC_KIND_CTRL, u"CTRL");
}

TZOLIfcWires TZOLRadioIfcCTRL::GetWires() const { return {{u"CTRL", ZOL_WIRE_CAP_READ}}; }
TZOLIfcWires TZOLRadioIfcCTRL::GetWireNames() const { return GetWires(); }

int32_t TZOLRadioIfcCTRL::ReadWire(int32_t, int32_t, uint8_t& value) {
  // Without an owner the wire reads 0.
  value = (Owner() != nullptr && Owner()->GetCtrlCarrier()) ? 1 : 0;
  return 0;
}

void TZOLRadioIfcCTRL::ResetInput(int32_t) {
  // Clears the flag in the owner, so the next ReadWire gives 0 unless the carrier has been set
  // again.
  if (Owner() != nullptr) Owner()->ClearCtrlCarrier();
}

int32_t TZOLRadioIfcCTRL::ConfigureWire(uint8_t direction, const std::u16string&, uint8_t, int32_t& handle) {
  // Checked before the used test, so a refused output request does not take up the single wire.
  if (direction == ZOL_WIRE_OUTPUT) return ZOL_IFC_WIRE_ACCESS;
  if (configured_ != 0) return ZOL_IFC_WIRE_USED;
  configured_ = 1;
  handle = 0;
  return 0;
}
