// The protocol thread against a server that answers the login line with any
// bytes and then closes: the version line, the login answer, the login
// phases and every marker after them (lists, messages, voice packets, keep
// alives) as the thread reads them from a real loopback connection. Whatever
// came, the thread notices the close and comes back to the disconnected
// state.
#include <cstdio>

#include "fuzz_util.h"
#include "loopbackpeer.h"
#include "protorig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TAnswerPeer* peer = new TAnswerPeer();
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  peer->SetAnswer(in.Rest());

  TProtoRigOptions o;
  o.ListFormat = mode & 3;
  o.Unicode = (mode & 4) != 0;
  o.ShortFrames = (mode & 8) != 0;
  o.RxAlign = (mode & 16) != 0;
  TProtoRig rig(o);
  rig.Connect(peer->Port());
  // The thread's first step names the server; from then on the link ends
  // in the disconnected state, whatever the bytes were. A loaded machine
  // may take long for either; a thread that never gets there is a finding
  // (here, or as the fuzzer's own time-out for one input).
  FUZZ_CHECK(rig.WaitEvent("Resolving"));
  if (!rig.WaitState(PROTO_STATE_DISCONNECTED)) {
    for (const std::string& e : rig.Events()) std::fprintf(stderr, "event: %s\n", e.c_str());
    FUZZ_CHECK(!"the protocol did not end the link after the server closed");
  }
  rig.DrainVoice();
  return 0;
}
