// The System Manager client's worker thread asking a loopback peer that
// answers any bytes: a dynamic-password request or a registration, each
// one exchange of a line and an answer line. Whatever came, the request
// ends and the thread takes the next one.
#include <chrono>
#include <memory>
#include <thread>

#include "client/config.h"
#include "fuzz_util.h"
#include "loopbackpeer.h"
#include "net/connmaker.h"
#include "protocol/sysmanager.h"

namespace {

struct TSysRig {
  TAnswerPeer Peer;
  TZOLInternetParameters Inet;
  std::unique_ptr<TZOLConnectionMaker> Maker;
  std::unique_ptr<TZOLDynamicPassword> Client;

  TSysRig() {
    Inet.ActivityTimeout = 3;
    Inet.ConnectTimeout = 2;
    Maker = std::make_unique<TZOLConnectionMaker>(Inet);
    Client = std::make_unique<TZOLDynamicPassword>(*Maker);
    Client->EMail = u"op@example.org";
    Client->Password = u"St4ticPw";
    Client->ServerHost = u"zol.example";
    Client->OperatorText = u"K1ABC, Joe";
    Client->BandChannel = u"PC Only";
    Client->ManagerHost = u"127.0.0.1";
    Client->ManagerPort = Peer.Port();
    Client->Start();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TSysRig* rig = new TSysRig();
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  rig->Peer.SetAnswer(in.Rest());
  if (mode & 1)
    rig->Client->RequestRegistration();
  else
    rig->Client->RequestPassword();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rig->Client->Busy() != 0) {
    FUZZ_CHECK(std::chrono::steady_clock::now() < end);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 0;
}
