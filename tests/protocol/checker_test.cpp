/*
 * Tests the parts of the checker that need no connection. The two line checks judge one answer
 * line each, returning quietly or throwing an error whose text tells which line was wrong. The
 * command queue is filled and emptied on one thread.
 */
#include "protocol/checker.h"

#include <gtest/gtest.h>

#include <string>

#include "net/neterrors.h"

namespace {

TEST(CheckerAnswers, VersionLineMustBeANumber) {
  for (const char* good : {"2014004", "0", "-1"}) EXPECT_NO_THROW(CheckProbeVersionLine(good)) << good;
  // The whole line has to be a number that fits: a trailing x is refused, and so is 99999999999,
  // which exceeds 32 bits.
  for (const char* bad : {"", "abc", "2014004x", "99999999999"}) {
    try {
      CheckProbeVersionLine(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const EZOLErrorInvalidServerResponse& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("Invalid last client version")) << e.what();
    }
  }
}

TEST(CheckerAnswers, AnswerLineMustHoldAlAndSv) {
  // Only the presence of both tags matters. Their order, their values and other tags do not, so
  // even WRONG passes.
  EXPECT_NO_THROW(CheckProbeAnswerLine("<AL>WRONG</AL><SV>2014000</SV>"));
  EXPECT_NO_THROW(CheckProbeAnswerLine(" <SV></SV>\t<MT>x</MT><AL></AL> "));
  for (const char* bad : {"", "<AL>OK</AL>", "<SV>2014000</SV>", "Hello there", "<AL>OK</AL><SV>1</sv>",
                          "<al>OK</al><SV>2014000</SV>"}) {
    try {
      CheckProbeAnswerLine(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const EZOLErrorInvalidServerResponse& e) {
      const std::string what = e.what();
      EXPECT_NE(std::string::npos, what.find("Could be not ZOL server")) << what;
      // The error quotes the refused line, which for an empty one would show nothing worth
      // checking.
      if (*bad) {
        EXPECT_NE(std::string::npos, what.find(std::string("\"") + bad + "\"")) << what;
      }
    }
  }
}

TEST(CheckerQueue, CommandsComeOutInOrderAndLeftoversAreFreed) {
  TZOLCLICheckerQueue q;
  for (uint8_t c : {kCheckerProbeMain, kCheckerStop, uint8_t{99}, kCheckerProbeMainAndBackup}) q.PushCommand(c);
  uint8_t codes[8] = {};
  // At most three commands are taken although four wait, so the last stays queued and the next
  // push makes two. The unknown code 99 passes through unjudged.
  ASSERT_EQ(3, q.PopCommands(codes, 3));
  EXPECT_EQ(kCheckerProbeMain, codes[0]);
  EXPECT_EQ(kCheckerStop, codes[1]);
  EXPECT_EQ(99, codes[2]);
  q.PushCommand(kCheckerStop);
  EXPECT_EQ(2, q.Count());  // freed by the destructor (the leak checker watches)
}

}  // namespace
