#pragma once
// The command line "[flags ...] [command [parameters ...]]": the options, the
// command table (id, canonical name, the flag bits that steer the start-up
// checks and the run) with every spelling of each command, and the checks
// that refuse a command line before anything else happens. Plain data and
// functions used by the main thread at start-up.
#include <cstdint>
#include <string>
#include <string_view>

// Command ids.
enum TZOLCommandId : uint8_t {
  CMD_NONE = 0,
  CMD_CHECKRATE = 1,
  CMD_CHECKRATECONFIG = 2,
  CMD_CHECKINPUT = 3,
  CMD_AUDIOLEVEL = 4,
  CMD_AUDIOLEVELGAIN = 5,
  CMD_AUDIOSPEEDCFG = 6,
  CMD_SETAUTHPASS = 7,
  CMD_SETMANAGER = 8,
  CMD_REGISTER = 9,
  CMD_DYNPASS = 10,
  CMD_RADIO = 11,
  CMD_DOWN = 12,
  CMD_AUDIO = 13,
  CMD_AUDIOCONFIG = 14,
  CMD_PUBLIC = 15,
  CMD_PRIVATE = 16,
  CMD_CARRIERON = 17,
  CMD_CARRIEROFF = 18,
  CMD_AMPLITUDEPORT = 19,
  CMD_INAUDIO = 20,
  CMD_OUTAUDIO = 21,
  CMD_DYNPASSFILENAME = 22,
  CMD_BACKUPFILENAME = 23,
  CMD_SERVERLEVEL = 24,
  CMD_DAEMON = 25,
  CMD_PIDFILENAME = 26,
  CMD_STOP = 27,
  CMD_DELETEPIDFILE = 28,
  CMD_REOPENLOG = 29,
  CMD_PID = 30,
  CMD_PTTON = 31,
  CMD_PTTOFF = 32,
  CMD_PTTSTATUS = 33,
  CMD_COSON = 34,
  CMD_COSOFF = 35,
  CMD_COSSTATUS = 36,
  CMD_RADIOON = 37,
  CMD_RADIOOFF = 38,
  CMD_RADIOSTATUS = 39,
  CMD_DISCONNECT = 40,
  CMD_CONNENABLE = 41,
  CMD_CONNDISABLE = 42,
  CMD_CONNSTATUS = 43,
  CMD_TALKENABLE = 44,
  CMD_TALKDISABLE = 45,
  CMD_TALKSTATUS = 46,
  CMD_MOVE = 47,
  CMD_MOVETEMP = 48,
  CMD_RIGHTADD = 49,
  CMD_RIGHTDEL = 50,
  CMD_RIGHTMARK = 51,
  CMD_RIGHTUNMARK = 52,
  CMD_ADMINADD = 53,
  CMD_ADMINDEL = 54,
  CMD_MUTE = 55,
  CMD_MUTETEMP = 56,
  CMD_UNMUTE = 57,
  CMD_BLOCK = 58,
  CMD_BLOCKTEMP = 59,
  CMD_UNBLOCK = 60,
  CMD_NOTICESET = 61,
  CMD_NOTICECLEAR = 62,
  CMD_COMMANDPORT = 63,
  CMD_GETPARAMETER = 64,
  CMD_SETPARAMETER = 65,
  CMD_DELPARAMETER = 66,
  CMD_CLEARPARAMETER = 67,
  CMD_RUN = 68,
  CMD_DEBUG = 69,
  CMD_HELP = 70,
  CMD_LIST = 71,
  CMD_DREOPENLOG = 72,
  CMD_DSTOP = 73,
  CMD_UPTIME = 74,
  CMD_LOGTEXT = 75,
  CMD_DPID = 76,
  CMD_NETWORKS = 77,
  CMD_NETWORK = 78,
  CMD_LOGFILENAME = 80,
};

// Command flag numbers (flag n is bit n of the 64-bit word).
enum TZOLCommandFlag : uint8_t {
  CF_CONFIG = 1,             // the configuration file is read and validated
  CF_LIGHT = 2,              // no engine
  CF_NO_AUDIO = 3,           // run option 0
  CF_USES_LOG = 4,           // output and error output go to the log file
  CF_PARAM1 = 5,             // parameter 1 must not be empty
  CF_NO_MANAGER = 6,         // run option 1
  CF_RUN2 = 7,
  CF_RUN3 = 8,
  CF_NO_SERVER_CHECK = 9,
  CF_PARAM2 = 10,
  CF_CONFIG_AT_2 = 11,
  CF_CONFIG_AT_3 = 12,
  CF_NO_MANAGER_CHECK = 13,
  CF_NO_PROXY_CHECK = 14,
  CF_NO_WORKDIR_CHECK = 15,
  CF_FORCE_MANAGER_CHECK = 16,
  CF_CONFIG_AT_4 = 17,
  CF_RUN4 = 18,
  CF_RUN5 = 19,
  CF_RUN6 = 20,
  CF_CHECK_LOGIN = 26,
  CF_EMPTY_AUTH_CHARSET_OK = 27,
  CF_NO_SYSTEM_CHARSET_CHECK = 28,
  CF_CHECK_COMMAND_PORTS = 29,
  CF_COMMAND_ENABLED = 30,
  CF_NO_COMMAND_PORTS = 31,
  CF_ABOUT = 32,
  CF_CHECK_RADIO = 33,
  CF_SUMMARY = 34,
  CF_CONFIG_AT_5 = 35,
  CF_PARAM3 = 36,
  CF_RUN7 = 37,
  CF_DURATION = 39,
  CF_NOSOUND_LIST_WARNING = 40,
};

constexpr bool HasCommandFlag(uint64_t flags, TZOLCommandFlag flag) noexcept { return (flags >> flag) & 1u; }

struct TCommandRecord {
  uint8_t Id;
  std::u16string_view Name;
  uint64_t Flags;
};

struct TZOLCommandLineCommandDetectRec {
  std::u16string_view Word;
  uint8_t Id;
};

// The parsed command line.
struct TZOLCLICommandLineOptions {
  int32_t Width = 66;
  uint8_t MeterFlag = 1;
  int64_t Duration = 0;
  char16_t Delimiter = 0;
  bool DelimiterGiven = false;
  std::u16string AudioOption;
  bool PidFileFlag = false;
  uint8_t CharsetChoice = 0;  // 0 none, 1 UTF-8
  std::u16string CommandWord;
  std::u16string Params[4];
  std::u16string ConfigName;
  int32_t ConfigPosition = 0;  // 0, or 2..5 among the remaining arguments
  std::u16string ErrorText;
};

// The 79 commands and their flags, and every spelling.
const TCommandRecord* CommandTable(std::size_t& count) noexcept;
const TZOLCommandLineCommandDetectRec* CommandSpellings(std::size_t& count) noexcept;
// The table row of an id, nullptr when there is none.
const TCommandRecord* FindCommand(uint8_t id) noexcept;

// Parses the options and the remaining arguments (argv[0] is the program).
// False with ErrorText set (often empty) when the command line is refused.
bool ParseCommandLine(int argc, const char* const* argv, int32_t& argumentCount, TZOLCLICommandLineOptions& options);
// Finds the command and checks its parameters; false when refused.
bool ClassifyCommand(int32_t argumentCount, TZOLCLICommandLineOptions& options, uint8_t& commandId,
                     std::u16string& commandName, uint64_t& flags);
// Exact, case-sensitive lookup; 0 for an unknown word.
uint8_t CommandIdFromWord(std::u16string_view word) noexcept;
