// The steps of a configuration edit that another account able to rename
// entries of the configuration's folder could turn aside if they went by a
// name: the edit lock file, the staging folder and its subfolders, the
// staged file, its owner, mode and ACL, and the rename over the entry. Each
// must work through the folder the edit holds open, and the staging folder
// must be the very one the edit made (TNameSwap puts another there at the
// step where a look by name would take it).
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/paramedit.h"
#include "base/regularfile.h"
#include "base/staged.h"
#include "base/trustedpath.h"
#include "base/utf8.h"
#include "support/file_test_util.h"
#include "tests/interpose/nameswap.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
const char kConfig[] = "[Auth]\nCallsign=N0CALL\nPassword=old\n";
const char kEdited[] = "[Auth]\nCallsign=N0CALL\nPassword=new\n";
const char kMadeAside[] = "was moved or replaced by another process as it was made: refused";

// How the test edits the configuration: as the program does without a
// check, with the trust check run again under the lock, or with the
// folder's rewrite alone (no lock, the new content written by the test).
enum class TEditBy { Unchecked, Rechecked, Rewrite };

const char* Shown(TEditBy by) {
  switch (by) {
    case TEditBy::Unchecked:
      return "unchecked edit";
    case TEditBy::Rechecked:
      return "rechecked edit";
    case TEditBy::Rewrite:
      return "folder rewrite";
  }
  return "?";
}

// An edit's check, as the program's: the trust check, which finds the file
// and the folder the edit works in.
std::u16string Recheck(std::u16string_view name, TRegularOpen& opened, TEntryAt& at) {
  std::string reason;
  if (OpenTrustedFile(EncodeUtf8(name), opened, reason, &at) == 0 && opened.Ok()) return std::u16string();
  return u"refused: " + DecodeUtf8(reason);
}

// The access ACL of the file at path as text, or "" where it has none to tell.
std::string AclText(const std::string& path) {
  acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return "";
  char* text = ::acl_to_text(acl, nullptr);
  const std::string shown = text != nullptr ? text : "";
  ::acl_free(text);
  ::acl_free(acl);
  return shown;
}

// What the folder holds, one "name: content" a file, sorted.
std::vector<std::string> Held(const std::string& folder) {
  std::vector<std::string> held;
  for (const std::string& name : Entries(folder)) held.push_back(name + ": " + ReadWholeFile(folder + "/" + name));
  std::sort(held.begin(), held.end());
  return held;
}

// The configuration x.cfg (mode 0640) alone in its folder etc, mode 0700.
class EditSteps : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // Makes the folder and the configuration anew.
  void Reset() {
    std::filesystem::remove_all(etc_);
    ASSERT_EQ(::mkdir(etc_.c_str(), 0700), 0);
    WriteWholeFile(cfg_, kConfig);
    ASSERT_EQ(::chmod(cfg_.c_str(), 0640), 0);
  }

  // Sets Password=new in the configuration named name: empty when the edit
  // landed, else its refusal (the error text or the exception's message).
  std::string Edit(TEditBy by, const std::string& name, const TConfigRecheck& recheck = Recheck) const {
    try {
      if (by == TEditBy::Rewrite) return Rewrite();
      std::u16string error;
      const int rc = SetConfigParameter(DecodeUtf8(name), u"Auth", u"Password", u"new", error, kConfigEditWaitMs,
                                        by == TEditBy::Rechecked ? recheck : TConfigRecheck());
      return rc == kParamOk ? std::string() : error.empty() ? "failed without a reason" : EncodeUtf8(error);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  std::string Edit(TEditBy by) const { return Edit(by, cfg_); }

  TTestDir dir_;
  const std::string etc_ = dir_ / "etc", cfg_ = etc_ + "/x.cfg";

 private:
  // The edit's last steps alone, in the folder open here: stage the new
  // content, then Commit with the configuration open as the source.
  std::string Rewrite() const {
    const int folder = ::open(etc_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int source = ::open(cfg_.c_str(), O_RDONLY | O_CLOEXEC);
    std::string outcome = folder < 0 || source < 0 ? "the test could not open the folder or the file" : "";
    try {
      if (outcome.empty()) {
        TFolderRewrite rewrite(folder, "x.cfg", etc_ + "/", kConfigStagingPrefix);
        const std::string text = kEdited;
        if (::write(rewrite.Fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
          outcome = "the test could not write the staged file";
        } else if (!rewrite.Commit(source)) {
          outcome = "not committed: the entry is no longer the file read";
        }
      }
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    if (source >= 0) ::close(source);
    if (folder >= 0) ::close(folder);
    return outcome;
  }
};

// An edit changes the configuration's folder only through the descriptors
// it holds: the lock file, the staging folder and its subfolders and the
// staged file are made relative to an open folder, the staged file gets its
// owner, mode and ACL on its descriptor, and the rename goes from folder to
// folder. Nothing is made, changed, moved or removed there by a path. On a
// plain file; as root, on another account's file (so that an owner is
// given; the trust check refuses such a file, so only unchecked); and on
// one with an ACL entry (so that an ACL is given to the staged file).
TEST_F(EditSteps, AnEditChangesNothingInTheFolderByAPath) {
  const struct TCase {
    const char* What;
    bool Acl;
    bool Theirs;
  } cases[] = {
      {"a plain file", false, false},
      {"another account's file", false, true},
      {"a file with an ACL entry", true, false},
  };
  {
    // The watch sees a change by a path, as such a step would make it.
    const TNamedChangeWatch watch(etc_);
    ASSERT_EQ(::chmod(cfg_.c_str(), 0640), 0);
    ASSERT_THAT(watch.Calls(), ElementsAre("chmod(" + std::filesystem::canonical(cfg_).string() + ")"));
  }
  for (const TCase& c : cases) {
    for (const TEditBy by : {TEditBy::Unchecked, TEditBy::Rechecked, TEditBy::Rewrite}) {
      SCOPED_TRACE(std::string(c.What) + ", " + Shown(by));
      if (c.Theirs && (::geteuid() != 0 || by == TEditBy::Rechecked)) continue;  // only root gives a file away
      Reset();
      if (c.Acl && std::system(("setfacl -m u:nobody:r '" + cfg_ + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no setfacl, or no ACLs on this file system";
      if (c.Theirs) {
        ASSERT_EQ(::chown(cfg_.c_str(), kNobody, kNogroup), 0);
      }
      struct stat before{};
      ASSERT_EQ(::stat(cfg_.c_str(), &before), 0);
      const std::string acl = AclText(cfg_);
      if (c.Acl) {
        ASSERT_THAT(acl, HasSubstr("user:nobody:r--"));
      }
      std::string outcome;
      std::vector<std::string> calls;
      {
        const TNamedChangeWatch watch(etc_);
        outcome = Edit(by);
        calls = watch.Calls();
      }
      EXPECT_EQ(outcome, "");
      EXPECT_THAT(calls, IsEmpty());
      EXPECT_EQ(ReadWholeFile(cfg_), kEdited);
      struct stat after{};
      ASSERT_EQ(::stat(cfg_.c_str(), &after), 0);
      EXPECT_NE(after.st_ino, before.st_ino) << "the file was replaced, not written over";
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
      EXPECT_EQ(AclText(cfg_), acl);
    }
  }
}

// A symbolic link at the lock file's name that leads to a name in another
// folder is not followed: nothing is made at the name it leads to, a fresh
// lock file takes the link's place, and the edit lands.
TEST_F(EditSteps, ALinkAtTheLockFilesNameIsNotFollowed) {
  const std::string elsewhere = dir_ / "elsewhere", planted = elsewhere + "/planted", lock = etc_ + "/.x.cfg.lock";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  for (const TEditBy by : {TEditBy::Unchecked, TEditBy::Rechecked}) {
    SCOPED_TRACE(Shown(by));
    Reset();
    ASSERT_EQ(::symlink(planted.c_str(), lock.c_str()), 0);
    EXPECT_EQ(Edit(by), "");
    EXPECT_FALSE(PathExists(planted));
    struct stat st{};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(ReadWholeFile(cfg_), kEdited);
  }
}

// The staging folder is only one the edit has just made: a folder found at
// the name it is about to make (an empty private one of the editor's, as
// another edit's fresh staging folder is) is not taken. The edit lands
// under another name and that folder stays, untouched.
TEST_F(EditSteps, AStagingNameFoundTakenIsPassedOver) {
  const std::string planted = etc_ + "/planted";
  for (const TEditBy by : {TEditBy::Unchecked, TEditBy::Rechecked, TEditBy::Rewrite}) {
    SCOPED_TRACE(Shown(by));
    Reset();
    ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
    struct stat before{};
    ASSERT_EQ(::stat(planted.c_str(), &before), 0);
    std::string outcome, taken;
    {
      const TNameSwap swap(etc_ + "/.ZOL$", planted, TSwapAt::BeforeFolderMade);
      outcome = Edit(by);
      taken = swap.Taken();
    }
    EXPECT_EQ(outcome, "");
    ASSERT_FALSE(taken.empty()) << "no staging folder was made";
    EXPECT_EQ(ReadWholeFile(cfg_), kEdited);
    struct stat after{};
    ASSERT_EQ(::lstat(taken.c_str(), &after), 0) << "the folder at the staging name is gone";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_THAT(Entries(taken), IsEmpty());
    std::vector<std::string> left = Entries(etc_);
    std::sort(left.begin(), left.end());
    const std::string takenEntry = taken.substr(taken.rfind('/') + 1);
    std::vector<std::string> expected = {"x.cfg", takenEntry};
    if (by != TEditBy::Rewrite) expected.push_back(".x.cfg.lock");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected) << "no staging folder of the edit's is left";
  }
}

// The staging folder is used only if it is the very folder the edit made:
// another folder put in its place right after it was made (another
// account's exchange) makes the edit refuse, with the configuration as it
// was and that folder left as it is. A private folder of the editor's own
// with files in it (which an edit that took it would fill and then remove
// with its files), an empty folder others may open, and (as root) an empty
// private folder of another account.
TEST_F(EditSteps, AFolderPutAtTheStagingNameAsItWasMadeIsRefusedAndLeftAlone) {
  const std::string spare = etc_ + "/keys";
  const struct TCase {
    const char* What;
    mode_t Mode;
    bool Theirs;
    std::vector<std::pair<std::string, std::string>> Files;
  } cases[] = {
      {"the editor's private folder with two files", 0700, false, {{"k1", "key one\n"}, {"k2", "key two\n"}}},
      {"an empty folder others may open", 0755, false, {}},
      {"another account's empty private folder", 0700, true, {}},
  };
  for (const TCase& c : cases) {
    for (const TEditBy by : {TEditBy::Unchecked, TEditBy::Rewrite}) {
      SCOPED_TRACE(std::string(c.What) + ", " + Shown(by));
      if (c.Theirs && ::geteuid() != 0) continue;  // only root gives a folder away
      Reset();
      ASSERT_EQ(::mkdir(spare.c_str(), 0700), 0);
      for (const auto& [name, content] : c.Files) WriteWholeFile(spare + "/" + name, content);
      ASSERT_EQ(::chmod(spare.c_str(), c.Mode), 0);
      if (c.Theirs) {
        ASSERT_EQ(::chown(spare.c_str(), kNobody, kNogroup), 0);
      }
      struct stat before{};
      ASSERT_EQ(::stat(spare.c_str(), &before), 0);
      const std::vector<std::string> held = Held(spare);
      std::string outcome, taken;
      {
        const TNameSwap swap(etc_ + "/.ZOL$", spare, TSwapAt::FolderMade);
        outcome = Edit(by);
        taken = swap.Taken();
      }
      ASSERT_FALSE(taken.empty()) << "no staging folder was made";
      EXPECT_THAT(outcome, HasSubstr(kMadeAside));
      EXPECT_EQ(ReadWholeFile(cfg_), kConfig);
      struct stat after{};
      if (::lstat(taken.c_str(), &after) != 0) {
        ADD_FAILURE() << "the folder put at the staging name is gone";
        continue;
      }
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(Held(taken), held);
    }
  }
}

// A cache's rewrite stages beside the cache in the same way: a folder put
// at its staging name as it was made is refused and left whole.
TEST_F(EditSteps, ACacheRewriteRefusesAFolderPutAtItsStagingName) {
  const std::string spare = etc_ + "/keys", cache = etc_ + "/cache.dat";
  WriteWholeFile(cache, "old");
  ASSERT_EQ(::mkdir(spare.c_str(), 0700), 0);
  WriteWholeFile(spare + "/k1", "key one\n");
  WriteWholeFile(spare + "/k2", "key two\n");
  const std::vector<std::string> held = Held(spare);
  std::string outcome, taken;
  {
    const TNameSwap swap(etc_ + "/.tmp$", spare, TSwapAt::FolderMade);
    outcome = MessageOf([&] {
      TFileRewriteProtector rewrite(cache, etc_);
      WriteWholeFile(rewrite.StagedFileName, "new");
      rewrite.Commit();
    });
    taken = swap.Taken();
  }
  ASSERT_FALSE(taken.empty()) << "no staging folder was made";
  EXPECT_THAT(outcome, HasSubstr(kMadeAside));
  EXPECT_EQ(ReadWholeFile(cache), "old");
  EXPECT_EQ(Held(taken), held);
  EXPECT_EQ(ReadWholeFile(taken + "/k1"), "key one\n");
}

// Under its lock, the recheck must reach the very entry the first check
// reached: the same file reached through another folder, or by another
// name in the same folder (hard links of it), is a replaced configuration,
// refused as such with the name as given, and nothing is changed.
TEST_F(EditSteps, ARecheckReachingTheFileByAnotherEntryIsRefusedAsReplaced) {
  const std::string other = dir_ / "other";
  const struct TCase {
    const char* What;
    std::string Link;  // the second name of the configuration, which the recheck opens
  } cases[] = {
      {"another folder", other + "/x.cfg"},
      {"another name in the folder", etc_ + "/y.cfg"},
  };
  const std::string name = etc_ + "/./x.cfg";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    Reset();
    std::filesystem::remove_all(other);
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(::link(cfg_.c_str(), c.Link.c_str()), 0);
    int calls = 0;
    const TConfigRecheck recheck = [&](std::u16string_view given, TRegularOpen& opened, TEntryAt& at) {
      return Recheck(++calls == 1 ? given : DecodeUtf8(c.Link), opened, at);
    };
    EXPECT_EQ(Edit(TEditBy::Rechecked, name, recheck),
              "Configuration file \"" + name + "\" was replaced while the edit took its lock: refused");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(ReadWholeFile(cfg_), kConfig);
    struct stat st{};
    ASSERT_EQ(::stat(cfg_.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    const std::string linkFolder = c.Link.substr(0, c.Link.rfind('/'));
    EXPECT_EQ(Entries(other).size(), linkFolder == other ? 1u : 0u) << "only the link is in the other folder";
  }
}

}  // namespace
