#pragma once
// TSynapseListenerThread: a TCP listener over a set of bindings (address and
// port each). On request it opens them, waits on all listening sockets with
// one waiter, accepts without blocking and hands every accepted socket to the
// accept handler of its binding; steps and errors go out through events.
// TZOLCLIListenerSNPS is the client's listener of the command channel
// (backlog 5), whose bindings are the loopback addresses only.
//
// Threads: only the listener thread opens, accepts on and closes the
// bindings, and the events and accept handlers run on it. Other threads add
// bindings (and hand over sockets opened ahead) before the thread starts,
// and switch listening on and off; those calls never block. The thread
// sleeps between events.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"
#include "net/waiter.h"

class TTCPBlockSocket;
class TSynapseBinding;
class TListeningSockets;

// Called with the accepted socket (now owned by the handler), the peer
// address and port, the local address and port, the peer address kind
// (0 IPv4, 1 IPv4-mapped IPv6, 3 other IPv6) and the binding's name.
using TSynapseAcceptHandler =
    std::function<void(int socket, const std::u16string& peerAddress, uint16_t peerPort,
                       const std::u16string& localAddress, uint16_t localPort, int peerKind,
                       const std::u16string& bindingName)>;

class TSynapseBinding {
 public:
  TSynapseBinding() = default;
  TSynapseBinding(const TSynapseBinding&) = delete;
  TSynapseBinding& operator=(const TSynapseBinding&) = delete;
  ~TSynapseBinding();

  std::u16string Name;
  std::u16string Address;  // numeric: "127.0.0.1", "::1"
  std::u16string Port;     // decimal text; "0" picks a free port
  bool IPv6 = false;
  bool IPv6Only = false;
  TSynapseAcceptHandler OnAccept;
  // The port actually listened on while open (0 while closed); any thread.
  std::atomic<uint16_t> BoundPort{0};

  // A socket opened before the listener ran (TListeningSockets), used by
  // the first opening instead of binding anew; listener thread once started.
  std::unique_ptr<TTCPBlockSocket> Adopted;
  // Listener thread only.
  std::unique_ptr<TTCPBlockSocket> Socket;
  TWaiter2Resource* Res = nullptr;
  bool Ready = false;
};

class TSynapseListenerThread : public TWorkerThread {
 public:
  // logMask bit 0: report each binding opened and closed.
  explicit TSynapseListenerThread(uint32_t logMask);
  ~TSynapseListenerThread() override;

  // Adds a binding; throws Exception "Already listening" while listening.
  void AddBinding(const std::u16string& name, const std::u16string& address, const std::u16string& port, bool ipv6,
                  bool ipv6Only, TSynapseAcceptHandler handler);
  // mode 0: "::1" (IPv6 only) then "127.0.0.1"; 1: "127.0.0.1"; 2: "::1".
  void AddLocalhost(const std::u16string& name, const std::u16string& port, uint8_t mode,
                    TSynapseAcceptHandler handler);
  // Before Start(): every binding takes the socket kept for its address and
  // port, if any, so the port stays held from its opening on; a binding
  // without one binds when listening starts, as usual.
  void AdoptListening(TListeningSockets& sockets);
  void StartListening();
  void StopListening();
  void TerminateAndWake() noexcept { Terminate(); }

  bool Listening() const noexcept { return listening_.load(std::memory_order_acquire); }
  // The port of the index-th binding while it is open, else 0.
  uint16_t BoundPort(size_t index) const;

  // Events, set before Start(); each runs on the listener thread.
  std::function<void(const std::u16string& text)> OnListenerError;
  std::function<void(const TSynapseBinding& binding, const std::exception& error)> OnBindingError;
  std::function<void(const TSynapseBinding& binding)> OnStartListening;
  std::function<void(const TSynapseBinding& binding)> OnStopListening;
  std::function<void()> OnListenerStarted;
  std::function<void()> OnListenerStopped;
  std::function<void()> OnListenerEnd;
  std::function<void()> OnBadPeerAddress;
  // After the bindings were opened: once for each binding name none of
  // whose bindings could be opened; atStart for the first opening.
  std::function<void(const std::u16string& name, bool atStart)> OnNothingBound;
  // Set before Start(): no OnStartListening / OnStopListening.
  bool SuppressStartStop = false;
  // Pause before the bindings are opened again after a failure, so that a
  // lasting fault (no descriptors left) cannot spin the thread.
  uint32_t RestartPauseMs = 1000;

 protected:
  void Execute() override;
  void WakeUp() noexcept override { waiter_.Signal(); }

  int32_t backlog_ = 1024;

 private:
  void OpenBindings();
  void AcceptLoop();
  void AcceptAll(TSynapseBinding& b);
  void CloseAll() noexcept;
  bool ReportsOpenClose() const noexcept { return (logMask_ & 1) != 0 && !SuppressStartStop; }
  void ListenerError(const std::u16string& text);
  static void OnEvent(TWaiter2EventInfo* info);

  const uint32_t logMask_;
  TWaiter2Socket waiter_{60};
  mutable std::mutex bindingsLock_;
  std::vector<std::unique_ptr<TSynapseBinding>> bindings_;
  std::vector<TSynapseBinding*> open_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> listening_{false};
  std::atomic<bool> restart_{false};
  bool openedBefore_ = false;  // listener thread only
};

// Listening sockets opened before their listener is made, so that a client
// holds its ports before it reports itself started (a daemon binds them ahead
// of its fork; its processes inherit them). The listener of the client takes
// each one over for its binding of the same address and port
// (AdoptListening); what none took is closed with the object. One thread:
// the one that opens them, until the listener is made.
class TListeningSockets {
 public:
  TListeningSockets();
  ~TListeningSockets();
  TListeningSockets(const TListeningSockets&) = delete;
  TListeningSockets& operator=(const TListeningSockets&) = delete;

  // Opens port on each loopback address of AddLocalhost's mode and keeps
  // what opened. Empty when at least one opened, else what failed on each
  // ("127.0.0.1:10022: Bind: <socket error text>", joined by "; "), with
  // the account of a process found listening there ("... (held by a
  // process of user nobody, UID 65534)").
  std::u16string OpenLocalhost(const std::u16string& port, uint8_t mode);
  // The socket kept for address and port, now the caller's; null when none.
  std::unique_ptr<TTCPBlockSocket> Take(const std::u16string& address, const std::u16string& port);
  // The descriptors kept (spared when a forked process closes the others).
  std::vector<int> Descriptors() const;
  // Closes every socket kept.
  void Close() noexcept;

 private:
  struct TKept {
    std::u16string Address, Port;
    std::unique_ptr<TTCPBlockSocket> Socket;
  };
  std::vector<TKept> kept_;
};

// "Command channel: command port <port> cannot be opened on any of its
// addresses": a client that cannot listen for its commands does not run, as
// the tool would reach whatever holds the port instead.
std::u16string CommandPortUnboundText(int32_t port);

// The command channel's listener: backlog 5 and a text builder of its own for
// the log lines its owner composes in the event handlers.
class TZOLCLIListenerSNPS : public TSynapseListenerThread {
 public:
  explicit TZOLCLIListenerSNPS(uint32_t logMask) : TSynapseListenerThread(logMask) {
    backlog_ = 5;
    TextBuilder.reserve(100);
  }
  std::u16string TextBuilder;
};
