#include "radio/signaler.h"

#include "base/text.h"

TZOLSignaler::~TZOLSignaler() {
  FreeAll();
  pool_.Clear();
}

bool TZOLSignaler::SetLine(TZOLRadioIfcOwner* owner, uint8_t lineId, std::u16string_view spec,
                           std::u16string& errorText) {
  if (lineId >= kFixedLines) return false;
  std::unique_ptr<TZOLRadioIfcLine> line = CreateRadioLine(owner, lineId, spec, pool_, onLog_, onError_, errorText);
  if (!line) return false;
  line->SetChangeHandler(onChange_);
  lines_[lineId] = std::move(line);
  return true;
}

void TZOLSignaler::SetStatic(TZOLRadioIfcOwner* owner, std::u16string_view list, TZOLIfcErrorList& errors) {
  errors.clear();
  const int count = CountFieldsEsc(list, u';', u'\\');
  for (int i = 0; i < count; ++i) {
    std::u16string item;
    GetFieldEsc(list, u';', u'\\', i, item);
    item = TrimW(item);
    if (item.empty()) continue;
    std::u16string errorText;
    std::unique_ptr<TZOLRadioIfcLine> line =
        CreateRadioLine(owner, ZOL_LINE_STATIC, item, pool_, onLog_, onError_, errorText);
    TZOLIfcErrorRec rec;
    rec.Spec = item;
    if (line) {
      static_.push_back(std::move(line));
    } else {
      rec.Message = errorText;
    }
    errors.push_back(std::move(rec));
  }
}

void TZOLSignaler::FreeLine(uint8_t lineId) {
  if (lineId < kFixedLines) lines_[lineId].reset();
}

void TZOLSignaler::FreeStatic() {
  // One at a time, in order, so each detaches before the next.
  for (auto& line : static_) line.reset();
  static_.clear();
}

void TZOLSignaler::FreeAll() {
  for (uint8_t id = 0; id < kFixedLines; ++id) FreeLine(id);
  FreeStatic();
}

void TZOLSignaler::WriteLine(uint8_t lineId, uint8_t value, uint32_t tick) {
  if (TZOLRadioIfcLine* line = Line(lineId)) line->WriteValue(value, tick);
}

void TZOLSignaler::WriteStatic(uint8_t value, uint32_t tick) {
  for (auto& line : static_) line->WriteValue(value, tick);
}

uint8_t TZOLSignaler::ReadLine(uint8_t lineId, int32_t level, uint32_t tick) {
  TZOLRadioIfcLine* line = Line(lineId);
  if (line == nullptr) return 0;
  uint8_t value = 0;
  if (line->ReadValue(level, value, tick) != 0) return 0;
  return value;
}

uint8_t TZOLSignaler::ReadLine(uint8_t lineId, uint32_t tick) {
  return ReadLine(lineId, levelSource_ != nullptr ? levelSource_->CaptureLevel() : 0, tick);
}

void TZOLSignaler::ResetLine(uint8_t lineId) {
  if (TZOLRadioIfcLine* line = Line(lineId)) line->ResetInput();
}

void TZOLSignaler::ReapplyLine(uint8_t lineId) {
  if (TZOLRadioIfcLine* line = Line(lineId)) line->Reapply();
}

void TZOLSignaler::ReapplyStatic() {
  for (auto& line : static_) line->Reapply();
}

void TZOLSignaler::OpenLine(uint8_t lineId, bool open, uint32_t tick) {
  TZOLRadioIfcLine* line = Line(lineId);
  if (line == nullptr) return;
  if (open) {
    line->OpenInterface(tick);
  } else {
    line->CloseInterface();
  }
}

void TZOLSignaler::OpenStatic(bool open, uint32_t tick) {
  for (auto& line : static_) {
    if (open) {
      line->OpenInterface(tick);
    } else {
      line->CloseInterface();
    }
  }
}

void TZOLSignaler::OpenAll(bool open, uint32_t tick) {
  OpenLine(ZOL_LINE_LIGHT, open, tick);
  OpenLine(ZOL_LINE_PTT, open, tick);
  OpenLine(ZOL_LINE_CONNECT, open, tick);
  OpenLine(ZOL_LINE_COS, open, tick);
  OpenStatic(open, tick);
}

void TZOLSignaler::AllOff(uint32_t tick) {
  WriteStatic(0, tick);
  WriteLine(ZOL_LINE_PTT, 0, tick);
  WriteLine(ZOL_LINE_LIGHT, 0, tick);
  WriteLine(ZOL_LINE_CONNECT, 0, tick);
}

void TZOLSignaler::Poll(uint32_t tick) {
  for (uint8_t id : {ZOL_LINE_PTT, ZOL_LINE_COS, ZOL_LINE_LIGHT, ZOL_LINE_CONNECT}) {
    TZOLRadioIfcLine* line = Line(id);
    if (line != nullptr && line->HasInterface()) line->Interface()->Poll(tick);
  }
  for (auto& line : static_) {
    if (line->HasInterface()) line->Interface()->Poll(tick);
  }
}

bool TZOLSignaler::HasLine(uint8_t lineId) const noexcept {
  const TZOLRadioIfcLine* line = Line(lineId);
  return line != nullptr && line->HasInterface();
}

void TZOLSignaler::LineInfo(uint8_t lineId, TZOLSignalInfo& info) const {
  info = TZOLSignalInfo{};
  if (const TZOLRadioIfcLine* line = Line(lineId)) line->GetInfo(info);
}

void TZOLSignaler::StaticInfo(int index, TZOLSignalInfo& info) const {
  info = TZOLSignalInfo{};
  if (index >= 0 && index < StaticCount()) static_[static_cast<size_t>(index)]->GetInfo(info);
}
