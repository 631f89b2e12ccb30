/*
 * Pins down the texts of the network errors, the class tree that decides which handler catches
 * them, and the data they carry. The Raise functions are called through std::function, so that one
 * helper can run each of them inside its own try block and turn the outcome into a string to
 * compare.
 */
#include "net/neterrors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Returns the text of the error that raise throws. An exception outside the EZOLError tree is not
// caught here and fails the running test.
std::string MessageOf(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const EZOLError& e) {
    return e.what();
  }
  // This text equals none of the expected messages, so a function that returns without throwing
  // shows up as a mismatch.
  return "(nothing raised)";
}

TEST(NetErrors, Messages) {
  // Keeping the call in a function delays the throw until MessageOf runs it; a direct call would
  // throw while the table is being built.
  struct Case {
    std::function<void()> raise;
    std::string text;
  } cases[] = {
      {[] { RaisePeerDisconnected(); }, "Peer disconnected"},
      {[] { RaiseReadTimedOut(); }, "Read timed out"},
      {[] { RaiseWriteTimedOut(); }, "Write timed out"},
      {[] { RaiseReadError(u"Socket error (9): x"); }, "Read error: Socket error (9): x"},
      {[] { RaiseWriteError(u"y"); }, "Write error: y"},
      {[] { RaiseInvalidServerVersion("3.1"); }, "Invalid server version: \"3.1\""},
      {[] { RaiseInvalidServerResponse(u"notices", ""); }, "Invalid server response: notices"},
      // Answer bytes are widened one by one: 0xE9 stands for U+00E9.
      {[] { RaiseInvalidServerResponse(u"login", "x\xE9"); },
       "Invalid server response: login: \"x\xC3\xA9\""},
      {[] { RaiseInvalidDefaultProxy(); }, "Invalid default proxy"},
      {[] { RaiseInvalidProxyType(); }, "Invalid proxy type"},
      {[] { RaiseConnectInterrupted(); }, "connect interrupted"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, MessageOf(c.raise));
}

TEST(NetErrors, CatchersFollowTheTree) {
  try {
    RaiseProxyConnectError(kProxyKindSocks5, u"refused");
  } catch (const EZOLErrorConnectionProxy& e) {
    EXPECT_EQ(kProxyKindSocks5, e.ProxyKind);
    EXPECT_STREQ("refused", e.what());
  }
  // EXPECT_THROW accepts derived types, so this shows that a proxy error is also caught as a
  // connection error, whatever its proxy kind.
  EXPECT_THROW(RaiseProxyConnectError(2, u"x"), EZOLErrorConnection);
  EXPECT_THROW(RaiseConnectError(u"x"), EZOLErrorConnection);
  EXPECT_THROW(RaiseConnectInterrupted(), EZOLErrorConnectError);
  // A connect error is no proxy error; the settings errors are no connection errors.
  auto connectionCatches = [](const std::function<void()>& raise) {
    // The handlers go from derived to base because C++ takes the first one that matches. With
    // EZOLErrorConnection first, a proxy error would be reported as "connection".
    try {
      raise();
    } catch (const EZOLErrorConnectionProxy&) {
      return std::string("proxy");
    } catch (const EZOLErrorConnection&) {
      return std::string("connection");
    } catch (const EZOLError&) {
      return std::string("other");
    }
    return std::string("none");
  };
  EXPECT_EQ("connection", connectionCatches([] { RaiseConnectError(u"x"); }));
  EXPECT_EQ("other", connectionCatches([] { RaiseInvalidDefaultProxy(); }));
  EXPECT_EQ("other", connectionCatches([] { RaiseInvalidProxyType(); }));
  EXPECT_EQ("other", connectionCatches([] { RaiseInvalidServerVersion("1"); }));
}

TEST(NetErrors, RefusalsCarryTheirDataButNoPassword) {
  try {
    RaiseAnswerWrong(u"Wrong authentication data", u"s3cret", "bad");
  } catch (const EZOLErrorProtocolAnswerWrong& e) {
    EXPECT_EQ(u"s3cret", e.Password);
    EXPECT_EQ("bad", e.Answer);
    // The password travels in its own field for the catcher; the message, which may be shown or
    // logged, must not contain it.
    EXPECT_EQ(std::string::npos, std::string(e.what()).find("s3cret"));
  }
  try {
    RaiseAnswerDupl(u"dupl", u"already");
  } catch (const EZOLErrorProtocolAnswerDupl& e) {
    EXPECT_EQ(u"already", e.Answer);
  }
  // A blocked account is caught through the protocol base class, the next error through its own
  // type.
  EXPECT_THROW(RaiseAnswerBlocked(u"b", u"a"), EZOLErrorZOLProtocol);
  EXPECT_THROW(RaiseAnswerError(u"e", u"a"), EZOLErrorProtocolAnswerError);
}

}  // namespace
