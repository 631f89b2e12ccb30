// The signaler's order of operations, checked with recording fake drivers that
// are put into its pool before the lines are set (the factory then finds them
// by kind and device).
#include "radio/signaler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "net/tick.h"
#include "support/fake_radio_ifc.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The journal and the text sinks are declared before the signaler and so are destroyed after it.
// They have to be, because destroying the signaler closes its devices and the fakes still record
// that.
struct SignalerOrder : ::testing::Test {
  TJournal journal;
  TTextSink errors;
  TTextSink logs;
  TZOLSignaler signaler;
  std::map<std::string, TFakeRadioIfc*> fakes;
  std::vector<std::pair<uint8_t, uint8_t>> changes;
  uint32_t t0 = GetTickMs();

  void SetUp() override {
    signaler.SetErrorHandler(errors.Handler());
    signaler.SetLogHandler(logs.Handler());
    signaler.SetChangeHandler([this](uint8_t id, uint8_t v) { changes.emplace_back(id, v); });
  }

  // A fake COM device named `device` in the signaler's pool.
  TFakeRadioIfc* Device(const std::string& device) {
    auto fake = std::make_unique<TFakeRadioIfc>(&journal, ZOL_IFC_KIND_COM, u"COM", DecodeUtf8(device));
    fake->SetErrorHandler(errors.Handler());
    fake->SetLogHandler(logs.Handler());
    // The pool takes ownership on the next line, so the plain pointer has to be taken first. It is
    // only borrowed, for tests that steer or inspect the fake.
    TFakeRadioIfc* raw = fake.get();
    signaler.Pool().Add(std::move(fake));
    fakes[device] = raw;
    return raw;
  }

  // Device must have been called for the name in the spec, or the factory has no fake to find. A
  // failed ASSERT leaves only this helper, not the calling test.
  void Set(uint8_t id, const std::string& spec) {
    std::u16string err;
    ASSERT_TRUE(signaler.SetLine(nullptr, id, DecodeUtf8(spec), err)) << EncodeUtf8(err);
  }

  // One device per line: P(TT), S (COS), L(IGHT), C(ONNECT), X1 and X2 (STATIC).
  void SetAllLines() {
    for (const char* d : {"P", "S", "L", "C", "X1", "X2"}) Device(d);
    Set(ZOL_LINE_PTT, "COM:P:ptt");
    Set(ZOL_LINE_COS, "COM:S:cos");
    Set(ZOL_LINE_LIGHT, "COM:L:light");
    Set(ZOL_LINE_CONNECT, "COM:C:connect");
    TZOLIfcErrorList errs;
    signaler.SetStatic(nullptr, u"COM:X1:s1;COM:X2:s2", errs);
    // Accepted items get a record as well, with an empty message, so two records do not mean two
    // errors.
    ASSERT_EQ(errs.size(), 2u);
  }
};

TEST_F(SignalerOrder, OpenAllOpensLightFirstAndCosLastThenStatic) {
  SetAllLines();
  signaler.OpenAll(true, t0);
  EXPECT_THAT(journal, ElementsAre("open L", "open P", "open C", "open S", "open X1", "open X2"));
  journal.clear();
  // Closing walks the lines in the same order as opening, not in reverse.
  signaler.OpenAll(false, t0);
  EXPECT_THAT(journal, ElementsAre("close L", "close P", "close C", "close S", "close X1", "close X2"));
}

TEST_F(SignalerOrder, AllOffWritesStaticFirstThenPttLightConnect) {
  SetAllLines();
  signaler.OpenAll(true, t0);
  journal.clear();
  signaler.AllOff(t0);
  // S is absent because COS is an input and has nothing to switch off.
  EXPECT_THAT(journal,
              ElementsAre("write s1=0 X1", "write s2=0 X2", "write ptt=0 P", "write light=0 L", "write connect=0 C"));
}

TEST_F(SignalerOrder, PollChecksFixedLinesInIdOrderThenStatic) {
  SetAllLines();
  signaler.OpenAll(true, t0);
  journal.clear();
  signaler.Poll(t0);
  EXPECT_THAT(journal, ElementsAre("refresh P", "refresh S", "refresh L", "refresh C", "refresh X1", "refresh X2"));
}

TEST_F(SignalerOrder, MissingLinesReadZeroAndAreSkipped) {
  Device("P");
  Set(ZOL_LINE_PTT, "COM:P:ptt");
  // Calls for a line that is not set do nothing and reads give 0, even with a level of 1000, so
  // callers need not ask HasLine first. The journal below shows that only P was touched.
  EXPECT_EQ(signaler.ReadLine(ZOL_LINE_COS, 1000, t0), 0);
  signaler.WriteLine(ZOL_LINE_LIGHT, 1, t0);
  signaler.ResetLine(ZOL_LINE_COS);
  signaler.ReapplyLine(ZOL_LINE_CONNECT);
  signaler.OpenAll(true, t0);
  signaler.Poll(t0);
  signaler.AllOff(t0);
  EXPECT_THAT(journal, ElementsAre("open P", "refresh P", "write ptt=0 P"));
  EXPECT_TRUE(signaler.HasLine(ZOL_LINE_PTT));
  EXPECT_FALSE(signaler.HasLine(ZOL_LINE_COS));
  EXPECT_EQ(signaler.StaticCount(), 0);
}

TEST_F(SignalerOrder, SharedInterfaceIsPolledPerLineReportsOnceAndRestoresBothOutputs) {
  TFakeRadioIfc* a = Device("A");
  Set(ZOL_LINE_PTT, "COM:A:RTS");
  Set(ZOL_LINE_COS, "COM:A:CTS");
  Set(ZOL_LINE_LIGHT, "COM:A:DTR");
  signaler.OpenAll(true, t0);
  signaler.WriteLine(ZOL_LINE_PTT, 1, t0);
  signaler.WriteLine(ZOL_LINE_LIGHT, 1, t0);
  journal.clear();

  // Makes the next refresh fail with code 5, as if the device had gone away.
  a->RefreshResult = 5;
  signaler.Poll(t0 + 10);
  EXPECT_THAT(journal, ElementsAre("refresh A", "close A"));  // the later polls find it failed and wait
  EXPECT_THAT(errors.Texts, ElementsAre("fake error 5"));

  a->RefreshResult = 0;
  journal.clear();
  changes.clear();
  // The failure was at 10, so the reopen is due at 10 + 3000 = 3010. Three lines share A: the
  // first poll reopens it and restores both outputs, and the other two find it open and just
  // refresh it.
  signaler.Poll(t0 + 3010);
  EXPECT_THAT(journal, ElementsAre("open A", "write RTS=1 A", "write DTR=1 A", "refresh A", "refresh A"));
  EXPECT_THAT(logs.Texts, ElementsAre("Device is successfully reopened: A"));
  // Restoring an output calls the change handler again with its kept value. COS, an input, causes
  // no call.
  EXPECT_THAT(changes,
              ElementsAre(std::make_pair(ZOL_LINE_PTT, uint8_t{1}), std::make_pair(ZOL_LINE_LIGHT, uint8_t{1})));
  EXPECT_EQ(errors.Texts.size(), 1u);
}

TEST_F(SignalerOrder, SetLineKeepsThePreviousLineWhenTheNewWireIsRefused) {
  Device("A");
  Set(ZOL_LINE_PTT, "COM:A:RTS");
  TZOLRadioIfcLine* before = signaler.Line(ZOL_LINE_PTT);
  std::u16string err;
  // The old line still holds RTS while the new one is being configured, so even an identical spec
  // is refused. The message shows the spec completed with its default mode, NORMAL.
  EXPECT_FALSE(signaler.SetLine(nullptr, ZOL_LINE_PTT, u"COM:A:RTS", err));
  EXPECT_EQ(EncodeUtf8(err), "WRITE: wire \"COM:A:RTS:NORMAL\": Wire already used on the device");
  EXPECT_EQ(signaler.Line(ZOL_LINE_PTT), before);

  EXPECT_TRUE(signaler.SetLine(nullptr, ZOL_LINE_PTT, u"COM:A:DTR", err));
  EXPECT_NE(signaler.Line(ZOL_LINE_PTT), nullptr);
  EXPECT_EQ(fakes["A"]->Lines().size(), 1u);  // the old line detached itself
  // An unknown interface kind throws, whereas a refused wire returns false with a text.
  EXPECT_THROW(signaler.SetLine(nullptr, ZOL_LINE_PTT, u"NOPE:x", err), Exception);
}

TEST_F(SignalerOrder, StaticListSkipsEmptyItemsAndRecordsEachResult) {
  Device("A");
  Device("B;C");
  TZOLIfcErrorList errs;
  // Items are split at semicolons and trimmed, and blank ones are dropped. A backslash keeps a
  // semicolon inside an item, so three items remain. The third wants a wire the first already
  // holds, which gives three records but two lines.
  signaler.SetStatic(nullptr, u" COM:A:s1 ;; ;COM:B\\;C:s2:INVERTED;COM:A:s1", errs);
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0], (TZOLIfcErrorRec{u"COM:A:s1", u""}));
  EXPECT_EQ(errs[1], (TZOLIfcErrorRec{u"COM:B\\;C:s2:INVERTED", u""}));
  EXPECT_EQ(errs[2].Spec, u"COM:A:s1");
  EXPECT_EQ(EncodeUtf8(errs[2].Message), "WRITE: wire \"COM:A:s1:NORMAL\": Wire already used on the device");
  EXPECT_EQ(signaler.StaticCount(), 2);

  TZOLSignalInfo info;
  signaler.StaticInfo(1, info);
  // The device name is unescaped here, while the error record above keeps the item as it was
  // written.
  EXPECT_EQ(info.Device, u"B;C");
  EXPECT_EQ(info.WireName, u"s2");
  EXPECT_EQ(info.Inverted, 1);

  // STATIC lines get no change handler; a later list is appended.
  signaler.WriteStatic(1, t0);
  signaler.ReapplyStatic();
  EXPECT_THAT(changes, IsEmpty());
  Device("D");
  signaler.SetStatic(nullptr, u"COM:D:s3", errs);
  // The error list is started anew by each call, whereas the lines add up: one record, but 2 + 1 =
  // 3 lines.
  EXPECT_EQ(errs.size(), 1u);
  EXPECT_EQ(signaler.StaticCount(), 3);

  // A bad item ends the call; items before it keep their lines.
  Device("E");
  // COM:E:s4 gets its line before BAD throws, so the count goes from 3 to 4.
  EXPECT_THROW(signaler.SetStatic(nullptr, u"COM:E:s4;BAD", errs), Exception);
  EXPECT_EQ(signaler.StaticCount(), 4);
}

TEST_F(SignalerOrder, FreeAllDetachesEveryLineAndClosesTheDevices) {
  SetAllLines();
  signaler.OpenAll(true, t0);
  journal.clear();
  signaler.FreeAll();
  // Lines are freed in id order and then STATIC, unlike the light-first order of OpenAll. No write
  // is recorded, so outputs are not switched off before the close.
  EXPECT_THAT(journal, ElementsAre("close P", "close S", "close L", "close C", "close X1", "close X2"));
  EXPECT_FALSE(signaler.HasLine(ZOL_LINE_PTT));
  EXPECT_EQ(signaler.StaticCount(), 0);
}

TEST(SignalerLife, DestroyingAnOpenSignalerClosesItsDevices) {
  // Declared outside the block so that it outlives the signaler and still receives "close A".
  TJournal journal;
  {
    TZOLSignaler s;
    s.Pool().Add(std::make_unique<TFakeRadioIfc>(&journal, ZOL_IFC_KIND_COM, u"COM", u"A"));
    std::u16string err;
    ASSERT_TRUE(s.SetLine(nullptr, ZOL_LINE_PTT, u"COM:A:RTS", err));
    // There is no OpenAll here: the write opens the device on its own, which accounts for "open A"
    // in the journal.
    s.WriteLine(ZOL_LINE_PTT, 1, GetTickMs());
  }
  EXPECT_THAT(journal, ElementsAre("open A", "write RTS=1 A", "close A"));
}

}  // namespace
