// The receive and transmit hook program: started without waiting, ten
// arguments in a fixed order so one script serves all four actions.
#include <unistd.h>

#include "base/numbers.h"
#include "manager/manager.h"
#include "net/runner.h"
#include "protocol/logininfo.h"

void TZOLManager::RunRxHook(bool start, uint32_t number) {
  RunHook(start ? u"RXSTART" : u"RXSTOP",
          {talker_.Operator, talker_.City, talker_.Country, talker_.BandChannel, talker_.Description, talker_.Id},
          number);
}

void TZOLManager::RunTxHook(bool start, uint32_t number) {
  // The own texts are those the client logs in with.
  std::array<std::u16string, 6> own;
  if (const TZOLLoginInfo* info = linkAttr_.LoginInfo())
    own = {info->GetOperatorText(), info->GetCityText(), info->GetCountry(), info->GetBandChannel(),
           info->GetDescription(), std::u16string()};
  own[5] = ownClientId_;
  RunHook(start ? u"TXSTART" : u"TXSTOP", own, number);
}

void TZOLManager::RunHook(const char16_t* action, const std::array<std::u16string, 6>& values, uint32_t number) {
  const std::u16string pid = IntToStrW(static_cast<int32_t>(getpid()));
  const std::u16string num = Int64ToStrW(number);
  std::array<std::u16string, 10> args = {std::u16string(action), configFileName_, pid, values[0], values[1],
                                         values[2], values[3], values[4], values[5], num};
  if (RunProgramNoWait(hookError_, hookPath_, args) != 0) {
    Log(u"ERROR: EXEC: " + ExecErrorText(hookPath_, hookError_));
    return;
  }
  if (!logExec_) return;
  std::u16string line = QuoteForLog(hookPath_) + u" " + args[0] + u" " + QuoteForLog(configFileName_) + u" " + pid;
  for (const std::u16string& v : values) line += u" " + QuoteForLog(v);
  line += u" " + num;
  Log(u"EXEC: " + line);
}
