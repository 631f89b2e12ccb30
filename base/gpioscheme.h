#pragma once
// The process-wide sysfs GPIO naming: which directory and file names the GPIO
// driver uses (the standard Linux layout or the sunxi one) and how long it
// waits for an exported line to appear. Both are set once while the
// configuration is read, before any GPIO interface exists; readers on any
// thread get a consistent row (the selection is an atomic index into constant
// rows).
#include <cstdint>
#include <string_view>

inline constexpr uint8_t GPIO_SCHEME_LINUX = 0;
inline constexpr uint8_t GPIO_SCHEME_SUNXI = 1;
// Default of [System] GPIOScheme.
inline constexpr std::u16string_view kDefaultGpioSchemeName = u"LINUX";

// One file layout of the sysfs GPIO tree.
struct TGpioScheme {
  std::u16string_view BaseDir;        // with trailing "/"
  std::u16string_view ValueFile;
  std::u16string_view DirectionFile;
  std::u16string_view ActiveLowFile;  // empty when the scheme has none
  std::string_view InputWord;         // written to the direction file
  std::string_view OutputWord;
  bool HasActiveLow;
};

// Trimmed and ASCII upper-cased: 0 or 1 as a decimal number, or "LINUX", "L"
// (0), "SUNXI", "S" (1). False, scheme unchanged, for anything else.
bool ParseGpioScheme(std::u16string_view text, uint8_t& scheme) noexcept;
// Installs scheme 0 or 1 for all later GPIO operations; other values give 0.
void SelectGpioScheme(uint8_t scheme) noexcept;
// Negative gives 1000, above 5000 gives 5000, otherwise taken as is.
void SetGpioExportTimeout(int32_t ms) noexcept;

// The installed layout (LINUX until SelectGpioScheme says otherwise).
const TGpioScheme& CurrentGpioScheme() noexcept;
uint8_t CurrentGpioSchemeIndex() noexcept;
// Milliseconds the driver waits for an exported line (1000 by default).
int32_t GpioExportTimeoutMs() noexcept;
