#pragma once
// The connection that the protocol thread, the main-server checker and the
// System Manager client use to talk to a server.
//
// TZOLConnection is the contract: it owns a 16384-byte receive buffer and,
// on top of a few virtual transport operations (Recv, Send, the waits,
// connect), implements what its users need: a line or an exact number of
// bytes read with a time-out, a whole buffer sent with a time-out, waiting
// for the socket or for a wake-up from another thread, and every failure
// reported as an EZOLError (net/neterrors.h). Every failure of the transport
// closes the connection before the exception leaves.
// TZOLConnSNPS is the socket-backed implementation: a TTCPBlockSocket (with
// SOCKS and HTTP CONNECT proxies) whose every blocking step waits on a
// TWaiter2Socket of its own, so that WakeUp from another thread cuts it short.
//
// Threads: a connection belongs to its owner thread. Other threads call only
// WakeUp (the owner's current or next wait returns kWaitSignaled) and
// AbortStop (the owner's blocking operation gives up, its read and write
// loops return at their next turn). The reads and WriteAll block at most
// for the read or write time-out of the parameters, measured over the whole
// call; a wake-up never extends them and never ends them: it is kept and
// handed on to the owner's next wait when the call returns. Two things do
// end them early: a payload deadline the owner set (BeginPayload), which
// bounds every read of one multi-line payload together, and CutIo from
// another thread, which makes the read or write in progress (and every
// later one until the connection closes) raise EZOLErrorIoCut.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/bytebuf.h"
#include "base/charset.h"
#include "net/blocksocket.h"
#include "net/connparams.h"

class TTCPBlockSocket;
class TWaiter2Socket;
struct TWaiter2Resource;

// Results of Recv and Send.
constexpr uint8_t kConnDone = 0;        // count may be 0
constexpr uint8_t kConnPeerClosed = 1;
constexpr uint8_t kConnError = 2;

// Size of the receive buffer.
constexpr int32_t kConnBufferSize = 16384;

class TZOLConnection {
 public:
  // Read and write time-outs start at 8000 ms until parameters are applied.
  explicit TZOLConnection(bool raiseOnPeerClosed);
  TZOLConnection(const TZOLConnection&) = delete;
  TZOLConnection& operator=(const TZOLConnection&) = delete;
  virtual ~TZOLConnection();

  // Events, set by the owner before use; called on the owner thread. The
  // socket-backed connection fires all but OnReadTimeout, which the reads
  // call instead of raising EZOLErrorReadTimedout when it is set.
  std::function<void(const std::u16string& host, int32_t port)> OnResolving;
  std::function<void()> OnConnected;
  std::function<void(const std::u16string& text)> OnSocketError;
  std::function<void(uint8_t kind, const std::u16string& host, int32_t port)> OnProxyConnecting;
  std::function<void()> OnProxyConnected;
  std::function<void()> OnReadTimeout;

  // When set, a peer that closes makes the reads raise EZOLErrorPeerDisconnected.
  bool RaiseOnPeerClosed;

  void SetHost(const std::u16string& host) { host_ = host; }
  void SetPort(int32_t port) noexcept { port_ = port; }
  const std::u16string& Host() const noexcept { return host_; }
  int32_t Port() const noexcept { return port_; }
  const TZOLConnectionParams& Params() const noexcept { return params_; }

  // Copies the parameters and sets the converter (for proxy texts) to their
  // charset. The socket-backed connection also writes them into its socket.
  virtual void ApplyParams(const TZOLConnectionParams& params);

  // ---- reading and writing (owner thread) ----

  // Receives what is there into the buffer (nothing when it is full). A peer
  // close is kept in LastRecvStatus; with RaiseOnPeerClosed it closes and
  // raises EZOLErrorPeerDisconnected (the receive error text) once no unread
  // bytes remain. A receive error closes and raises EZOLErrorRead.
  void FillBuffer();
  // FillBuffer, then the unread bytes buffered.
  int32_t BytesAvailable();
  // One line up to LF, without the LF and one CR before it; at most maxLen
  // bytes are kept, the rest of the line is consumed and dropped. Complete
  // lines already buffered are handed out before a peer close is reported.
  // At a peer close with RaiseOnPeerClosed clear it returns what came.
  void ReadLine(std::string& line, int32_t maxLen);
  // As ReadLine into a byte buffer (emptied first); a peer close never raises.
  void ReadLineBuf(TByteBuf& line, int32_t maxLen);
  // Exactly n bytes into dest. A peer that closes before they came raises
  // EZOLErrorPeerDisconnected.
  void ReadBlock(void* dest, int32_t n);
  // Sends all n bytes, waiting for writability between partial sends.
  // Raises EZOLErrorWriteTimedout, EZOLErrorPeerDisconnected or EZOLErrorWrite.
  void WriteAll(const void* data, int32_t n);
  // Raises EZOLErrorReadTimedout when the last read ran out of time (for
  // callers that read several lines while OnReadTimeout is set).
  void CheckReadTimeout() const;
  // Owner thread: from now until EndPayload every read ends at most the read
  // time-out after this call, however the bytes trickle in.
  void BeginPayload() noexcept;
  void EndPayload() noexcept { payloadActive_ = false; }
  // Any thread: ends the owner's read or write in progress with
  // EZOLErrorIoCut, and every later one until the connection is closed or
  // reset (the owner's way out of a read a peer keeps alive by trickling).
  void CutIo();
  bool IoCut() const noexcept { return cut_.load(std::memory_order_acquire); }

  bool ReadTimedOut() const noexcept { return readTimedOut_; }
  bool WriteTimedOut() const noexcept { return writeTimedOut_; }
  uint8_t LastRecvStatus() const noexcept { return lastRecvStatus_; }
  bool Aborted() const noexcept { return aborted_.load(std::memory_order_acquire); }
  // Unread bytes in the buffer, without receiving.
  int32_t Buffered() const noexcept { return fillCount_ - readPos_; }

  // Stores whether the last wait of an asynchronous connect found the socket
  // ready (1) or was woken without readiness (0); AsyncConnectStep uses it.
  void SetMode(uint8_t ready) noexcept { socketReady_ = ready; }
  uint8_t SocketReady() const noexcept { return socketReady_; }
  // Closes; the connection is ready for the next connect.
  void AbortClose() { Close(); }
  // From any thread: marks the connection aborted and stops the transport.
  void AbortStop();
  // Empty buffer, no abort, no pending wake-up.
  void CallResetState() { ResetState(); }
  std::string PeerAddressText() { return PeerAddress(); }

  // ---- transport (virtual) ----

  virtual bool IsOpen() const = 0;
  bool IsSocketOpen() const { return IsOpen(); }
  // True while the transport holds received bytes that no wait would report
  // (what a proxy exchange read beyond its reply); Recv hands them out.
  virtual bool PendingInput() const { return false; }
  // Clears Aborted, consumes a pending wake-up, empties the buffer.
  virtual void ResetState();
  virtual std::u16string WriteErrorText() { return std::u16string(); }
  virtual std::u16string ReadErrorText() { return std::u16string(); }
  // One receive that never blocks: kConnDone (count may be 0),
  // kConnPeerClosed or kConnError.
  virtual uint8_t Recv(void* buffer, int32_t length, int32_t& count) = 0;
  // One send that never blocks: as Recv; a full send buffer gives count 0.
  virtual uint8_t Send(const void* buffer, int32_t length, int32_t& count) = 0;
  // Closes the transport, then ResetState.
  virtual void Close() = 0;
  // Makes a blocking transport operation in progress give up; any thread.
  virtual void Stop() {}
  virtual void Flush() {}
  virtual std::string PeerAddress() { return "not detected"; }
  // Waits on the connection's wait object: kWaitTimedOut, kWaitEvents,
  // kWaitSignaled or kWaitError. Sleep is for a closed connection.
  virtual uint8_t Sleep(uint32_t ms) = 0;
  virtual uint8_t WaitReadable(uint32_t ms) = 0;
  virtual uint8_t WaitReadWrite(uint32_t ms) = 0;
  virtual uint8_t WaitEvents(uint32_t ms, uint8_t mask) = 0;
  // Any thread.
  virtual void WakeUp() = 0;
  virtual void ClearWakeUp() = 0;
  virtual int32_t LastSocketError() const = 0;
  // Blocking connect to Host:Port.
  virtual void Connect() { ResetState(); }
  // Asynchronous connect: kAsyncDone, kAsyncFailed (LastSocketError) or
  // kAsyncWait (wait AsyncWaitMask for at most AsyncRemainingMs, then
  // SetMode and AsyncConnectStep).
  virtual int AsyncConnectStart() = 0;
  virtual int AsyncConnectStep(uint32_t tick) = 0;
  virtual int AsyncConnectCheckTimeout(uint32_t tick) = 0;
  virtual void AsyncConnectReset() = 0;
  // Reports the error through the status events and ends the asynchronous state.
  virtual void AsyncConnectReportError(int32_t code) = 0;
  virtual int32_t AsyncRemainingMs() const = 0;
  virtual uint8_t AsyncWaitMask() const = 0;

 protected:
  // The converter of texts a proxy sends.
  TAnsiUnicodeConverter& Converter() noexcept { return converter_; }

 private:
  // The outcome of one wait inside a read or write loop.
  enum class TLoopWait { Ready, TimedOut, Woken };
  // Waits (read or write) with what is left of limitMs since start.
  TLoopWait LoopWait(bool forWrite, uint32_t start, int32_t limitMs);
  // Hands a wake-up consumed inside a loop on to the owner's next wait.
  void PassOnWakeUp();
  // Read time-out: OnReadTimeout when set (returns false), else raises.
  void ReadTimeoutReached();
  // The start and length of the time a read starting now may take.
  void ReadWindow(uint32_t& start, int32_t& limit) const;
  // Raises EZOLErrorIoCut when CutIo asked for it.
  void CheckCut() const;
  // The unread bytes up to LF (not included): the line part; found tells
  // whether the LF was there. Consumes the part and the LF.
  void TakeLinePart(std::string& line, int32_t maxLen, bool& found);
  // FillBuffer with the peer-close rule given.
  void Fill(bool raiseOnClose);
  // Shared by ReadLine and ReadLineBuf; raiseOnClose as RaiseOnPeerClosed.
  void ReadLineInto(std::string& line, int32_t maxLen, bool raiseOnClose);

  std::unique_ptr<uint8_t[]> buffer_;
  int32_t fillCount_ = 0;
  int32_t readPos_ = 0;
  uint8_t lastRecvStatus_ = kConnDone;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool wakePending_ = false;
  uint8_t socketReady_ = 0;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> cut_{false};
  bool payloadActive_ = false;
  uint32_t payloadStart_ = 0;
  TAnsiUnicodeConverter converter_;
  std::u16string host_;
  int32_t port_ = 0;
  TZOLConnectionParams params_;
};

// One payload deadline for the scope (BeginPayload ... EndPayload).
class TZOLPayloadDeadline {
 public:
  explicit TZOLPayloadDeadline(TZOLConnection& conn) noexcept : conn_(conn) { conn_.BeginPayload(); }
  ~TZOLPayloadDeadline() { conn_.EndPayload(); }
  TZOLPayloadDeadline(const TZOLPayloadDeadline&) = delete;
  TZOLPayloadDeadline& operator=(const TZOLPayloadDeadline&) = delete;

 private:
  TZOLConnection& conn_;
};

// The socket-backed connection.
class TZOLConnSNPS : public TZOLConnection {
 public:
  explicit TZOLConnSNPS(bool raiseOnPeerClosed);
  ~TZOLConnSNPS() override;

  void ApplyParams(const TZOLConnectionParams& params) override;
  bool IsOpen() const override;
  std::u16string WriteErrorText() override;
  std::u16string ReadErrorText() override;
  // Bytes a proxy exchange left behind its reply come first.
  uint8_t Recv(void* buffer, int32_t length, int32_t& count) override;
  uint8_t Send(const void* buffer, int32_t length, int32_t& count) override;
  void Close() override;
  // Any thread: the socket's next send or receive fails (103) and the
  // owner's wait is woken; the owner releases the socket at its next Close.
  void Stop() override;
  // Empty when a proxy carries the connection (the peer would be the proxy).
  std::string PeerAddress() override;
  uint8_t Sleep(uint32_t ms) override;
  uint8_t WaitReadable(uint32_t ms) override;
  uint8_t WaitReadWrite(uint32_t ms) override;
  uint8_t WaitEvents(uint32_t ms, uint8_t mask) override;
  void WakeUp() override;
  void ClearWakeUp() override;
  int32_t LastSocketError() const override;
  // Raises EZOLErrorConnectError with the socket's error text, the proxy
  // errors of the proxy status, or EZOLErrorConnectInterrupted when WakeUp
  // cut the connect short; fires OnConnected on success.
  void Connect() override;
  int AsyncConnectStart() override;
  int AsyncConnectStep(uint32_t tick) override;
  int AsyncConnectCheckTimeout(uint32_t tick) override;
  void AsyncConnectReset() override;
  void AsyncConnectReportError(int32_t code) override;
  int32_t AsyncRemainingMs() const override;
  uint8_t AsyncWaitMask() const override;

  bool PendingInput() const override;

  // The socket, for tests and diagnostics.
  TTCPBlockSocket& Socket() noexcept { return *socket_; }

 private:
  void ReleaseSocket();
  void PrepareSocket();
  // Moves what the proxy exchange read beyond its reply into the buffer.
  void TakeOverPending();
  uint8_t WaitMask(uint32_t ms, uint8_t mask);
  // Result of a socket wait hook from a waiter result.
  bool HookWait(uint32_t ms, uint8_t mask, int32_t& err);
  void InstallHooks();

  std::unique_ptr<TWaiter2Socket> waiter_;
  std::unique_ptr<TTCPBlockSocket> socket_;
  TWaiter2Resource* socketResource_ = nullptr;
  // connecting_ and the stop that WakeUp gives a running connect change
  // together under connectLock_; interrupted_ tells Connect it was cut short.
  std::mutex connectLock_;
  bool connecting_ = false;
  std::atomic<bool> interrupted_{false};
  int32_t lastReadError_ = 0;
  int32_t lastWriteError_ = 0;
};
