/*
 * Turns argv into options and then into a command id, its canonical name and its flag word.
 * ParseCommandLine runs first; its argumentCount and options go on to ClassifyCommand, which
 * resolves the word and checks the parameters against the flags. The word is resolved in two
 * steps: kSpellings gives the id, and kCommands gives the row of that id. Both tables are constant
 * and there is no other shared state, so results leave only through the output parameters. A false
 * from either step refuses the command line.
 */
#include "app/cmdline.h"

#include <initializer_list>

#include "base/datetime.h"
#include "base/getopt.h"
#include "base/numbers.h"
#include "base/parsers.h"
#include "base/charset.h"

namespace {

// Builds a flag word at compile time from bit numbers: F({1, 11}) is 2 + 2048 = 2050. The shifted
// one is 64 bits wide because the flag numbers go up to 40, beyond a 32-bit shift.
constexpr uint64_t F(std::initializer_list<int> bits) {
  uint64_t v = 0;
  for (int b : bits) v |= uint64_t{1} << b;
  return v;
}

// Flag sets shared by many rows.
constexpr uint64_t kRequest = F({1, 2, 3, 6, 7, 9, 13, 14, 15, 29, 30});
constexpr uint64_t kRequestCfg = kRequest | F({11});          // [config] after the word
constexpr uint64_t kRequest1 = kRequest | F({5, 12});         // one parameter, then [config]
// The same bits as kRequestCfg, except that 29 and 30 give way to 27, 28 and 31: the command ports
// play no part here, and the charset checks are relaxed.
constexpr uint64_t kFileCommand = F({1, 2, 3, 6, 7, 9, 11, 13, 14, 15, 27, 28, 31});
// CF_LIGHT is absent, so these commands run the engine. The daemon and run rows add bit 4 and have
// equal flag words, so only the id tells those two apart; debug goes without bit 4.
constexpr uint64_t kEngine = F({1, 11, 26, 29, 32, 33, 34, 40});
// Like kEngine this set lacks CF_LIGHT. The audiospeedcfg row adds it together with bits 3 and 6.
constexpr uint64_t kMeter = F({1, 7, 8, 9, 11, 13, 14, 15, 18, 19, 20, 27, 31});

// One row for each id. Rows are found by searching for the id and not by index: ids start at 1 and
// skip 79, so logfilename has id 80 but sits at index 78. A row should carry at most one
// CF_CONFIG_AT flag, since ClassifyCommand derives both the required argument count and the config
// position from it.
constexpr TCommandRecord kCommands[] = {
    {CMD_CHECKRATE, u"checkrate", F({5, 6, 7, 9, 13, 14, 15, 31})},
    {CMD_CHECKRATECONFIG, u"checkrateconfig", F({1, 6, 7, 9, 11, 13, 14, 15, 27, 31})},
    {CMD_CHECKINPUT, u"checkinput", F({1, 5, 7, 8, 9, 12, 13, 14, 15, 18, 19, 20, 27, 31, 37})},
    {CMD_AUDIOLEVEL, u"audiolevel", kMeter},
    {CMD_AUDIOLEVELGAIN, u"audiolevelgain", kMeter},
    {CMD_AUDIOSPEEDCFG, u"audiospeedcfg", kMeter | F({2, 3, 6})},
    {CMD_SETAUTHPASS, u"setauthpass", F({2, 3, 5, 6, 7, 9, 12, 13, 14, 15, 31})},
    {CMD_SETMANAGER, u"setmanager", F({2, 3, 5, 6, 7, 9, 10, 13, 14, 15, 17, 31})},
    {CMD_REGISTER, u"register", F({1, 3, 7, 9, 11, 15, 16, 26, 31})},
    {CMD_DYNPASS, u"dynpass", F({1, 3, 7, 11, 16, 26, 31})},
    {CMD_RADIO, u"radio", F({2, 31})},
    {CMD_DOWN, u"down", F({1, 2, 9, 11, 13, 14, 15, 31, 33})},
    {CMD_AUDIO, u"audio", F({2, 6, 31})},
    {CMD_AUDIOCONFIG, u"audioconfig", F({2, 6, 31})},
    {CMD_PUBLIC, u"public", kRequest1},
    {CMD_PRIVATE, u"private", kRequest | F({5, 10, 17})},
    {CMD_CARRIERON, u"carrieron", kRequestCfg},
    {CMD_CARRIEROFF, u"carrieroff", kRequestCfg},
    {CMD_AMPLITUDEPORT, u"amplitudeport", F({1, 9, 11, 13, 14, 15})},
    {CMD_INAUDIO, u"inaudio", F({2, 6, 31})},
    {CMD_OUTAUDIO, u"outaudio", F({2, 6, 31})},
    {CMD_DYNPASSFILENAME, u"dynpassfilename", kFileCommand},
    {CMD_BACKUPFILENAME, u"backupfilename", kFileCommand},
    {CMD_SERVERLEVEL, u"serverlevel", F({1, 7, 8, 9, 11, 13, 14, 15, 18, 27, 31})},
    {CMD_DAEMON, u"daemon", kEngine | F({4})},
    {CMD_PIDFILENAME, u"pidfilename", kFileCommand},
    {CMD_STOP, u"stop", kFileCommand},
    {CMD_DELETEPIDFILE, u"deletepidfile", kFileCommand},
    {CMD_REOPENLOG, u"reopenlog", kFileCommand},
    {CMD_PID, u"pid", kFileCommand},
    {CMD_PTTON, u"ptton", kRequestCfg},
    {CMD_PTTOFF, u"pttoff", kRequestCfg},
    {CMD_PTTSTATUS, u"pttstatus", kRequestCfg},
    {CMD_COSON, u"coson", kRequestCfg},
    {CMD_COSOFF, u"cosoff", kRequestCfg},
    {CMD_COSSTATUS, u"cosstatus", kRequestCfg},
    {CMD_RADIOON, u"radioon", kRequestCfg},
    {CMD_RADIOOFF, u"radiooff", kRequestCfg},
    {CMD_RADIOSTATUS, u"radiostatus", kRequestCfg},
    {CMD_DISCONNECT, u"disconnect", kRequestCfg},
    {CMD_CONNENABLE, u"connenable", kRequestCfg},
    {CMD_CONNDISABLE, u"conndisable", kRequestCfg},
    {CMD_CONNSTATUS, u"connstatus", kRequestCfg},
    {CMD_TALKENABLE, u"talkenable", kRequestCfg},
    {CMD_TALKDISABLE, u"talkdisable", kRequestCfg},
    {CMD_TALKSTATUS, u"talkstatus", kRequestCfg},
    {CMD_MOVE, u"move", kRequest | F({5, 10, 17})},
    {CMD_MOVETEMP, u"movetemp", kRequest | F({5, 10, 35, 36, 39})},
    {CMD_RIGHTADD, u"rightadd", kRequest1},
    {CMD_RIGHTDEL, u"rightdel", kRequest1},
    {CMD_RIGHTMARK, u"rightmark", kRequest1},
    {CMD_RIGHTUNMARK, u"rightunmark", kRequest1},
    {CMD_ADMINADD, u"adminadd", kRequest1},
    {CMD_ADMINDEL, u"admindel", kRequest1},
    {CMD_MUTE, u"mute", kRequest1},
    {CMD_MUTETEMP, u"mutetemp", kRequest | F({5, 10, 17, 39})},
    {CMD_UNMUTE, u"unmute", kRequest1},
    {CMD_BLOCK, u"block", kRequest1},
    {CMD_BLOCKTEMP, u"blocktemp", kRequest | F({5, 10, 17, 39})},
    {CMD_UNBLOCK, u"unblock", kRequest1},
    {CMD_NOTICESET, u"noticeset", kRequest | F({12})},
    {CMD_NOTICECLEAR, u"noticeclear", kRequestCfg},
    {CMD_COMMANDPORT, u"commandport", F({1, 9, 11, 13, 14, 15})},
    {CMD_GETPARAMETER, u"getparameter", F({5, 9, 10, 13, 14, 15, 17})},
    {CMD_SETPARAMETER, u"setparameter", F({5, 9, 10, 13, 14, 15, 35})},
    {CMD_DELPARAMETER, u"delparameter", F({5, 9, 10, 13, 14, 15, 17})},
    {CMD_CLEARPARAMETER, u"clearparameter", F({5, 9, 10, 13, 14, 15, 17})},
    {CMD_RUN, u"run", kEngine | F({4})},
    {CMD_DEBUG, u"debug", kEngine},
    {CMD_HELP, u"help", F({2, 32})},
    {CMD_LIST, u"list", kRequestCfg},
    {CMD_DREOPENLOG, u"dreopenlog", kRequestCfg},
    {CMD_DSTOP, u"dstop", kRequestCfg},
    {CMD_UPTIME, u"uptime", kRequestCfg},
    {CMD_LOGTEXT, u"logtext", kRequest | F({12})},
    {CMD_DPID, u"dpid", kRequestCfg},
    {CMD_NETWORKS, u"networks", kRequestCfg},
    {CMD_NETWORK, u"network", kRequestCfg},
    {CMD_LOGFILENAME, u"logfilename", kFileCommand},
};
// Adding or losing a row stops the build until this count is changed on purpose. The header states
// the same number in words.
static_assert(std::size(kCommands) == 79);

// Every accepted word, including the canonical names: CommandIdFromWord searches only this table,
// so a new command needs a row here as well as in kCommands. Several words may share an id, as
// daemon, deamon and demon do, but a word listed twice would only ever yield its first row.
constexpr TZOLCommandLineCommandDetectRec kSpellings[] = {
    {u"checkrate", CMD_CHECKRATE},
    {u"checkrateconfig", CMD_CHECKRATECONFIG}, {u"checkratecfg", CMD_CHECKRATECONFIG},
    {u"checkinput", CMD_CHECKINPUT}, {u"checkradio", CMD_CHECKINPUT},
    {u"audiolevel", CMD_AUDIOLEVEL},
    {u"audiolevelgain", CMD_AUDIOLEVELGAIN},
    {u"audiospeedcfg", CMD_AUDIOSPEEDCFG}, {u"audiospeedconfig", CMD_AUDIOSPEEDCFG},
    {u"setauthpass", CMD_SETAUTHPASS},
    {u"setmanager", CMD_SETMANAGER},
    {u"register", CMD_REGISTER},
    {u"dynpass", CMD_DYNPASS},
    {u"radio", CMD_RADIO},
    {u"down", CMD_DOWN},
    {u"audio", CMD_AUDIO},
    {u"audioconfig", CMD_AUDIOCONFIG},
    {u"public", CMD_PUBLIC},
    {u"private", CMD_PRIVATE},
    {u"carrieron", CMD_CARRIERON}, {u"caron", CMD_CARRIERON}, {u"carron", CMD_CARRIERON},
    {u"oncar", CMD_CARRIERON}, {u"oncarr", CMD_CARRIERON}, {u"oncarrier", CMD_CARRIERON},
    {u"carrieroff", CMD_CARRIEROFF}, {u"caroff", CMD_CARRIEROFF}, {u"offcar", CMD_CARRIEROFF},
    {u"offcarrier", CMD_CARRIEROFF},
    {u"amplitudeport", CMD_AMPLITUDEPORT}, {u"portamplitude", CMD_AMPLITUDEPORT},
    {u"portamp", CMD_AMPLITUDEPORT}, {u"ampport", CMD_AMPLITUDEPORT},
    {u"inaudio", CMD_INAUDIO}, {u"inputaudio", CMD_INAUDIO},
    {u"outaudio", CMD_OUTAUDIO}, {u"outputaudio", CMD_OUTAUDIO},
    {u"dynpassfilename", CMD_DYNPASSFILENAME}, {u"dynpasswordfilename", CMD_DYNPASSFILENAME},
    {u"dynamicpassfilename", CMD_DYNPASSFILENAME}, {u"dynamicpasswordfilename", CMD_DYNPASSFILENAME},
    {u"backupfilename", CMD_BACKUPFILENAME}, {u"backupserverfilename", CMD_BACKUPFILENAME},
    {u"serverlevel", CMD_SERVERLEVEL},
    {u"daemon", CMD_DAEMON}, {u"deamon", CMD_DAEMON}, {u"demon", CMD_DAEMON},
    {u"pidfilename", CMD_PIDFILENAME},
    {u"stop", CMD_STOP},
    {u"deletepidfile", CMD_DELETEPIDFILE},
    {u"reopenlog", CMD_REOPENLOG}, {u"reopenlogfile", CMD_REOPENLOG},
    {u"pid", CMD_PID},
    {u"ptton", CMD_PTTON}, {u"pttenable", CMD_PTTON}, {u"enableptt", CMD_PTTON}, {u"onptt", CMD_PTTON},
    {u"pttoff", CMD_PTTOFF}, {u"pttdisable", CMD_PTTOFF}, {u"disableptt", CMD_PTTOFF}, {u"offptt", CMD_PTTOFF},
    {u"pttstatus", CMD_PTTSTATUS}, {u"statusptt", CMD_PTTSTATUS},
    {u"coson", CMD_COSON}, {u"cosenable", CMD_COSON}, {u"enablecos", CMD_COSON}, {u"oncos", CMD_COSON},
    {u"cosoff", CMD_COSOFF}, {u"cosdisable", CMD_COSOFF}, {u"disablecos", CMD_COSOFF}, {u"offcos", CMD_COSOFF},
    {u"cosstatus", CMD_COSSTATUS}, {u"statuscos", CMD_COSSTATUS},
    {u"radioon", CMD_RADIOON}, {u"radioenable", CMD_RADIOON}, {u"enableradio", CMD_RADIOON},
    {u"onradio", CMD_RADIOON},
    {u"radiooff", CMD_RADIOOFF}, {u"radiodisable", CMD_RADIOOFF}, {u"disableradio", CMD_RADIOOFF},
    {u"offradio", CMD_RADIOOFF},
    {u"radiostatus", CMD_RADIOSTATUS}, {u"statusradio", CMD_RADIOSTATUS},
    {u"disconnect", CMD_DISCONNECT},
    {u"connenable", CMD_CONNENABLE}, {u"connectenable", CMD_CONNENABLE}, {u"enableconn", CMD_CONNENABLE},
    {u"enableconnect", CMD_CONNENABLE},
    {u"conndisable", CMD_CONNDISABLE}, {u"connectdisable", CMD_CONNDISABLE}, {u"disableconn", CMD_CONNDISABLE},
    {u"disableconnect", CMD_CONNDISABLE},
    {u"connstatus", CMD_CONNSTATUS}, {u"connectstatus", CMD_CONNSTATUS}, {u"statusconn", CMD_CONNSTATUS},
    {u"statusconnect", CMD_CONNSTATUS},
    {u"talkenable", CMD_TALKENABLE}, {u"enabletalk", CMD_TALKENABLE},
    {u"talkdisable", CMD_TALKDISABLE}, {u"disabletalk", CMD_TALKDISABLE},
    {u"talkstatus", CMD_TALKSTATUS}, {u"statustalk", CMD_TALKSTATUS},
    {u"move", CMD_MOVE}, {u"clientmove", CMD_MOVE}, {u"moveclient", CMD_MOVE},
    {u"movetemp", CMD_MOVETEMP}, {u"tempmove", CMD_MOVETEMP}, {u"moveclienttemp", CMD_MOVETEMP},
    {u"clientmovetemp", CMD_MOVETEMP}, {u"tempmoveclient", CMD_MOVETEMP}, {u"tempclientmove", CMD_MOVETEMP},
    {u"rightadd", CMD_RIGHTADD}, {u"addright", CMD_RIGHTADD},
    {u"rightdel", CMD_RIGHTDEL}, {u"rightdelete", CMD_RIGHTDEL}, {u"delright", CMD_RIGHTDEL},
    {u"deleteright", CMD_RIGHTDEL},
    {u"rightmark", CMD_RIGHTMARK}, {u"markright", CMD_RIGHTMARK},
    {u"rightunmark", CMD_RIGHTUNMARK}, {u"unmarkright", CMD_RIGHTUNMARK},
    {u"adminadd", CMD_ADMINADD}, {u"addadmin", CMD_ADMINADD},
    {u"admindel", CMD_ADMINDEL}, {u"admindelete", CMD_ADMINDEL}, {u"deladmin", CMD_ADMINDEL},
    {u"deleteadmin", CMD_ADMINDEL},
    {u"mute", CMD_MUTE},
    {u"mutetemp", CMD_MUTETEMP}, {u"tempmute", CMD_MUTETEMP},
    {u"unmute", CMD_UNMUTE},
    {u"block", CMD_BLOCK},
    {u"blocktemp", CMD_BLOCKTEMP}, {u"tempblock", CMD_BLOCKTEMP},
    {u"unblock", CMD_UNBLOCK},
    {u"noticeset", CMD_NOTICESET}, {u"setnotice", CMD_NOTICESET},
    {u"noticeclear", CMD_NOTICECLEAR}, {u"clearnotice", CMD_NOTICECLEAR}, {u"noticeclr", CMD_NOTICECLEAR},
    {u"clrnotice", CMD_NOTICECLEAR},
    {u"commandport", CMD_COMMANDPORT}, {u"cmdport", CMD_COMMANDPORT}, {u"portcommand", CMD_COMMANDPORT},
    {u"portcmd", CMD_COMMANDPORT},
    {u"getparameter", CMD_GETPARAMETER}, {u"getparam", CMD_GETPARAMETER}, {u"parameterget", CMD_GETPARAMETER},
    {u"paramget", CMD_GETPARAMETER},
    {u"setparameter", CMD_SETPARAMETER}, {u"parameterset", CMD_SETPARAMETER}, {u"paramset", CMD_SETPARAMETER},
    {u"delparameter", CMD_DELPARAMETER}, {u"delparam", CMD_DELPARAMETER}, {u"deleteparameter", CMD_DELPARAMETER},
    {u"deleteparam", CMD_DELPARAMETER}, {u"parameterdel", CMD_DELPARAMETER}, {u"paramdel", CMD_DELPARAMETER},
    {u"parameterdelete", CMD_DELPARAMETER}, {u"paramdelete", CMD_DELPARAMETER},
    {u"clearparameter", CMD_CLEARPARAMETER}, {u"parameterclear", CMD_CLEARPARAMETER},
    {u"parameterclr", CMD_CLEARPARAMETER}, {u"paramclear", CMD_CLEARPARAMETER}, {u"paramclr", CMD_CLEARPARAMETER},
    {u"clrparameter", CMD_CLEARPARAMETER}, {u"clearparam", CMD_CLEARPARAMETER}, {u"clrparam", CMD_CLEARPARAMETER},
    {u"run", CMD_RUN}, {u"nostdout", CMD_RUN},
    {u"debug", CMD_DEBUG},
    {u"help", CMD_HELP},
    {u"list", CMD_LIST}, {u"listnet", CMD_LIST}, {u"netlist", CMD_LIST}, {u"listall", CMD_LIST},
    {u"alllist", CMD_LIST},
    {u"dreopenlog", CMD_DREOPENLOG}, {u"dreopenlogfile", CMD_DREOPENLOG},
    {u"dstop", CMD_DSTOP},
    {u"uptime", CMD_UPTIME},
    {u"logtext", CMD_LOGTEXT},
    {u"dpid", CMD_DPID},
    {u"networks", CMD_NETWORKS}, {u"rooms", CMD_NETWORKS}, {u"nets", CMD_NETWORKS},
    {u"network", CMD_NETWORK}, {u"room", CMD_NETWORK}, {u"net", CMD_NETWORK},
    {u"logfilename", CMD_LOGFILENAME},
};
// The same guard as for kCommands: a spelling added or dropped must be matched by a change of this
// number.
static_assert(std::size(kSpellings) == 190);

// Command-line arguments come in the system charset.
std::u16string Widen(const std::string& s) { return SysToWide(s); }

}  // namespace

// Hands out the constant table itself, not a copy. The pointer stays valid for the whole run and
// the caller must not free it; count tells where the table ends, as there is no closing row.
const TCommandRecord* CommandTable(std::size_t& count) noexcept {
  count = std::size(kCommands);
  return kCommands;
}

const TZOLCommandLineCommandDetectRec* CommandSpellings(std::size_t& count) noexcept {
  count = std::size(kSpellings);
  return kSpellings;
}

// A linear search over the rows. The returned pointer refers to the constant table, so it can be
// kept without any concern for lifetime.
const TCommandRecord* FindCommand(uint8_t id) noexcept {
  for (const auto& c : kCommands)
    if (c.Id == id) return &c;
  return nullptr;
}

// The first row with an equal word wins. Zero can stand for "unknown" because it is CMD_NONE,
// which no row uses.
uint8_t CommandIdFromWord(std::u16string_view word) noexcept {
  for (const auto& s : kSpellings)
    if (s.Word == word) return s.Id;
  return 0;
}

// Reads the flags first and the command with its parameters afterwards. Only the form of the line
// is judged here; whether the command exists and has what it needs is left to ClassifyCommand.
bool ParseCommandLine(int argc, const char* const* argv, int32_t& argumentCount, TZOLCLICommandLineOptions& options) {
  // Both outputs are reset first, so nothing from an earlier call, such as an old ErrorText,
  // survives into this one.
  options = TZOLCLICommandLineOptions{};
  argumentCount = 0;
  // An Exception raised while the options are read or converted is treated as a refused command
  // line and does not reach the caller.
  try {
    // A letter followed by a colon takes an argument; h, u and p stand alone.
    TGetopt getopt("r:c:w:m:9:hup", argc, argv);
    // Long options are mapped to the short letters, so the switch below handles both forms:
    // --deli, --delimiter and -r all arrive as 'r'.
    getopt.AddLongOpt("pidfile", 'p');
    getopt.AddLongOpt("deli", 'r');
    getopt.AddLongOpt("delimiter", 'r');
    getopt.AddLongOpt("utf", 'u');
    getopt.AddLongOpt("utf8", 'u');
    getopt.AddLongOpt("cfg", 'c');
    getopt.AddLongOpt("config", 'c');
    getopt.AddLongOpt("width", 'w');
    getopt.AddLongOpt("meter", 'm');
    getopt.AddLongOpt("audio-init-catch-std", '9');
    getopt.AddLongOpt("help", 'h');
    while (getopt.GetOpt()) {
      const std::u16string arg = Widen(getopt.OptionArgument());
      switch (getopt.OptionChar()) {
        case 'r':
          // Recorded apart from the character, so that a delimiter given by the user can be told
          // from the default even when both are the same.
          options.DelimiterGiven = true;
          options.Delimiter = ParseDelimiterChar(arg, u';');
          break;
        case 'c':
          options.ConfigName = Widen(TrimA(getopt.OptionArgument()));
          break;
        case 'w': {
          // The text is set ahead of the tests so that the refusal below carries it. It therefore
          // also remains after a valid width, and has a meaning only when the function returns
          // false.
          options.ErrorText = u"Invalid width value";
          const std::string& a = getopt.OptionArgument();
          int32_t width = 0;
          // Only plain digits pass, so an empty value, "+80", "-5" and "80 " are refused before
          // the conversion is tried. The test below then also refuses 0, as the width must be
          // positive.
          bool digits = !a.empty();
          for (char c : a) digits = digits && c >= '0' && c <= '9';
          if (!digits || !TryStrToInt32A(a, width) || width <= 0) return false;
          options.Width = width;
          break;
        }
        case 'm':
          break;
        case '9':
          options.AudioOption = arg;
          break;
        case 'p':
          options.PidFileFlag = true;
          break;
        case 'u':
          options.ErrorText = u"Multiple charset definitions";
          // The choice is still 0 the first time. A second -u, --utf or --utf8 finds it set and
          // refuses the line, even though it asks for the same charset.
          if (options.CharsetChoice != 0) return false;
          options.CharsetChoice = 1;
          break;
        case 'h':
          // Help takes over at once: options and words after it are not looked at, and the
          // parameters stay empty. The count of 1 stands for the command word itself, as if the
          // user had typed "help".
          options.CommandWord = u"help";
          argumentCount = 1;
          return true;
        default:
          return false;
      }
    }
    // The count includes the command word. For "move a b" it is 3, while the parameters a and b
    // land in Params[0] and Params[1].
    argumentCount = getopt.RestCount();
    options.CommandWord = Widen(getopt.Get(0));
    // Four slots are enough for the longest form, three parameters and a config name. Argument n,
    // counted from the command word as 1, is Params[n - 2], so a ConfigPosition of 5 means
    // Params[3].
    for (int i = 0; i < 4; ++i) options.Params[i] = Widen(getopt.Get(i + 1));
    return true;
  } catch (const Exception&) {
    return false;
  }
}

// Expects the count and options as ParseCommandLine left them. The id, name and flags are written
// only on success, while ConfigPosition, ErrorText and Duration in options may change even when
// the command is refused.
bool ClassifyCommand(int32_t argumentCount, TZOLCLICommandLineOptions& options, uint8_t& commandId,
                     std::u16string& commandName, uint64_t& flags) {
  options.ConfigPosition = 0;
  // Without a command word the program acts as if "debug" had been given. The row is known to
  // exist, so the pointer is used without a test, and a config name given with -c still applies.
  if (options.CommandWord.empty()) {
    const TCommandRecord* debug = FindCommand(CMD_DEBUG);
    commandId = debug->Id;
    commandName = std::u16string(debug->Name);
    flags = debug->Flags;
    return true;
  }
  const uint8_t id = CommandIdFromWord(options.CommandWord);
  const TCommandRecord* rec = id == 0 ? nullptr : FindCommand(id);
  if (rec == nullptr) return false;
  const uint64_t f = rec->Flags;
  // Pairs each position flag with the number of arguments, command word included, that must be
  // there before the optional config name.
  struct TPlace {
    TZOLCommandFlag Flag;
    int32_t Needed;
  };
  for (const TPlace& p : {TPlace{CF_CONFIG_AT_2, 1}, TPlace{CF_CONFIG_AT_3, 2}, TPlace{CF_CONFIG_AT_4, 3},
                          TPlace{CF_CONFIG_AT_5, 4}}) {
    if (!HasCommandFlag(f, p.Flag)) continue;
    // This count check is also what demands the parameters of commands such as noticeset, whose
    // flags do not name them one by one.
    if (argumentCount < p.Needed) return false;
    // The config name is the argument right after the needed ones. For move, Needed is 3: "move a
    // b" leaves the position at 0, and "move a b my.cfg" has 4 arguments and sets it to 4.
    if (argumentCount > p.Needed) options.ConfigPosition = p.Needed + 1;
  }
  // A config name may come from -c or from its place among the arguments, but not from both, as
  // neither would have precedence.
  if (options.ConfigPosition > 0 && !options.ConfigName.empty()) {
    options.ErrorText = u"Ambiguous config file name";
    return false;
  }
  // Being counted is not enough, since an argument can be an empty string. The check is separate
  // for each parameter: setparameter has no CF_PARAM3, so its third one must be present but may be
  // empty, while movetemp requires all three to have text.
  if ((HasCommandFlag(f, CF_PARAM1) && options.Params[0].empty()) ||
      (HasCommandFlag(f, CF_PARAM2) && options.Params[1].empty()) ||
      (HasCommandFlag(f, CF_PARAM3) && options.Params[2].empty()))
    return false;
  // Timed commands take the duration as their first parameter, ahead of the target, so Params[0]
  // is already known not to be empty: every row with CF_DURATION also has CF_PARAM1.
  if (HasCommandFlag(f, CF_DURATION)) {
    options.ErrorText = u"Invalid time";
    TDurationParts parts;
    if (!ParseDuration(options.Params[0], parts)) return false;
    const int64_t seconds = DurationToSeconds(parts);
    // The limit is the largest signed 32-bit number. A duration of 0 is accepted; 2147483648
    // seconds is refused, although the 64-bit field could hold it.
    if (seconds < 0 || seconds > 2147483647) return false;
    options.Duration = seconds;
  }
  commandId = id;
  // The canonical name is returned and not the word typed, so "tempmove" comes back as "movetemp".
  commandName = std::u16string(rec->Name);
  flags = f;
  return true;
}
