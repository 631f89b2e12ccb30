#pragma once
// TTCPBlockSocket: the TCP stream socket the rest of the program creates. It
// reaches its destination directly, through a SOCKS proxy (SocksHost set) or
// through an HTTP CONNECT tunnel (TunnelHost set, SocksHost empty), blocking
// or asynchronously. While it talks to a proxy, a forwarder stands in for the
// user's status hook and passes the proxy's progress to OnProxyStatus.
//
// Threads: one thread uses the object (StopFlag aside, see TBlockSocket). The
// blocking connects wait at most the connect time-out plus the proxy time-out
// per exchange step; the asynchronous ones never block on the network except
// for reads of data that is already signalled as readable.
#include <cstdint>
#include <functional>
#include <string>

#include "net/socks.h"

enum TSocketProxyType : uint8_t { spt_NoProxy = 0, spt_HttpProxy = 1, spt_SocksProxy = 2 };

class TTCPBlockSocket;
using THookSocketProxyStatus = std::function<void(TTCPBlockSocket& sender, TSocketProxyType proxyType,
                                                  THookSocketReason reason, const std::u16string& value)>;
using THookHTTPTunnelConnectAnswer =
    std::function<void(TTCPBlockSocket& sender, int32_t answerCode, const std::string& answerText)>;

// Longest proxy answer line accepted; a longer one fails the connect (90).
constexpr size_t kMaxProxyLineBytes = 8192;

class TTCPBlockSocket : public TSocksBlockSocket {
 public:
  TTCPBlockSocket() = default;
  ~TTCPBlockSocket() override;

  THookSocketProxyStatus OnProxyStatus;
  THookHTTPTunnelConnectAnswer OnTunnelAnswer;
  // HTTP proxy; empty host means none.
  std::u16string TunnelHost;
  std::u16string TunnelPort;
  bool TunnelEstablished = false;
  std::u16string TunnelRemoteHost;
  std::u16string TunnelRemotePort;
  // Empty means no authorisation header.
  std::u16string TunnelUser;
  std::u16string TunnelPassword;
  int32_t TunnelTimeout = 30000;
  // Destination of the running asynchronous proxy connect.
  std::u16string ProxyTargetHost;
  uint16_t ProxyTargetPort = 0;
  // The user's status hook while the forwarder stands in.
  THookSocketStatus SavedOnStatus;
  uint8_t TunnelState = 0;
  uint8_t SocksState = 0;
  int32_t SavedConnectTimeout = 0;

  // Dispatch: SOCKS, HTTP tunnel or direct.
  void Connect(const std::u16string& host, const std::u16string& port) override;
  int ConnectAsyncStart(const std::u16string& host, const std::u16string& port) override;
  int ConnectAsyncStep() override;
  int ConnectAsyncCheckAt(uint32_t now) override;
  void ConnectAsyncReset() override;
  void ConnectAsyncFail(int32_t code) override;
  // Shuts the sending side down and drains after an error-free exchange.
  void CloseSocket() override;
  // The destination as asked when a proxy carries the connection.
  std::u16string RemoteAddressText() override;
  int SocketType() const noexcept override;
  int SocketProtocol() const noexcept override;

  // SOCKS connects.
  void SocksConnect(const std::u16string& host, const std::u16string& port);
  int SocksConnectAsyncStart(const std::u16string& host, const std::u16string& port);
  int SocksConnectAsyncStep();
  int SocksConnectAsyncCheckAt(uint32_t now);
  void SocksConnectAsyncReset();

  // HTTP CONNECT tunnel.
  void TunnelConnect(const std::u16string& host, const std::u16string& port);
  int TunnelConnectAsyncStart(const std::u16string& host, const std::u16string& port);
  int TunnelConnectAsyncStep();
  int TunnelConnectAsyncCheckAt(uint32_t now);
  void TunnelConnectAsyncReset();

  // Status hook standing in during proxy work.
  void ProxyStatusForwarder(TBlockSocket& sender, THookSocketReason reason,
                            const std::u16string& value);

 protected:
  // Starts the direct asynchronous connect to the proxy (a seam for tests).
  virtual int ProxyConnectAsyncStart(const std::u16string& host, const std::u16string& port);

 private:
  // The start shared by both proxies: remembers the destination, puts the
  // forwarder in place, enters state 1 under the proxy's time-out and starts
  // the direct connect to the proxy; its result.
  int ProxyAsyncBegin(const std::u16string& host, const std::u16string& port, uint8_t& state,
                      int32_t proxyTimeout, const std::u16string& proxyHost,
                      const std::u16string& proxyPort);
  // The reset shared by both proxies: hook and connect time-out back, state 0.
  void ProxyAsyncEnd(uint8_t& state);
  // Puts the forwarder in place of the user's status hook.
  void SwapInForwarder();
  // Puts the user's status hook back, when the forwarder stands in.
  void RestoreStatusHook();
  int SocksAsyncRequest();
  int AsyncTimedOut(bool report);
  int AsyncWaitReadable(uint32_t remaining);
  void TunnelSendRequest(const std::u16string& shownHost, uint16_t port);
  // Reads and drops header lines up to the empty line; timeLeft < 0 ends it
  // with 110.
  bool TunnelSkipHeader(const std::function<int32_t()>& timeLeft);

  bool statusSwapped_ = false;
};
