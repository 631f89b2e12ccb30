#pragma once
// TZOLRadioIfc: the contract of every radio interface driver (serial port,
// hidraw node, GPIO pin or chip, marker file, VOX threshold, command-channel
// flag). One object is one device with one or more wires; a TZOLRadioIfcLine
// binds one configured wire to one signal of the client (PTT, COS, LIGHT,
// CONNECT, STATIC). The base keeps the state machine (closed, open, failed),
// opens, checks and reopens a failed device 3000 ms later, and turns every
// failure into one text for the error handler; drivers implement the Do* and
// wire operations.
//
// No locks: an interface and its lines are used by one thread at a time (under
// the signaler's lock when it owns them, or by the main thread for one-shot
// commands). Handlers run on the calling thread. Nothing here blocks beyond the driver's own system calls.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/records.h"

// Interface kinds (the row of RadioIfcTypeNames in client/records.h).
inline constexpr uint8_t ZOL_IFC_KIND_UNKNOWN = 0;
inline constexpr uint8_t ZOL_IFC_KIND_COM = 1;
inline constexpr uint8_t ZOL_IFC_KIND_VOX = 2;
inline constexpr uint8_t ZOL_IFC_KIND_FILE = 3;
inline constexpr uint8_t ZOL_IFC_KIND_CTRL = 4;
inline constexpr uint8_t ZOL_IFC_KIND_GPIO = 5;
inline constexpr uint8_t ZOL_IFC_KIND_CM108 = 6;
inline constexpr uint8_t ZOL_IFC_KIND_GPIODEV = 7;

// Interface states.
inline constexpr uint8_t ZOL_IFC_STATE_CLOSED = 0;
inline constexpr uint8_t ZOL_IFC_STATE_OPEN = 1;
inline constexpr uint8_t ZOL_IFC_STATE_FAILED = 2;

// The contract's own result codes (drivers also return errno values and -1).
inline constexpr int32_t ZOL_IFC_OK = 0;
inline constexpr int32_t ZOL_IFC_DEVICE_NOT_FOUND = 1;
inline constexpr int32_t ZOL_IFC_NOT_IMPLEMENTED = 2;
inline constexpr int32_t ZOL_IFC_WIRE_NOT_FOUND = 3;
inline constexpr int32_t ZOL_IFC_WIRE_USED = 4;
inline constexpr int32_t ZOL_IFC_WIRE_ACCESS = 5;

// Wire directions.
inline constexpr uint8_t ZOL_WIRE_INPUT = 0;
inline constexpr uint8_t ZOL_WIRE_OUTPUT = 1;

// Wire capabilities (TZOLIfcWireRecord::Caps).
inline constexpr uint8_t ZOL_WIRE_CAP_READ = 1;
inline constexpr uint8_t ZOL_WIRE_CAP_WRITE = 2;

// Line ids.
inline constexpr uint8_t ZOL_LINE_PTT = 0;
inline constexpr uint8_t ZOL_LINE_COS = 1;
inline constexpr uint8_t ZOL_LINE_LIGHT = 2;
inline constexpr uint8_t ZOL_LINE_CONNECT = 3;
inline constexpr uint8_t ZOL_LINE_STATIC = 4;

// A failed interface is reopened this long after its failure.
inline constexpr uint32_t ZOL_IFC_REOPEN_MS = 3000;

// One wire of an interface: its name and capabilities (ZOL_WIRE_CAP_*).
struct TZOLIfcWireRecord {
  TZOLWireName Name;
  uint8_t Caps = 0;
  bool operator==(const TZOLIfcWireRecord&) const = default;
};
using TZOLIfcWires = std::vector<TZOLIfcWireRecord>;

// What an interface may ask of the object that created it (the manager). Only
// the CTRL interface uses it: the command channel's carrier flag.
class TZOLRadioIfcOwner {
 public:
  virtual ~TZOLRadioIfcOwner() = default;
  // The carrier flag set and cleared by the command channel's requests.
  virtual bool GetCtrlCarrier() const noexcept = 0;
  // Puts the flag back to "no carrier".
  virtual void ClearCtrlCarrier() noexcept = 0;
};

using TZOLIfcTextHandler = std::function<void(const std::u16string& text)>;
using TZOLIfcChangeHandler = std::function<void(uint8_t lineId, uint8_t value)>;

class TZOLRadioIfcLine;

class TZOLRadioIfc {
 public:
  // Closed, no lines, failure tick = now - 3000 so the first reopen is never
  // delayed. Drivers then call SetKind and set their own fields.
  TZOLRadioIfc(TZOLRadioIfcOwner* owner, std::u16string deviceText, std::u16string device, std::u16string parameter);
  TZOLRadioIfc(const TZOLRadioIfc&) = delete;
  TZOLRadioIfc& operator=(const TZOLRadioIfc&) = delete;
  // The base cannot reach DoClose once the driver part is gone: every driver
  // whose DoClose releases something closes in its own destructor. The pool
  // closes interfaces before it deletes them.
  virtual ~TZOLRadioIfc();

  // Opens when not open; a failure marks the interface failed and reports
  // "OPEN DEVICE: " + device + ": " + the driver's text.
  void Open(uint32_t tick);
  // Periodic check of an open device (DoRefresh); a failed one is reopened
  // when its 3000 ms have passed.
  void Poll(uint32_t tick);
  // Closed: open now; failed: open when 3000 ms have passed since the
  // failure, then log "Device is successfully reopened: " + device and
  // re-apply every attached line.
  void TryReopen(uint32_t tick);
  // DoClose when open; the state becomes closed in any case.
  void Close();
  // DoClose whatever the state; failure tick = tick; state failed.
  void MarkFailed(uint32_t tick);
  // TryReopen, then whether the interface is open.
  bool EnsureOpen(uint32_t tick);
  bool IsOpen() const noexcept { return state_ == ZOL_IFC_STATE_OPEN; }

  // Adds a line (nil and duplicates ignored); the interface does not own it.
  void AttachLine(TZOLRadioIfcLine* line);
  // Removes a line; closes an open interface when no line is left.
  void DetachLine(TZOLRadioIfcLine* line);

  // Calls the error handler; without one throws Exception with the text.
  void ReportError(const std::u16string& text);
  // Calls the log handler when set.
  void DoLog(const std::u16string& text);
  // "OPEN DEVICE: " + device + ": " + ErrorText(last code).
  std::u16string OpenErrorText();
  // Text of a contract code 0..5; throws Exception("unknown error code") otherwise.
  static std::u16string CodeText(int32_t code);

  // ---- driver operations ----
  // Acquires the device; 0 or a driver code.
  virtual int32_t DoOpen() = 0;
  // Releases the device.
  virtual int32_t DoClose() = 0;
  // Periodic check of the open device (a read, a re-send of the last output).
  virtual int32_t DoRefresh() = 0;
  // The wires of this instance in handle order; the base has none.
  virtual TZOLIfcWires GetWires() const;
  // The wire names this kind accepts (for listings; works unopened).
  virtual TZOLIfcWires GetWireNames() const;
  // The driver's text for one of its result codes.
  virtual std::u16string ErrorText(int32_t code) = 0;
  // Writes 0/1 (before the wire's inversion).
  virtual int32_t WriteWire(int32_t handle, uint8_t value) = 0;
  // Reads 0/1 (after the wire's inversion); level is the capture level (VOX).
  virtual int32_t ReadWire(int32_t handle, int32_t level, uint8_t& value) = 0;
  // Puts an input's source back to inactive; the base does nothing.
  virtual void ResetInput(int32_t handle);
  virtual bool IsInverted(int32_t handle) const = 0;
  // ZOL_WIRE_OUTPUT or ZOL_WIRE_INPUT.
  virtual uint8_t WireDirection(int32_t handle) const = 0;
  virtual std::u16string WireName(int32_t handle) const = 0;
  // Once per line, before the first open: 0 with the handle, or 3, 4, 5.
  virtual int32_t ConfigureWire(uint8_t direction, const std::u16string& name, uint8_t inverted, int32_t& handle) = 0;

  // ---- accessors ----
  TZOLRadioIfcOwner* Owner() const noexcept { return owner_; }
  uint8_t Kind() const noexcept { return kind_; }
  const std::u16string& KindName() const noexcept { return kindName_; }
  const std::u16string& DeviceText() const noexcept { return deviceText_; }
  const std::u16string& Device() const noexcept { return device_; }
  const std::u16string& Parameter() const noexcept { return parameter_; }
  uint8_t State() const noexcept { return state_; }
  int32_t LastCode() const noexcept { return lastCode_; }
  uint32_t FailureTick() const noexcept { return failureTick_; }
  const std::vector<TZOLRadioIfcLine*>& Lines() const noexcept { return lines_; }
  void SetErrorHandler(TZOLIfcTextHandler handler) { onError_ = std::move(handler); }
  void SetLogHandler(TZOLIfcTextHandler handler) { onLog_ = std::move(handler); }
  const TZOLIfcTextHandler& ErrorHandler() const noexcept { return onError_; }
  const TZOLIfcTextHandler& LogHandler() const noexcept { return onLog_; }

 protected:
  void SetKind(uint8_t kind, std::u16string kindName) {
    kind_ = kind;
    kindName_ = std::move(kindName);
  }
  // Drivers may keep their own last error number here.
  void SetLastCode(int32_t code) noexcept { lastCode_ = code; }

 private:
  TZOLRadioIfcOwner* owner_;
  uint8_t kind_ = ZOL_IFC_KIND_UNKNOWN;
  std::u16string kindName_;
  std::u16string deviceText_;
  std::u16string device_;
  std::u16string parameter_;
  uint8_t state_ = ZOL_IFC_STATE_CLOSED;
  int32_t lastCode_ = 0;
  uint32_t failureTick_;
  TZOLIfcTextHandler onError_;
  TZOLIfcTextHandler onLog_;
  std::vector<TZOLRadioIfcLine*> lines_;
};

// What a status listing shows of one line; a line without interface gives
// kind 0, empty texts and zeros.
struct TZOLSignalInfo {
  uint8_t Kind = 0;
  std::u16string DeviceText;
  std::u16string Device;
  std::u16string Parameter;
  TZOLWireName WireName;
  uint8_t Inverted = 0;
  uint8_t Open = 0;
  bool operator==(const TZOLSignalInfo&) const = default;
};

// The part of a line that the signaler sees without its interface.
class TZOLRadioIfcLineBase {
 public:
  explicit TZOLRadioIfcLineBase(uint8_t lineId) noexcept : lineId_(lineId) {}
  TZOLRadioIfcLineBase(const TZOLRadioIfcLineBase&) = delete;
  TZOLRadioIfcLineBase& operator=(const TZOLRadioIfcLineBase&) = delete;
  virtual ~TZOLRadioIfcLineBase() = default;

  // Writes the last value again (outputs that were written) and tells the
  // change handler.
  virtual void Reapply() = 0;

  uint8_t LineId() const noexcept { return lineId_; }
  void SetChangeHandler(TZOLIfcChangeHandler handler) { onChange_ = std::move(handler); }

 protected:
  void NotifyChange(uint8_t value) {
    if (onChange_) onChange_(lineId_, value);
  }

 private:
  uint8_t lineId_;
  TZOLIfcChangeHandler onChange_;
};

// One configured wire of one interface, bound to a line id. Attaches itself to
// the interface on creation and detaches on destruction (which may close the
// interface); it does not own the interface.
class TZOLRadioIfcLine : public TZOLRadioIfcLineBase {
 public:
  TZOLRadioIfcLine(uint8_t lineId, TZOLRadioIfc* ifc, int32_t handle);
  ~TZOLRadioIfcLine() override;

  // Stores the value (applied at the next reopen when the interface is not
  // open) and writes it; 0, or the driver's code after a reported failure.
  int32_t WriteValue(uint8_t value, uint32_t tick);
  // Reads the wire; value 0 and result 0 while the interface is not open.
  int32_t ReadValue(int32_t level, uint8_t& value, uint32_t tick);
  void Reapply() override;

  // 0 when open (or no interface), else the interface's last code.
  int32_t OpenInterface(uint32_t tick);
  void CloseInterface();
  void ResetInput();

  void GetInfo(TZOLSignalInfo& info) const;
  bool HasInterface() const noexcept { return ifc_ != nullptr; }
  TZOLRadioIfc* Interface() const noexcept { return ifc_; }
  int32_t Handle() const noexcept { return handle_; }
  uint8_t LastValue() const noexcept { return lastValue_; }
  bool Written() const noexcept { return written_ != 0; }
  uint8_t Kind() const noexcept;
  std::u16string DeviceText() const;
  std::u16string Device() const;
  std::u16string Parameter() const;
  TZOLWireName WireName() const;
  bool IsInverted() const;

 private:
  int32_t Fail(int32_t code, const char16_t* what, uint32_t tick);

  TZOLRadioIfc* ifc_;
  int32_t handle_;
  uint8_t lastValue_ = 0;
  uint8_t written_ = 0;
};
