/*
 * Drives one pin by writing and reading small text files in the kernel's sysfs GPIO tree. The free
 * functions build paths from the root, the current naming scheme and the pin name, and throw on
 * most file errors; the class turns those exceptions into -1 plus a stored message. A pin goes
 * through a fixed order: export, wait until its files are usable, set direction and polarity, then
 * read or write, and finally return to input and unexport. Where the scheme has no active-low
 * file, inversion is computed here instead of by the kernel.
 */
#include "radio/gpioifc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/charset.h"
#include "base/fileops.h"
#include "base/gpioscheme.h"
#include "base/hostname.h"
#include "base/numbers.h"
#include "net/tick.h"

namespace {

std::mutex g_rootLock;
std::u16string g_root;

// Relies on the base directory ending in "/": pin "gpio17" with file "value" gives the base
// followed by "gpio17/value".
std::u16string PinPath(std::u16string_view pinName, std::u16string_view file) {
  std::u16string path = GpioBaseDir();
  path += pinName;
  path += u'/';
  path += file;
  return path;
}

// Writes data to an existing sysfs file in one call. 16 (EBUSY) and 5 (a
// short write) are returned; other failures throw the file errors.
int WriteSysfsFile(const std::u16string& path, std::string_view data) {
  if (data.empty()) return 0;
  const std::string name = WideToSys(path);
  // O_TRUNC is what a shell's ">" does on these files; it also keeps a plain
  // file holding exactly the last word written.
  const int fd = open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) RaiseFileOpenError(errno, name);
  int err = 0;
  const ssize_t n = write(fd, data.data(), data.size());
  if (n < 0) {
    // Taken before close, which may overwrite errno.
    err = errno;
    close(fd);
    if (err == EBUSY) return EBUSY;
    RaiseFileWriteError(err, name);
  }
  close(fd);
  // A short write is not continued, because each write to a sysfs file is handled as a complete
  // value of its own.
  return static_cast<size_t>(n) == data.size() ? 0 : EIO;
}

// Reads at most 512 bytes, without one trailing LF and then one trailing CR.
std::string ReadSysfsFile(const std::u16string& path) {
  const std::string name = WideToSys(path);
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseFileOpenError(errno, name);
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0) {
    const int err = errno;
    close(fd);
    RaiseFileReadError(err, name);
  }
  close(fd);
  std::string data(buf, static_cast<size_t>(n));
  // One pass only: "1\r\n" becomes "1", while "1\n\n" keeps one LF, which GpioReadValue trims
  // away.
  if (!data.empty() && data.back() == '\n') data.pop_back();
  if (!data.empty() && data.back() == '\r') data.pop_back();
  return data;
}

}  // namespace

void SetGpioSysfsRoot(std::u16string_view root) {
  std::lock_guard<std::mutex> lock(g_rootLock);
  g_root = root;
}

std::u16string GpioSysfsRoot() {
  std::lock_guard<std::mutex> lock(g_rootLock);
  return g_root;
}

std::u16string GpioBaseDir() {
  std::u16string dir = GpioSysfsRoot();
  // Makes a root with and without a trailing slash equivalent, so the joined path has no doubled
  // one.
  if (!dir.empty() && dir.back() == u'/') dir.pop_back();
  dir += CurrentGpioScheme().BaseDir;
  return dir;
}

// An already exported pin is returned as a code, not thrown, so that DoOpen can go on and use it.
int GpioExport(std::u16string_view pinNumber) {
  if (pinNumber.empty()) return 0;
  try {
    return WriteSysfsFile(GpioBaseDir() + u"export", UnicodeToAnsiRaw(pinNumber));
  } catch (const std::exception& e) {
    throw Exception(std::string("GPIO_Export: ") + e.what());
  }
}

void GpioUnexport(std::u16string_view pinNumber) noexcept {
  if (pinNumber.empty()) return;
  try {
    WriteSysfsFile(GpioBaseDir() + u"unexport", UnicodeToAnsiRaw(pinNumber));
  } catch (...) {
    // A pin that cannot be unexported is left as it is.
  }
}

bool GpioIsExported(std::u16string_view pinName) noexcept {
  try {
    struct stat st {};
    std::u16string dir = GpioBaseDir();
    dir += pinName;
    if (stat(WideToSys(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // The kernel makes the pin's files writable a moment after the export.
    const int fd = open(WideToSys(PinPath(pinName, CurrentGpioScheme().DirectionFile)).c_str(),
                        O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
  } catch (...) {
    return false;
  }
}

// Tests before it sleeps, so a pin that is ready at once costs only the final 10 ms. The last test
// alone decides the result; running into the time-out is not in itself a failure.
bool GpioWaitExported(std::u16string_view pinName) {
  const uint32_t start = GetTickMs();
  const uint32_t timeout = static_cast<uint32_t>(GpioExportTimeoutMs());
  while (!GpioIsExported(pinName) && TickDiff(start, GetTickMs()) < timeout) PauseMs(20);
  PauseMs(10);
  return GpioIsExported(pinName);
}

void GpioSetDirection(std::u16string_view pinName, bool input) {
  const TGpioScheme& scheme = CurrentGpioScheme();
  WriteSysfsFile(PinPath(pinName, scheme.DirectionFile), input ? scheme.InputWord : scheme.OutputWord);
}

void GpioSetOutputLevel(std::u16string_view pinName, bool high) {
  WriteSysfsFile(PinPath(pinName, CurrentGpioScheme().DirectionFile), high ? "high" : "low");
}

void GpioSetActiveLow(std::u16string_view pinName, bool value) {
  WriteSysfsFile(PinPath(pinName, CurrentGpioScheme().ActiveLowFile), value ? "1" : "0");
}

void GpioWriteValue(std::u16string_view pinName, bool value) {
  WriteSysfsFile(PinPath(pinName, CurrentGpioScheme().ValueFile), value ? "1" : "0");
}

bool GpioReadValue(std::u16string_view pinName) {
  return TrimA(ReadSysfsFile(PinPath(pinName, CurrentGpioScheme().ValueFile))) == "1";
}

// ---- TZOLRadioIfcGPIO ----

TZOLRadioIfcGPIO::TZOLRadioIfcGPIO(TZOLRadioIfcOwner* owner, std::u16string deviceText, std::u16string device)
    : TZOLRadioIfc(owner, std::move(deviceText), device, device) {
  SetKind(ZOL_IFC_KIND_GPIO, u"GPIO");
}

// Closing has to happen here, because the base class destructor can no longer reach this class's
// overrides.
TZOLRadioIfcGPIO::~TZOLRadioIfcGPIO() { Close(); }

// Keeps the message for ErrorText and supplies the -1 that callers pass on. Successful opens,
// closes, reads and writes clear the message again.
int32_t TZOLRadioIfcGPIO::Failed(const std::exception& e) {
  lastError_ = DecodeUtf8(e.what());
  return -1;
}

int32_t TZOLRadioIfcGPIO::DoOpen() {
  int err = 0;
  try {
    // A non-zero code is not yet a failure. With EBUSY the pin may simply have been exported
    // before, so the code only matters if the wait below fails, where it selects the message.
    err = GpioExport(DeviceText());
  } catch (const std::exception& e) {
    return Failed(e);
  }
  const TGpioScheme& scheme = CurrentGpioScheme();
  bool directionSet = false;
  try {
    if (!GpioWaitExported(pinName_)) {
      if (err == 0) throw Exception(std::string("Could not export GPIO port"));
      throw Exception("Error of export GPIO port: " + SysErrorTextA(err));
    }
    if (direction_ == ZOL_WIRE_INPUT) {
      GpioSetDirection(pinName_, true);
    } else if (scheme.HasActiveLow) {
      // "high"/"low" set the raw level together with the direction, and
      // active-low is applied after it: an inverted output starts high, a
      // plain one low, both inactive.
      GpioSetOutputLevel(pinName_, inverted_ != 0);
    } else {
      // This layout has no one-step form: the inactive level follows at once.
      GpioSetDirection(pinName_, false);
      // Set before the level is written: if that write fails, the pin is already an output and the
      // handler must turn it back into an input. In the other branches a failed direction write
      // leaves nothing to undo.
      directionSet = true;
      GpioWriteValue(pinName_, inverted_ != 0);
    }
    directionSet = true;
    if (scheme.HasActiveLow) GpioSetActiveLow(pinName_, inverted_ != 0);
  } catch (const std::exception& e) {
    if (directionSet) {
      try {
        GpioSetDirection(pinName_, true);
      } catch (...) {
        // Unexporting follows; nothing more can be done for the pin.
      }
    }
    // Done after each failure past the export, whether or not the direction could be restored.
    GpioUnexport(DeviceText());
    return Failed(e);
  }
  lastError_.clear();
  return 0;
}

int32_t TZOLRadioIfcGPIO::DoClose() {
  int32_t result = 0;
  try {
    if (CurrentGpioScheme().HasActiveLow) GpioSetActiveLow(pinName_, false);
    GpioSetDirection(pinName_, true);
    lastError_.clear();
  } catch (const std::exception& e) {
    result = Failed(e);
  }
  // Outside the try block, so the pin is unexported even when resetting it failed; the result
  // still reports that failure.
  GpioUnexport(DeviceText());
  return result;
}

// The level read is discarded; only whether the read worked counts.
int32_t TZOLRadioIfcGPIO::DoRefresh() {
  uint8_t value = 0;
  return ReadWire(0, 0, value);
}

TZOLIfcWires TZOLRadioIfcGPIO::GetWires() const {
  return {{pinName_, static_cast<uint8_t>(ZOL_WIRE_CAP_READ | ZOL_WIRE_CAP_WRITE)}};
}

TZOLIfcWires TZOLRadioIfcGPIO::GetWireNames() const {
  return {{u"gpio#", static_cast<uint8_t>(ZOL_WIRE_CAP_READ | ZOL_WIRE_CAP_WRITE)}};
}

std::u16string TZOLRadioIfcGPIO::ErrorText(int32_t code) { return code == 0 ? u"" : lastError_; }

int32_t TZOLRadioIfcGPIO::WriteWire(int32_t, uint8_t value) {
  const bool active = value != 0;
  try {
    // With an active-low file the kernel inverts; otherwise the driver does.
    GpioWriteValue(pinName_, CurrentGpioScheme().HasActiveLow ? active : active != (inverted_ != 0));
  } catch (const std::exception& e) {
    return Failed(e);
  }
  lastError_.clear();
  return 0;
}

int32_t TZOLRadioIfcGPIO::ReadWire(int32_t, int32_t, uint8_t& value) {
  value = 0;
  try {
    bool v = GpioReadValue(pinName_);
    // The counterpart of WriteWire: a raw "0" on an inverted pin reads as 1. With an active-low
    // file the kernel has already inverted the value.
    if (!CurrentGpioScheme().HasActiveLow && inverted_ != 0) v = !v;
    value = v ? 1 : 0;
  } catch (const std::exception& e) {
    return Failed(e);
  }
  lastError_.clear();
  return 0;
}

// Touches no files, so a wrong pin name shows only when DoOpen waits for the export. The first
// call fixes the pin for the life of the object; a second one changes nothing, not even handle.
int32_t TZOLRadioIfcGPIO::ConfigureWire(uint8_t direction, const std::u16string& name, uint8_t inverted,
                                        int32_t& handle) {
  if (configured_ != 0) return ZOL_IFC_WIRE_USED;
  pinName_ = name;
  direction_ = direction == ZOL_WIRE_OUTPUT ? ZOL_WIRE_OUTPUT : ZOL_WIRE_INPUT;
  inverted_ = inverted == 1 ? 1 : 0;
  handle = 0;
  configured_ = 1;
  return ZOL_IFC_OK;
}
