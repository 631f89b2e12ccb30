#pragma once
// TZOLConnectionMaker: makes and configures every connection of the network
// client from the [Internet] settings. Per connection and per use it turns
// the proxy and time-out settings into a TZOLConnectionParams record; the
// user says, with the proxy mode of the server it is about to reach (0 not
// set and 2 on: the configured proxy; anything else: direct), whether the
// proxy applies.
//
// Threads: the client manager creates the one maker and may change the I/O
// and connect time-outs while the protocol thread, the checker and the
// System Manager client fill parameters from it: those two settings are
// atomic, the rest is fixed at construction. Never blocks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/connparams.h"

struct TZOLInternetParameters;
class TZOLConnection;

class TZOLConnectionMaker {
 public:
  explicit TZOLConnectionMaker(const TZOLInternetParameters& settings);
  TZOLConnectionMaker(const TZOLConnectionMaker&) = delete;
  TZOLConnectionMaker& operator=(const TZOLConnectionMaker&) = delete;

  // Takes the [Internet] values again (proxy, time-outs, PreferIPV4). Only
  // while no connection is being made: the proxy fields are not atomic.
  void Configure(const TZOLInternetParameters& settings);
  // The read and write time-out from the activity seconds (0 or less gives 8,
  // then 3..30); takes effect at the next parameter application.
  void SetIoTimeout(int32_t seconds) noexcept;
  int32_t IoTimeoutSec() const noexcept { return ioTimeoutSec_.load(); }
  int32_t IoTimeoutMs() const noexcept { return ioTimeoutSec_.load() * 1000; }
  // The connect time-out in ms (the manager writes the clamped seconds * 1000).
  void SetConnectTimeoutMs(int32_t ms) noexcept { connectTimeoutMs_.store(ms); }
  int32_t ConnectTimeoutMs() const noexcept { return connectTimeoutMs_.load(); }
  int32_t ProxyConnectTimeoutMs() const noexcept { return proxyConnectTimeoutMs_; }
  // Test seam: the proxy's time-out in ms, beyond the settings' range (a
  // test whose proxy must answer). Like Configure, only while no connection
  // is being made.
  void SetProxyConnectTimeoutMs(int32_t ms) noexcept { proxyConnectTimeoutMs_ = ms; }

  // The parameters for a connection under the proxy mode. The configured
  // kind "system" takes the HTTP proxy from HTTP_PROXY (none there: direct).
  // Throws EZOLErrorInvalidDefaultProxy for an environment proxy without
  // host or port, EZOLErrorInvalidProxyType for an unknown kind.
  void FillParams(TZOLConnectionParams& params, uint8_t mode) const;
  // A new socket-backed connection with the parameters of mode 0 applied.
  std::unique_ptr<TZOLConnection> NewConnection(bool raiseOnPeerClosed) const;

 private:
  uint8_t proxyType_ = 0;
  std::u16string proxyAddress_;
  int32_t proxyPort_ = 0;
  std::u16string proxyCharsetName_;
  std::u16string proxyUsername_;
  std::u16string proxyPassword_;
  bool preferIPV4_ = false;
  int32_t proxyConnectTimeoutMs_ = 0;
  std::atomic<int32_t> connectTimeoutMs_{0};
  std::atomic<int32_t> ioTimeoutSec_{8};
};

// FillParams into a fresh record and ApplyParams with it; a failing fill
// leaves the connection's parameters as they were.
void ApplyMakerParams(TZOLConnection& connection, const TZOLConnectionMaker& maker, uint8_t mode);
