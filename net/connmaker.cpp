/*
 * Keeps a clamped copy of the network settings and turns it into a parameter record for each
 * connection. FillParams decides which proxy, if any, the record names. ApplyMakerParams passes
 * such a record to a connection, and NewConnection does this for one it has just made. The atomic
 * time-outs may change between two fills, so a record reflects the values at the moment it was
 * filled.
 */
#include "net/connmaker.h"

#include "base/parsers.h"
#include "client/config.h"
#include "client/normalise.h"
#include "net/connection.h"
#include "net/neterrors.h"

TZOLConnectionMaker::TZOLConnectionMaker(const TZOLInternetParameters& settings) { Configure(settings); }

void TZOLConnectionMaker::Configure(const TZOLInternetParameters& settings) {
  proxyType_ = settings.ProxyType;
  proxyAddress_ = settings.ProxyAddress;
  proxyPort_ = settings.ProxyPort;
  proxyUsername_ = settings.ProxyUsername;
  proxyPassword_ = settings.ProxyPassword;
  proxyCharsetName_ = settings.ProxyCharsetName;
  proxyConnectTimeoutMs_ = ClampProxyConnectTimeout(settings.ProxyConnectTimeout) * 1000;
  connectTimeoutMs_.store(ClampConnectTimeout(settings.ConnectTimeout) * 1000);
  SetIoTimeout(settings.ActivityTimeout);
  preferIPV4_ = settings.PreferIPV4;
}

void TZOLConnectionMaker::SetIoTimeout(int32_t seconds) noexcept {
  ioTimeoutSec_.store(ClampActivityTimeout(seconds));
}

void TZOLConnectionMaker::FillParams(TZOLConnectionParams& params, uint8_t mode) const {
  params.ConnectTimeout = connectTimeoutMs_.load();
  params.PreferIPV4 = preferIPV4_ ? 1 : 0;
  params.ProxyConnectTimeout = proxyConnectTimeoutMs_;
  params.ReadTimeout = IoTimeoutMs();
  // Copied from the value just read instead of loading the atomic again, so both time-outs agree
  // even if SetIoTimeout runs in between.
  params.WriteTimeout = params.ReadTimeout;
  params.CharsetName = proxyCharsetName_;
  std::u16string host = proxyAddress_;
  int32_t port = proxyPort_;
  // With mode 1, for example, a configured SOCKS5 proxy becomes kProxyNone and the function
  // returns below without writing any proxy field.
  uint8_t kind = (mode == 0 || mode == 2) ? proxyType_ : kProxyNone;
  if (kind == kProxySystem) {
    host.clear();
    port = 0;
    if (ParseEnvHttpProxy(host, port)) {
      kind = kProxyHttp;
      if (host.empty() || port == 0) RaiseInvalidDefaultProxy();
    } else {
      kind = kProxyNone;
    }
  }
  params.ProxyKind = kind;
  if (kind == kProxyNone) return;
  if (kind != kProxyHttp && kind != kProxySocks4 && kind != kProxySocks5) RaiseInvalidProxyType();
  params.ProxyHost = host;
  params.ProxyPort = port;
  params.ProxyUser = proxyUsername_;
  params.ProxyPassword = proxyPassword_;
}

std::unique_ptr<TZOLConnection> TZOLConnectionMaker::NewConnection(bool raiseOnPeerClosed) const {
  auto connection = std::make_unique<TZOLConnSNPS>(raiseOnPeerClosed);
  // If the fill throws, the unique pointer frees the new connection.
  ApplyMakerParams(*connection, *this, 0);
  return connection;
}

void ApplyMakerParams(TZOLConnection& connection, const TZOLConnectionMaker& maker, uint8_t mode) {
  TZOLConnectionParams params;
  maker.FillParams(params, mode);
  connection.ApplyParams(params);
}
