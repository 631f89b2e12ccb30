#pragma once
// What the tests of the line and list parsers share: the CP1251 converter
// their 8-bit texts are written in, and the text of the error a parse raised.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/charset.h"
#include "base/error.h"

// The text of the Exception f raised; "(none)" when it raised none.
inline std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "(none)";
}

// A fixture with a converter set to CP1251.
struct TCp1251Fixture : ::testing::Test {
  TAnsiUnicodeConverter cp1251;
  TCp1251Fixture() { cp1251.SetCharset(u"CP1251"); }
};
