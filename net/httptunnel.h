#pragma once
// The HTTP CONNECT exchange of TTCPBlockSocket (its Tunnel... operations are
// defined beside these helpers): the request as sent and the reading of the
// proxy's status line. Plain functions without state.
#include <cstdint>
#include <string>

// "CONNECT host:port HTTP/1.0" CR LF; host is the ASCII form, an IPv6
// literal already in brackets.
std::string TunnelRequestLine(const std::string& host, uint16_t port);
// "Proxy-Authorization: Basic " + Base64 of user ":" password, CR LF.
std::string TunnelAuthorizationLine(const std::string& user, const std::string& password);
// The status code of a trimmed status line: the three digits after
// "HTTP/x.y " when the line is longer than 11 characters, else -1.
int32_t TunnelAnswerCode(const std::string& line);
// The status line from its thirteenth character on, trimmed.
std::string TunnelAnswerText(const std::string& line);
