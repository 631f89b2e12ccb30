/*
 * Joins a catalogue text, the address and closing dots into one-line messages about a connection
 * being opened.
 */
#include "client/logtexts.h"

#include <iterator>

#include "base/hostname.h"
#include "base/numbers.h"
#include "client/messages.h"
#include "client/records.h"

std::u16string ConnectingToServerText(std::u16string_view host, int32_t port) {
  return TextConnectingToServer() + u": " + JoinHostPort(host, IntToStrW(port)) + u" ...";
}

std::u16string ConnectingToProxyText(uint8_t proxyKind, std::u16string_view host, int32_t port) {
  // The bound check must come first, since proxyKind indexes the table directly and may lie beyond
  // its end.
  const std::u16string kind = proxyKind < std::size(ProxyTypeNames) ? std::u16string(ProxyTypeNames[proxyKind])
                                                                     : IntToStrW(proxyKind);
  return TextConnectingToProxy() + u": " + kind + u":" + JoinHostPort(host, IntToStrW(port)) + u" ...";
}
