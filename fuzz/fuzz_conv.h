#pragma once
// The 8-bit converter the targets decode server texts with: CP1251, made
// once and kept for the whole run.
#include "base/charset.h"

inline TAnsiUnicodeConverter& FuzzConverter() {
  static TAnsiUnicodeConverter* c = [] {
    auto* conv = new TAnsiUnicodeConverter();
    conv->SetCharset(u"CP1251");
    return conv;
  }();
  return *c;
}
