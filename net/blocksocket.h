#pragma once
// TBlockSocket: the base of the socket objects. One object owns at most one
// descriptor at a time and keeps the outcome of every operation in LastError
// (errno values, or the layer's own negative codes) instead of failing; with
// RaiseOnError set a real error also throws ESocketError.
//
// Threads: one thread uses a socket object. The only field another thread may
// touch is StopFlag (the next send or receive then fails with 103). Waits for
// readability and writability go through the OnWait... hooks when installed,
// so that another thread can cut them short; otherwise poll() serves. A wait
// blocks at most for the time-out it is given (-1: no limit).
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/resolver.h"
#include "net/sockaddr.h"

enum THookSocketReason : uint8_t {
  HR_ResolvingBegin = 0,
  HR_ResolvingEnd = 1,
  HR_SocketCreate = 2,
  HR_SocketClose = 3,
  HR_Bind = 4,
  HR_Connect = 5,
  HR_CanRead = 6,
  HR_CanWrite = 7,
  HR_Listen = 8,
  HR_Accept = 9,
  HR_ReadCount = 10,
  HR_WriteCount = 11,
  HR_Wait = 12,
  HR_Error = 13,
};

enum TSocketFamily : uint8_t { SF_Any, SF_IP4, SF_IP6 };
// 0, 2 (AF_INET) or 10 (AF_INET6).
int FamilyToAddressFamily(TSocketFamily family) noexcept;

// Results of the asynchronous connect operations.
constexpr int kAsyncDone = 0;
constexpr int kAsyncFailed = 1;
constexpr int kAsyncWait = 2;
// What an asynchronous connect waits for (waiter mask bits).
constexpr uint8_t kAsyncWaitWritable = 8;
constexpr uint8_t kAsyncWaitReadable = 1;

// The layer's own error codes.
constexpr int32_t kSockErrProxy = -2;

class TBlockSocket;
using THookSocketStatus =
    std::function<void(TBlockSocket& sender, THookSocketReason reason, const std::u16string& value)>;
// Returns true when the descriptor became ready; on false err holds the reason.
using THookExtWaitFor = std::function<bool(TBlockSocket& sender, uint32_t timeoutMs, int32_t& err)>;
using THookExtSocketCreated = std::function<void(TBlockSocket& sender, int socket)>;

// A real socket error while RaiseOnError is set.
class ESocketError : public Exception {
 public:
  ESocketError(int32_t code, std::string systemMessage);
  int32_t Code() const noexcept { return code_; }
  const std::string& SystemMessage() const noexcept { return systemMessage_; }

 private:
  int32_t code_;
  std::string systemMessage_;
};

class TBlockSocket {
 public:
  TBlockSocket();
  TBlockSocket(const TBlockSocket&) = delete;
  TBlockSocket& operator=(const TBlockSocket&) = delete;
  virtual ~TBlockSocket();

  // Hooks, set by the owner before use.
  THookSocketStatus OnStatus;
  THookExtWaitFor OnWaitReadable;
  THookExtWaitFor OnWaitWritable;
  THookExtWaitFor OnWaitConnected;
  THookExtSocketCreated OnSocketCreated;

  TSockAddr LocalAddress;
  TSockAddr RemoteAddress;
  // Received bytes not yet handed out by the buffered receives.
  std::string LineBuffer;
  bool RaiseOnError = true;
  bool NonBlocking = false;
  bool TcpNoDelay = false;
  bool IPv6InUse = false;
  bool PreferIPv4 = true;
  // Set by another thread to make the next send or receive fail with 103.
  std::atomic<bool> StopFlag{false};
  // Connect time-out in ms; below 1 means none for the blocking connect.
  int32_t ConnectTimeout = 0;
  // Limit in ms of one SendBuffer call as a whole while the peer does not read.
  int32_t SendTimeout = 15000;
  int Descriptor = -1;
  int32_t LastError = 0;
  std::u16string LastErrorText;
  uint8_t AsyncWaitMask = 0;
  uint32_t AsyncStart = 0;
  uint32_t AsyncRemaining = 0;
  bool AsyncConnecting = false;

  // Options: applied at once with a descriptor open, else queued and applied
  // in order right after the next descriptor is created.
  void SetLinger(bool enabled, int32_t ms);
  void SetNonBlocking(bool enabled);
  void SetTcpNoDelay(bool enabled);
  void SetReuseAddr(bool enabled);
  void SetIPv6Only(bool enabled);

  void ClearError() noexcept;
  // Removes every hook (the destructors do this before closing).
  void ClearHooks() noexcept;
  // Binds to host:port (creating the descriptor); nothing for an any-address
  // with port "0" while no descriptor is open.
  void Bind(const std::u16string& host, const std::u16string& port);
  // Blocking connect, bounded by ConnectTimeout when it is at least 1.
  virtual void Connect(const std::u16string& host, const std::u16string& port);
  virtual void Listen();
  // The accepted descriptor (owned by the caller) or -1.
  virtual int Accept();
  virtual void CloseSocket();
  // Closes the descriptor without any farewell; drops pending options.
  void AbortSocket();

  // Asynchronous connect, driven by the user: 0 done, 1 failed (LastError),
  // 2 wait for AsyncWaitMask within AsyncRemaining ms. Step is called when
  // the awaited readiness came, CheckAt(now) when a wait ended without it.
  virtual int ConnectAsyncStart(const std::u16string& host, const std::u16string& port);
  virtual int ConnectAsyncStep();
  virtual int ConnectAsyncCheckAt(uint32_t now);
  virtual void ConnectAsyncReset();
  // Reports code as HR_Error and ends the asynchronous state.
  virtual void ConnectAsyncFail(int32_t code);

  // Bytes sent (less than length on error).
  virtual int SendBuffer(const void* buffer, int length);
  // One receive: the count, 0 when the peer closed (LastError 104), -1 on error.
  virtual int RecvBuffer(void* buffer, int length);
  // Bytes readable now, at most 65536; 0 when the query fails.
  virtual int WaitingData();

  // Readiness within ms (-1: no limit).
  bool CanRead(int32_t ms);
  bool WaitReadable(int32_t ms);
  bool CanWrite(int32_t ms);
  bool WaitConnected(int32_t ms);

  // The peer address as text (IDN labels in Unicode form).
  virtual std::u16string RemoteAddressText();
  // The description of a code; empty for 0.
  static std::string GetErrorDesc(int32_t code);
  // The description of LastError.
  virtual std::u16string GetErrorDescEx();
  // LastError := errno when result is -1, else 0; returns LastError.
  int32_t CheckResult(long result);
  // Refreshes LastErrorText; a real error is reported as HR_Error and throws
  // when RaiseOnError is set.
  void ReportError();
  void DoStatus(THookSocketReason reason, const std::u16string& value);

  // Buffered receives (LineBuffer first). The time-out ms bounds each call as
  // a whole, however the peer trickles its bytes; -1 waits without limit.
  // The buffered bytes, or what one wait and one receive bring.
  std::string RecvPacket(int32_t ms);
  // Up to length bytes into buffer; the count placed.
  int RecvBufferEx(void* buffer, int length, int32_t ms);
  // Exactly length bytes, or empty on error.
  std::string RecvBufferStr(int length, int32_t ms);
  // One byte, 0 when none.
  uint8_t RecvByte(int32_t ms);
  // The bytes before terminator. When more than maxLength bytes arrive
  // without it, the receive fails with 90 (message too long).
  std::string RecvUntil(int32_t ms, const std::string& terminator,
                        size_t maxLength = static_cast<size_t>(-1));
  // A CR LF line without its ending; empty on error. A peer that is not
  // trusted gets a maxLength (longer lines fail with 90, as RecvUntil).
  std::string RecvLine(int32_t ms, size_t maxLength = static_cast<size_t>(-1));
  // The name the command communicator knows RecvLine by.
  std::string RecvString(int32_t ms, size_t maxLength = static_cast<size_t>(-1)) {
    return RecvLine(ms, maxLength);
  }
  int SendString(const std::string& data);
  // Empties the connection before a close (at most 1 MiB, so that a peer
  // that keeps sending cannot hold the close); LastError is 0 afterwards.
  void Drain();

  // The port number of a port text for this socket's protocol.
  uint16_t ResolvePort(const std::u16string& port);

  virtual int SocketType() const noexcept { return 0; }
  virtual int SocketProtocol() const noexcept { return 0; }

 protected:
  // Fills addr from host and port, reporting HR_ResolvingBegin/End.
  void BuildAddress(TSockAddr& addr, const std::u16string& host, const std::u16string& port);
  // Creates the descriptor for addr unless one is open.
  void CreateSocket(const TSockAddr& addr);
  void ReadAddresses();
  // Fails the operation with 103 when a stop was requested.
  bool CheckStopFlag();
  std::u16string ErrorReportText(int32_t code);
  // Status hook call that tolerates an unset hook.
  void CallStatus(const THookSocketStatus& hook, THookSocketReason reason,
                  const std::u16string& value);

 private:
  struct TOption {
    uint8_t Kind;
    bool Enabled;
    int32_t Value;
  };
  void SetOption(const TOption& option);
  void ApplyOption(const TOption& option);
  bool PollWait(short events, int32_t ms);

  std::vector<TOption> pendingOptions_;
};
