/*
 * Prints the complete command-line help, put together from fixed tables of lines and from sections
 * that helper functions print. PrintFullHelp alone sets the order: the command-line format, the
 * flags, then the commands, with tables and helper sections taking turns. Table lines go through
 * the console encoder with the caller's converter before they are written. The commands are split
 * over three tables because helper sections are printed between them, so the table an entry is in
 * decides where it shows up.
 */
#include "base/console.h"
#include "base/fileops.h"
#include "app/setup.h"

namespace {

// Entries carry their own leading blank and the dash before the description; nothing is aligned or
// wrapped when they are printed. The views point at string literals, which live as long as the
// program.
constexpr std::u16string_view kFlagLines[] = {
    u" -w, --width <width> - width of scale for audiolevel, audiolevelgain and serverlevel commands",
    u" -p, --pidfile - explicitly create PID-file on run and debug commands",
};

// Help text only: an entry here does not make a command work, and a command added elsewhere does
// not show up here by itself. The example lines belong to the checkinput entry above them and must
// move with it. In its format, COM:/dev/ttyUSB0:CTS reads as interface type COM, device
// /dev/ttyUSB0 and input wire CTS; COM:/dev/ttyS0 leaves out the optional wire.
constexpr std::u16string_view kCommandLines[] = {
    u" help - this help",
    u" audio - list of supported audio devices",
    u" inaudio - list of supported input(capture) audio devices",
    u" outaudio - list of supported output(playback) audio devices",
    u" audioconfig - list of supported audio devices; for configuration file",
    u" audiolevel [config] - check input audio levels with settings from configuration file",
    u" audiolevelgain [config] - check input audio gained levels with settings from configuration file",
    u" serverlevel [config] - check audio levels for server with full audio settings from configuration file",
    u" radio - list of supported interfaces for radio",
    u" checkrate audiodevicename - check samplerates for certain audio device",
    u" checkrateconfig [config] - check samplerates for audio devices from configuration file",
    u" audiospeedconfig [config] - measure audio start/stop time for audio devices from configuration file",
    u" checkinput interfacetype:devicename[:inputwire] [config] - check input wires; input audio must be set",
    u"     example: checkinput COM:/dev/ttyS0",
    u"     example: checkinput COM:/dev/ttyUSB0:CTS",
    u"     example: checkinput VOX:250",
    u"     example: checkinput GPIO:2",
    u"     example: checkinput GPIO:2:gpio2",
    u"     example: checkinput CM108:/dev/hidraw0:VOLDN",
    u"     example: checkinput GPIODEV:/dev/gpiochip1:0",
    u"     example: checkinput CTRL:CTRL",
    u" debug [config] - debug running",
    u" run [config] - debug running without stdout",
    u" register [config] - [re]register ZOL account",
};

// The entry for private is two literals with no comma between them, which the compiler joins into
// one; a comma there would print it as two lines. The escaped quotes show the user that a text
// with blanks has to be passed as a single argument.
constexpr std::u16string_view kMoreLines[] = {
    u" logfilename [config] - show fact LOG-file name",
    u" dynpassfilename [config] - show fact dynamic password file name",
    u" backupfilename [config] - show fact backup servers file name",
    u" setauthpass password [config] - update static password",
    u" setmanager address port [config] - update manager address and port",
    u" dynpass [config] - forced request for dynamic password",
    u" down [config] - forced deactivate output control lines PTT,LIGHT,STATIC,CONNECT",
    u" public \"public text\" [config] - send a public message to the connected network",
    u" private <clientid> \"private text\" [config] - send a private message to the client <clientid> on the "
    u"connected network",
    u" dstop [config] - stop the running client",
    u" dreopenlog [config] - reopen log file of the running client",
    u" dpid [config] - show PID of the running client",
    u" list [config] - get list of clients on connected network(room)",
    u" mute <clientid> [config] - mute the client <clientid> on connected network(room)",
    u" mutetemp <time> <clientid> [config] - mute the client <clientid> on time <time>",
    u" unmute <clientid> [config] - unmute the client <clientid>",
    u" block <clientid> [config] - block the client <clientid>",
    u" blocktemp <time> <clientid> [config] - block the client <clientid> on time <time>",
    u" adminadd <clientid> [config] - add the client <clientid> into list of admins",
    u" admindel <clientid> [config] - delete the client <clientid> from list of admins",
    u" connenable [config] - enable connect only for the clients from access list",
    u" conndisable [config] - disable connect only for the clients from access list",
    u" talkenable [config] - enable to speak only marked clients from access list",
    u" talkdisable [config] - disable to speak only marked clients from access list",
    u" rightadd <email> [config] - add <email> into access list",
    u" rightdel <email> [config] - delete <email> from access list",
    u" rightmark <email> [config] - mark <email> on access list",
    u" rightunmark <email> [config] - unmark <email> on access list",
    u" noticeset \"access info\" [config] - set access info notice",
    u" noticeclear [config] - clear access info notice",
    u" logtext \"text to log\" [config] - write any text to log file",
    u" disconnect [config] - disconnect from server and reconnect",
};

// The end of the help, and not only radio commands: networks, network and uptime are listed here
// too.
constexpr std::u16string_view kRadioLines[] = {
    u" cosdisable [config] - stop carrier detection on running daemon",
    u" cosenable [config] - start carrier detection on running daemon",
    u" cosstatus [config] - get carrier detection status on running daemon",
    u" pttdisable [config] - stop PTT control on running daemon",
    u" pttenable [config] - start PTT control on running daemon",
    u" pttstatus [config] - get PTT control status on running daemon",
    u" radiodisable [config] - stop carrier detection and PTT control on running daemon",
    u" radioenable [config] - start carrier detection and PTT control on running daemon",
    u" radiostatus [config] - get carrier detection and PTT control status on running daemon",
    u" carrieron [config] - turn carrier on with radio infterface CTRL",
    u" carrieroff [config] - turn carrier off with radio infterface CTRL",
    u" networks [config] - show list of networks(rooms) on the server",
    u" network [config] - show actual network(room) on the server",
    u" uptime [config] - show uptime for running daemon",
};

// Taking the array by reference keeps its length, so N is deduced (2 for kFlagLines) and a table
// can grow without a count to update. Passed as a plain pointer, the table would lose its bounds
// and the loop could not run over it.
template <std::size_t N>
void Lines(TTextFile& out, TAnsiUnicodeConverter* converter, const std::u16string_view (&lines)[N]) {
  // Encoding goes entry by entry, and the line end is added by the write, so entries need no line
  // feed of their own.
  for (auto line : lines) TextWriteLn(out, EncodeConsoleText(converter, line));
}

}  // namespace

// The order of the calls is the layout of the help, as they all write to the same file one after
// another. The file and the converter stay the caller's; neither is closed or kept here.
void PrintFullHelp(TTextFile& out, TAnsiUnicodeConverter* converter) {
  PrintCommandLineFormat(out, converter);
  PrintFlagsTitle(out, converter);
  Lines(out, converter, kFlagLines);
  // These two flag sections come from helpers but still belong under the flags title, so they have
  // to stay ahead of the commands title.
  PrintDelimiterFlagHelp(out, converter);
  PrintUtf8FlagHelp(out, converter);
  PrintCommandsTitle(out, converter);
  Lines(out, converter, kCommandLines);
  PrintDaemonCommandsHelp(out, converter);
  Lines(out, converter, kMoreLines);
  PrintParameterCommandsHelp(out, converter);
  Lines(out, converter, kRadioLines);
  // One flush after the last line is enough, and it pushes out whatever the file still buffers
  // before the caller goes on or exits.
  TextFlush(out);
}
