/*
 * Keeps string keys and their pointers in one sorted vector, whose size is the capacity while
 * count_ marks how many leading slots are in use. Lookups and ordered inserts go through one
 * binary search, and the index it yields on a miss is where the new item goes. That search is
 * right only while the items stay in comparison order, which InsertAt does not check.
 */
#include "base/keylist.h"

#include <algorithm>
#include <cstdio>

namespace {

// Built from single bytes, so neither alignment nor the host's byte order matters. The last byte
// weighs most: padded "ba" is 0x6162 and "az" is 0x7A61, so "ba" sorts first.
uint32_t WordAt(std::string_view S, size_t I) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(S.data()) + 4 * I;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

template <class Word>
int32_t CompareKeyWords(std::string_view A, std::string_view B) noexcept {
  const size_t words = std::min(A.size(), B.size()) / 4;
  for (size_t i = 0; i < words; ++i) {
    const auto a = static_cast<Word>(WordAt(A, i));
    const auto b = static_cast<Word>(WordAt(B, i));
    if (a != b) return a < b ? -1 : 1;
  }
  // With all shared words equal, the shorter key goes first.
  if (A.size() == B.size()) return 0;
  return A.size() < B.size() ? -1 : 1;
}

void CheckIndex(int32_t Index, int32_t Limit) {
  if (Index < 0 || Index > Limit) {
    char text[64];
    std::snprintf(text, sizeof text, "List index out of bounds (%d)", Index);
    throw Exception(text);
  }
}

}  // namespace

std::string PadKeyTo4(std::string_view Key) {
  std::string padded(Key);
  if (const size_t rest = padded.size() % 4) padded.append(4 - rest, '\0');
  return padded;
}

std::string PadKeyTo4Buf(const void* Buffer, int32_t Length) {
  if (Length <= 0) return {};
  return PadKeyTo4(std::string_view(static_cast<const char*>(Buffer), static_cast<size_t>(Length)));
}

int32_t CompareKeyWordsU(std::string_view A, std::string_view B) noexcept { return CompareKeyWords<uint32_t>(A, B); }

int32_t CompareKeyWordsS(std::string_view A, std::string_view B) noexcept { return CompareKeyWords<int32_t>(A, B); }

TZOLSortedAnsiStringList::TZOLSortedAnsiStringList(bool UnsignedOrder)
    : items_(kMinCapacity), unsigned_order_(UnsignedOrder) {}

void TZOLSortedAnsiStringList::SetCapacity(int32_t N) {
  // Counting count_ in keeps a small N from cutting off live items.
  const int32_t capacity = std::max({N, count_, kMinCapacity});
  if (capacity != Capacity()) items_.resize(static_cast<size_t>(capacity));
}

void TZOLSortedAnsiStringList::Grow() { SetCapacity(Capacity() + Capacity() / 4 + 4); }

bool TZOLSortedAnsiStringList::Find(std::string_view Key, int32_t& Index) const noexcept {
  bool found = false;
  int32_t low = 0;
  int32_t high = count_ - 1;
  while (low <= high) {
    const int32_t mid = low + (high - low) / 2;
    const int32_t c = Compare(items_[static_cast<size_t>(mid)].Key, Key);
    if (c < 0) {
      low = mid + 1;
    } else {
      // A match does not end the search: going on to the left leaves low at the first of any equal
      // keys.
      high = mid - 1;
      if (c == 0) found = true;
    }
  }
  Index = low;
  return found;
}

int32_t TZOLSortedAnsiStringList::IndexOf(std::string_view Key) const noexcept {
  int32_t index;
  return Find(Key, index) ? index : -1;
}

void* TZOLSortedAnsiStringList::GetObject(std::string_view Key) const noexcept {
  const int32_t i = IndexOf(Key);
  return i < 0 ? nullptr : items_[static_cast<size_t>(i)].Obj;
}

void TZOLSortedAnsiStringList::InsertAt(int32_t Index, std::string Key, void* Obj) {
  CheckIndex(Index, count_);
  if (count_ == Capacity()) Grow();
  auto at = items_.begin() + Index;
  // Runs from the last item down because the ranges overlap; the iterator is taken after Grow,
  // which may reallocate.
  std::move_backward(at, items_.begin() + count_, items_.begin() + count_ + 1);
  at->Key = std::move(Key);
  at->Obj = Obj;
  ++count_;
}

void TZOLSortedAnsiStringList::Add(std::string Key, void* Obj) {
  int32_t index;
  if (Find(Key, index)) throw EZxObjectDuplicateString();
  InsertAt(index, std::move(Key), Obj);
}

int32_t TZOLSortedAnsiStringList::AddOrFind(std::string Key, void* Obj) {
  int32_t index;
  // The extra 1 keeps a match at index 0 (-1) apart from a new item at 0.
  if (Find(Key, index)) return -(index + 1);
  InsertAt(index, std::move(Key), Obj);
  return index;
}

void TZOLSortedAnsiStringList::Delete(int32_t Index) {
  CheckIndex(Index, count_ - 1);
  auto end = items_.begin() + count_;
  std::move(items_.begin() + Index + 1, end, items_.begin() + Index);
  --count_;
  // Frees the key left in the vacated slot, also when the last item is deleted and nothing moves.
  items_[static_cast<size_t>(count_)] = TZOLSortedAnsiStringItem{};
}

void TZOLSortedAnsiStringList::Clear() {
  if (count_ == 0) return;
  count_ = 0;
  items_.clear();
  items_.resize(kMinCapacity);
  items_.shrink_to_fit();
}
