/*
 * Supplies the one ordering by which the list sorts, bisects and matches names, so a 0 here also
 * decides what counts as duplicate.
 */
#include "base/stringlist.h"

int CompareNamesW(std::u16string_view a, std::u16string_view b, bool caseSensitive) noexcept {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i], y = b[i];
    if (!caseSensitive) {
      x = Latin1LowerUnit(x);
      y = Latin1LowerUnit(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}
