/*
 * Checks message texts that end in a blank, so that an address or call sign appended directly
 * stays apart from the words before it.
 */
#include "client/messages.h"

#include <gtest/gtest.h>

namespace {

TEST(Messages, NewStaticPasswordSentAppendsTheAddress) {
  EXPECT_EQ(TextNewStaticPasswordSent(u""), u"A new static password was sent to the email: ");
  EXPECT_EQ(TextNewStaticPasswordSent(u"a@b.c"), u"A new static password was sent to the email: a@b.c");
}

TEST(Messages, PrefixTextsKeepTheirTrailingBlank) {
  EXPECT_EQ(TextRxStarted() + u"N0CALL", u"RX is started: N0CALL");
  EXPECT_EQ(TextNotices(), u"Notices: ");
}

}  // namespace
