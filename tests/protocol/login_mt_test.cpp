// The protocol thread against the test ZOL server: connect, log in, refusals.
#include <gtest/gtest.h>

#include "support/protorig.h"
#include "support/zolserver.h"
#include "support/waits.h"

namespace {

// Every test gets a fresh fixture and so its own server. Within a test one server serves all the
// rigs, and its log adds up over them. Rigs are locals of the test body, so they are gone before
// server_ is destroyed.
class LoginTest : public ::testing::Test {
 protected:
  // Start returns an empty text on success. A failed ASSERT here makes gtest skip the test body,
  // so no test runs against a server that did not start.
  void SetUp() override { ASSERT_EQ("", server_.Start({"--keepalive", "0"})); }
  TZolTestServer server_;
};

TEST_F(LoginTest, AcceptedAnswersLogInWithTheirAccessLevel) {
  const struct {
    const char* al;
    uint8_t level;
  } cases[] = {{"OK", ZOL_ACCESS_USER}, {"ADMIN", ZOL_ACCESS_ADMIN}, {"NETOWNER", ZOL_ACCESS_NETOWNER},
               {"OWNER", ZOL_ACCESS_SERVOWNER}};
  for (const auto& c : cases) {
    // The reply has to be set before the connect, as the server gives it during the login.
    ASSERT_EQ("OK", server_.Command(std::string("reply AL ") + c.al));
    TProtoRig rig;
    rig.Connect(server_.Port());
    ASSERT_TRUE(rig.WaitEvent("LoggedIn")) << c.al;
    EXPECT_EQ(c.level, rig.Proto->AccessLevel()) << c.al;
    EXPECT_TRUE(rig.Proto->IsLoggedIn());
    EXPECT_EQ(u"N0CALL", rig.Proto->GetOwnClientId());
    EXPECT_EQ(u"TEST", rig.Proto->GetNetworkName());
    // to_string takes the uint8_t as an int, so the event ends in digits and not in a raw
    // character.
    EXPECT_TRUE(rig.HasEvent("Phase1Done:" + std::to_string(c.level)));
  }
  // The login line, then the receive line once the login phases are done.
  EXPECT_EQ(4u, server_.Entries("LOGIN", "CT:<VX>2014004</VX>").size());
  EXPECT_EQ(4u, server_.Entries("LINE", "RX0").size());
}

TEST_F(LoginTest, RefusedAnswersEndTheLogin) {
  const struct {
    const char* reply;
    const char* event;
  } cases[] = {
      {"reply AL WRONG", "LoginWrong:secret|"},
      {"reply AL BLOCK", "LoginBlocked"},
      {"reply AL ERROR", "LoginError"},
      {"reply AL DUPL", "LoginDuplicate"},
      {"reply AL -", "LoginFailed:Invalid server response: No access level tag"},
      {"reply SV -", "LoginFailed:Invalid server response: No server version tag"},
      {"reply SV 20x4", "LoginFailed:Invalid server version: \"20x4\""},
  };
  for (const auto& c : cases) {
    // Both replies go back to accepted values first, so that each case is refused for its own
    // reason. Without this, the SV cases would still run with the AL tag that "reply AL -" took
    // away.
    ASSERT_EQ("OK", server_.Command("reply AL OK"));
    ASSERT_EQ("OK", server_.Command("reply SV 2014004"));
    ASSERT_EQ("OK", server_.Command(c.reply));
    TProtoRig rig;
    rig.Connect(server_.Port());
    ASSERT_TRUE(rig.WaitEvent(c.event)) << c.reply;
    EXPECT_TRUE(rig.WaitState(PROTO_STATE_DISCONNECTED)) << c.reply;
    EXPECT_FALSE(rig.HasEvent("LoggedIn")) << c.reply;
    EXPECT_FALSE(rig.Proto->IsLoggedIn());
  }
  // Seven refused logins on one server, and none got as far as the receive line that an accepted
  // login sends.
  EXPECT_EQ(0u, server_.Entries("LINE", "RX0").size());
}

// The server must get the real password while the event shown to the manager carries an empty PW
// tag. The U8TF item goes to the server too, but is left out of the event altogether.
TEST_F(LoginTest, HandshakeShownWithoutPassword) {
  TProtoRigOptions o;
  o.Unicode = true;
  o.ListFormat = 3;  // UTF-8 texts go with the change lists
  TProtoRig rig(o);
  rig.Connect(server_.Port());
  ASSERT_TRUE(rig.WaitEvent("LoggedIn"));
  const auto login = server_.Entries("LOGIN");
  ASSERT_EQ(1u, login.size());
  EXPECT_NE(std::string::npos, login[0].Data.find("<PW>secret</PW>"));
  EXPECT_NE(std::string::npos, login[0].Data.find("<U8TF>"));
  for (const auto& e : rig.Events()) {
    // rfind from position 0 is a prefix test; events of other kinds are skipped.
    if (e.rfind("HandshakeRequest:", 0) != 0) continue;
    EXPECT_NE(std::string::npos, e.find("<PW></PW>")) << e;
    EXPECT_EQ(std::string::npos, e.find("secret")) << e;
    EXPECT_EQ(std::string::npos, e.find("U8TF")) << e;
  }
  EXPECT_TRUE(rig.HasEvent("HandshakeAnswer:2014004,2014004"));
  // Masked, because the word in effect may hold other options besides this one.
  EXPECT_EQ(kOptUnicode, rig.Proto->OptionsInEffect() & kOptUnicode);
}

TEST_F(LoginTest, OlderServerEndsWithAClearError) {
  ASSERT_EQ("OK", server_.Command("reply SV 2011000"));
  // Six digits is the form the older login accepts in phase 1. With a malformed value the login
  // would end there, with a different error from the one awaited below.
  ASSERT_EQ("OK", server_.Command("reply KP 123456"));
  TProtoRig rig;
  rig.Connect(server_.Port());
  ASSERT_TRUE(rig.WaitEvent("LoginFailed:The server (version 2011000) needs the older login"));
  EXPECT_TRUE(rig.WaitEvent("Disconnected"));
  // Whatever the client sent before it closed has reached the server by then.
  ASSERT_TRUE(server_.Wait("CLOSE", "", 1, kEventWaitMs));
  EXPECT_EQ(0u, server_.Entries("LINE").size());  // no invented answer went out
}

// The networks list is read after the login answer was accepted, so an empty one ends as a
// protocol error and a disconnect, not as LoginFailed.
TEST_F(LoginTest, EmptyNetworksListIsRefused) {
  ASSERT_EQ("OK", server_.Command("set networks -"));
  TProtoRig rig;
  rig.Connect(server_.Port());
  ASSERT_TRUE(rig.WaitEvent("Disconnected"));
  EXPECT_TRUE(rig.HasEvent("ProtoError:Invalid server response: networks: \"empty network list\""));
  EXPECT_FALSE(rig.HasEvent("LoggedIn"));
}

// Silence before the login answer is a failed connect and is reported as ConnectError; after the
// login, the same silence ends with the ActivityTimeout event.
TEST_F(LoginTest, SilentServerEndsWithReadTimeout) {
  ASSERT_EQ("OK", server_.Command("set silent 1"));
  TProtoRigOptions o;
  o.ActivityTimeoutS = 3;  // the shortest the settings allow
  TProtoRig rig(o);
  rig.Connect(server_.Port());
  ASSERT_TRUE(rig.WaitEvent("ConnectError:Connect error: Read timed out", kEventWaitMs));
  EXPECT_TRUE(rig.WaitState(PROTO_STATE_DISCONNECTED));
}

TEST_F(LoginTest, NetworkNotInTheListLogsInToTheFirst) {
  ASSERT_EQ("OK", server_.Command("set networks ALPHA,BETA"));
  TProtoRigOptions o;
  // Names are matched without regard to case, and the spelling of the list wins: "beta" logs in to
  // BETA, in the protocol's own name and in the rig's server record alike.
  o.Network = u"beta";
  TProtoRig rig(o);
  rig.Connect(server_.Port());
  ASSERT_TRUE(rig.WaitEvent("LoggedIn"));
  EXPECT_EQ(u"BETA", rig.Proto->GetNetworkName());
  EXPECT_EQ(u"BETA", rig.Server.Snapshot().Network);
  TProtoRigOptions other;
  // GAMMA is not in the list, so the login takes the first entry, ALPHA, and does not fail.
  other.Network = u"GAMMA";
  TProtoRig rig2(other);
  rig2.Connect(server_.Port());
  ASSERT_TRUE(rig2.WaitEvent("LoggedIn"));
  EXPECT_EQ(u"ALPHA", rig2.Proto->GetNetworkName());
}

}  // namespace
