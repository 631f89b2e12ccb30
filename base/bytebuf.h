#pragma once
// Three small single-owner containers of the hot paths (no locks; each belongs
// to one thread at a time and never blocks):
// - TZxBufferThreadUnSafe: a fixed-size byte ring, allocated once, never grows.
// - TByteBuf: a growable byte buffer that always ends in a NUL; wire lines,
//   command answers, received lines and INI lines are assembled in it.
// - TStringBldU: a UTF-16 text builder for log and status texts.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

class EZxBufferException : public Exception {
 public:
  using Exception::Exception;
};
class EZxBufferNotEnought : public EZxBufferException {
 public:
  using EZxBufferException::EZxBufferException;
};
class EZxBufferNotEnoughtData : public EZxBufferNotEnought {
 public:
  using EZxBufferNotEnought::EZxBufferNotEnought;
};
class EZxBufferNotEnoughtFreeSpace : public EZxBufferNotEnought {
 public:
  using EZxBufferNotEnought::EZxBufferNotEnought;
};

// Fixed-size byte ring. An emptied ring restarts at the start of its memory,
// so a ring filled and drained in whole blocks never splits a block.
class TZxBufferThreadUnSafe {
 public:
  // size is rounded up to a multiple of 8 (at least 8); the memory is filled with 0xFF.
  explicit TZxBufferThreadUnSafe(int32_t size);
  ~TZxBufferThreadUnSafe();
  TZxBufferThreadUnSafe(const TZxBufferThreadUnSafe&) = delete;
  TZxBufferThreadUnSafe& operator=(const TZxBufferThreadUnSafe&) = delete;

  // Copies n bytes in; n <= 0 does nothing. Throws EZxBufferNotEnoughtFreeSpace
  // "Not enough free space in buffer" (storing nothing) when they do not fit.
  void Write(const void* src, int32_t n);
  // Copies n bytes out; n <= 0 does nothing. Throws EZxBufferNotEnoughtData
  // "Not enough data in buffer" (taking nothing) when fewer are held.
  void Read(void* dest, int32_t n);
  // Empties the ring.
  void Clear() noexcept;

  int32_t Size() const noexcept { return size_; }
  int32_t Count() const noexcept { return count_; }
  int32_t Free() const noexcept { return size_ - count_; }

 private:
  uint8_t* data_;
  uint8_t* data_end_;
  uint8_t* read_pos_;
  uint8_t* write_pos_;
  int32_t size_;
  int32_t count_ = 0;
};

// Growable byte buffer. Invariant once allocated: Data[Length] == 0 and
// Length < Capacity, so Data is always a NUL-terminated text. Owns Data; the
// destructor frees it. Move-only.
struct TByteBuf {
  char* Data = nullptr;
  int32_t Capacity = 0;
  int32_t Length = 0;

  TByteBuf() noexcept = default;
  ~TByteBuf();
  TByteBuf(const TByteBuf&) = delete;
  TByteBuf& operator=(const TByteBuf&) = delete;
  TByteBuf(TByteBuf&& other) noexcept;
  TByteBuf& operator=(TByteBuf&& other) noexcept;

  std::string_view View() const noexcept { return {Data ? Data : "", static_cast<size_t>(Length)}; }
  std::string Str() const { return std::string(View()); }
};

// Resets the three fields without freeing: only for a record whose memory was
// never allocated or has been handed over, else the memory leaks.
void ByteBufZero(TByteBuf& b) noexcept;
// Frees any memory, then allocates 80 bytes for n < 64, else (n + 31) rounded
// down to a multiple of 16; empty text.
void ByteBufInit(TByteBuf& b, int32_t n);
// Room for n bytes plus the NUL, keeping the content; grows to
// (n + n/4 + 31) rounded down to a multiple of 16 when needed.
void ByteBufReserve(TByteBuf& b, int32_t n);
// Length := n (negative counts as 0), NUL at n; returns the address of the NUL.
char* ByteBufSetLength(TByteBuf& b, int32_t n);
// Grows Length by n (n < 1: nothing); the new bytes are not set.
void ByteBufExtend(TByteBuf& b, int32_t n);
// Length := 0, memory kept.
void ByteBufClear(TByteBuf& b) noexcept;
// Frees the memory; Capacity and Length 0.
void ByteBufFree(TByteBuf& b) noexcept;
void ByteBufAddChar(TByteBuf& b, char c);
void ByteBufAddCRLF(TByteBuf& b);
// Two upper-case hex digits of the byte.
void ByteBufAddHexByte(TByteBuf& b, uint8_t v);
// Removes one CR when it is the last byte.
void ByteBufDropTrailingCR(TByteBuf& b) noexcept;
// Appends n bytes (n <= 0: nothing); returns the address of the NUL.
char* ByteBufAddBytes(TByteBuf& b, const void* src, int32_t n);
inline char* ByteBufAddBytes(TByteBuf& b, std::string_view s) {
  return ByteBufAddBytes(b, s.data(), static_cast<int32_t>(s.size()));
}
// The value in decimal.
void ByteBufAddInt(TByteBuf& b, int32_t v);
// Appends "<name>value</name>". Throws Exception naming the tag when the value
// holds "</name>" or a CR or LF (it would change what the peer reads); the
// buffer is then unchanged.
void ByteBufAddTag(TByteBuf& b, std::string_view name, std::string_view value);
// Appends the tag byte, the hex length code of the value's length and the value.
void ByteBufAddHexTLV(TByteBuf& b, char tag, std::string_view value);

// UTF-16 text builder. Buf is the storage (its size is kept equal to
// Capacity); Len units of it are used.
struct TStringBldU {
  std::u16string Buf;
  int32_t Len = 0;
  int32_t Capacity = 0;

  std::u16string_view View() const noexcept { return {Buf.data(), static_cast<size_t>(Len)}; }
};

// Empties the builder and reserves for max(n, 64) units by the growth rule
// ((n + n/2 + 63) rounded down to a multiple of 64), so at least 128.
void StrBldInit(TStringBldU& b, int32_t n);
void StrBldAddChar(TStringBldU& b, char16_t c);
void StrBldAddSpace(TStringBldU& b);
// Appends ": ".
void StrBldAddColonSpace(TStringBldU& b);
void StrBldAddInt(TStringBldU& b, int32_t v);
void StrBldAddInt64(TStringBldU& b, int64_t v);
// Appends s (nothing for an empty s).
void StrBldAdd(TStringBldU& b, std::u16string_view s);
// Appends a space, then s (the space also when s is empty).
void StrBldAddSpaced(TStringBldU& b, std::u16string_view s);
// A new string of the Len units used.
std::u16string StrBldResult(const TStringBldU& b);
