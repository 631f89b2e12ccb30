/*
 * Turns one line specification into an opened device and samples its wires on demand. Construction
 * parses, normalises, creates the driver, configures the wire and opens, in that order; a failed
 * step leaves nothing open before the error is rethrown. Check then walks the wire list taken
 * during construction, using each wire's index as its handle.
 */
#include "radio/inputcheck.h"

#include "base/hostname.h"
#include "base/text.h"
#include "net/tick.h"
#include "radio/factory.h"

TZOLRunCheckInput::TZOLRunCheckInput(TZOLRadioIfcOwner* owner, std::u16string_view spec) {
  try {
    Build(owner, spec);
  } catch (const std::exception& e) {
    // A constructor that throws gets no destructor call, so the destructor's cleanup is repeated
    // here.
    Close();
    ifc_.reset();
    throw EZOLRunError(std::string("RADIO: ") + e.what());
  }
}

TZOLRunCheckInput::~TZOLRunCheckInput() {
  Close();
  ifc_.reset();
}

void TZOLRunCheckInput::Build(TZOLRadioIfcOwner* owner, std::u16string_view spec) {
  spec_ = ParseLineSpec(spec);
  std::u16string device;
  std::u16string wire;
  NormalizeIfcDevice(spec_.Kind, spec_.DeviceText, spec_.Wire, device, wire);
  // GPIO:17 is parsed with an empty wire and becomes "gpio17" here, so the test below configures
  // it instead of skipping it.
  spec_.Wire = wire;

  ifc_ = CreateRadioIfc(owner, spec_.Kind, spec_.DeviceText, device);
  if (!ifc_) throw EZOLRunError(std::string("Can not create the interface"));

  handle_ = -1;
  if (!spec_.Wire.empty()) {
    int32_t handle = -1;
    const int32_t code = ifc_->ConfigureWire(ZOL_WIRE_INPUT, spec_.Wire, spec_.Inverted, handle);
    if (code != 0) throw EZOLRunError(TZOLRadioIfc::CodeText(code) + u": " + spec_.Wire);
    handle_ = handle;
  }
  wires_ = ifc_->GetWires();

  // No error handler: an open failure throws its "OPEN DEVICE: " text.
  ifc_->Open(GetTickMs());
  if (!ifc_->IsOpen()) throw EZOLRunError(ifc_->OpenErrorText());
}

void TZOLRunCheckInput::Check(std::u16string& text, int32_t level) {
  if (!ifc_) throw EZOLRunError(std::string("Device not specified"));
  if (!ifc_->IsOpen()) throw EZOLRunError(std::string("Device not opened"));
  std::u16string result;
  for (size_t i = 0; i < wires_.size(); ++i) {
    const int32_t handle = static_cast<int32_t>(i);
    if ((wires_[i].Caps & ZOL_WIRE_CAP_READ) == 0) continue;
    // A handle_ of -1 means no wire was configured and lets each readable wire through.
    if (handle_ >= 0 && handle != handle_) continue;
    uint8_t value = 0;
    const int32_t code = ifc_->ReadWire(handle, level, value);
    if (code != 0) throw EZOLRunError(ifc_->ErrorText(code));
    result += u' ';
    if (value != 0) {
      result += AsciiUpperCaseU(wires_[i].Name);
    } else {
      result.append(wires_[i].Name.size(), u'_');
    }
  }
  // Drops the blank put before the first name: " CTS ___" becomes "CTS ___".
  text = TrimW(result);
}

void TZOLRunCheckInput::Close() {
  if (ifc_) ifc_->Close();
}
