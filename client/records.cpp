/*
 * Supplies the checked edits of client lists, the name lookup and the availability tests that the
 * interface type table points to. The GPIODEV test is the only shared state.
 */
#include "client/records.h"

#include <atomic>

#include "base/error.h"

namespace {

// The release store and acquire load pair up, so a thread that sees the test also sees what was
// written before it was installed.
std::atomic<bool (*)()> g_gpioDevTest{nullptr};

constexpr char16_t AsciiUpper(char16_t c) noexcept {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

bool EqualAsciiCI(std::u16string_view a, std::u16string_view b) noexcept {
  // Equal lengths are required first, which keeps b[i] within bounds in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

template <typename Names>
int32_t IndexOfNameCIImpl(std::u16string_view name, const Names& names) noexcept {
  for (size_t i = 0; i < names.size(); ++i)
    if (EqualAsciiCI(name, names[i])) return static_cast<int32_t>(i);
  return -1;
}

}  // namespace

bool IfcTypeAlwaysEnabled() noexcept { return true; }
bool IfcTypeNeverEnabled() noexcept { return false; }

bool IfcTypeGpioDevEnabled() noexcept {
  // Loaded once, so the null check and the call use the same pointer.
  bool (*test)() = g_gpioDevTest.load(std::memory_order_acquire);
  return test != nullptr && test();
}

void SetIfcTypeGpioDevTest(bool (*test)()) noexcept { g_gpioDevTest.store(test, std::memory_order_release); }

void InsertClientRec(TZOLClientsArray& list, const TZOLClientRec& rec, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) > list.size()) throw Exception("Invalid index");
  list.insert(list.begin() + index, rec);
}

void DeleteClientRecs(TZOLClientsArray& list, int32_t index, int32_t count) {
  if (index < 0 || static_cast<size_t>(index) >= list.size()) throw Exception("Invalid index");
  // Comparing with the remaining size avoids the overflow that index + count could have; the index
  // check above keeps the subtraction from wrapping.
  if (count < 0 || static_cast<size_t>(count) > list.size() - static_cast<size_t>(index))
    throw Exception("Invalid delete count");
  list.erase(list.begin() + index, list.begin() + index + count);
}

int32_t IndexOfNameCI(std::u16string_view name, std::span<const std::u16string_view> names) {
  return IndexOfNameCIImpl(name, names);
}

int32_t IndexOfNameCI(std::u16string_view name, std::span<const std::u16string> names) {
  return IndexOfNameCIImpl(name, names);
}
