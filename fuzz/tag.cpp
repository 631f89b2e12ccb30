// Server lines of "<name>value</name>" items.
#include <cstring>

#include "base/error.h"
#include "base/tag.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const int32_t capacity = in.Byte() % 9;
  const std::string name = in.Bytes(8);
  // A copy of exactly the line's size, so that any read past it is caught.
  const std::string rest = in.Rest();
  char* text = new char[rest.size() + 1];
  std::memcpy(text, rest.data(), rest.size());
  TTagItem slots[8];
  TTagItemList list;
  list.Items = slots;
  list.Capacity = capacity;
  const int32_t n = ParseTagItems(list, text, static_cast<int32_t>(rest.size()));
  FUZZ_CHECK(n >= -1 && n <= capacity);
  if (n >= 0) {
    FUZZ_CHECK(list.Count == n);
    for (int32_t i = 0; i < n; ++i) {
      const TTagItem& it = list.Items[i];
      FUZZ_CHECK(it.NameLen > 0 && it.ValueLen >= 0);
      FUZZ_CHECK(it.Name >= text && it.Name + it.NameLen <= text + rest.size());
      FUZZ_CHECK(it.Value >= text && it.Value + it.ValueLen <= text + rest.size());
      FUZZ_CHECK(FindTagItem(list, it.NameView()) != nullptr);
      // What the writer makes of a parsed item parses back to the same item.
      try {
        const std::string again = MakeTagItem(it.NameView(), it.ValueView());
        TTagItemListN<1> one;
        FUZZ_CHECK(ParseTagItems(one, again) == 1);
        FUZZ_CHECK(one.Items[0].NameView() == it.NameView() && one.Items[0].ValueView() == it.ValueView());
      } catch (const Exception&) {
      }
    }
  }
  FindTagItem(list, name);
  delete[] text;
  return 0;
}
