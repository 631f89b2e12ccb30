#pragma once
// Fixed log texts built from the message catalogue and the value-name tables.
// Pure functions, safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

// "Connecting to ZOL Server: host:port ..." (an IPv6 host in brackets).
std::u16string ConnectingToServerText(std::u16string_view host, int32_t port);
// "Connecting to proxy-server: KIND:host:port ..." with the proxy kind's name
// (the number itself when it is not in the table).
std::u16string ConnectingToProxyText(uint8_t proxyKind, std::u16string_view host, int32_t port);
