// What an edit of a configuration keeps of the file it replaces: exactly its
// owner, group, mode and access ACL, whatever the folder gives the files
// made in it (a setgid folder's group, a default ACL's entries, the umask),
// so that no account reads the password that could not read it before. An
// edit that cannot give the new file the old one's group is refused before
// anything is replaced. Edits run as root and as an ordinary account (a
// forked child that takes a test account's IDs), through the trust check
// once more under the edit lock, as the program edits.
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileops.h"
#include "base/paramedit.h"
#include "base/trustedpath.h"
#include "base/utf8.h"
#include "support/file_test_util.h"
#include "support/testgroup.h"

namespace {

const char kConfig[] = "[Auth]\nCallsign=N0CALL\nPassword=secret\n\n[Radio]\nPTT=GPIO:17\n";

// The access ACL of the file at path, every entry with numeric IDs
// ("u::rw-,g::r--,o::---" for a file without entries of its own).
std::string AccessAcl(const std::string& path) {
  acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return std::string("(no ACL: ") + std::strerror(errno) + ")";
  char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
  std::string result = text != nullptr ? text : "(no text)";
  ::acl_free(text);
  ::acl_free(acl);
  return result;
}

// Sets the ACL of type at path from its text (nothing for an empty text):
// false when the file system has no ACLs; another failure fails the test.
bool SetAclUnlessUnsupported(const std::string& path, acl_type_t type, const std::string& text) {
  if (text.empty()) return true;
  acl_t acl = ::acl_from_text(text.c_str());
  if (acl == nullptr) {
    ADD_FAILURE() << "bad ACL text " << text;
    return true;
  }
  const int rc = ::acl_set_file(path.c_str(), type, acl);
  const int code = errno;
  ::acl_free(acl);
  if (rc != 0 && code == ENOTSUP) return false;
  EXPECT_EQ(rc, 0) << text << " on " << path << ": " << std::strerror(code);
  return true;
}

// The file's owner, group, mode and access ACL: what decides who else may
// read it.
std::string Look(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::string("(missing: ") + std::strerror(errno) + ")";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + mode + " " + AccessAcl(path);
}

// The staging folders an edit left in folder.
std::vector<std::string> StagingLeft(const std::string& folder) {
  std::vector<std::string> left;
  for (const std::string& name : Entries(folder))
    if (name.starts_with(".ZOL$")) left.push_back(name);
  return left;
}

// The IDs a child process takes (root stays root).
struct TAccount {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::vector<gid_t> Groups;  // supplementary
};

// What body returns, run in a forked child as account with umask 0 (the
// folder, not the umask, decides what new files get).
std::string SaidAs(const TAccount& account, const std::function<std::string()>& body) {
  return SaidByChild([&]() -> std::string {
    ::umask(0);
    if (account.Uid != 0 && (::setgroups(account.Groups.size(), account.Groups.data()) != 0 ||
                             ::setresgid(account.Gid, account.Gid, account.Gid) != 0 ||
                             ::setresuid(account.Uid, account.Uid, account.Uid) != 0))
      return "could not take the account's IDs";
    return body();
  });
}

// The trust check again under the edit lock, as the program runs it.
std::u16string TrustRecheck(std::u16string_view fileName, TRegularOpen& opened, TEntryAt& at) {
  std::string reason;
  if (OpenTrustedFile(EncodeUtf8(fileName), opened, reason, &at) == 0 && opened.Ok()) return {};
  return u"refused: " + DecodeUtf8(reason.empty() ? std::string(opened.Reason()) : reason);
}

// Sets [Auth] Password of the configuration at path as account: "edited",
// "refused by the check: ..." when the trust check refuses the file (the
// program would not edit it), else how the edit failed.
std::string EditAs(const TAccount& account, const std::string& path, const std::string& value) {
  return SaidAs(account, [&]() -> std::string {
    std::string reason;
    if (CheckTrustedFile(path, reason) != 0) return "refused by the check: " + reason;
    std::u16string error;
    try {
      const int rc = SetConfigParameter(DecodeUtf8(path), u"Auth", u"Password", DecodeUtf8(value), error,
                                        kConfigEditWaitMs, TrustRecheck);
      return rc == kParamOk ? "edited" : "failed with " + std::to_string(rc) + ": " + EncodeUtf8(error);
    } catch (const EFileException& e) {
      return std::string("thrown: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("thrown another exception: ") + e.what();
    }
  });
}

// How a test folder gives new files more than their creator asks for.
struct TFolderKind {
  std::string What;
  bool Setgid = false;     // 2750, to the test's shared group
  std::string DefaultAcl;  // its default ACL; empty for none
};

// The file's mode and its own ACL entries (empty for none).
struct TFileKind {
  mode_t Mode;
  std::string Entries;
};

class EditPermTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make accounts and give files to them";
    if (!user_.Made() || !shared_.Made() || !reader_.Made()) GTEST_SKIP() << "needs groupadd";
    // The ordinary accounts must reach the folders.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }

  // The folder name of owner (its private group, or the shared group when
  // setgid), made as folder says, holding the configuration "zol.cfg" of
  // owner and fileGroup with file's mode and entries, which the file got
  // before the folder got its own attributes. The configuration's path; ""
  // when the file system has no ACLs.
  std::string MakeConfig(const std::string& name, uid_t owner, const TFolderKind& folder, const TFileKind& file,
                         gid_t fileGroup) {
    const std::string path = dir_ / name, cfg = path + "/zol.cfg";
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    WriteWholeFile(cfg, kConfig);
    EXPECT_EQ(::chmod(cfg.c_str(), file.Mode), 0);
    if (!SetAclUnlessUnsupported(cfg, ACL_TYPE_ACCESS, file.Entries)) return {};
    EXPECT_EQ(::chown(cfg.c_str(), owner, fileGroup), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, folder.Setgid ? shared_.Gid() : static_cast<gid_t>(owner)), 0);
    EXPECT_EQ(::chmod(path.c_str(), folder.Setgid ? 02750 : 0755), 0);
    if (!SetAclUnlessUnsupported(path, ACL_TYPE_DEFAULT, folder.DefaultAcl)) return {};
    return cfg;
  }

  // The folder kinds of the table: the default ACLs name the reader account
  // and the shared group.
  std::vector<TFolderKind> FolderKinds() const {
    const std::string x = std::to_string(reader_.Uid()), y = std::to_string(shared_.Gid());
    return {
        {"setgid to another group", true, ""},
        {"d:u:X:r", false, "u::rwx,g::r-x,o::r-x,u:" + x + ":r--,m::r-x"},
        {"d:u:X:rw", false, "u::rwx,g::r-x,o::r-x,u:" + x + ":rw-,m::rwx"},
        {"d:g:Y:rw", false, "u::rwx,g::r-x,o::r-x,g:" + y + ":rw-,m::rwx"},
        {"d:m::rwx", false, "u::rwx,g::r-x,o::r-x,m::rwx"},
        {"plain", false, ""},
    };
  }

  // An ordinary account with its private group; a member of the shared
  // group where it owns a folder of that group.
  TAccount User(bool inShared) const {
    TAccount a{user_.Uid(), user_.Gid(), {}};
    if (inShared) a.Groups.push_back(shared_.Gid());
    return a;
  }

  const TTestGroup user_;    // the ordinary account that edits its own configuration
  const TTestGroup shared_;  // the group of setgid folders and of a default ACL
  const TTestGroup reader_;  // another account, named by default ACLs
  TTestDir dir_;
};

// Root's edit of its own file and an ordinary account's edit of its own,
// in every folder kind, for each file mode and for a file with ACL entries:
// owner, group, mode and the whole access ACL stay byte for byte.
TEST_F(EditPermTest, AnEditKeepsOwnerGroupModeAndAccessAcl) {
  const TFileKind files[] = {
      {0600, ""}, {0640, ""}, {0644, ""}, {0664, ""}, {0640, "u::rw-,g::r--,o::---,u:nobody:r--,m::r--"}};
  // Which editor and folder kind had at least one file the check took.
  std::set<std::string> judged;
  int n = 0;
  for (const bool asRoot : {true, false}) {
    for (const TFolderKind& folder : FolderKinds()) {
      for (const TFileKind& file : files) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.Mode));
        SCOPED_TRACE(std::string(asRoot ? "root" : "an ordinary account") + ", folder " + folder.What + ", file " +
                     mode + (file.Entries.empty() ? "" : " with " + file.Entries));
        const TAccount editor = asRoot ? TAccount{} : User(folder.Setgid);
        const std::string cfg = MakeConfig("e" + std::to_string(++n), editor.Uid, folder, file, editor.Gid);
        if (cfg.empty()) GTEST_SKIP() << "no ACLs on this file system";
        const std::string before = Look(cfg);
        const std::string value = "pw" + std::to_string(n);
        const std::string result = EditAs(editor, cfg, value);
        if (result.starts_with("refused by the check: ")) continue;  // the program would not edit it
        judged.insert(std::string(asRoot ? "root" : "user") + " in " + folder.What);
        EXPECT_EQ(result, "edited");
        EXPECT_EQ(Look(cfg), before);
        std::u16string text;
        EXPECT_EQ(GetConfigParameter(DecodeUtf8(cfg), u"Auth", u"Password", text), kParamOk);
        EXPECT_EQ(EncodeUtf8(text), value);
        EXPECT_EQ(StagingLeft(cfg.substr(0, cfg.rfind('/'))), std::vector<std::string>{});
      }
    }
  }
  // No folder kind goes unjudged for either editor.
  EXPECT_EQ(judged.size(), 2 * FolderKinds().size());
}

// An account the folder would let read new files (a member of a setgid
// folder's group, a default ACL's user) cannot read the edited file, as it
// could not read it before.
TEST_F(EditPermTest, WhoCouldNotReadTheFileBeforeCannotReadItAfter) {
  const TAccount member{reader_.Uid(), reader_.Gid(), {shared_.Gid()}};
  const TAccount nobody{65534, 65534, {}};
  const TAccount reader{reader_.Uid(), reader_.Gid(), {}};
  const std::string x = std::to_string(reader_.Uid());
  struct TCase {
    std::string What;
    bool AsRoot;
    TFolderKind Folder;
    TAccount Reader;
  } cases[] = {
      {"root's file in a setgid folder, read by a member of its group", true, {"setgid", true, ""}, member},
      {"a user's file in its setgid folder, read by a member of its group", false, {"setgid", true, ""}, member},
      {"root's file under d:u:nobody:r, read by nobody",
       true,
       {"d:u:nobody:r", false, "u::rwx,g::r-x,o::r-x,u:nobody:r--,m::r-x"},
       nobody},
      {"a user's file under d:u:X:r, read by X",
       false,
       {"d:u:X:r", false, "u::rwx,g::r-x,o::r-x,u:" + x + ":r--,m::r-x"},
       reader},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const TAccount editor = c.AsRoot ? TAccount{} : User(c.Folder.Setgid);
    const std::string cfg = MakeConfig("r" + std::to_string(++n), editor.Uid, c.Folder, {0640, ""}, editor.Gid);
    if (cfg.empty()) GTEST_SKIP() << "no ACLs on this file system";
    const auto read = [&] {
      return SaidAs(c.Reader, [&]() -> std::string {
        const int fd = ::open(cfg.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd >= 0 ? "read" : std::strerror(errno);
      });
    };
    ASSERT_EQ(read(), std::strerror(EACCES)) << "the reader must reach the folder but not the file";
    ASSERT_EQ(EditAs(editor, cfg, "n3w"), "edited");
    EXPECT_EQ(read(), std::strerror(EACCES)) << Look(cfg);
  }
}

// An ordinary account's own file whose group is one the account is not in
// (root gave it so): the new file could not get that group, so the edit is
// refused, naming the file and the group, and nothing changes.
TEST_F(EditPermTest, AnEditThatCannotKeepTheGroupIsRefusedAndChangesNothing) {
  const TAccount editor = User(false);
  const std::string cfg = MakeConfig("g", editor.Uid, {"plain", false, ""}, {0640, ""}, shared_.Gid());
  const std::string before = Look(cfg);
  const std::string result = EditAs(editor, cfg, "n3w");
  EXPECT_TRUE(result.starts_with("thrown: ") || result.starts_with("failed with 2: ")) << result;
  EXPECT_NE(result.find(cfg), std::string::npos) << result;
  EXPECT_TRUE(result.find(shared_.Name()) != std::string::npos ||
              result.find(std::to_string(shared_.Gid())) != std::string::npos)
      << result;
  EXPECT_EQ(ReadWholeFile(cfg), kConfig);
  EXPECT_EQ(Look(cfg), before);
  EXPECT_EQ(StagingLeft(dir_ / "g"), std::vector<std::string>{});
}

}  // namespace
