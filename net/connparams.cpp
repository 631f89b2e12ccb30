/*
 * Moves a parameter record into a socket and reads the default HTTP proxy from the environment.
 * ApplyParamsToSocket first wipes the proxy settings that select a proxy or log in to it, then
 * fills the one group that the proxy kind calls for. ParseEnvHttpProxy builds on GetEnvHttpProxy
 * and splits its value into host and port.
 */
#include "net/connparams.h"

#include <string>

#include "base/bytes.h"
#include "base/charset.h"
#include "base/hostname.h"
#include "base/numbers.h"
#include "net/tcpsocket.h"

void ApplyParamsToSocket(TTCPBlockSocket& socket, const TZOLConnectionParams& params) {
  socket.PreferIPv4 = params.PreferIPV4 != 0;
  socket.ConnectTimeout = params.ConnectTimeout;
  socket.RaiseOnError = false;
  socket.StopFlag.store(false);

  // Users and passwords are wiped along with the hosts because the cases below set them only when
  // a user is given; otherwise a reused socket would keep the old login.
  socket.TunnelHost.clear();
  socket.TunnelUser.clear();
  socket.TunnelPassword.clear();
  socket.SocksHost.clear();
  socket.SocksUser.clear();
  socket.SocksPassword.clear();

  switch (params.ProxyKind) {
    case kProxyHttp:
      socket.TunnelHost = params.ProxyHost;
      socket.TunnelPort = IntToStrW(params.ProxyPort);
      if (!params.ProxyUser.empty()) {
        socket.TunnelUser = params.ProxyUser;
        socket.TunnelPassword = params.ProxyPassword;
      }
      socket.TunnelTimeout = params.ProxyConnectTimeout;
      break;
    case kProxySocks4:
    case kProxySocks5:
      socket.SocksHost = params.ProxyHost;
      socket.SocksVersion = params.ProxyKind == kProxySocks4 ? kSocksVersion4 : kSocksVersion5;
      socket.SocksPort = IntToStrW(params.ProxyPort);
      if (!params.ProxyUser.empty()) {
        socket.SocksUser = params.ProxyUser;
        socket.SocksPassword = params.ProxyPassword;
      }
      socket.SocksTimeout = params.ProxyConnectTimeout;
      socket.SocksRemoteResolve = true;
      break;
    default:
      break;
  }
}

bool GetEnvHttpProxy(std::u16string& value) {
  value = SysToWide(GetEnvNoCase("HTTP_PROXY"));
  return !value.empty();
}

bool ParseEnvHttpProxy(std::u16string& host, int32_t& port) {
  std::u16string v;
  if (!GetEnvHttpProxy(v)) return false;
  if (v.size() >= 7 && AsciiUpperCaseU(v.substr(0, 7)) == u"HTTP://") v.erase(0, 7);
  const size_t colon = v.find(u':');
  if (colon == std::u16string::npos) return false;
  int32_t value = 0;
  if (!TryStrToInt32W(v.substr(colon + 1), value)) return false;
  // Both results are written only after the port has converted, so a false return leaves the
  // caller's host and port untouched.
  port = value;
  host = v.substr(0, colon);
  return true;
}
