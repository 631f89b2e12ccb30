// The backup-server and dynamic-password cache files read from any bytes.
#include "base/error.h"
#include "client/cachefiles.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = FuzzTempFile("cache.dat");
  FuzzWriteFile(path, data, size);
  TBackupServerArray servers;
  bool needsRewrite = false;
  try {
    ReadBackupServersFile(path, servers, needsRewrite);
  } catch (const Exception&) {
    servers.clear();
  }
  TDynPassArray passwords;
  try {
    ReadDynPassFile(path, passwords);
  } catch (const Exception&) {
    passwords.clear();
  }
  // What a reader took from a file can always be written again, and reads
  // back to the same number of records.
  const std::string out = FuzzTempFile("cache.out");
  WriteBackupServersFile(out, servers);
  TBackupServerArray servers2;
  ReadBackupServersFile(out, servers2, needsRewrite);
  // A main server whose Unicode form begins with '#' or ';' (an "xn--" label
  // whose basic part does) is written as a comment line: the file format has
  // no way to write it, so it is left out of the count.
  size_t writable = 0;
  for (const TBackupServerArrayRecord& rec : servers)
    if (rec.MainServer[0] != u'#' && rec.MainServer[0] != u';') ++writable;
  FUZZ_CHECK(servers2.size() == writable);
  WriteDynPassFile(out, passwords);
  TDynPassArray passwords2;
  ReadDynPassFile(out, passwords2);
  FUZZ_CHECK(passwords2.size() == passwords.size());
  return 0;
}
