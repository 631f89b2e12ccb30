#pragma once
// TZOLSortedAnsiStringList: a sorted array of 8-bit keys, each with an object
// pointer the list does not own, searched by binary search. Keys compare four
// bytes at a time as little-endian 32-bit words (signed or unsigned, fixed at
// creation), so callers pad every key with PadKeyTo4 before adding or looking
// it up; bytes after the last whole word are not compared. The order is a
// fast internal one, not an alphabetical one. No lock: one thread at a time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

class EZxObjectException : public Exception {
 public:
  using Exception::Exception;
};

class EZxObjectDuplicateString : public EZxObjectException {
 public:
  EZxObjectDuplicateString() : EZxObjectException("Duplicate string") {}
};

struct TZOLSortedAnsiStringItem {
  std::string Key;
  void* Obj = nullptr;
};

// Key lengthened with zero bytes to a multiple of 4 (unchanged when it is one).
std::string PadKeyTo4(std::string_view Key);
// The same from Length bytes at Buffer; empty for a Length of 0 or less.
std::string PadKeyTo4Buf(const void* Buffer, int32_t Length);
// Negative, zero or positive: word-wise key order, words compared unsigned / signed.
int32_t CompareKeyWordsU(std::string_view A, std::string_view B) noexcept;
int32_t CompareKeyWordsS(std::string_view A, std::string_view B) noexcept;

class TZOLSortedAnsiStringList {
 public:
  static constexpr int32_t kMinCapacity = 64;

  explicit TZOLSortedAnsiStringList(bool UnsignedOrder);
  TZOLSortedAnsiStringList(const TZOLSortedAnsiStringList&) = delete;
  TZOLSortedAnsiStringList& operator=(const TZOLSortedAnsiStringList&) = delete;

  // Capacity := max(N, Count, 64).
  void SetCapacity(int32_t N);
  // Capacity grows by a quarter plus 4.
  void Grow();
  // True with the key's index, or false with the index to insert it at.
  bool Find(std::string_view Key, int32_t& Index) const noexcept;
  // The key's index, -1 when absent.
  int32_t IndexOf(std::string_view Key) const noexcept;
  // The key's object, nullptr when absent.
  void* GetObject(std::string_view Key) const noexcept;
  // Stores the item at Index (0..Count), moving later items up; the caller
  // keeps the order. An index out of range throws Exception.
  void InsertAt(int32_t Index, std::string Key, void* Obj);
  // Inserts in order; an existing key throws EZxObjectDuplicateString.
  void Add(std::string Key, void* Obj);
  // Inserts in order and returns the new index; for an existing key changes
  // nothing and returns -(index + 1).
  int32_t AddOrFind(std::string Key, void* Obj);
  // Removes the item at Index; an index out of range throws Exception.
  void Delete(int32_t Index);
  // Empties a non-empty list and takes the capacity back to 64.
  void Clear();

  int32_t Count() const noexcept { return count_; }
  int32_t Capacity() const noexcept { return static_cast<int32_t>(items_.size()); }
  bool UnsignedOrder() const noexcept { return unsigned_order_; }
  // Item I (0 <= I < Count).
  const TZOLSortedAnsiStringItem& Item(int32_t I) const noexcept { return items_[static_cast<size_t>(I)]; }
  const std::string& Key(int32_t I) const noexcept { return Item(I).Key; }
  void* Object(int32_t I) const noexcept { return Item(I).Obj; }

 private:
  int32_t Compare(std::string_view A, std::string_view B) const noexcept {
    return unsigned_order_ ? CompareKeyWordsU(A, B) : CompareKeyWordsS(A, B);
  }

  std::vector<TZOLSortedAnsiStringItem> items_;  // length = capacity
  int32_t count_ = 0;
  const bool unsigned_order_;
};
