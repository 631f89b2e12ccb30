/*
 * Implements a fixed byte ring, a growable NUL-terminated byte buffer and a UTF-16 text builder.
 * Appending to either growable type follows one path: a grow helper makes room, the new content is
 * copied in, then the length moves. The helper hands the replaced storage back, so a source that
 * points into the buffer itself stays readable until the copy is done. Growth sizes are computed
 * in 64 bits and checked before they narrow to int32_t.
 */
#include "base/bytebuf.h"

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "base/bytes.h"
#include "base/hexlen.h"
#include "base/tag.h"

// ---- byte ring ----

TZxBufferThreadUnSafe::TZxBufferThreadUnSafe(int32_t size) {
  if (size < 8) size = 8;
  // The rounding below adds 7, which would overflow int32_t for a larger size.
  if (size > std::numeric_limits<int32_t>::max() - 7) throw std::bad_alloc();
  // 13 gives 20, and clearing the low three bits leaves 16.
  size_ = (size + 7) & ~7;
  data_ = new uint8_t[static_cast<size_t>(size_)];
  std::memset(data_, 0xFF, static_cast<size_t>(size_));
  data_end_ = data_ + size_;
  read_pos_ = data_;
  write_pos_ = data_;
}

TZxBufferThreadUnSafe::~TZxBufferThreadUnSafe() { delete[] data_; }

void TZxBufferThreadUnSafe::Write(const void* src, int32_t n) {
  if (n <= 0) return;
  // Equal read and write positions mean either empty or full, so the test relies on count_, not on
  // the pointers.
  if (n > size_ - count_) throw EZxBufferNotEnoughtFreeSpace("Not enough free space in buffer");
  const auto* s = static_cast<const uint8_t*>(src);
  // The part that fits before the end of the memory; the rest wraps to the start. With 16 bytes,
  // the write position at 12 and n = 10, 4 bytes go to the end, 6 to the start, and the position
  // becomes 6.
  const int32_t first = std::min<int32_t>(n, static_cast<int32_t>(data_end_ - write_pos_));
  std::memcpy(write_pos_, s, static_cast<size_t>(first));
  if (first < n) {
    std::memcpy(data_, s + first, static_cast<size_t>(n - first));
    write_pos_ = data_ + (n - first);
  } else {
    write_pos_ += first;
    if (write_pos_ == data_end_) write_pos_ = data_;
  }
  count_ += n;
}

void TZxBufferThreadUnSafe::Read(void* dest, int32_t n) {
  if (n <= 0) return;
  if (n > count_) throw EZxBufferNotEnoughtData("Not enough data in buffer");
  auto* d = static_cast<uint8_t*>(dest);
  const int32_t first = std::min<int32_t>(n, static_cast<int32_t>(data_end_ - read_pos_));
  std::memcpy(d, read_pos_, static_cast<size_t>(first));
  if (first < n) {
    std::memcpy(d + first, data_, static_cast<size_t>(n - first));
    read_pos_ = data_ + (n - first);
  } else {
    read_pos_ += first;
    if (read_pos_ == data_end_) read_pos_ = data_;
  }
  count_ -= n;
  // With both positions back at the start, the next Write of up to size_ bytes is one contiguous
  // copy.
  if (count_ == 0) {
    read_pos_ = data_;
    write_pos_ = data_;
  }
}

void TZxBufferThreadUnSafe::Clear() noexcept {
  count_ = 0;
  read_pos_ = data_;
  write_pos_ = data_;
}

// ---- byte buffer ----

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Has no lower check, so callers must pass a non-negative value.
int32_t CheckedCapacity(int64_t cap) {
  if (cap > std::numeric_limits<int32_t>::max()) throw std::bad_alloc();
  return static_cast<int32_t>(cap);
}

// Moves the content into a new block of `capacity` bytes. Returns the old
// block so that a caller copying from it (a source inside the buffer) frees it last.
std::unique_ptr<char[]> ReallocByteBuf(TByteBuf& b, int32_t capacity) {
  // Allocated before b is touched, so a throwing new leaves b as it was.
  char* data = new char[static_cast<size_t>(capacity)];
  if (b.Data != nullptr) std::memcpy(data, b.Data, static_cast<size_t>(b.Length));
  data[b.Length] = 0;
  std::unique_ptr<char[]> old(b.Data);
  b.Data = data;
  b.Capacity = capacity;
  return old;
}

// Grows so that total bytes plus the NUL fit (see ReallocByteBuf for the result).
[[nodiscard]] std::unique_ptr<char[]> EnsureTotal(TByteBuf& b, int64_t total) {
  if (total < 0) total = 0;
  // The extra byte is the NUL. An unallocated buffer has Capacity 0 and so gets memory even for
  // total 0, which lets callers write Data[0] afterwards.
  if (b.Capacity >= total + 1) return nullptr;
  // A total of 100 gives 100 + 25 + 31 = 156, rounded down to 144. Rounding loses at most 15 of
  // the 31, so the NUL still fits.
  return ReallocByteBuf(b, CheckedCapacity((total + total / 4 + 31) & ~int64_t{15}));
}

}  // namespace

TByteBuf::~TByteBuf() { delete[] Data; }

TByteBuf::TByteBuf(TByteBuf&& other) noexcept
    : Data(std::exchange(other.Data, nullptr)),
      Capacity(std::exchange(other.Capacity, 0)),
      Length(std::exchange(other.Length, 0)) {}

TByteBuf& TByteBuf::operator=(TByteBuf&& other) noexcept {
  // Moving onto itself would otherwise delete the block it is about to keep.
  if (this != &other) {
    delete[] Data;
    Data = std::exchange(other.Data, nullptr);
    Capacity = std::exchange(other.Capacity, 0);
    Length = std::exchange(other.Length, 0);
  }
  return *this;
}

void ByteBufZero(TByteBuf& b) noexcept {
  b.Data = nullptr;
  b.Capacity = 0;
  b.Length = 0;
}

void ByteBufInit(TByteBuf& b, int32_t n) {
  ByteBufFree(b);
  // The old memory is already gone here, so if this throws, b is left empty and unallocated.
  const int32_t cap = n < 64 ? 80 : CheckedCapacity((int64_t{n} + 31) & ~int64_t{15});
  (void)ReallocByteBuf(b, cap);
}

// The old block is freed at once, so pointers into b.Data taken earlier dangle after a growth.
void ByteBufReserve(TByteBuf& b, int32_t n) { (void)EnsureTotal(b, n); }

char* ByteBufSetLength(TByteBuf& b, int32_t n) {
  if (n < 0) n = 0;
  (void)EnsureTotal(b, n);
  b.Length = n;
  b.Data[n] = 0;
  return b.Data + n;
}

void ByteBufExtend(TByteBuf& b, int32_t n) {
  if (n < 1) return;
  // Summed in 64 bits so that a too large length throws instead of wrapping to a negative one,
  // which would count as 0.
  ByteBufSetLength(b, CheckedCapacity(int64_t{b.Length} + n));
}

void ByteBufClear(TByteBuf& b) noexcept {
  b.Length = 0;
  if (b.Data != nullptr) b.Data[0] = 0;
}

void ByteBufFree(TByteBuf& b) noexcept {
  delete[] b.Data;
  ByteBufZero(b);
}

void ByteBufAddChar(TByteBuf& b, char c) {
  (void)EnsureTotal(b, int64_t{b.Length} + 1);
  // c was passed by value, so the old block need not outlive the growth.
  b.Data[b.Length++] = c;
  b.Data[b.Length] = 0;
}

void ByteBufAddCRLF(TByteBuf& b) { ByteBufAddBytes(b, "\r\n", 2); }

void ByteBufAddHexByte(TByteBuf& b, uint8_t v) {
  const char pair[2] = {kHexDigits[v >> 4], kHexDigits[v & 0xF]};
  ByteBufAddBytes(b, pair, 2);
}

void ByteBufDropTrailingCR(TByteBuf& b) noexcept {
  if (b.Length > 0 && b.Data[b.Length - 1] == '\r') b.Data[--b.Length] = 0;
}

char* ByteBufAddBytes(TByteBuf& b, const void* src, int32_t n) {
  // Null when nothing was ever allocated, so callers can't rely on an address after an empty
  // append.
  if (n <= 0) return b.Data != nullptr ? b.Data + b.Length : nullptr;
  const int64_t total = int64_t{b.Length} + n;
  // Must stay a named variable: src may point into the old block, which is freed only when old
  // goes out of scope.
  const auto old = EnsureTotal(b, total);
  std::memcpy(b.Data + b.Length, src, static_cast<size_t>(n));
  b.Length = static_cast<int32_t>(total);
  b.Data[b.Length] = 0;
  return b.Data + b.Length;
}

void ByteBufAddInt(TByteBuf& b, int32_t v) {
  // Fits the longest value, "-2147483648", with 11 characters and the NUL.
  char digits[12];
  int size = sizeof digits;
  const char* first = Int32ToDecBufA(v, digits, size);
  ByteBufAddBytes(b, first, size);
}

void ByteBufAddTag(TByteBuf& b, std::string_view name, std::string_view value) {
  CheckTagItemValue(name, value);
  // The 5 counts the characters of "<", ">", "</" and ">". Name "ID" with value "7" needs 4 + 1 +
  // 5 = 10 bytes.
  const int64_t total =
      int64_t{b.Length} + 2 * static_cast<int64_t>(name.size()) + static_cast<int64_t>(value.size()) + 5;
  // All room is made here, so the raw writes through p need no further checks and p stays valid.
  const auto old = EnsureTotal(b, total);
  char* p = b.Data + b.Length;
  *p++ = '<';
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = '>';
  std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = '<';
  *p++ = '/';
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = '>';
  *p = 0;
  b.Length = static_cast<int32_t>(total);
}

void ByteBufAddHexTLV(TByteBuf& b, char tag, std::string_view value) {
  std::string head(1, tag);
  AppendHexLen(head, static_cast<uint32_t>(value.size()));
  // Growing once for both parts keeps the two appends below from reallocating, and old keeps a
  // value inside the buffer readable until the second one.
  const auto old = EnsureTotal(b, int64_t{b.Length} + static_cast<int64_t>(head.size() + value.size()));
  ByteBufAddBytes(b, head);
  ByteBufAddBytes(b, value.data(), static_cast<int32_t>(value.size()));
}

// ---- UTF-16 builder ----

namespace {

// Grows the storage so that total units fit. Returns the old storage so that a
// caller copying from it (a source inside the builder) keeps it alive.
[[nodiscard]] std::u16string EnsureUnits(TStringBldU& b, int64_t total) {
  if (b.Capacity >= total) return {};
  // A total of 129 gives 129 + 64 + 63 = 256 units, already a multiple of 64.
  const int32_t cap = CheckedCapacity((total + total / 2 + 63) & ~int64_t{63});
  std::u16string grown(static_cast<size_t>(cap), u'\0');
  if (b.Len > 0) std::memcpy(grown.data(), b.Buf.data(), static_cast<size_t>(b.Len) * sizeof(char16_t));
  // After the swap grown holds the previous storage, which is what the caller receives.
  b.Buf.swap(grown);
  b.Capacity = cap;
  return grown;
}

void AddUnits(TStringBldU& b, const char16_t* s, int64_t n) {
  if (n <= 0) return;
  const std::u16string old = EnsureUnits(b, b.Len + n);
  std::memcpy(b.Buf.data() + b.Len, s, static_cast<size_t>(n) * sizeof(char16_t));
  b.Len += static_cast<int32_t>(n);
}

}  // namespace

void StrBldInit(TStringBldU& b, int32_t n) {
  const int64_t want = n < 64 ? 64 : n;
  b.Len = 0;
  b.Capacity = CheckedCapacity((want + want / 2 + 63) & ~int64_t{63});
  b.Buf.assign(static_cast<size_t>(b.Capacity), u'\0');
}

void StrBldAddChar(TStringBldU& b, char16_t c) { AddUnits(b, &c, 1); }
void StrBldAddSpace(TStringBldU& b) { StrBldAddChar(b, u' '); }
void StrBldAddColonSpace(TStringBldU& b) { AddUnits(b, u": ", 2); }

void StrBldAddInt(TStringBldU& b, int32_t v) {
  char16_t digits[12];
  int size = 12;
  const char16_t* first = Int32ToDecBufW(v, digits, size);
  AddUnits(b, first, size);
}

void StrBldAddInt64(TStringBldU& b, int64_t v) {
  // Fits "-9223372036854775808", 20 characters, and the NUL.
  char16_t digits[21];
  int size = 21;
  const char16_t* first = Int64ToDecBufW(v, digits, size);
  AddUnits(b, first, size);
}

void StrBldAdd(TStringBldU& b, std::u16string_view s) { AddUnits(b, s.data(), static_cast<int64_t>(s.size())); }

void StrBldAddSpaced(TStringBldU& b, std::u16string_view s) {
  // Without this, the space could trigger the growth and free the storage s points into before s
  // is copied.
  const std::u16string old = EnsureUnits(b, b.Len + 1 + static_cast<int64_t>(s.size()));
  StrBldAddSpace(b);
  StrBldAdd(b, s);
}

std::u16string StrBldResult(const TStringBldU& b) { return std::u16string(b.View()); }
