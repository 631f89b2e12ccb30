#pragma once
// TZOLConnectionParams: the settings of one connection (time-outs and the
// proxy to go through), filled per use by the connection maker, and their
// transfer into a TTCPBlockSocket. The default proxy of the proxy kind
// "system" comes from the HTTP_PROXY environment variable (any letter case).
// Plain data and functions; called on the thread that owns the socket.
#include <cstdint>
#include <string>

class TTCPBlockSocket;

// Proxy kinds as the configuration stores them; a parameter record never
// holds kProxySystem (the maker resolves it to HTTP or none).
constexpr uint8_t kProxyNone = 0;
constexpr uint8_t kProxySystem = 1;
constexpr uint8_t kProxyHttp = 2;
constexpr uint8_t kProxySocks4 = 3;
constexpr uint8_t kProxySocks5 = 4;

struct TZOLConnectionParams {
  int32_t ConnectTimeout = 0;       // ms for the TCP connection
  int32_t ProxyConnectTimeout = 0;  // ms for the proxy exchange
  int32_t ReadTimeout = 0;          // ms of the connection's reads
  int32_t WriteTimeout = 0;         // ms of the connection's WriteAll
  uint8_t ProxyKind = kProxyNone;
  std::u16string ProxyHost;
  int32_t ProxyPort = 0;
  std::u16string ProxyUser;  // empty: no authentication
  std::u16string ProxyPassword;
  std::u16string CharsetName;  // charset of texts the proxy sends
  uint8_t PreferIPV4 = 0;
};

// Writes the record into the socket: time-out, family preference, errors as
// codes only, and at most one proxy (both proxy hosts are cleared first).
void ApplyParamsToSocket(TTCPBlockSocket& socket, const TZOLConnectionParams& params);

// The value of HTTP_PROXY, its name in any letter case (the first match in
// the environment's order); false when there is none.
bool GetEnvHttpProxy(std::u16string& value);
// Host and port of HTTP_PROXY ("http://" prefix in any case allowed); false
// when unset or malformed, so the connection goes direct.
bool ParseEnvHttpProxy(std::u16string& host, int32_t& port);
