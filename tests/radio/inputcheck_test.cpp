// The checkinput view of one interface: the status texts for FILE, VOX, CTRL
// and a serial port (a pty whose modem lines come from a fake modem, since
// ptys refuse the modem-line requests), and the "RADIO: " error texts.
#include "radio/inputcheck.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/fileops.h"
#include "base/utf8.h"
#include "radio/gpioifc.h"
#include "radio/serialifc.h"
#include "support/fake_radio_ifc.h"

namespace {

std::u16string U(const std::string& s) { return DecodeUtf8(s); }

// Gives the text of the EZOLRunError that constructing the check throws. A successful construction
// yields the placeholder text instead, so a comparison with an expected error fails readably.
// Exceptions of another type pass through and fail the test.
std::string CreateError(const std::string& spec, TZOLRadioIfcOwner* owner = nullptr) {
  try {
    TZOLRunCheckInput check(owner, U(spec));
  } catch (const EZOLRunError& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// Construction succeeds although the path does not exist yet, because a missing file is a valid
// inactive state. An inactive wire shows as underscores, one for each letter of its name: FILE
// becomes four.
TEST(InputCheck, FileShowsItsWireWhileThePathExists) {
  TRadioTestDir dir;
  const std::string cos = dir / "cos";
  TZOLRunCheckInput check(nullptr, U("FILE:" + cos));
  EXPECT_EQ(EncodeUtf8(check.Check(0)), "____");
  // The file stays empty, so its existence alone makes the wire active. The temporary stream
  // closes at the end of the statement, before the check looks.
  std::ofstream(cos) << "";
  EXPECT_EQ(EncodeUtf8(check.Check(0)), "FILE");

  // A named wire takes the mode: inverted, the file's presence reads inactive.
  TZOLRunCheckInput inverted(nullptr, U("FILE:" + cos + ":x:INVERTED"));
  EXPECT_EQ(inverted.Handle(), 0);
  EXPECT_EQ(EncodeUtf8(inverted.Check(0)), "____");
}

// The threshold is inclusive: with VOX:250 a level of 250 is active and 249 is not.
TEST(InputCheck, VoxShowsItsWireFromTheLevelPassedIn) {
  TZOLRunCheckInput check(nullptr, u"VOX:250");
  EXPECT_EQ(EncodeUtf8(check.Check(250)), "VOX");
  EXPECT_EQ(EncodeUtf8(check.Check(249)), "___");
  // The device is opened inside the constructor, so a bad level already fails there, with the text
  // for ENOENT.
  EXPECT_EQ(CreateError("VOX:-1"), "RADIO: OPEN DEVICE: -1: " + SysErrorTextA(ENOENT));
}

// The flag is read on each Check, not once at construction: flipping it between two calls changes
// the text.
TEST(InputCheck, CtrlShowsTheOwnersCarrierFlag) {
  TFakeCarrierOwner owner;
  TZOLRunCheckInput check(&owner, u"CTRL:CTRL");
  EXPECT_EQ(EncodeUtf8(check.Check(0)), "____");
  owner.Carrier = true;
  EXPECT_EQ(EncodeUtf8(check.Check(0)), "CTRL");
}

// The cases fail at successive stages: no colon at all, an unknown type, an unknown mode, a wire
// with the wrong direction, and last a device that cannot be opened. The CM108 case expects the
// wire text and not an OPEN DEVICE one, so wires must be checked before the device is opened.
TEST(InputCheck, CreateFailuresCarryTheRadioPrefix) {
  EXPECT_EQ(CreateError("COM"), "RADIO: Invalid radio interface configuration: \"COM\"");
  EXPECT_EQ(CreateError("TTY:x"), "RADIO: Invalid radio interface type: \"TTY\"");
  EXPECT_EQ(CreateError("VOX:250:x:maybe"), "RADIO: Invalid wire mode: \"maybe\"");
  EXPECT_EQ(CreateError("CM108:/dev/hidraw0:GPIO1"), "RADIO: Invalid access to wire on the device: GPIO1");
  EXPECT_EQ(CreateError("COM:/nonexistent/tty:CTS"),
            "RADIO: OPEN DEVICE: /nonexistent/tty: " + EncodeUtf8(FormatSerialError(ENOENT)));
}

TEST(InputCheck, CheckAfterCloseIsRefused) {
  TZOLRunCheckInput check(nullptr, u"VOX:1");
  check.Close();
  try {
    check.Check(0);
    // Without this, a Check that threw nothing would pass unnoticed.
    FAIL();
  } catch (const EZOLRunError& e) {
    // Unlike the errors from the constructor, this text has no "RADIO: " prefix.
    EXPECT_STREQ(e.what(), "Device not opened");
  }
}

TEST(InputCheck, GpioExportsThePinAsAnInputAndShowsItsName) {
  // A fake sysfs tree in which pin 2 appears exported already.
  TRadioTestDir root;
  const std::string base = root / "sys/class/gpio";
  std::filesystem::create_directories(base + "/gpio2");
  for (const char* f : {"/export", "/unexport", "/gpio2/direction", "/gpio2/active_low", "/gpio2/value"})
    std::ofstream(base + f) << "";
  // Reads a whole file for an exact comparison, so a stray newline written by the driver would
  // show. A file that cannot be opened reads as an empty string.
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  SetGpioSysfsRoot(U(root.path()));
  // The sysfs root is process-wide, so it must be reset however the test ends. Being declared
  // after root, this object is destroyed before it.
  struct RootBack {
    ~RootBack() { SetGpioSysfsRoot(u""); }
  } back;
  {
    // The inner block ends the check's life before the unexport file is read, since it is the
    // destructor that releases the pin.
    TZOLRunCheckInput check(nullptr, u"GPIO:2");
    EXPECT_EQ(slurp(base + "/export"), "2");
    EXPECT_EQ(slurp(base + "/gpio2/direction"), "in");
    std::ofstream(base + "/gpio2/value") << "0\n";
    EXPECT_EQ(EncodeUtf8(check.Check(0)), "_____");
    std::ofstream(base + "/gpio2/value") << "1\n";
    // No wire is named here, so the shown name comes from the pin number: 2 gives GPIO2, and five
    // underscores while inactive.
    EXPECT_EQ(EncodeUtf8(check.Check(0)), "GPIO2");
  }
  EXPECT_EQ(slurp(base + "/unexport"), "2");
}

// ---- a serial port: a pty with a fake modem behind the modem-line requests ----

int g_modemWord = 0;
// A nonzero value makes each modem request fail with that error code.
int g_modemError = 0;

// Returns the error code itself, not -1 with errno. TIOCMSET replaces the whole word, so a caller
// that wants to keep other bits has to read them first.
int FakeModem(int, unsigned long request, int* word) {
  if (g_modemError != 0) return g_modemError;
  if (request == TIOCMGET) *word = g_modemWord;
  if (request == TIOCMSET) g_modemWord = *word;
  return 0;
}

struct SerialCheck : ::testing::Test {
  int master = -1;
  std::string slave;
  TSerialModemIoctl previous = nullptr;

  void SetUp() override {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname returns a static buffer, so the name is copied into a string at once.
    slave = ::ptsname(master);
    previous = SetSerialModemIoctl(&FakeModem);
    g_modemError = 0;
    // The kernel raises DTR and RTS on open; the fake starts that way.
    g_modemWord = TIOCM_DTR | TIOCM_RTS;
  }
  void TearDown() override {
    SetSerialModemIoctl(previous);
    // gtest runs TearDown even when an assertion stopped SetUp, so the master may not have been
    // opened.
    if (master >= 0) ::close(master);
  }
};

TEST_F(SerialCheck, ShowsAllSixInputsAndLeavesThePttReleased) {
  TZOLRunCheckInput check(nullptr, U("COM:" + slave));
  // SetUp raised both bits, so finding them clear proves that the constructor dropped them.
  EXPECT_EQ(g_modemWord & (TIOCM_DTR | TIOCM_RTS), 0);
  g_modemWord |= TIOCM_CTS | TIOCM_CAR;
  EXPECT_EQ(EncodeUtf8(check.Check(0)), "__ __ CTS DCD ____ ___");
  // Assigning the word also drops CTS and CAR from the step before, so their names turn back into
  // underscores.
  g_modemWord = TIOCM_ST | TIOCM_SR | TIOCM_RNG | TIOCM_DSR;
  EXPECT_EQ(EncodeUtf8(check.Check(0)), "ST SR ___ ___ RING DSR");
  EXPECT_EQ(g_modemWord & (TIOCM_DTR | TIOCM_RTS), 0);
}

// The wire name matches in any case and is shown in capitals. DCD is active too, but is left out
// because it was not asked for.
TEST_F(SerialCheck, ANamedWireShowsOnlyThatWire) {
  TZOLRunCheckInput check(nullptr, U("COM:" + slave + ":cts"));
  g_modemWord = TIOCM_CTS | TIOCM_CAR;
  EXPECT_EQ(EncodeUtf8(check.Check(0)), "CTS");
  g_modemWord = TIOCM_CAR;
  EXPECT_EQ(EncodeUtf8(check.Check(0)), "___");

  TZOLRunCheckInput inverted(nullptr, U("COM:" + slave + ":DCD:INVERTED"));
  // The carrier bit is still set from above, so the inverted DCD reads inactive until the word is
  // cleared.
  EXPECT_EQ(EncodeUtf8(inverted.Check(0)), "___");
  g_modemWord = 0;
  EXPECT_EQ(EncodeUtf8(inverted.Check(0)), "DCD");
}

// RTS exists but is an output, while TXD is not a wire of this interface, hence the two different
// texts.
TEST_F(SerialCheck, OutputsAndUnknownWiresAreRefused) {
  EXPECT_EQ(CreateError("COM:" + slave + ":RTS"), "RADIO: Invalid access to wire on the device: RTS");
  EXPECT_EQ(CreateError("COM:" + slave + ":TXD"), "RADIO: Wire not found on the device: TXD");
}

TEST_F(SerialCheck, AFailedReadThrowsTheDriverText) {
  TZOLRunCheckInput check(nullptr, U("COM:" + slave));
  // Set after construction, because the constructor makes modem requests of its own and would fail
  // first. SetUp clears it for the next test.
  g_modemError = EIO;
  try {
    check.Check(0);
    FAIL();
  } catch (const EZOLRunError& e) {
    EXPECT_EQ(std::string(e.what()), EncodeUtf8(FormatSerialError(EIO)));
  }
}

}  // namespace
