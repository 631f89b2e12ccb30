// Line specifications: the parser, the normalisation, the pool keys and the
// error texts of CreateRadioLine.
#include "radio/linespec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "client/records.h"
#include "radio/factory.h"
#include "radio/gpiodifc.h"
#include "support/fake_radio_ifc.h"

namespace {

// Gives the text that parsing throws; the parsed result itself is dropped. The placeholder marks a
// specification that was accepted although it should have been refused.
std::string ThrownBy(const std::u16string& spec) {
  try {
    ParseLineSpec(spec);
  } catch (const Exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// The type is matched without regard to case or surrounding blanks, and the device loses its outer
// blanks. The wire keeps its spelling, and fields left out come back empty or 0.
TEST(LineSpec, ParsesValidSpecifications) {
  struct Case {
    std::u16string spec;
    // Holds the kind, the device text, the wire and the inverted flag, in that order.
    TZOLLineSpec parsed;
  };
  // A backslash takes the special meaning from a colon or another backslash. The text
  // FILE:/tmp/a\:b::INVERTED therefore splits into FILE, /tmp/a:b, an empty wire and INVERTED,
  // which sets the flag to 1. A blank mode counts as normal, and fields after the mode are
  // ignored.
  const std::vector<Case> cases = {
      {u"COM:/dev/ttyUSB0:CTS", {ZOL_IFC_KIND_COM, u"/dev/ttyUSB0", u"CTS", 0}},
      {u"COM:", {ZOL_IFC_KIND_COM, u"", u"", 0}},
      {u"com:/dev/ttyS0", {ZOL_IFC_KIND_COM, u"/dev/ttyS0", u"", 0}},
      {u" COM :/dev/ttyS0", {ZOL_IFC_KIND_COM, u"/dev/ttyS0", u"", 0}},
      {u"\tvox\t: 250 ", {ZOL_IFC_KIND_VOX, u"250", u"", 0}},
      {u"GPIO:2:gpio2:INVERTED", {ZOL_IFC_KIND_GPIO, u"2", u"gpio2", 1}},
      {u"GPIO:17:gpio17:INV", {ZOL_IFC_KIND_GPIO, u"17", u"gpio17", 1}},
      {u"GPIO:17:gpio17:1", {ZOL_IFC_KIND_GPIO, u"17", u"gpio17", 1}},
      {u"GPIO:17:gpio17:inverted", {ZOL_IFC_KIND_GPIO, u"17", u"gpio17", 1}},
      {u"GPIO:17:gpio17:0", {ZOL_IFC_KIND_GPIO, u"17", u"gpio17", 0}},
      {u"GPIO:17:gpio17:n", {ZOL_IFC_KIND_GPIO, u"17", u"gpio17", 0}},
      {u"GPIO:17:gpio17: ", {ZOL_IFC_KIND_GPIO, u"17", u"gpio17", 0}},
      {u"COM:/dev/ttyUSB0:RTS:NORMAL:extra:more", {ZOL_IFC_KIND_COM, u"/dev/ttyUSB0", u"RTS", 0}},
      {u"FILE:/tmp/a\\:b::INVERTED", {ZOL_IFC_KIND_FILE, u"/tmp/a:b", u"", 1}},
      {u"FILE:/tmp/back\\\\slash", {ZOL_IFC_KIND_FILE, u"/tmp/back\\slash", u"", 0}},
      {u"CM108:/dev/hidraw0:gpio3", {ZOL_IFC_KIND_CM108, u"/dev/hidraw0", u"gpio3", 0}},
      {u"CTRL:CTRL", {ZOL_IFC_KIND_CTRL, u"CTRL", u"", 0}},
      {u"GPIODEV:gpiochip1:17", {ZOL_IFC_KIND_GPIODEV, u"gpiochip1", u"17", 0}},
  };
  // The specification is added to the message because all rows fail on this same line.
  for (const Case& c : cases) EXPECT_EQ(ParseLineSpec(c.spec), c.parsed) << EncodeUtf8(c.spec);
}

// An escaped colon does not separate fields, so COM\:x counts as having no device part, just like
// COM, and is quoted back with its backslash. A colon with nothing before it gets past that test
// and fails on the empty type instead. Modes are quoted after trimming.
TEST(LineSpec, RefusesBadSpecificationsWithTheirTexts) {
  const std::vector<std::pair<std::u16string, std::string>> cases = {
      {u"COM", "Invalid radio interface configuration: \"COM\""},
      {u"", "Invalid radio interface configuration: \"\""},
      {u"COM\\:x", "Invalid radio interface configuration: \"COM\\:x\""},
      {u"UNKNOWN:x", "Invalid radio interface type: \"UNKNOWN\""},
      {u"SERIAL:x", "Invalid radio interface type: \"SERIAL\""},
      {u":x", "Invalid radio interface type: \"\""},
      {u"COM:/dev/ttyS0:RTS:X", "Invalid wire mode: \"X\""},
      {u"COM:/dev/ttyS0:RTS: inv x ", "Invalid wire mode: \"inv x\""},
  };
  for (const auto& [spec, text] : cases) EXPECT_EQ(ThrownBy(spec), text) << EncodeUtf8(spec);
}

// The normalised device becomes part of the pool key, so different spellings of one GPIO pin must
// give the same result here.
TEST(LineSpec, NormalisesDeviceAndWirePerKind) {
  struct Case {
    uint8_t kind;
    std::u16string deviceText, wire, device, normWire;
  };
  // For GPIO either field can supply the pin: 17 with no wire gives gpio17 twice, and so does an
  // empty device with wire gpio17. With both empty nothing is filled in and nothing is thrown. COM
  // passes through unchanged, including the case of the wire.
  const std::vector<Case> cases = {
      {ZOL_IFC_KIND_GPIO, u"17", u"", u"gpio17", u"gpio17"},
      {ZOL_IFC_KIND_GPIO, u"17", u"gpio17", u"gpio17", u"gpio17"},
      {ZOL_IFC_KIND_GPIO, u"", u"gpio17", u"gpio17", u"gpio17"},
      {ZOL_IFC_KIND_GPIO, u"", u"", u"", u""},
      {ZOL_IFC_KIND_UNKNOWN, u"x", u"y", u"-", u"-"},
      {ZOL_IFC_KIND_COM, u"/dev/ttyS0", u"rts", u"/dev/ttyS0", u"rts"},
  };
  for (const Case& c : cases) {
    // Fresh strings for each row, so a result left over from the row before cannot satisfy the
    // checks.
    std::u16string device, wire;
    NormalizeIfcDevice(c.kind, c.deviceText, c.wire, device, wire);
    EXPECT_EQ(device, c.device) << EncodeUtf8(c.deviceText);
    EXPECT_EQ(wire, c.normWire) << EncodeUtf8(c.deviceText);
  }
}

TEST(LineSpec, GpioDevNeedsADeviceAndTheLibrary) {
  std::u16string device, wire;
  // Whatever another test loaded, GPIODEV is unavailable here and the
  // loader's own test is put back at the end.
  SetIfcTypeGpioDevTest(+[] { return false; });
  try {
    // Both faults are present here, an empty device and no library; the device text must win.
    NormalizeIfcDevice(ZOL_IFC_KIND_GPIODEV, u"", u"1", device, wire);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "No device name");
  }
  try {
    NormalizeIfcDevice(ZOL_IFC_KIND_GPIODEV, u"/dev/gpiochip1", u"1", device, wire);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Radio interface type \"GPIODEV\" is not supported on the system. Install gpiod library");
  }
  TZOLRadioIfcPool pool;
  std::u16string err;
  // A missing library is thrown as an exception, not returned as a null line with a text in err
  // the way a refused wire is.
  EXPECT_THROW(CreateRadioLine(nullptr, ZOL_LINE_PTT, u"GPIODEV:/dev/gpiochip1:0", pool, nullptr, nullptr, err),
               Exception);
  EXPECT_THROW(CreateRadioIfc(nullptr, ZOL_IFC_KIND_GPIODEV, u"x", u"/dev/x"), Exception);
  EXPECT_FALSE(RadioIfcKindAvailable(ZOL_IFC_KIND_GPIODEV));

  // The device is tested before the library.
  SetIfcTypeGpioDevTest(+[] { return true; });
  try {
    NormalizeIfcDevice(ZOL_IFC_KIND_GPIODEV, u"", u"1", device, wire);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "No device name");
  }
  // The lambda asks the loader at each call, so it follows the library's state instead of freezing
  // the present answer.
  SetIfcTypeGpioDevTest(+[] { return IsGpiodLoaded(); });
}

// COS is the one input among these five. The direction decides which wires a line may take and
// whether a refusal reads READ or WRITE.
TEST(LineSpec, LineIdsAndDirections) {
  EXPECT_EQ(LineDirection(ZOL_LINE_PTT), ZOL_WIRE_OUTPUT);
  EXPECT_EQ(LineDirection(ZOL_LINE_COS), ZOL_WIRE_INPUT);
  EXPECT_EQ(LineDirection(ZOL_LINE_LIGHT), ZOL_WIRE_OUTPUT);
  EXPECT_EQ(LineDirection(ZOL_LINE_CONNECT), ZOL_WIRE_OUTPUT);
  EXPECT_EQ(LineDirection(ZOL_LINE_STATIC), ZOL_WIRE_OUTPUT);
  EXPECT_EQ(LineIdName(ZOL_LINE_CONNECT), u"CONNECT");
}

// ---- the factory and the pool ----

struct FactoryFixture : ::testing::Test {
  // Lines hold a plain pointer to their interface in this pool. The tests keep their lines as
  // locals, so the lines are gone before the fixture destroys the pool.
  TZOLRadioIfcPool pool;
  TFakeCarrierOwner owner;
  std::u16string err;

  // Clears err first, so a text found afterwards belongs to this call. A refused wire gives a null
  // line with err filled; other failures leave as exceptions.
  std::unique_ptr<TZOLRadioIfcLine> Make(uint8_t id, const std::u16string& spec) {
    err.clear();
    return CreateRadioLine(&owner, id, spec, pool, nullptr, nullptr, err);
  }
};

TEST_F(FactoryFixture, LinesOnOneDeviceShareOneInterfaceUnderItsKey) {
  auto ptt = Make(ZOL_LINE_PTT, u"COM:/dev/ttyUSB0:RTS");
  // The lower-case type and the blanks around the device are normalised away before the lookup, so
  // this finds the interface that the PTT line created.
  auto cos = Make(ZOL_LINE_COS, u"com: /dev/ttyUSB0 :cts");
  ASSERT_TRUE(ptt && cos);
  EXPECT_EQ(pool.Count(), 1);
  EXPECT_EQ(ptt->Interface(), cos->Interface());
  EXPECT_EQ(pool.Find(ZOL_IFC_KIND_COM, u"/dev/ttyUSB0"), ptt->Interface());
  EXPECT_EQ(pool.Find(ZOL_IFC_KIND_COM, u"/dev/ttyusb0"), nullptr);  // keys compare exactly
  // The key is the type name and the normalised device joined by a bar, so a sysfs pin is filed
  // under gpio17 and not under 17.
  EXPECT_EQ(TZOLRadioIfcPool::Key(u"COM", u"/dev/ttyUSB0"), u"COM|/dev/ttyUSB0");
  EXPECT_EQ(TZOLRadioIfcPool::Key(u"GPIO", u"gpio17"), u"GPIO|gpio17");

  auto other = Make(ZOL_LINE_LIGHT, u"COM:/dev/ttyUSB1:DTR");
  ASSERT_TRUE(other);
  EXPECT_EQ(pool.Count(), 2);
  EXPECT_NE(other->Interface(), ptt->Interface());
}

TEST_F(FactoryFixture, EachSysfsPinIsAnInterfaceOfItsOwn) {
  auto a = Make(ZOL_LINE_PTT, u"GPIO:17");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Interface()->Device(), u"gpio17");
  // The interface keeps the device as it was written beside the normalised name used for the
  // lookup.
  EXPECT_EQ(a->Interface()->DeviceText(), u"17");
  EXPECT_EQ(a->WireName(), u"gpio17");
  EXPECT_EQ(pool.Find(ZOL_IFC_KIND_GPIO, u"gpio17"), a->Interface());

  // The same pin written out in full finds the same interface, whose one line is taken.
  EXPECT_EQ(Make(ZOL_LINE_COS, u"GPIO:17:gpio17"), nullptr);
  // The text spells out the mode as NORMAL although the specification gave none.
  EXPECT_EQ(EncodeUtf8(err), "READ: wire \"GPIO:17:gpio17:NORMAL\": Wire already used on the device");
  EXPECT_EQ(pool.Count(), 1);

  auto b = Make(ZOL_LINE_STATIC, u"GPIO:18:gpio18:INVERTED");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->IsInverted());
  EXPECT_EQ(pool.Count(), 2);
}

// A wire that exists but runs the wrong way and a wire that does not exist get different texts.
// The wire keeps its spelling, while the mode is written out in full: i becomes INVERTED.
TEST_F(FactoryFixture, RefusedWiresGiveTheReadOrWriteText) {
  struct Case {
    uint8_t id;
    std::u16string spec;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ZOL_LINE_PTT, u"COM:/dev/ttyS0:CTS",
       "WRITE: wire \"COM:/dev/ttyS0:CTS:NORMAL\": Invalid access to wire on the device"},
      {ZOL_LINE_COS, u"COM:/dev/ttyS0:RTS",
       "READ: wire \"COM:/dev/ttyS0:RTS:NORMAL\": Invalid access to wire on the device"},
      {ZOL_LINE_COS, u"COM:/dev/ttyS0:XYZ:i",
       "READ: wire \"COM:/dev/ttyS0:XYZ:INVERTED\": Wire not found on the device"},
      {ZOL_LINE_STATIC, u"CM108:/dev/hidraw0:VOLUP",
       "WRITE: wire \"CM108:/dev/hidraw0:VOLUP:NORMAL\": Invalid access to wire on the device"},
      {ZOL_LINE_COS, u"CM108:/dev/hidraw0:GPIO5",
       "READ: wire \"CM108:/dev/hidraw0:GPIO5:NORMAL\": Wire not found on the device"},
  };
  // The rows share one pool, yet no row reports a wire as already used, because a refused wire is
  // not taken.
  for (const Case& c : cases) {
    EXPECT_EQ(Make(c.id, c.spec), nullptr);
    EXPECT_EQ(EncodeUtf8(err), c.text);
  }
  // The refused interfaces stay in the pool.
  EXPECT_EQ(pool.Count(), 2);
}

// Wires are compared without regard to case, and another mode does not make it another wire. The
// text still quotes rts as it was written.
TEST_F(FactoryFixture, ASecondUseOfOneWireIsRefused) {
  auto first = Make(ZOL_LINE_PTT, u"COM:/dev/ttyS0:RTS");
  ASSERT_TRUE(first);
  EXPECT_EQ(Make(ZOL_LINE_LIGHT, u"COM:/dev/ttyS0:rts:INVERTED"), nullptr);
  EXPECT_EQ(EncodeUtf8(err), "WRITE: wire \"COM:/dev/ttyS0:rts:INVERTED\": Wire already used on the device");
  // Freed lines leave their wires configured: the interface stays in the pool.
  first.reset();
  // Destroying a line does not give its wire back, so even the identical specification is refused
  // on this pool.
  EXPECT_EQ(Make(ZOL_LINE_PTT, u"COM:/dev/ttyS0:RTS"), nullptr);
}

TEST_F(FactoryFixture, ASecondCtrlSpecificationIsRefused) {
  auto cos = Make(ZOL_LINE_COS, u"CTRL:CTRL");
  ASSERT_TRUE(cos);
  EXPECT_EQ(pool.Find(ZOL_IFC_KIND_CTRL, u"CTRL"), cos->Interface());

  EXPECT_EQ(Make(ZOL_LINE_COS, u"CTRL:CTRL"), nullptr);
  // The two colons in a row enclose the empty wire field.
  EXPECT_EQ(EncodeUtf8(err), "READ: wire \"CTRL:CTRL::NORMAL\": Wire already used on the device");

  // Another device text files itself under CTRL|CTRL all the same: the pool refuses it.
  EXPECT_THROW(Make(ZOL_LINE_COS, u"CTRL:other"), Exception);
  // The exception leaves the pool as it was, with the first interface in it.
  EXPECT_EQ(pool.Count(), 1);
}

// Handlers are attached when an interface is created. The second call finds the existing one, so
// its handler is not used, and texts caused by line b still go to the first sink.
TEST_F(FactoryFixture, NewInterfacesGetTheHandlersAndFoundOnesKeepTheirs) {
  TTextSink first, second;
  std::u16string e;
  auto a = CreateRadioLine(nullptr, ZOL_LINE_COS, u"VOX:x", pool, nullptr, first.Handler(), e);
  auto b = CreateRadioLine(nullptr, ZOL_LINE_COS, u"VOX:x", pool, nullptr, second.Handler(), e);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Interface(), b->Interface());  // VOX takes any number of inputs
  uint8_t v = 0;
  b->ReadValue(0, v, 0);
  EXPECT_EQ(first.Texts.size(), 1u);
  EXPECT_TRUE(second.Texts.empty());
}

// Creation must not touch the device, which is why the made-up name dev works for each of these
// kinds. GPIODEV is not in the list because creating it depends on the gpiod library.
TEST(Factory, CreatesEveryKindClosedAndNamed) {
  const std::vector<std::pair<uint8_t, std::u16string>> kinds = {
      {ZOL_IFC_KIND_COM, u"COM"},   {ZOL_IFC_KIND_VOX, u"VOX"},   {ZOL_IFC_KIND_FILE, u"FILE"},
      {ZOL_IFC_KIND_CTRL, u"CTRL"}, {ZOL_IFC_KIND_GPIO, u"GPIO"}, {ZOL_IFC_KIND_CM108, u"CM108"}};
  for (const auto& [kind, name] : kinds) {
    auto ifc = CreateRadioIfc(nullptr, kind, u"dev", u"dev");
    ASSERT_TRUE(ifc) << EncodeUtf8(name);
    EXPECT_EQ(ifc->Kind(), kind);
    EXPECT_EQ(ifc->KindName(), name);
    EXPECT_EQ(ifc->State(), ZOL_IFC_STATE_CLOSED);
  }
  // An unknown kind gives null, whereas an unavailable GPIODEV throws.
  EXPECT_EQ(CreateRadioIfc(nullptr, ZOL_IFC_KIND_UNKNOWN, u"x", u"x"), nullptr);
}

}  // namespace
