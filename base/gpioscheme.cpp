/*
 * Keeps the chosen sysfs layout as an index and the export wait as a number, each in its own
 * atomic. ParseGpioScheme yields a number that SelectGpioScheme can store, and CurrentGpioScheme
 * uses the stored number to pick a constant row.
 */
#include "base/gpioscheme.h"

#include <atomic>
#include <string>

#include "base/hostname.h"
#include "base/numbers.h"
#include "base/text.h"

namespace {

// Row order must follow the GPIO_SCHEME_ constants, because the stored value indexes this array
// directly.
constexpr TGpioScheme kSchemes[] = {
    {u"/sys/class/gpio/", u"value", u"direction", u"active_low", "in", "out", true},
    {u"/sys/class/gpio_sw/", u"data", u"cfg", u"", "0", "1", false},
};

struct TSchemeName {
  std::u16string_view Name;
  uint8_t Scheme;
};
constexpr TSchemeName kSchemeNames[] = {
    {u"LINUX", GPIO_SCHEME_LINUX}, {u"L", GPIO_SCHEME_LINUX},
    {u"SUNXI", GPIO_SCHEME_SUNXI}, {u"S", GPIO_SCHEME_SUNXI}};

std::atomic<uint8_t> g_scheme{GPIO_SCHEME_LINUX};
std::atomic<int32_t> g_exportTimeoutMs{1000};

}  // namespace

bool ParseGpioScheme(std::u16string_view text, uint8_t& scheme) noexcept {
  try {
    const std::u16string s = AsciiUpperCaseU(TrimW(text));
    int32_t n = 0;
    // Numbers are tried first, so "2" is refused here and does not reach the names.
    if (TryStrToInt32W(s, n)) {
      if (n != 0 && n != 1) return false;
      scheme = static_cast<uint8_t>(n);
      return true;
    }
    for (const auto& row : kSchemeNames) {
      if (s == row.Name) {
        scheme = row.Scheme;
        return true;
      }
    }
  } catch (...) {
    // Only memory exhaustion can get here; the text is then not accepted.
  }
  return false;
}

void SelectGpioScheme(uint8_t scheme) noexcept {
  // Mapping other values to 0 keeps the unchecked index in CurrentGpioScheme inside kSchemes.
  g_scheme.store(scheme == GPIO_SCHEME_SUNXI ? GPIO_SCHEME_SUNXI : GPIO_SCHEME_LINUX,
                 std::memory_order_release);
}

void SetGpioExportTimeout(int32_t ms) noexcept {
  if (ms < 0) ms = 1000;
  else if (ms > 5000) ms = 5000;
  g_exportTimeoutMs.store(ms, std::memory_order_release);
}

const TGpioScheme& CurrentGpioScheme() noexcept {
  return kSchemes[g_scheme.load(std::memory_order_acquire)];
}

uint8_t CurrentGpioSchemeIndex() noexcept { return g_scheme.load(std::memory_order_acquire); }

int32_t GpioExportTimeoutMs() noexcept { return g_exportTimeoutMs.load(std::memory_order_acquire); }
