#pragma once
// TZOLRunCheckInput: the "checkinput" one-shot command's view of one radio
// interface. It opens the interface of a specification directly (no signaler,
// no pool, no handlers, so every device error throws) and on each Check tells
// which readable wires are active: "CTS DCD" style names, or as many "_" as
// the name is long for an inactive wire. Used by the main thread only; blocks
// only on the driver's system calls. A serial port's outputs stay inactive
// throughout: the driver drops RTS and DTR right after opening, and the
// interface is closed (HUPCL) on every way out, failures included.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "radio/linespec.h"
#include "radio/radioifc.h"

// Failures of the shell's run modes (the application shell throws it too).
class EZOLRunError : public Exception {
 public:
  using Exception::Exception;
};

class TZOLRunCheckInput {
 public:
  // Parses the line specification, creates the interface, configures the named
  // wire as an input and opens it. Any failure throws EZOLRunError whose
  // message is "RADIO: " + the original text; nothing stays open.
  TZOLRunCheckInput(TZOLRadioIfcOwner* owner, std::u16string_view spec);
  TZOLRunCheckInput(const TZOLRunCheckInput&) = delete;
  TZOLRunCheckInput& operator=(const TZOLRunCheckInput&) = delete;
  ~TZOLRunCheckInput();

  // The status text of the readable wires (only the configured one when the
  // specification named a wire); level goes to every read (VOX). Throws
  // EZOLRunError "Device not specified", "Device not opened" or the driver's
  // text of a failed read.
  void Check(std::u16string& text, int32_t level);
  std::u16string Check(int32_t level) {
    std::u16string text;
    Check(text, level);
    return text;
  }
  // Closes the interface (its outputs drop with it).
  void Close();

  const TZOLLineSpec& Spec() const noexcept { return spec_; }
  TZOLRadioIfc* Interface() const noexcept { return ifc_.get(); }
  int32_t Handle() const noexcept { return handle_; }

 private:
  void Build(TZOLRadioIfcOwner* owner, std::u16string_view spec);

  TZOLLineSpec spec_;
  std::unique_ptr<TZOLRadioIfc> ifc_;
  TZOLIfcWires wires_;
  int32_t handle_ = -1;
};
