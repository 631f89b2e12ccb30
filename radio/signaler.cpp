/*
 * Keeps four fixed lines and a list of static lines behind one recursive lock and forwards reads,
 * writes, opens and polls to them. Compound operations call the single-line ones and simply take
 * the lock again. Written values of the fixed lines are also mirrored into atomics, so
 * WrittenValue needs no lock. Lines receive their handlers when they are created, so the handlers
 * have to be installed before SetLine and SetStatic.
 */
#include "radio/signaler.h"

#include <thread>

#include "base/text.h"

TZOLSignaler::~TZOLSignaler() {
  THold hold(lock_);
  // The lines go while every member still exists. Left to member destruction, the handlers would
  // be destroyed before the lines, because they are declared after them.
  FreeAll();
  pool_.Clear();
}

void TZOLSignaler::SetLogHandler(TZOLIfcTextHandler handler) {
  THold hold(lock_);
  onLog_ = std::move(handler);
}

void TZOLSignaler::SetErrorHandler(TZOLIfcTextHandler handler) {
  THold hold(lock_);
  onError_ = std::move(handler);
}

void TZOLSignaler::SetChangeHandler(TZOLIfcChangeHandler handler) {
  THold hold(lock_);
  onChange_ = std::move(handler);
}

void TZOLSignaler::SetPttKeyedHandler(std::function<void()> handler) {
  THold hold(lock_);
  onPttKeyed_ = std::move(handler);
}

void TZOLSignaler::SetLevelSource(const TZOLCaptureLevelSource* source) {
  THold hold(lock_);
  // The pointer is borrowed, so the source must outlive its use here or be replaced with nullptr
  // first.
  levelSource_ = source;
}

bool TZOLSignaler::SetLine(TZOLRadioIfcOwner* owner, uint8_t lineId, std::u16string_view spec,
                           std::u16string& errorText) {
  THold hold(lock_);
  // An id out of range returns false without touching errorText.
  if (lineId >= kFixedLines) return false;
  // The new line is built while the old one still exists, so a refusal or an exception leaves the
  // old line working.
  std::unique_ptr<TZOLRadioIfcLine> line = CreateRadioLine(owner, lineId, spec, pool_, onLog_, onError_, errorText);
  if (!line) return false;
  line->SetChangeHandler(onChange_);
  lines_[lineId] = std::move(line);
  // The mirror must follow the new line, or WrittenValue would go on reporting the value of the
  // replaced one.
  MirrorLine(lineId);
  return true;
}

void TZOLSignaler::SetStatic(TZOLRadioIfcOwner* owner, std::u16string_view list, TZOLIfcErrorList& errors) {
  THold hold(lock_);
  // Only the error list starts afresh. Lines from earlier calls stay in static_, so call
  // FreeStatic first to replace them.
  errors.clear();
  const int count = CountFieldsEsc(list, u';', u'\\');
  for (int i = 0; i < count; ++i) {
    std::u16string item;
    GetFieldEsc(list, u';', u'\\', i, item);
    item = TrimW(item);
    // Blank items leave no record, so positions in errors can differ from positions in the list:
    // "a; ;b" gives two records, for a and b.
    if (item.empty()) continue;
    std::u16string errorText;
    std::unique_ptr<TZOLRadioIfcLine> line =
        CreateRadioLine(owner, ZOL_LINE_STATIC, item, pool_, onLog_, onError_, errorText);
    TZOLIfcErrorRec rec;
    rec.Spec = item;
    if (line) {
      // Static lines get no change handler, unlike the fixed lines in SetLine.
      static_.push_back(std::move(line));
    } else {
      rec.Message = errorText;
    }
    errors.push_back(std::move(rec));
  }
}

void TZOLSignaler::FreeLine(uint8_t lineId) {
  THold hold(lock_);
  if (lineId >= kFixedLines) return;
  lines_[lineId].reset();
  // The slot is empty by now, so this stores 0 in the mirror.
  MirrorLine(lineId);
}

void TZOLSignaler::FreeStatic() {
  // One at a time, in order, so each detaches before the next.
  THold hold(lock_);
  for (auto& line : static_) line.reset();
  static_.clear();
}

void TZOLSignaler::FreeAll() {
  THold hold(lock_);
  for (uint8_t id = 0; id < kFixedLines; ++id) FreeLine(id);
  FreeStatic();
}

void TZOLSignaler::WriteLine(uint8_t lineId, uint8_t value, uint32_t tick) {
  THold hold(lock_);
  TZOLRadioIfcLine* line = Line(lineId);
  if (line == nullptr) return;
  // The line keeps the value whatever the driver does (even when it throws).
  StoreWritten(lineId, value);
  // The value is stored first, so the keyed handler has already run and WrittenValue shows the new
  // value before the device is touched.
  line->WriteValue(value, tick);
}

void TZOLSignaler::WriteStatic(uint8_t value, uint32_t tick) {
  THold hold(lock_);
  for (auto& line : static_) line->WriteValue(value, tick);
}

uint8_t TZOLSignaler::ReadLine(uint8_t lineId, int32_t level, uint32_t tick) {
  THold hold(lock_);
  TZOLRadioIfcLine* line = Line(lineId);
  if (line == nullptr) return 0;
  uint8_t value = 0;
  // A failed read looks the same to the caller as an inactive line.
  if (line->ReadValue(level, value, tick) != 0) return 0;
  return value;
}

uint8_t TZOLSignaler::ReadLine(uint8_t lineId, uint32_t tick) {
  THold hold(lock_);
  return ReadLine(lineId, levelSource_ != nullptr ? levelSource_->CaptureLevel() : 0, tick);
}

void TZOLSignaler::ResetLine(uint8_t lineId) {
  THold hold(lock_);
  if (TZOLRadioIfcLine* line = Line(lineId)) line->ResetInput();
}

void TZOLSignaler::ReapplyLine(uint8_t lineId) {
  THold hold(lock_);
  if (TZOLRadioIfcLine* line = Line(lineId)) line->Reapply();
}

void TZOLSignaler::ReapplyStatic() {
  THold hold(lock_);
  for (auto& line : static_) line->Reapply();
}

void TZOLSignaler::OpenLine(uint8_t lineId, bool open, uint32_t tick) {
  THold hold(lock_);
  TZOLRadioIfcLine* line = Line(lineId);
  if (line == nullptr) return;
  if (open) {
    line->OpenInterface(tick);
  } else {
    line->CloseInterface();
  }
}

void TZOLSignaler::OpenStatic(bool open, uint32_t tick) {
  THold hold(lock_);
  for (auto& line : static_) {
    if (open) {
      line->OpenInterface(tick);
    } else {
      line->CloseInterface();
    }
  }
}

void TZOLSignaler::OpenAll(bool open, uint32_t tick) {
  THold hold(lock_);
  OpenLine(ZOL_LINE_LIGHT, open, tick);
  OpenLine(ZOL_LINE_PTT, open, tick);
  OpenLine(ZOL_LINE_CONNECT, open, tick);
  OpenLine(ZOL_LINE_COS, open, tick);
  OpenStatic(open, tick);
}

void TZOLSignaler::AllOff(uint32_t tick) {
  THold hold(lock_);
  // COS is left out because it is read, not driven.
  WriteStatic(0, tick);
  WriteLine(ZOL_LINE_PTT, 0, tick);
  WriteLine(ZOL_LINE_LIGHT, 0, tick);
  WriteLine(ZOL_LINE_CONNECT, 0, tick);
}

void TZOLSignaler::Poll(uint32_t tick) {
  THold hold(lock_);
  for (uint8_t id : {ZOL_LINE_PTT, ZOL_LINE_COS, ZOL_LINE_LIGHT, ZOL_LINE_CONNECT}) {
    TZOLRadioIfcLine* line = Line(id);
    // A line can exist without an interface, so both are checked.
    if (line != nullptr && line->HasInterface()) line->Interface()->Poll(tick);
  }
  for (auto& line : static_) {
    if (line->HasInterface()) line->Interface()->Poll(tick);
  }
}

bool TZOLSignaler::HasLine(uint8_t lineId) const {
  THold hold(lock_);
  const TZOLRadioIfcLine* line = Line(lineId);
  return line != nullptr && line->HasInterface();
}

void TZOLSignaler::LineInfo(uint8_t lineId, TZOLSignalInfo& info) const {
  THold hold(lock_);
  // Cleared first, so a missing line gives a default record and not the caller's old data.
  info = TZOLSignalInfo{};
  if (const TZOLRadioIfcLine* line = Line(lineId)) line->GetInfo(info);
}

void TZOLSignaler::StaticInfo(int index, TZOLSignalInfo& info) const {
  THold hold(lock_);
  info = TZOLSignalInfo{};
  if (index >= 0 && index < StaticCount()) static_[static_cast<size_t>(index)]->GetInfo(info);
}

// Needs lineId below kFixedLines, since StoreWritten indexes written_ without a check. SetLine and
// FreeLine test it beforehand.
void TZOLSignaler::MirrorLine(uint8_t lineId) noexcept {
  const TZOLRadioIfcLine* line = Line(lineId);
  StoreWritten(lineId, line != nullptr ? line->LastValue() : 0);
}

void TZOLSignaler::StoreWritten(uint8_t lineId, uint8_t value) noexcept {
  // The exchange returns the old value, which makes the test below detect an edge. From a released
  // PTT, writes of 0, 1, 1, 0, 1 run the handler twice: at the first 1 and at the last.
  const uint8_t before = written_[lineId].exchange(value, std::memory_order_acq_rel);
  if (lineId != ZOL_LINE_PTT || before != 0 || value == 0 || !onPttKeyed_) return;
  try {
    // StoreWritten is noexcept, so an exception escaping from here would end the process.
    onPttKeyed_();
  } catch (...) {
    // A wake-up that fails costs the waiter its early start, not the write.
  }
}

int TZOLSignaler::StaticCount() const {
  THold hold(lock_);
  return static_cast<int>(static_.size());
}

std::unique_lock<TZOLSignaler::TMutex> TZOLSignaler::TryHold(std::chrono::milliseconds wait) {
  // Polled rather than a timed lock: the timed forms use a call that the
  // thread sanitizer does not follow, and a holder that waits this long is
  // stuck anyway.
  std::unique_lock<TMutex> hold(lock_, std::try_to_lock);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A wait of zero leaves just the first attempt. Each sleep is followed by one more try, even if
  // the deadline has passed meanwhile. The result may come back unlocked, so the caller must check
  // owns_lock(). A thread that already holds the lock gets it at once.
  while (!hold.owns_lock() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    hold.try_lock();
  }
  return hold;
}
