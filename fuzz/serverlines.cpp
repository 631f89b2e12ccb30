// One line of the administrator, access and block/mute lists in the tag
// and the TLV form, parsed into an entry that already holds values.
#include "base/error.h"
#include "fuzz_conv.h"
#include "fuzz_util.h"
#include "protocol/serverlists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::string line = in.Rest();
  TAnsiUnicodeConverter* conv = &FuzzConverter();

  TZOLBlockMuteRec bm;
  bm.Operator = u"old";
  TZOLAdminRec admin;
  admin.Operator = u"old";
  TZOLRightRec right;
  // The tag forms never fail; the TLV forms fail only with their format errors.
  ParseBlockMuteLineTag(line, bm, *conv);
  ParseAdminLineTag(line, admin, *conv);
  ParseAccessLineTag(line, right, *conv);
  try {
    if (mode & 1) ParseBlockMuteLineTLV(line, bm, *conv);
    if (mode & 2) ParseAdminLineTLV(line, admin, *conv);
    if (mode & 4) ParseAccessLineTLV(line, right, *conv);
  } catch (const Exception&) {
  }
  return 0;
}
