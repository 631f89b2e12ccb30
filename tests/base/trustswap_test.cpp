// The trust check and an edit it guards, with another object put at the
// configuration's name at the very step where a look by name instead of
// through the descriptor the check opened would take it (see TNameSwap):
// each step answers for the file judged, every time.
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/paramedit.h"
#include "base/regularfile.h"
#include "base/trustedpath.h"
#include "base/utf8.h"
#include "support/file_test_util.h"
#include "tests/interpose/nameswap.h"

namespace {

constexpr uid_t kNobody = 65534;
const char kConfig[] = "[Auth]\nCallsign=N0CALL\nPassword=old\n";
const char kTheirs[] = "[Auth]\nCallsign=THEIRS\n[Server]\nRxTxHookScript=/home/theirs/hook\n";

// An edit's check, as the program's: the trust check, which finds the file
// and the folder the edit works in.
std::u16string Recheck(std::u16string_view name, TRegularOpen& opened, TEntryAt& at) {
  std::string reason;
  if (OpenTrustedFile(EncodeUtf8(name), opened, reason, &at) == 0 && opened.Ok()) return std::u16string();
  return u"refused: " + DecodeUtf8(reason);
}

// Root's configuration, root's to the top, in a folder beside the other
// account's own configuration ("theirs.cfg"), which it may put at the
// configuration's name.
class TrustSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteWholeFile(cfg_, kConfig);
    WriteWholeFile(theirs_, kTheirs);
    ASSERT_EQ(::chmod(cfg_.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(theirs_.c_str(), 0644), 0);
    // Only root may give a file away; the check answers the same either way.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(theirs_.c_str(), kNobody, kNobody), 0);
    }
  }

  // What fd reads, for a failure's message.
  static std::string Read(int fd) {
    std::string bytes(256, '\0');
    const ssize_t n = fd >= 0 ? ::pread(fd, bytes.data(), bytes.size(), 0) : 0;
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  }

  TTestDir dir_;
  const std::string cfg_ = dir_ / "zol.cfg", theirs_ = dir_ / "theirs.cfg";
};

// The check hands over only the file it judged. Another file put at the
// name right after the walk opened the entry is not what it reads: it opens
// the very file it judged, through its own descriptor. A file with an ACL
// entry that lets another user write it is judged by that ACL, though a
// file without one stands at the name while it is judged (and is gone again
// before the file is opened).
TEST_F(TrustSwap, TheCheckJudgesAndHandsOverOnlyTheFileItOpened) {
  struct TCase {
    const char* What;
    TSwapAt At;
    const char* AclText;  // the configuration's access ACL, or null
    std::string Reason;   // the part of the refusal that says why; empty: passes
  } cases[] = {
      {"another file put at the name after the walk opened it", TSwapAt::WalkOpened, nullptr, ""},
      {"a file without an ACL at the name while it is judged", TSwapAt::WhileJudged,
       "u::rw-,u:43219:rw-,g::r--,m::rw-,o::r--", "(UID 43219) through an ACL entry"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.AclText != nullptr) {
      acl_t acl = ::acl_from_text(c.AclText);
      ASSERT_NE(acl, nullptr);
      const int set = ::acl_set_file(cfg_.c_str(), ACL_TYPE_ACCESS, acl);
      ::acl_free(acl);
      if (set != 0) GTEST_SKIP() << "no access ACLs here";
    }
    TRegularOpen file;
    std::string reason;
    int rc;
    bool swapped;
    {
      const TNameSwap swap(cfg_, theirs_, c.At);
      rc = OpenTrustedFile(cfg_, file, reason);
      swapped = swap.SwappedIn();
    }
    EXPECT_TRUE(swapped) << "the other file should still stand at the name, as nothing opens it again";
    if (c.Reason.empty()) {
      EXPECT_EQ(rc, 0) << reason;
      EXPECT_EQ(Read(file.Fd), kConfig);
    } else {
      EXPECT_EQ(rc, -1) << "read: " << Read(file.Fd);
      EXPECT_THAT(reason, ::testing::HasSubstr(c.Reason));
      EXPECT_FALSE(file.Ok());
    }
    if (file.Fd >= 0) ::close(file.Fd);
  }
}

// A file renamed over the name between the check's look and its open (as
// another edit puts its file in place) does not fail the check: it opens
// the file it judged. Where it must open the name again (no /proc), it
// walks again, and refuses a name that keeps changing as replaced.
TEST_F(TrustSwap, AFileRenamedOverTheNameAfterTheLookIsNoRefusal) {
  struct TCase {
    const char* What;
    bool HideProc;
    int Renames;  // how many reopens meet a rename first
    int Rc;
  } cases[] = {
      {"reopened through its descriptor, renamed before every reopen", false, 1000, 0},
      {"opened by name again, renamed before the first", true, 1, 0},
      {"opened by name again, renamed before every one", true, 1000, -1},
  };
  const std::string copy = dir_ / "copy.cfg";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    int renames = 0;
    TRegularOpen file;
    std::string reason;
    int rc;
    {
      const TBeforeReopen seam(
          cfg_,
          [&] {
            if (renames == c.Renames) return;
            WriteWholeFile(copy, kConfig);
            if (::chmod(copy.c_str(), 0644) == 0 && ::rename(copy.c_str(), cfg_.c_str()) == 0) ++renames;
          },
          c.HideProc);
      rc = OpenTrustedFile(cfg_, file, reason);
    }
    EXPECT_GE(renames, 1);
    EXPECT_EQ(rc, c.Rc) << reason;
    if (c.Rc == 0) {
      EXPECT_EQ(Read(file.Fd), kConfig);
    } else {
      EXPECT_EQ(reason, "was replaced while it was checked");
      EXPECT_FALSE(file.Ok());
    }
    if (file.Fd >= 0) ::close(file.Fd);
  }
}

// Where /proc is something else (a container's or a chroot's own), the
// check's reopen through it fails with another error than a missing /proc
// gives: the check opens the name again and compares, as without /proc, so
// the read and a rechecked edit work as there.
TEST_F(TrustSwap, AReopenThroughProcThatFailsOtherwiseOpensTheNameAgain) {
  for (const int error : {ENOTDIR, EACCES}) {
    SCOPED_TRACE(error);
    WriteWholeFile(cfg_, kConfig);
    TRegularOpen file;
    std::string reason;
    std::u16string edit;
    int rc, edited;
    {
      const TBeforeReopen seam(cfg_, [] {}, true, error);
      rc = OpenTrustedFile(cfg_, file, reason);
      edited = SetConfigParameter(DecodeUtf8(cfg_), u"Auth", u"Password", u"new", edit, kConfigEditWaitMs, Recheck);
    }
    EXPECT_EQ(rc, 0) << reason;
    EXPECT_TRUE(file.Ok()) << file.Reason();
    EXPECT_EQ(Read(file.Fd), kConfig);
    if (file.Fd >= 0) ::close(file.Fd);
    EXPECT_EQ(edited, kParamOk) << EncodeUtf8(edit);
    EXPECT_EQ(ReadWholeFile(cfg_), "[Auth]\nCallsign=N0CALL\nPassword=new\n");
  }
}

// An edit rechecked under its lock, as the program rechecks it, copies only
// the file the check opened. Each open of the name for reading after the
// check (as a copy by name would make it) meets the other account's file,
// which goes again before anything looks at the name once more; the edit
// still lands on root's configuration with root's content alone.
TEST_F(TrustSwap, ARecheckedEditCopiesOnlyTheFileTheCheckOpened) {
  std::u16string error;
  std::string byName;
  {
    const TNameSwap swap(cfg_, theirs_, TSwapAt::LaterReads);
    EXPECT_EQ(SetConfigParameter(DecodeUtf8(cfg_), u"Auth", u"Password", u"new", error, kConfigEditWaitMs, Recheck),
              kParamOk)
        << EncodeUtf8(error);
    // The trap is live: a read by name, as the code's own readers make it.
    EXPECT_EQ(TryReadRegularFile(cfg_, 4096, byName), 0);
  }
  EXPECT_EQ(byName, kTheirs);
  EXPECT_EQ(ReadWholeFile(cfg_), "[Auth]\nCallsign=N0CALL\nPassword=new\n");
  EXPECT_EQ(ReadWholeFile(theirs_), kTheirs);
}

// An edit puts its new file in place only while the configuration's entry
// is still the file it read: the other account's file put at the name once
// the new content is staged stays as it was, and so does the configuration
// (at the other name by then); the edit is refused. With the check and
// without.
TEST_F(TrustSwap, AnEditReplacesTheEntryOnlyWhileItIsTheFileRead) {
  for (const bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "checked" : "unchecked");
    std::u16string error;
    bool swapped;
    {
      const TNameSwap swap(cfg_, theirs_, TSwapAt::Staged);
      EXPECT_EQ(SetConfigParameter(DecodeUtf8(cfg_), u"Auth", u"Password", u"new", error, kConfigEditWaitMs,
                                   checked ? TConfigRecheck(Recheck) : TConfigRecheck()),
                kParamFailed);
      swapped = swap.SwappedIn();
    }
    EXPECT_TRUE(swapped) << "the other file should still stand at the name, as the edit refused";
    EXPECT_EQ(EncodeUtf8(error),
              "Configuration file \"" + cfg_ + "\" was replaced while the edit took its lock: refused");
    EXPECT_EQ(ReadWholeFile(cfg_), kConfig);
    EXPECT_EQ(ReadWholeFile(theirs_), kTheirs);
  }
}

}  // namespace
