#pragma once
// Test doubles of the radio core: a scriptable interface driver that records
// every driver call into a shared journal (so the order of operations across
// several interfaces can be checked), a carrier-flag owner, a text sink, and
// (from temp_dir.h) a private temporary directory.
#include <string>
#include <vector>

#include "base/utf8.h"
#include "radio/radioifc.h"
#include "temp_dir.h"

using TJournal = std::vector<std::string>;

// A device with any number of wires, each configured by name once. Results of
// the driver operations are set by the test; values read come from Inputs.
class TFakeRadioIfc : public TZOLRadioIfc {
 public:
  TFakeRadioIfc(TJournal* journal, uint8_t kind, std::u16string kindName, std::u16string device)
      : TZOLRadioIfc(nullptr, device, device, device), journal_(journal) {
    SetKind(kind, std::move(kindName));
  }
  ~TFakeRadioIfc() override { Close(); }

  int32_t OpenResult = 0;
  int32_t RefreshResult = 0;
  int32_t WriteResult = 0;
  int32_t ReadResult = 0;
  std::vector<uint8_t> Inputs = std::vector<uint8_t>(8, 0);
  int Opens = 0;
  int Closes = 0;

  int32_t DoOpen() override {
    ++Opens;
    Note("open");
    return OpenResult;
  }
  int32_t DoClose() override {
    ++Closes;
    Note("close");
    return 0;
  }
  int32_t DoRefresh() override {
    Note("refresh");
    return RefreshResult;
  }
  TZOLIfcWires GetWires() const override {
    TZOLIfcWires wires;
    for (size_t i = 0; i < names_.size(); ++i)
      wires.push_back({names_[i], dirs_[i] == ZOL_WIRE_OUTPUT ? ZOL_WIRE_CAP_WRITE : ZOL_WIRE_CAP_READ});
    return wires;
  }
  std::u16string ErrorText(int32_t code) override { return u"fake error " + DecodeUtf8(std::to_string(code)); }
  int32_t WriteWire(int32_t handle, uint8_t value) override {
    Note("write " + EncodeUtf8(names_.at(handle)) + "=" + std::to_string(value));
    return WriteResult;
  }
  int32_t ReadWire(int32_t handle, int32_t level, uint8_t& value) override {
    Note("read " + EncodeUtf8(names_.at(handle)));
    value = Inputs.at(handle);
    return ReadResult;
  }
  void ResetInput(int32_t handle) override { Note("reset " + EncodeUtf8(names_.at(handle))); }
  bool IsInverted(int32_t handle) const override { return inverted_.at(handle) != 0; }
  uint8_t WireDirection(int32_t handle) const override { return dirs_.at(handle); }
  std::u16string WireName(int32_t handle) const override { return names_.at(handle); }
  int32_t ConfigureWire(uint8_t direction, const std::u16string& name, uint8_t inverted, int32_t& handle) override {
    for (const auto& n : names_)
      if (n == name) return ZOL_IFC_WIRE_USED;
    if (name.empty()) return ZOL_IFC_WIRE_NOT_FOUND;
    names_.push_back(name);
    dirs_.push_back(direction);
    inverted_.push_back(inverted);
    handle = static_cast<int32_t>(names_.size() - 1);
    return 0;
  }

 private:
  void Note(const std::string& what) {
    if (journal_ != nullptr) journal_->push_back(what + " " + EncodeUtf8(Device()));
  }

  TJournal* journal_;
  std::vector<std::u16string> names_;
  std::vector<uint8_t> dirs_;
  std::vector<uint8_t> inverted_;
};

// The manager's side of the CTRL interface.
class TFakeCarrierOwner : public TZOLRadioIfcOwner {
 public:
  bool Carrier = false;
  bool GetCtrlCarrier() const noexcept override { return Carrier; }
  void ClearCtrlCarrier() noexcept override { Carrier = false; }
};

// Collects the texts of an error or log handler.
struct TTextSink {
  std::vector<std::string> Texts;
  TZOLIfcTextHandler Handler() {
    return [this](const std::u16string& text) { Texts.push_back(EncodeUtf8(text)); };
  }
};
