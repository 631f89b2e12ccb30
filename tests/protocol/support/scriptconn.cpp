/*
 * Serves a fixed text as a connection without a socket: waits return at once, sends report full
 * success and drop their bytes, and asynchronous connecting fails. Recv moves Pos through Input,
 * so a reader reaches the end without any real delay.
 */
#include "scriptconn.h"

#include <algorithm>
#include <cstring>

#include "net/waiter.h"

TScriptConnection::TScriptConnection(std::string input, int32_t chunk)
    : TZOLConnection(true), Input(std::move(input)), Chunk(chunk) {}

uint8_t TScriptConnection::Recv(void* buffer, int32_t length, int32_t& count) {
  count = 0;
  if (Pos >= Input.size()) return kConnPeerClosed;
  // With chunk 7 a 10-byte text comes as 7 bytes, then 3, then a peer close with count 0.
  const size_t n = std::min({Input.size() - Pos, static_cast<size_t>(length), static_cast<size_t>(Chunk)});
  std::memcpy(buffer, Input.data() + Pos, n);
  Pos += n;
  count = static_cast<int32_t>(n);
  return kConnDone;
}

uint8_t TScriptConnection::Send(const void*, int32_t length, int32_t& count) {
  count = length;
  return kConnDone;
}

uint8_t TScriptConnection::Sleep(uint32_t) { return kWaitTimedOut; }
uint8_t TScriptConnection::WaitReadable(uint32_t) { return kWaitEvents; }
uint8_t TScriptConnection::WaitReadWrite(uint32_t) { return kWaitEvents; }
uint8_t TScriptConnection::WaitEvents(uint32_t, uint8_t) { return kWaitEvents; }
int TScriptConnection::AsyncConnectStart() { return kAsyncFailed; }
int TScriptConnection::AsyncConnectStep(uint32_t) { return kAsyncFailed; }
int TScriptConnection::AsyncConnectCheckTimeout(uint32_t) { return kAsyncFailed; }
