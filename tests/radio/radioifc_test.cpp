/*
 * Checks how a radio interface and the lines on it share one device through opening, failure,
 * timed retry and closing. A fake interface journals its driver calls and returns whatever result
 * codes a test sets, while two sinks collect the error and log texts. Lines are made from a
 * configured wire handle and pass their reads and writes to the interface, which opens the device
 * when needed. After a reopen the interface has its lines write their last values again. Ticks are
 * passed in as offsets from t0, so no test waits for real time.
 */
#include "radio/radioifc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/tick.h"
#include "support/fake_radio_ifc.h"

namespace {

using ::testing::ElementsAre;

// The journal and the sinks are declared before the interface that reports into them, so they
// outlive it. Lines are locals of the tests and detach while the interface still exists.
struct ContractFixture : ::testing::Test {
  TJournal journal;
  TTextSink errors;
  TTextSink logs;
  std::unique_ptr<TFakeRadioIfc> ifc;
  uint32_t t0 = GetTickMs();

  void SetUp() override {
    ifc = std::make_unique<TFakeRadioIfc>(&journal, ZOL_IFC_KIND_COM, u"COM", u"/dev/fake");
    ifc->SetErrorHandler(errors.Handler());
    ifc->SetLogHandler(logs.Handler());
  }

  // The wire must be configured first, since the line is built on the handle this returns. Lines
  // made here are not inverted.
  std::unique_ptr<TZOLRadioIfcLine> MakeLine(uint8_t id, uint8_t dir, const std::u16string& wire) {
    int32_t handle = -1;
    EXPECT_EQ(ifc->ConfigureWire(dir, wire, 0, handle), 0);
    return std::make_unique<TZOLRadioIfcLine>(id, ifc.get(), handle);
  }
};

TEST_F(ContractFixture, DeadDeviceReportsOncePerThreeSecondsThenReopensAndReapplies) {
  auto ptt = MakeLine(ZOL_LINE_PTT, ZOL_WIRE_OUTPUT, u"RTS");
  auto cos = MakeLine(ZOL_LINE_COS, ZOL_WIRE_INPUT, u"CTS");
  auto light = MakeLine(ZOL_LINE_LIGHT, ZOL_WIRE_OUTPUT, u"DTR");  // never written
  std::vector<std::pair<uint8_t, uint8_t>> changes;
  ptt->SetChangeHandler([&](uint8_t id, uint8_t v) { changes.emplace_back(id, v); });
  ifc->OpenResult = 5;

  // A new interface opens at once (its failure tick is back-dated).
  EXPECT_EQ(ptt->WriteValue(1, t0), 0);
  EXPECT_EQ(ifc->State(), ZOL_IFC_STATE_FAILED);
  EXPECT_THAT(errors.Texts, ElementsAre("OPEN DEVICE: /dev/fake: fake error 5"));

  // However often it is touched, nothing more until 3000 ms have passed.
  for (uint32_t dt : {0u, 1u, 500u, 2999u}) {
    ifc->Poll(t0 + dt);
    // Starts at 7 to prove that a read on a failed interface overwrites the value with 0.
    uint8_t v = 7;
    EXPECT_EQ(cos->ReadValue(0, v, t0 + dt), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(ptt->WriteValue(1, t0 + dt), 0);
  }
  EXPECT_EQ(ifc->Opens, 1);
  EXPECT_EQ(errors.Texts.size(), 1u);

  ifc->Poll(t0 + 3000);
  EXPECT_EQ(ifc->Opens, 2);
  EXPECT_EQ(errors.Texts.size(), 2u);
  // A failed retry starts a new pause: 3000 + 2999 = 5999 is still too early, and 6000 is the
  // first tick that opens again.
  ifc->Poll(t0 + 5999);
  EXPECT_EQ(ifc->Opens, 2);

  // The device is back: one log line, and only the written output gets its value again.
  ifc->OpenResult = 0;
  journal.clear();
  ifc->Poll(t0 + 6000);
  EXPECT_TRUE(ifc->IsOpen());
  EXPECT_THAT(logs.Texts, ElementsAre("Device is successfully reopened: /dev/fake"));
  EXPECT_THAT(journal, ElementsAre("open /dev/fake", "write RTS=1 /dev/fake"));
  // The single entry comes from the reapplied value; the earlier WriteValue calls did not reach
  // the change handler.
  EXPECT_THAT(changes, ElementsAre(std::make_pair(ZOL_LINE_PTT, uint8_t{1})));
  EXPECT_EQ(errors.Texts.size(), 2u);
}

TEST_F(ContractFixture, FailedRefreshReportsTheDriverTextClosesAndReopensLater) {
  auto ptt = MakeLine(ZOL_LINE_PTT, ZOL_WIRE_OUTPUT, u"RTS");
  ptt->WriteValue(1, t0);
  ASSERT_TRUE(ifc->IsOpen());

  ifc->RefreshResult = 7;
  journal.clear();
  // The failure at t0 + 10 starts the pause, so 3009 is one tick short and 3010 reopens.
  ifc->Poll(t0 + 10);
  EXPECT_THAT(errors.Texts, ElementsAre("fake error 7"));
  EXPECT_THAT(journal, ElementsAre("refresh /dev/fake", "close /dev/fake"));
  EXPECT_EQ(ifc->State(), ZOL_IFC_STATE_FAILED);

  ifc->RefreshResult = 0;
  ifc->Poll(t0 + 3009);
  EXPECT_FALSE(ifc->IsOpen());
  ifc->Poll(t0 + 3010);
  EXPECT_TRUE(ifc->IsOpen());
  EXPECT_EQ(logs.Texts.size(), 1u);
}

TEST_F(ContractFixture, FailedWireOperationsNameTheWireAndFailTheInterface) {
  auto ptt = MakeLine(ZOL_LINE_PTT, ZOL_WIRE_OUTPUT, u"RTS");
  auto cos = MakeLine(ZOL_LINE_COS, ZOL_WIRE_INPUT, u"CTS");
  ifc->WriteResult = 9;
  EXPECT_EQ(ptt->WriteValue(1, t0), 9);
  EXPECT_EQ(ifc->State(), ZOL_IFC_STATE_FAILED);

  ifc->WriteResult = 0;
  ifc->ReadResult = 11;
  // The input is active, so the 0 expected below comes from the failed read and not from the wire.
  ifc->Inputs[1] = 1;
  uint8_t v = 0;
  // At 3000 ms the pause is over, so this read first reopens the device. PTT is written again with
  // success, as WriteResult is back to 0, and then the read itself fails.
  EXPECT_EQ(cos->ReadValue(0, v, t0 + 3000), 11);
  EXPECT_EQ(v, 0);
  EXPECT_THAT(errors.Texts,
              ElementsAre("Setting value for wire RTS: fake error 9", "Getting value for wire CTS: fake error 11"));
  EXPECT_EQ(ifc->State(), ZOL_IFC_STATE_FAILED);
  // The value is remembered even though its write failed; a later reopen depends on that.
  EXPECT_EQ(ptt->LastValue(), 1);
}

TEST_F(ContractFixture, DetachingTheLastLineClosesAnOpenInterfaceButNotAFailedOne) {
  auto a = MakeLine(ZOL_LINE_PTT, ZOL_WIRE_OUTPUT, u"RTS");
  auto b = MakeLine(ZOL_LINE_COS, ZOL_WIRE_INPUT, u"CTS");
  EXPECT_EQ(a->OpenInterface(t0), 0);
  a.reset();
  EXPECT_TRUE(ifc->IsOpen());
  b.reset();
  EXPECT_EQ(ifc->State(), ZOL_IFC_STATE_CLOSED);
  EXPECT_EQ(ifc->Closes, 1);

  auto c = MakeLine(ZOL_LINE_LIGHT, ZOL_WIRE_OUTPUT, u"DTR");
  ifc->OpenResult = 2;
  EXPECT_EQ(c->OpenInterface(t0), 2);
  c.reset();
  // Detaching must not turn FAILED into CLOSED, so the state still shows that the open failed.
  EXPECT_EQ(ifc->State(), ZOL_IFC_STATE_FAILED);
}

TEST_F(ContractFixture, WithoutErrorHandlerAnOpenFailureThrowsItsText) {
  ifc->SetErrorHandler(nullptr);
  ifc->OpenResult = 5;
  try {
    ifc->Open(t0);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "OPEN DEVICE: /dev/fake: fake error 5");
  }
  // The state is already FAILED when the exception leaves Open.
  EXPECT_EQ(ifc->State(), ZOL_IFC_STATE_FAILED);
}

TEST_F(ContractFixture, ReapplyWritesOnlyWrittenOutputsAndTellsTheChangeHandler) {
  auto ptt = MakeLine(ZOL_LINE_PTT, ZOL_WIRE_OUTPUT, u"RTS");
  auto cos = MakeLine(ZOL_LINE_COS, ZOL_WIRE_INPUT, u"CTS");
  int calls = 0;
  ptt->SetChangeHandler([&](uint8_t, uint8_t) { ++calls; });
  cos->SetChangeHandler([&](uint8_t, uint8_t) { ++calls; });
  // Nothing was written yet, so there is no value to repeat: no driver call and no change handler.
  ptt->Reapply();
  cos->Reapply();
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(calls, 0);

  ptt->WriteValue(1, t0);
  ifc->Close();
  journal.clear();
  ifc->WriteResult = 9;  // a closed device's write fails; the result is ignored
  // Reapply goes straight to the wire without opening the device, and a failure is neither
  // reported nor changes the state.
  ptt->Reapply();
  EXPECT_THAT(journal, ElementsAre("write RTS=1 /dev/fake"));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(errors.Texts.empty());
  EXPECT_FALSE(ifc->IsOpen());
}

TEST(RadioIfcCodes, CodeTextTable) {
  const std::vector<std::u16string> texts = {u"ok",
                                             u"Device not found",
                                             u"Not implemented",
                                             u"Wire not found on the device",
                                             u"Wire already used on the device",
                                             u"Invalid access to wire on the device"};
  for (int32_t code = 0; code < 6; ++code) EXPECT_EQ(TZOLRadioIfc::CodeText(code), texts[code]);
  // Codes just outside 0 to 5 on either side throw, so driver error numbers must not be passed
  // here.
  for (int32_t code : {-1, 6, 13}) EXPECT_THROW(TZOLRadioIfc::CodeText(code), Exception);
}

TEST(RadioIfcLine, WithoutInterfaceEverythingIsEmpty) {
  TZOLRadioIfcLine line(ZOL_LINE_COS, nullptr, 0);
  uint8_t v = 1;
  EXPECT_EQ(line.ReadValue(0, v, 0), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(line.WriteValue(1, 0), 0);
  EXPECT_EQ(line.OpenInterface(0), 0);
  TZOLSignalInfo info;
  // Set to a nonzero value so that the comparison proves GetInfo resets the record and does not
  // merely leave it alone.
  info.Kind = 9;
  line.GetInfo(info);
  EXPECT_EQ(info, TZOLSignalInfo{});
}

}  // namespace
