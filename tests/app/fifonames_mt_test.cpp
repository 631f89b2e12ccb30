// Nothing at a name the configuration gives can hang the client or the
// tool: a FIFO nobody writes, at every file the client reads by a configured
// name or in its write folder. The client and each tool command end or go on
// at once, and a file that is refused is named in one line. The program runs
// for real against the test ZOL server on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "../protocol/support/zolserver.h"
#include "support/shell.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Refused(const std::string& path) { return "File \"" + path + "\" is a FIFO, not a regular file: refused"; }

// A client started on the test server with its command channel on a free
// port; EXTRA adds to its configuration.
TShellProcess StartClient(TShellFixtureDir& dir, const TZolTestServer& server,
                          const std::map<std::string, std::string>& extra = {}) {
  const auto start = [&](const std::string& commandPort) {
    std::map<std::string, std::string> settings = {{"Server.ServerPort", std::to_string(server.Port())},
                                                   {"Server.ProtoListFormat", "DIFFLIST"},
                                                   {"Command.CommandEnabled", "1"},
                                                   {"Command.CommandIPVersion", "4"},
                                                   {"Command.CommandPort", commandPort}};
    settings.insert(extra.begin(), extra.end());
    return dir.Start({"-p", "debug", dir.WriteConfig(settings)});
  };
  return StartWithCommandPort(dir, start, [](const TShellProcess& started) { return ReadFileText(started.OutFile); });
}

// A WAV file of silence, 8000 Hz mono 16-bit, seconds long.
void WriteSilence(const std::string& path, int seconds) {
  const uint32_t data = static_cast<uint32_t>(seconds) * 8000 * 2;
  std::string wav = "RIFF";
  const auto le = [&wav](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  le(36 + data, 4);
  wav += "WAVEfmt ";
  le(16, 4), le(1, 2), le(1, 2), le(8000, 4), le(16000, 4), le(2, 2), le(16, 2);
  wav += "data";
  le(data, 4);
  wav.append(data, '\0');
  WriteFileText(path, wav);
}

// The FIFOs at the sound tables and the no-sound list leave a running client
// working: it logs in, says which file it refused, passes a received
// transmission with its roger lookup, and answers on its command channel.
// The talker's voice starts while the connect sound plays, every run: the
// client holds it back until the sound's end and then takes the reception.
TEST(FifoAtAConfiguredName, NeitherTheClientNorTheToolWaitsOnIt) {
  TShellFixtureDir dir;
  TZolTestServer server;
  ASSERT_EQ(server.Start({"--client", "K1ABC"}), "");  // the talker of the roger lookup
  const std::vector<std::string> tables = {dir / "nosound.lst", dir / "connsounds.cfg", dir / "rogersounds.cfg"};
  for (const std::string& name : tables) ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0) << name;
  WriteSilence(dir / "connect.wav", 5);
  const TShellProcess p = StartClient(dir, server,
                                      {{"Radio.IdNoSoundListFileName", tables[0]},
                                       {"Sounds.EnableConnect", "1"},
                                       {"Sounds.SoundConnect", dir / "connect.wav"},
                                       {"Sounds.ConnectSoundCfgEnabled", "1"},
                                       {"Sounds.ConnectSoundCfgFileName", tables[1]},
                                       {"Sounds.RogerSoundCfgEnabled", "1"},
                                       {"Sounds.RogerSoundCfgFileName", tables[2]}});
  const std::string cfg = dir.Config();
  ASSERT_TRUE(WaitForText(p.OutFile, ": Logged in at phase 3\n", kProgramWaitMs)) << ReadFileText(p.OutFile);
  EXPECT_TRUE(WaitForText(p.OutFile, "ERROR: CONNECT SOUND: " + Refused(tables[1]) + "\n", kProgramWaitMs))
      << ReadFileText(p.OutFile);
  EXPECT_TRUE(Has(ReadFileText(p.OutFile),
                  "WARNING: NoSoundIdList file \"" + tables[0] + "\" is a FIFO, not a regular file: refused\n"));
  // The client drops received voice until its connect sound has played out
  // (the sound's supremacy, on by default) and takes the reception after it:
  // the server talks from the sound's start until the client has taken the
  // reception, then ends it.
  const std::string soundStarted = ": Service sound is started: CONNECT", soundStopped = ": Service sound is stopped\n";
  ASSERT_TRUE(WaitForText(p.OutFile, soundStarted, kProgramWaitMs)) << ReadFileText(p.OutFile);
  EXPECT_EQ(server.Command("voice 1 " + std::to_string(kProgramWaitMs / 100) + " 100 noend"), "OK");
  ASSERT_FALSE(Has(ReadFileText(p.OutFile), soundStopped)) << "the voice came after the 5 s sound";
  EXPECT_TRUE(WaitForText(p.OutFile, ": RX is started: ", kProgramWaitMs)) << ReadFileText(p.OutFile);
  const std::string out = ReadFileText(p.OutFile);
  EXPECT_LT(out.find(soundStopped), out.find(": RX is started: ")) << out;
  EXPECT_EQ(server.Command("stopvoice"), "OK");
  EXPECT_EQ(server.Command("ka"), "OK");
  EXPECT_TRUE(WaitForText(p.OutFile, "ERROR: ROGER SOUND: " + Refused(tables[2]) + "\n", kProgramWaitMs))
      << ReadFileText(p.OutFile);
  const TShellResult status = dir.Run({"radiostatus", cfg});
  EXPECT_EQ(status.ExitCode, 0) << status.Out << status.Err;
  const TShellResult stop = dir.Run({"stop", cfg});
  EXPECT_EQ(stop.ExitCode, 0) << stop.Out << stop.Err;
  const TShellResult r = dir.Wait(p);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(r.Out.ends_with(": Aborted [SIGTERM]\n")) << r.Out;
}

// A client logged in on the test server, with FIFOs at the cache names of
// its write folder: two tests, one for the tool's commands and one for a
// second start, each a share of the program starts a loaded machine makes
// slow.
class FifoAtACacheName : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.Start(), "");
    client_ = StartClient(dir_, server_);
    cfg_ = dir_.Config();
    ASSERT_TRUE(WaitForText(client_.OutFile, ": Logged in at phase 3\n", kProgramWaitMs))
        << ReadFileText(client_.OutFile);
    for (const std::string& name : caches_) ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0) << name;
  }

  // Stops the client by the tool, which ends it as SIGTERM does.
  void StopClient() {
    const TShellResult stop = dir_.Run({"stop", cfg_});
    EXPECT_EQ(stop.ExitCode, 0) << stop.Out << stop.Err;
    const TShellResult r = dir_.Wait(client_);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_TRUE(r.Out.ends_with(": Aborted [SIGTERM]\n")) << r.Out;
  }

  TShellFixtureDir dir_;
  TZolTestServer server_;
  TShellProcess client_;
  std::string cfg_;
  const std::vector<std::string> caches_ = {dir_ / "backupserver1.dat", dir_ / "backupserver.dat",
                                            dir_ / "dynpass1.dat"};
};

// The tool's commands for a running client still do their work (they never
// read the caches).
TEST_F(FifoAtACacheName, TheToolsCommandsGoOn) {
  const std::string pid = std::to_string(client_.Pid) + "\n";
  struct Command {
    std::vector<std::string> args;
    std::string out;  // empty: any output
  };
  const Command commands[] = {
      {{"uptime", cfg_}, ""},           {{"dpid", cfg_}, pid},       {{"pid", cfg_}, pid},
      {{"radiostatus", cfg_}, ""},      {{"reopenlog", cfg_}, ""},   {{"logtext", "fifo test", cfg_}, ""},
      {{"backupfilename", cfg_}, caches_[0] + "\n"},
  };
  for (const Command& c : commands) {
    SCOPED_TRACE(c.args[0]);
    const TShellResult r = dir_.Run(c.args);
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.Out, c.out);
    }
    EXPECT_FALSE(Has(r.Out + r.Err, "FIFO")) << r.Out << r.Err;
  }
  StopClient();
}

// A second start reads the backup cache: refused at once with its name,
// before it looks for the running client.
TEST_F(FifoAtACacheName, AStartIsRefusedWithTheName) {
  for (const char* mode : {"daemon", "run", "debug"}) {
    SCOPED_TRACE(mode);
    const TShellResult r = dir_.Run({mode, cfg_});
    EXPECT_EQ(r.ExitCode, 3);
    EXPECT_EQ(r.Out, "ERROR: " + Refused(caches_[0]) + "\n");
  }
  StopClient();

  // The older backup cache alone, as a start finds it when the new one is
  // not there yet.
  ASSERT_EQ(::unlink(caches_[0].c_str()), 0);
  const TShellResult old = dir_.Run({"debug", cfg_});
  EXPECT_EQ(old.ExitCode, 3);
  EXPECT_EQ(old.Out, "ERROR: " + Refused(caches_[1]) + "\n");
}

}  // namespace
