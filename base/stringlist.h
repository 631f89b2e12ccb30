#pragma once
// TUnicodeStringList: a list of UTF-16 names, each with one object of type T
// (the list owns the objects by value). Unsorted lists keep insertion order and
// search linearly; sorted lists keep their names in order and search by
// bisection. Names compare code unit by code unit, the shorter first when one
// is a prefix of the other; without case sensitivity ASCII and Latin-1 letters
// (U+0041..U+005A, U+00C0..U+00DE except U+00D7) compare as their lower case.
// No lock: one thread at a time.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// Latin-1 lower case of one code unit; units above U+00FF are left alone.
constexpr char16_t Latin1LowerUnit(char16_t c) noexcept {
  return ((c >= 0x41 && c <= 0x5A) || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) ? char16_t(c + 0x20) : c;
}

// <0, 0 or >0 like a three-way compare of the two names.
int CompareNamesW(std::u16string_view a, std::u16string_view b, bool caseSensitive) noexcept;

template <class T>
class TUnicodeStringList {
 public:
  struct Item {
    std::u16string Name;
    T Object;
  };

  // What a sorted list does with a name it already holds (unsorted lists
  // always accept): keep both, ignore the new one (AddText returns the index
  // of the old one), or throw Exception("Duplicate name in list").
  enum class TDuplicates { Accept, Ignore, Error };

  bool CaseSensitive = false;
  TDuplicates Duplicates = TDuplicates::Accept;

  int Count() const noexcept { return static_cast<int>(items_.size()); }
  bool Sorted() const noexcept { return sorted_; }
  // Switching on sorts the present items (stable for equal names).
  void SetSorted(bool on) {
    if (on && !sorted_) {
      std::stable_sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
        return CompareNamesW(a.Name, b.Name, CaseSensitive) < 0;
      });
    }
    sorted_ = on;
  }

  // Appends (unsorted) or inserts at its place (sorted); returns the index.
  int AddText(std::u16string_view name, T object) {
    int index = Count();
    if (sorted_ && FindText(name, index)) {
      if (Duplicates == TDuplicates::Ignore) return index;
      if (Duplicates == TDuplicates::Error) throw Exception("Duplicate name in list");
    }
    items_.insert(items_.begin() + index, Item{std::u16string(name), std::move(object)});
    return index;
  }
  const std::u16string& GetText(int index) const { return items_.at(static_cast<size_t>(index)).Name; }
  T& Object(int index) { return items_.at(static_cast<size_t>(index)).Object; }
  const T& Object(int index) const { return items_.at(static_cast<size_t>(index)).Object; }

  // Index of the first item whose name matches, -1 when none (linear search).
  int IndexOfText(std::u16string_view name) const noexcept {
    for (size_t i = 0; i < items_.size(); ++i)
      if (CompareNamesW(items_[i].Name, name, CaseSensitive) == 0) return static_cast<int>(i);
    return -1;
  }
  // Sorted lists: true with the index of the first match, or false with the
  // index at which the name would be inserted.
  bool FindText(std::u16string_view name, int& index) const noexcept {
    int lo = 0, hi = Count() - 1;
    bool found = false;
    while (lo <= hi) {
      int mid = (lo + hi) / 2;
      int c = CompareNamesW(items_[static_cast<size_t>(mid)].Name, name, CaseSensitive);
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid - 1;
        if (c == 0) found = true;
      }
    }
    index = lo;
    return found;
  }

  void Delete(int index) { items_.erase(items_.begin() + index); }
  void Clear() noexcept { items_.clear(); }

 private:
  std::vector<Item> items_;
  bool sorted_ = false;
};
