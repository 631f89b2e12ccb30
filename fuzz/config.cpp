// A whole configuration file of any bytes read through every section reader,
// as the program loads it at start, with each set of reader flags.
#include "base/error.h"
#include "base/inifile.h"
#include "client/config.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t flags = data[0] & 7;
  const std::string path = FuzzTempFile("zol.cfg");
  FuzzWriteFile(path, data + 1, size - 1);
  try {
    TIniFileUTF8 ini(path, true);
    TZOLSetupData setup;
    TSetupWarningsArray warnings;
    const std::u16string dir = u"/dev/shm";
    try {
      ReadSystemSection(ini, setup.System, dir, dir, dir, flags, warnings);
    } catch (const Exception&) {
    }
    try {
      ReadAuthSection(ini, setup.Account, 2, flags, warnings);
    } catch (const Exception&) {
    }
    ReadAudioSection(ini, setup.Audio);
    ReadRadioSection(ini, setup.Radio);
    try {
      ReadInternetSection(ini, setup.Internet, flags, warnings);
    } catch (const Exception&) {
    }
    ReadServerAddressKeys(ini, setup.Server.Work);
    ReadServerConnKeys(ini, setup.Server.Conn);
    ReadManagerSection(ini, setup.Manager);
    ReadMessageSection(ini, setup.Message);
    ReadSoundsSection(ini, setup.Sounds);
    ReadHoursSection(ini, setup.Hours);
    ReadInformerSection(ini, setup.Informer);
    TZOLInformerWorkParams work;
    MakeInformerWorkParams(setup.Informer, work);
    ReadRecorderSection(ini, setup.Recorder);
    // Values read are usable: the account's login texts can be formed.
    AccountLoginEMail(setup.Account);
    AccountLoginDescription(setup.Account);
    AccountLoginCity(setup.Account);
    AccountLoginOperatorName(setup.Account);
    try {
      AccountLoginBandText(setup.Account);
    } catch (const Exception&) {
    }
  } catch (const EIniFileUTF8Exception&) {
  }
  return 0;
}
