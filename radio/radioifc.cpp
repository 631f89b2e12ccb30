/*
 * Runs the closed, open and failed states of a radio device and binds single wires to it. A line's
 * WriteValue and ReadValue first call EnsureOpen, which may open the device, and then the driver;
 * a driver error goes through Fail, which marks the interface failed and reports it. When a failed
 * device opens again, the interface calls Reapply on its attached lines, so outputs get their last
 * values back. Lines are held by raw pointer and detach themselves in their destructor, so the
 * interface must outlive them.
 */
#include "radio/radioifc.h"

#include <algorithm>

#include "net/tick.h"

TZOLRadioIfc::TZOLRadioIfc(TZOLRadioIfcOwner* owner, std::u16string deviceText, std::u16string device,
                           std::u16string parameter)
    : owner_(owner),
      deviceText_(std::move(deviceText)),
      device_(std::move(device)),
      parameter_(std::move(parameter)),
      failureTick_(TickSub(GetTickMs(), ZOL_IFC_REOPEN_MS)) {}

TZOLRadioIfc::~TZOLRadioIfc() = default;

void TZOLRadioIfc::Open(uint32_t tick) {
  if (state_ == ZOL_IFC_STATE_OPEN) return;
  const int32_t code = DoOpen();
  // Stored before any report, because OpenErrorText builds its text from lastCode_.
  lastCode_ = code;
  if (code == 0) {
    state_ = ZOL_IFC_STATE_OPEN;
    return;
  }
  failureTick_ = tick;
  // Tick and state are set before the report, which throws when there is no handler; the retry
  // delay then already runs.
  state_ = ZOL_IFC_STATE_FAILED;
  ReportError(OpenErrorText());
}

void TZOLRadioIfc::Poll(uint32_t tick) {
  if (state_ == ZOL_IFC_STATE_OPEN) {
    const int32_t code = DoRefresh();
    if (code != 0) {
      // Close first: without an error handler the report throws, and the
      // device must not stay half-open behind it.
      const std::u16string text = ErrorText(code);
      MarkFailed(tick);
      ReportError(text);
    }
  }
  // After a refresh that failed just now, the failure tick equals this tick, so 0 ms have passed
  // and the reopen waits for a later Poll.
  if (state_ == ZOL_IFC_STATE_FAILED) TryReopen(tick);
}

void TZOLRadioIfc::TryReopen(uint32_t tick) {
  switch (state_) {
    case ZOL_IFC_STATE_OPEN:
      return;
    case ZOL_IFC_STATE_CLOSED:
      // Opening from closed is not a reopen: it has no delay, logs nothing and re-applies no line.
      Open(tick);
      return;
    default:
      break;
  }
  // After a failure at tick 10000, a call at 12999 returns here and one at 13000 tries again. A
  // failed try sets the tick anew, so the delay restarts.
  if (TickDiff(failureTick_, tick) < ZOL_IFC_REOPEN_MS) return;
  Open(tick);
  if (state_ != ZOL_IFC_STATE_OPEN) return;
  DoLog(u"Device is successfully reopened: " + device_);
  // A re-applied line may fail and detach nothing; copy so the walk is stable
  // whatever the handlers do.
  const std::vector<TZOLRadioIfcLine*> lines = lines_;
  for (TZOLRadioIfcLine* line : lines) line->Reapply();
}

void TZOLRadioIfc::Close() {
  if (state_ == ZOL_IFC_STATE_OPEN) DoClose();
  // Also reached from the failed state, which lifts the delay: the next TryReopen finds the
  // interface closed and opens it at once.
  state_ = ZOL_IFC_STATE_CLOSED;
}

void TZOLRadioIfc::MarkFailed(uint32_t tick) {
  DoClose();
  failureTick_ = tick;
  state_ = ZOL_IFC_STATE_FAILED;
}

// Cheap enough for each read and write, since a failed device is tried at most once per delay.
bool TZOLRadioIfc::EnsureOpen(uint32_t tick) {
  TryReopen(tick);
  return state_ == ZOL_IFC_STATE_OPEN;
}

void TZOLRadioIfc::AttachLine(TZOLRadioIfcLine* line) {
  if (line == nullptr) return;
  if (std::find(lines_.begin(), lines_.end(), line) != lines_.end()) return;
  lines_.push_back(line);
}

void TZOLRadioIfc::DetachLine(TZOLRadioIfcLine* line) {
  std::erase(lines_, line);
  // Only emptiness is tested, so detaching an unknown line from an open interface without lines
  // closes it too.
  if (lines_.empty() && state_ == ZOL_IFC_STATE_OPEN) {
    DoClose();
    state_ = ZOL_IFC_STATE_CLOSED;
  }
}

void TZOLRadioIfc::ReportError(const std::u16string& text) {
  if (!onError_) throw Exception(text);
  onError_(text);
}

void TZOLRadioIfc::DoLog(const std::u16string& text) {
  if (onLog_) onLog_(text);
}

std::u16string TZOLRadioIfc::OpenErrorText() { return u"OPEN DEVICE: " + device_ + u": " + ErrorText(lastCode_); }

std::u16string TZOLRadioIfc::CodeText(int32_t code) {
  // Takes contract codes only: an errno of 2 would come out as "Not implemented". Driver results
  // belong in ErrorText.
  switch (code) {
    case ZOL_IFC_OK:
      return u"ok";
    case ZOL_IFC_DEVICE_NOT_FOUND:
      return u"Device not found";
    case ZOL_IFC_NOT_IMPLEMENTED:
      return u"Not implemented";
    case ZOL_IFC_WIRE_NOT_FOUND:
      return u"Wire not found on the device";
    case ZOL_IFC_WIRE_USED:
      return u"Wire already used on the device";
    case ZOL_IFC_WIRE_ACCESS:
      return u"Invalid access to wire on the device";
    default:
      throw Exception(std::string("unknown error code"));
  }
}

TZOLIfcWires TZOLRadioIfc::GetWires() const { return {}; }
TZOLIfcWires TZOLRadioIfc::GetWireNames() const { return {}; }
void TZOLRadioIfc::ResetInput(int32_t) {}

// ---- TZOLRadioIfcLine ----

TZOLRadioIfcLine::TZOLRadioIfcLine(uint8_t lineId, TZOLRadioIfc* ifc, int32_t handle)
    : TZOLRadioIfcLineBase(lineId), ifc_(ifc), handle_(handle) {
  if (ifc_ != nullptr) ifc_->AttachLine(this);
}

TZOLRadioIfcLine::~TZOLRadioIfcLine() {
  if (ifc_ != nullptr) ifc_->DetachLine(this);
}

int32_t TZOLRadioIfcLine::Fail(int32_t code, const char16_t* what, uint32_t tick) {
  // Both texts are fetched while the device is still open, before MarkFailed calls the driver's
  // DoClose.
  const std::u16string text = ifc_->ErrorText(code);
  const std::u16string wire = ifc_->WireName(handle_);
  ifc_->MarkFailed(tick);
  ifc_->ReportError(what + wire + u": " + text);
  return code;
}

int32_t TZOLRadioIfcLine::WriteValue(uint8_t value, uint32_t tick) {
  // Kept before the open test, so a value written while the device is down survives. If EnsureOpen
  // reopens a failed device, Reapply already sends this value to an output and the write below
  // repeats it.
  lastValue_ = value;
  written_ = 1;
  // Gives 0 here too, so a result of 0 does not prove that the value reached the wire.
  if (ifc_ == nullptr || !ifc_->EnsureOpen(tick)) return 0;
  const int32_t code = ifc_->WriteWire(handle_, lastValue_);
  if (code == 0) return 0;
  return Fail(code, u"Setting value for wire ", tick);
}

int32_t TZOLRadioIfcLine::ReadValue(int32_t level, uint8_t& value, uint32_t tick) {
  value = 0;
  if (ifc_ == nullptr || !ifc_->EnsureOpen(tick)) return 0;
  const int32_t code = ifc_->ReadWire(handle_, level, value);
  if (code == 0) return 0;
  // Cleared again so that a failed read counts as inactive, whatever the driver stored.
  value = 0;
  return Fail(code, u"Getting value for wire ", tick);
}

void TZOLRadioIfcLine::Reapply() {
  if (ifc_ == nullptr) return;
  // Inputs and outputs not yet written are left alone, so a reopen does not send the initial 0 of
  // lastValue_.
  if (ifc_->WireDirection(handle_) != ZOL_WIRE_OUTPUT || written_ == 0) return;
  ifc_->WriteWire(handle_, lastValue_);
  NotifyChange(lastValue_);
}

int32_t TZOLRadioIfcLine::OpenInterface(uint32_t tick) {
  if (ifc_ == nullptr) return 0;
  if (ifc_->EnsureOpen(tick)) return 0;
  return ifc_->LastCode();
}

void TZOLRadioIfcLine::CloseInterface() {
  if (ifc_ != nullptr) ifc_->Close();
}

void TZOLRadioIfcLine::ResetInput() {
  if (ifc_ != nullptr) ifc_->ResetInput(handle_);
}

void TZOLRadioIfcLine::GetInfo(TZOLSignalInfo& info) const {
  // Reset first, so a reused record keeps nothing from an earlier line.
  info = TZOLSignalInfo{};
  if (ifc_ == nullptr) return;
  info.Kind = ifc_->Kind();
  info.DeviceText = ifc_->DeviceText();
  info.Device = ifc_->Device();
  info.Parameter = ifc_->Parameter();
  info.WireName = ifc_->WireName(handle_);
  info.Inverted = ifc_->IsInverted(handle_) ? 1 : 0;
  info.Open = ifc_->IsOpen() ? 1 : 0;
}

// Without an interface, these accessors agree with GetInfo: kind 0, empty texts, not inverted.
uint8_t TZOLRadioIfcLine::Kind() const noexcept { return ifc_ != nullptr ? ifc_->Kind() : 0; }
std::u16string TZOLRadioIfcLine::DeviceText() const { return ifc_ != nullptr ? ifc_->DeviceText() : u""; }
std::u16string TZOLRadioIfcLine::Device() const { return ifc_ != nullptr ? ifc_->Device() : u""; }
std::u16string TZOLRadioIfcLine::Parameter() const { return ifc_ != nullptr ? ifc_->Parameter() : u""; }
TZOLWireName TZOLRadioIfcLine::WireName() const { return ifc_ != nullptr ? ifc_->WireName(handle_) : u""; }
bool TZOLRadioIfcLine::IsInverted() const { return ifc_ != nullptr && ifc_->IsInverted(handle_); }
