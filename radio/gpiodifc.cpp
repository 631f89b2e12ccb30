/*
 * Binds libgpiod at run time and drives GPIO lines of one chip through it. LoadGpiodFrom fills a
 * process-wide table of function pointers, and the small wrappers below call through that table,
 * so it must be loaded before a wrapper runs. ConfigureWire records wires and hands out their
 * handles, DoOpen turns those records into requested lines, ReadWire and WriteWire use these
 * lines, and DoClose gives them back while keeping the records for the next open. Failures travel
 * as errno values, which is why errno is cleared before many library calls.
 */
#include "radio/gpiodifc.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/charset.h"
#include "base/fileops.h"
#include "base/numbers.h"

// libgpiod's version-1 programming interface, declared here for the few calls
// made: a version-2 header on the build machine must not decide the layout.
namespace {

// The library receives this by address, so the order and types of the fields are part of the
// binary interface and must not change.
struct TGpiodRequestConfig {
  const char* consumer;
  int request_type;
  int flags;
};

// The request types are plain values of which one is chosen, while the two flags are separate bits
// (4 is bit 2, 8 is bit 3) and could be combined.
constexpr int kGpiodRequestInput = 2;
constexpr int kGpiodRequestOutput = 3;
constexpr int kGpiodFlagActiveLow = 4;
constexpr int kGpiodFlagBiasDisable = 8;

// The version-1 functions, in lookup order; every one must be present.
enum TGpiodFn {
  kChipOpen,
  kChipOpenByName,
  kChipOpenByNumber,
  kChipOpenByLabel,
  kChipOpenLookup,
  kChipName,
  kChipClose,
  kChipNumLines,
  kChipGetLine,
  kChipFindLine,
  kLineOffset,
  kLineName,
  kLineConsumer,
  kLineDirection,
  kLineRequest,
  kLineRequestInput,
  kLineRequestOutput,
  kLineGetValue,
  kLineSetValue,
  kLineRelease,
  kLineActiveState,
  kLineIsUsed,
  kGpiodFnCount
};

// Must stay in the order of TGpiodFn, because the loader stores the address of name i in slot i.
// Two swapped names would still load completely, and a wrapper would then call the wrong function.
constexpr const char* kGpiodFnNames[kGpiodFnCount] = {
    "gpiod_chip_open",         "gpiod_chip_open_by_name",   "gpiod_chip_open_by_number",
    "gpiod_chip_open_by_label", "gpiod_chip_open_lookup",   "gpiod_chip_name",
    "gpiod_chip_close",        "gpiod_chip_num_lines",      "gpiod_chip_get_line",
    "gpiod_chip_find_line",    "gpiod_line_offset",         "gpiod_line_name",
    "gpiod_line_consumer",     "gpiod_line_direction",      "gpiod_line_request",
    "gpiod_line_request_input", "gpiod_line_request_output", "gpiod_line_get_value",
    "gpiod_line_set_value",    "gpiod_line_release",        "gpiod_line_active_state",
    "gpiod_line_is_used"};

// Written only by the loader (start-up, before threads); read afterwards.
void* g_library = nullptr;
void* g_fns[kGpiodFnCount] = {};
// Set only after the whole table is filled and cleared before the table is emptied, so a true
// value means that each slot holds an address.
std::atomic<bool> g_loaded{false};

// Guards g_label, which can be replaced while another caller copies it.
std::mutex g_labelLock;
std::string g_label;

// The slot carries no type, so F must be the exact signature of the library function. An empty
// slot would be called as a null pointer; callers check IsGpiodLoaded first.
template <class F>
F Fn(TGpiodFn fn) noexcept {
  return reinterpret_cast<F>(g_fns[fn]);
}

gpiod_chip* ChipOpen(const char* path) { return Fn<gpiod_chip* (*)(const char*)>(kChipOpen)(path); }
gpiod_chip* ChipOpenLookup(const char* descr) { return Fn<gpiod_chip* (*)(const char*)>(kChipOpenLookup)(descr); }
const char* ChipName(gpiod_chip* chip) { return Fn<const char* (*)(gpiod_chip*)>(kChipName)(chip); }
void ChipClose(gpiod_chip* chip) { Fn<void (*)(gpiod_chip*)>(kChipClose)(chip); }
// Unsigned in the library; a failing one answers -1.
int ChipNumLines(gpiod_chip* chip) { return Fn<int (*)(gpiod_chip*)>(kChipNumLines)(chip); }
// Needs an offset of 0 or more: the cast would turn -1 into 4294967295. DoOpen and ConfigureWire
// rule out negative numbers and those beyond the line count before they call it.
gpiod_line* ChipGetLine(gpiod_chip* chip, int offset) {
  return Fn<gpiod_line* (*)(gpiod_chip*, unsigned)>(kChipGetLine)(chip, static_cast<unsigned>(offset));
}
gpiod_line* ChipFindLine(gpiod_chip* chip, const char* name) {
  return Fn<gpiod_line* (*)(gpiod_chip*, const char*)>(kChipFindLine)(chip, name);
}
int LineOffset(gpiod_line* line) { return Fn<int (*)(gpiod_line*)>(kLineOffset)(line); }
bool LineIsUsed(gpiod_line* line) { return Fn<bool (*)(gpiod_line*)>(kLineIsUsed)(line); }
int LineRequestRaw(gpiod_line* line, const TGpiodRequestConfig& config, int value) {
  return Fn<int (*)(gpiod_line*, const TGpiodRequestConfig*, int)>(kLineRequest)(line, &config, value);
}
int LineGetValue(gpiod_line* line) { return Fn<int (*)(gpiod_line*)>(kLineGetValue)(line); }
int LineSetValue(gpiod_line* line, int value) { return Fn<int (*)(gpiod_line*, int)>(kLineSetValue)(line, value); }
void LineRelease(gpiod_line* line) { Fn<void (*)(gpiod_line*)>(kLineRelease)(line); }

// errno after a failed library call; a library that set none still failed.
int LastErrno() noexcept { return errno != 0 ? errno : EIO; }

// 0, or -1 with errno.
int RequestLine(gpiod_line* line, bool output, bool activeLow) {
  // A local copy, so that the pointer in config stays valid for the whole call even if
  // SetGpioConsumerLabel replaces the label meanwhile.
  const std::string label = GpioConsumerLabel();
  const TGpiodRequestConfig config{label.c_str(), output ? kGpiodRequestOutput : kGpiodRequestInput,
                                   activeLow ? kGpiodFlagActiveLow : 0};
  errno = 0;
  return LineRequestRaw(line, config, 0);
}

// Gives the line up, leaving it an input without bias (an output must not
// keep driving the radio).
void ReleaseLine(gpiod_line* line) {
  // The line has to be given up first, since a line still held cannot be requested again. The
  // second request exists only to set the direction and bias, and is itself released at once; if
  // it fails, nothing is held and there is nothing to undo.
  LineRelease(line);
  const TGpiodRequestConfig config{nullptr, kGpiodRequestInput, kGpiodFlagBiasDisable};
  if (LineRequestRaw(line, config, 0) == 0) LineRelease(line);
}

// Also used for a half-filled table after a failed lookup. Interfaces still open at this point
// lose their way into the library: their DoClose then makes no library calls and merely resets its
// fields.
void CloseLibrary() noexcept {
  g_loaded.store(false);
  if (g_library != nullptr) dlclose(g_library);
  g_library = nullptr;
  for (void*& fn : g_fns) fn = nullptr;
}

bool GpiodAvailableTest() { return g_loaded.load(); }

}  // namespace

// ---- loader ----

bool LoadGpiod() { return LoadGpiodFrom({"libgpiod.so", "libgpiod.so.2"}); }

bool LoadGpiodFrom(std::initializer_list<const char*> names) {
  // Dropping an earlier library first keeps its handle from being lost, and means that a failed
  // reload ends as "not loaded" rather than with the old table.
  UnloadGpiod();
  // Registered before anything is tried, so the test is in place and answers false even when no
  // library is found.
  SetIfcTypeGpioDevTest(&GpiodAvailableTest);
  for (const char* name : names) {
    // RTLD_NOW makes unresolved symbols fail here, where the next name can still be tried, instead
    // of at a later call. RTLD_LOCAL keeps the library's symbols from serving other libraries'
    // lookups.
    g_library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (g_library == nullptr) continue;
    bool complete = true;
    // Stops at the first missing function; one gap is enough to reject the library.
    for (int i = 0; i < kGpiodFnCount && complete; ++i) {
      g_fns[i] = dlsym(g_library, kGpiodFnNames[i]);
      complete = g_fns[i] != nullptr;
    }
    // A library under this name without the version-1 calls (a version-2
    // libgpiod.so) must not hide a version-1 one under the next name.
    if (complete) {
      g_loaded.store(true);
      return true;
    }
    // Also empties the slots already filled, so the next name starts from a clean table.
    CloseLibrary();
  }
  return false;
}

void UnloadGpiod() noexcept { CloseLibrary(); }

bool IsGpiodLoaded() noexcept { return g_loaded.load(); }

void SetGpioConsumerLabel() {
  std::lock_guard<std::mutex> lock(g_labelLock);
  g_label = "quendrixclient." + std::to_string(static_cast<long>(getpid()));
}

std::string GpioConsumerLabel() {
  std::lock_guard<std::mutex> lock(g_labelLock);
  return g_label;
}

// The lookup accepts several ways of describing a chip, and the answer is built from the chip's
// own name, so "0" and "gpiochip0" can both end as "/dev/gpiochip0". If the library is not loaded
// or finds nothing, the path is formed from the text alone: "2" gives "/dev/gpiochip2", and
// "gpiochip2" gives "/dev/gpiochip2" through the last line.
std::u16string NormalizeGpioChipPath(const std::u16string& device) {
  if (IsGpiodLoaded()) {
    gpiod_chip* chip = ChipOpenLookup(WideToSys(device).c_str());
    if (chip != nullptr) {
      const char* name = ChipName(chip);
      // Copied before ChipClose, because the name belongs to the chip object and goes away with
      // it.
      const std::string chipName = name != nullptr ? name : "";
      ChipClose(chip);
      if (!chipName.empty()) return u"/dev/" + SysToWide(chipName);
    }
  }
  int32_t n = 0;
  if (TryStrToInt32A(WideToSys(device), n)) return u"/dev/gpiochip" + IntToStrW(n);
  if (!device.empty() && device[0] == u'/') return device;
  return u"/dev/" + device;
}

// ---- TZOLRadioIfcGpioDev ----

TZOLRadioIfcGpioDev::TZOLRadioIfcGpioDev(TZOLRadioIfcOwner* owner, std::u16string deviceText,
                                         std::u16string device)
    : TZOLRadioIfc(owner, std::move(deviceText), device, device) {
  SetKind(ZOL_IFC_KIND_GPIODEV, u"GPIODEV");
}

TZOLRadioIfcGpioDev::~TZOLRadioIfcGpioDev() {
  // Also after an open that a report without handler cut short.
  if (chip_ != nullptr || opened_ > 0) DoClose();
}

void TZOLRadioIfcGpioDev::WireFailed(std::u16string text) { ReportError(text); }

// Returns 0 as soon as the chip is usable, even if no wire got its line. A caller that needs to
// know compares OpenedCount with the number of wires.
int32_t TZOLRadioIfcGpioDev::DoOpen() {
  // Lines and chip of an earlier open are given back first; otherwise this process's own lines
  // would show up as used below.
  if (chip_ != nullptr) DoClose();
  opened_ = 0;
  if (!IsGpiodLoaded()) return ENOSYS;
  const std::string path = WideToSys(Device());
  // The chip file itself tells access and existence apart with its errno.
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later calls may change errno.
    const int code = errno;
    SetLastCode(code);
    return code;
  }
  // The descriptor was only a probe; the library opens the chip by itself.
  close(fd);

  errno = 0;
  chip_ = ChipOpen(path.c_str());
  if (chip_ == nullptr) {
    const int code = LastErrno();
    SetLastCode(code);
    return code;
  }
  errno = 0;
  const int count = ChipNumLines(chip_);
  if (count < 0) {
    const int code = LastErrno();
    ChipClose(chip_);
    chip_ = nullptr;
    SetLastCode(code);
    return code;
  }

  const std::u16string device = Device();
  // A wire's index is the handle given out by ConfigureWire, so a wire that fails is skipped but
  // keeps its place.
  for (size_t i = 0; i < wires_.size(); ++i) {
    TZOLRadioIfcGpioDevWireData& w = wires_[i];
    const bool numbered = w.Number >= 0;
    const std::u16string num = IntToStrW(w.Number);
    const std::u16string quoted = u"\"" + SysToWide(w.Name) + u"\"";
    const std::u16string usedText = numbered ? u"OPEN DEVICE: wire #" + num + u" is already used"
                                             : u"OPEN DEVICE: wire " + quoted + u" is already used";
    // Two configured wires can mean the same line, one by number and one by name. If wire #5 is
    // already open and a second wire's name resolves to offset 5, the second is refused here.
    // Wires without a line are ignored, so a failed wire does not block another.
    auto heldElsewhere = [&](int offset) {
      for (size_t j = 0; j < wires_.size(); ++j)
        if (j != i && wires_[j].Line != nullptr && wires_[j].Offset == offset) return true;
      return false;
    };

    gpiod_line* line = nullptr;
    int offset = -1;
    if (numbered) {
      const std::u16string wrong = u"OPEN DEVICE: wire #" + num + u" is wrong for the device " + device;
      // Offsets start at 0: with a count of 32, number 31 is the last valid one and 32 is refused.
      if (w.Number >= count) {
        WireFailed(wrong);
        continue;
      }
      if (heldElsewhere(w.Number)) {
        WireFailed(usedText);
        continue;
      }
      line = ChipGetLine(chip_, w.Number);
      if (line == nullptr) {
        WireFailed(u"OPEN DEVICE: wire #" + num + u" not found (1) on the device " + device);
        continue;
      }
      offset = LineOffset(line);
      if (offset < 0 || offset != w.Number) {
        WireFailed(wrong);
        continue;
      }
    } else {
      line = ChipFindLine(chip_, w.Name.c_str());
      if (line == nullptr) {
        WireFailed(u"OPEN DEVICE: wire " + quoted + u" not found (2) on the device " + device);
        continue;
      }
      offset = LineOffset(line);
      if (offset < 0) {
        WireFailed(u"OPEN DEVICE: wire name " + quoted + u" is wrong for the device " + device);
        continue;
      }
      if (heldElsewhere(offset)) {
        WireFailed(usedText);
        continue;
      }
    }
    if (LineIsUsed(line)) {
      WireFailed(usedText);
      continue;
    }
    if (RequestLine(line, w.Output != 0, w.Inverted != 0) != 0) {
      // The wire stays without a line: its reads and writes fail, and the
      // interface is reopened (and the request tried again) 3000 ms later.
      const int code = LastErrno();
      WireFailed((numbered ? u"OPEN DEVICE: wire #" + num : u"OPEN DEVICE: wire " + quoted) +
                 u" has wrong mode: " + SysErrorTextW(code));
      continue;
    }
    // Stored only after the request succeeded. A non-null Line therefore means that this interface
    // holds the line, which is what reading, writing and DoClose rely on.
    w.Line = line;
    w.Offset = offset;
    ++opened_;
  }
  // Failed wires were reported one by one and do not count as a failure of the device.
  SetLastCode(0);
  return 0;
}

int32_t TZOLRadioIfcGpioDev::DoClose() {
  for (TZOLRadioIfcGpioDevWireData& w : wires_) {
    // Lines go before the chip, since the line objects belong to the chip and are freed when it is
    // closed.
    if (w.Line != nullptr && IsGpiodLoaded()) ReleaseLine(w.Line);
    w.Line = nullptr;
    w.Offset = -1;
  }
  if (chip_ != nullptr && IsGpiodLoaded()) ChipClose(chip_);
  chip_ = nullptr;
  opened_ = 0;
  return 0;
}

int32_t TZOLRadioIfcGpioDev::DoRefresh() {
  if (chip_ == nullptr) return EBADF;
  errno = 0;
  if (ChipNumLines(chip_) < 0) {
    const int code = LastErrno();
    SetLastCode(code);
    return code;
  }
  return 0;
}

TZOLIfcWires TZOLRadioIfcGpioDev::GetWires() const {
  TZOLIfcWires wires;
  for (const TZOLRadioIfcGpioDevWireData& w : wires_)
    wires.push_back({w.Number >= 0 ? u"#" + IntToStrW(w.Number) : SysToWide(w.Name),
                     w.Output != 0 ? ZOL_WIRE_CAP_WRITE : ZOL_WIRE_CAP_READ});
  return wires;
}

TZOLIfcWires TZOLRadioIfcGpioDev::GetWireNames() const {
  return {{u"#", static_cast<uint8_t>(ZOL_WIRE_CAP_READ | ZOL_WIRE_CAP_WRITE)}};
}

std::u16string TZOLRadioIfcGpioDev::ErrorText(int32_t code) { return SysErrorTextW(code); }

int32_t TZOLRadioIfcGpioDev::WriteWire(int32_t handle, uint8_t value) {
  // The handle is an index into wires_. A wire that got no line at the last open, or a closed
  // interface, gives EINVAL (22) just like a handle out of range.
  if (handle < 0 || static_cast<size_t>(handle) >= wires_.size() || wires_[handle].Line == nullptr) return EINVAL;
  errno = 0;
  // The library applies active-low itself.
  if (LineSetValue(wires_[handle].Line, value != 0 ? 1 : 0) == -1) return LastErrno();
  return 0;
}

int32_t TZOLRadioIfcGpioDev::ReadWire(int32_t handle, int32_t, uint8_t& value) {
  if (handle < 0 || static_cast<size_t>(handle) >= wires_.size() || wires_[handle].Line == nullptr) return EINVAL;
  errno = 0;
  const int v = LineGetValue(wires_[handle].Line);
  if (v == -1) return LastErrno();
  // Assigned only on success; after an error the caller's value is unchanged.
  value = v != 0 ? 1 : 0;
  return 0;
}

bool TZOLRadioIfcGpioDev::IsInverted(int32_t handle) const {
  return handle >= 0 && static_cast<size_t>(handle) < wires_.size() && wires_[handle].Inverted != 0;
}

// An unknown handle counts as an input, so it is not mistaken for something that can be driven.
uint8_t TZOLRadioIfcGpioDev::WireDirection(int32_t handle) const {
  return handle >= 0 && static_cast<size_t>(handle) < wires_.size() && wires_[handle].Output != 0 ? ZOL_WIRE_OUTPUT
                                                                                                   : ZOL_WIRE_INPUT;
}

std::u16string TZOLRadioIfcGpioDev::WireName(int32_t handle) const {
  if (handle < 0 || static_cast<size_t>(handle) >= wires_.size()) return u"";
  const TZOLRadioIfcGpioDevWireData& w = wires_[handle];
  return w.Number >= 0 ? IntToStrW(w.Number) : SysToWide(w.Name);
}

// Records a wire without keeping its line: the line is requested only briefly as a trial, and
// DoOpen requests it again for use. On refusal nothing is added and handle is left untouched.
int32_t TZOLRadioIfcGpioDev::ConfigureWire(uint8_t direction, const std::u16string& name, uint8_t inverted,
                                           int32_t& handle) {
  const std::string sysName = WideToSys(name);
  const bool output = direction == ZOL_WIRE_OUTPUT;
  // Only the value 1 means inverted; 2, for instance, gives a plain wire.
  const bool activeLow = inverted == 1;
  int32_t number = -1;
  const bool numbered = TryStrToInt32A(sysName, number);
  if (numbered) {
    if (number < 0) return ZOL_IFC_WIRE_NOT_FOUND;
    for (const auto& w : wires_)
      if (w.Number == number) return ZOL_IFC_WIRE_USED;
  } else {
    for (const auto& w : wires_)
      if (w.Number < 0 && w.Name == sysName) return ZOL_IFC_WIRE_USED;
  }

  // Checked against the chip when it is there; an absent chip is found out
  // at the first open.
  gpiod_chip* chip = IsGpiodLoaded() ? ChipOpen(WideToSys(Device()).c_str()) : nullptr;
  if (chip != nullptr) {
    // Wrapped in a lambda so that each early return still passes the ChipClose below.
    const int32_t code = [&]() -> int32_t {
      const int count = ChipNumLines(chip);
      // A chip that cannot tell its line count is treated like an absent one: the wire is accepted
      // and checked at the next open.
      if (count < 0) return ZOL_IFC_OK;
      gpiod_line* line = nullptr;
      if (numbered) {
        if (number >= count) return ZOL_IFC_WIRE_NOT_FOUND;
        line = ChipGetLine(chip, number);
        if (line == nullptr) return ZOL_IFC_WIRE_NOT_FOUND;
      } else {
        line = ChipFindLine(chip, sysName.c_str());
        if (line == nullptr) return ZOL_IFC_WIRE_NOT_FOUND;
        const int offset = LineOffset(line);
        if (offset < 0) return ZOL_IFC_WIRE_NOT_FOUND;
        // Catches a name whose line was already configured by number. Named wires hold -1 in
        // Number and cannot match, as offset is at least 0 here.
        for (const auto& w : wires_)
          if (w.Number == offset) return ZOL_IFC_WIRE_USED;
      }
      if (LineIsUsed(line)) return ZOL_IFC_WIRE_USED;
      // The trial uses the direction and polarity that DoOpen will use, so a line refusing them is
      // found during configuration. ReleaseLine then leaves it as an input.
      if (RequestLine(line, output, activeLow) != 0) return ZOL_IFC_WIRE_ACCESS;
      ReleaseLine(line);
      return ZOL_IFC_OK;
    }();
    ChipClose(chip);
    if (code != ZOL_IFC_OK) return code;
  }

  if (!numbered && sysName.empty()) throw Exception(std::string("Wire has no name and no number"));
  TZOLRadioIfcGpioDevWireData wire;
  wire.Name = numbered ? std::string() : sysName;
  wire.Number = number;
  wire.Output = output ? 1 : 0;
  wire.Inverted = activeLow ? 1 : 0;
  wires_.push_back(std::move(wire));
  // The index stays valid for the life of the object, because wires are only ever appended.
  handle = static_cast<int32_t>(wires_.size()) - 1;
  return ZOL_IFC_OK;
}
