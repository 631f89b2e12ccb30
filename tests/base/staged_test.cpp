/*
 * Checks the replacement of files through private staging directories: new content is written
 * beside or away from the target, then put in its place on commit or dropped on rollback.
 * TFileRewriteProtector is the short form, used as construct, write to StagedFileName, Commit,
 * with its destructor clearing the staging. The FileMover functions are the long form: create, add
 * a set with its file, CopyUp, MoveUp, then Commit or Rollback, with State telling how far the
 * mover got. The later tests kill a process in mid-transaction or plant look-alike folders, then
 * start another staging to see what its clean-up removes. The helpers there describe a directory
 * tree as text and capture standard error, so that before and after can be compared.
 */
#include "base/staged.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/fileops.h"
#include "base/paramedit.h"
#include "base/paths.h"
#include "support/file_test_util.h"

namespace {

ino_t InodeOf(const std::string& path) {
  // Gives 0 when stat fails. The number tells the old file itself from a copy with the same text,
  // which a comparison of contents cannot do.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(RewriteProtector, ReplacesTheFileKeepingItsMode) {
  TTestDir dir;
  std::string cfg = dir / "zol.cfg";
  WriteWholeFile(cfg, "old");
  ::chmod(cfg.c_str(), 0600);
  {
    TFileRewriteProtector p(cfg, dir.path());
    // rfind with start position 0 can match nowhere but at the beginning, so this is a "starts
    // with" test; the rest of the name varies from run to run.
    EXPECT_EQ(p.StagedFileName.rfind(dir.path() + "/.tmp$", 0), 0u) << p.StagedFileName;
    WriteWholeFile(p.StagedFileName, "new");
    ::chmod(p.StagedFileName.c_str(), 0644);
    // The staged file was just set to 0644, so the 0600 expected below has to come from the file
    // being replaced.
    p.Commit();
  }
  EXPECT_EQ(ReadWholeFile(cfg), "new");
  EXPECT_EQ(FileMode(cfg), 0600u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"zol.cfg"});
}

TEST(RewriteProtector, RootReplacingAnotherUsersFileLeavesItThatUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TTestDir dir;
  std::string cfg = dir / "zol.cfg";
  WriteWholeFile(cfg, "old");
  // With mode 0600 the owner alone has access, so a replacement that stayed root's would lock out
  // the account that owned the old file.
  ASSERT_EQ(::chown(cfg.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
  {
    TFileRewriteProtector p(cfg, dir.path());
    WriteWholeFile(p.StagedFileName, "new");
    p.Commit();
  }
  struct stat st;
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);  // the service that reads it still can
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadWholeFile(cfg), "new");
}

TEST(RewriteProtector, DestroyedWithoutCommitLeavesTheTargetAndNoStaging) {
  // Staging goes to a second folder here, so leftovers of the staging and changes beside the
  // target are checked apart.
  TTestDir dir, temp;
  std::string cfg = dir / "zol.cfg";
  WriteWholeFile(cfg, "old");
  {
    TFileRewriteProtector p(cfg, temp.path());
    WriteWholeFile(p.StagedFileName, "new");
    // Fatal on purpose: the next lines index the first entry, which must exist.
    ASSERT_EQ(Entries(temp.path()).size(), 1u);
    struct stat st;
    ASSERT_EQ(::stat((temp / Entries(temp.path())[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // staging is private
  }
  EXPECT_EQ(ReadWholeFile(cfg), "old");
  EXPECT_TRUE(Entries(temp.path()).empty());
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"zol.cfg"});
}

TEST(RewriteProtector, NewSecretFileIsPrivateAndRollbackRemovesIt) {
  TTestDir dir;
  // The folder "sub" does not exist yet, so the transaction has to create the target's directory
  // too.
  std::string cache = dir / "sub/pw.cache";
  // With a mask of 0 nothing is taken off a requested mode, so the 0600 found later is the work of
  // TStagedMode::Private and not of the caller's mask.
  mode_t old = ::umask(0);
  {
    TFileRewriteProtector p(cache, dir.path(), TStagedMode::Private);
    WriteWholeFile(p.StagedFileName, "pw");
    p.Commit();
  }
  ::umask(old);
  EXPECT_EQ(ReadWholeFile(cache), "pw");
  EXPECT_EQ(FileMode(cache), 0600u);

  std::string fresh = dir / "fresh.cfg";
  TFileMoverData* m = FileMoverCreate("ZOL", dir.path());
  TFileMoverGuard guard(m);
  TFileMoverSync* s = FileMoverAddSynchro(m, dir.path());
  WriteWholeFile(FileMoverAddMasterFile(s, "fresh.cfg"), "x");
  FileMoverCopyUp(m);
  FileMoverMoveUp(m);
  EXPECT_EQ(ReadWholeFile(fresh), "x");
  // MoveUp has already put the file in place, but there was no old one to bring back, so undoing
  // means deleting it. State 3 is the rolled-back state.
  FileMoverRollback(m);
  EXPECT_FALSE(PathExists(fresh));
  EXPECT_EQ(m->State, 3);
}

TEST(RewriteProtector, ReadersNeverSeeAMissingOrPartialFileEvenWhenTheWriterIsKilled) {
  TTestDir dir;
  std::string cfg = dir / "zol.cfg";
  const size_t size = 64 * 1024;
  WriteWholeFile(cfg, std::string(size, 'A'));
  // The lambda is mutable so that i lives on between rounds: ++i gives 1, hence 'A', then 2, hence
  // 'B'. The two versions have equal length and differ in every byte, which makes a mixture
  // visible.
  TChildLoop writer([&, i = 0]() mutable {
    TFileRewriteProtector p(cfg, dir.path());
    WriteWholeFile(p.StagedFileName, std::string(size, ++i % 2 ? 'A' : 'B'));
    p.Commit();
  });
  int bad = 0;
  // Reads go on for a while and until the writer replaced the file a few
  // times, or the race was never run.
  const long rounds = 10;
  // The loop lasts at least 300 ms and goes on until the writer has done 10 rounds, but gives up
  // 10 s after that first mark so that a stuck writer cannot hang the test.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  auto limit = until + std::chrono::seconds(10);
  while ((std::chrono::steady_clock::now() < until || writer.Rounds() < rounds) &&
         std::chrono::steady_clock::now() < limit) {
    std::string content = ReadWholeFile(cfg);
    // A whole version is 65536 bytes of one letter. The size is compared first, so a short read
    // counts as bad without a look at its letters; a full-sized mix of A and B fails the second
    // half.
    if (content.size() != size || content.find_first_not_of(content[0]) != std::string::npos) ++bad;
  }
  EXPECT_GE(writer.Rounds(), rounds);
  EXPECT_TRUE(writer.Stop());
  EXPECT_EQ(bad, 0);
  // One more read after the writer was stopped: whatever step it had reached, the target must be
  // one complete version.
  std::string last = ReadWholeFile(cfg);
  ASSERT_EQ(last.size(), size);
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
}

// Two target folders, each with an old file and a staged new one, in a single transaction that has
// not yet run CopyUp. Two sets are needed so that a failure can hit the second after the first was
// dealt with.
class MoverTwoTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& d : {dir / "t1", dir / "t2"}) {
      ::mkdir(d.c_str(), 0755);
      WriteWholeFile(d + "/f.cfg", "old " + d);
    }
    // Kept so that a rollback can be shown to bring back the very file that was there, not a
    // rewritten copy.
    ino1 = InodeOf(dir / "t1/f.cfg");
    m = FileMoverCreate("ZOL", dir.path());
    s1 = FileMoverAddSynchro(m, dir / "t1");
    s2 = FileMoverAddSynchro(m, dir / "t2");
    WriteWholeFile(FileMoverAddMasterFile(s1, "f.cfg"), "new 1");
    WriteWholeFile(FileMoverAddMasterFile(s2, "f.cfg"), "new 2");
  }
  // The mover is freed here and not in the tests, which leave it either committed or rolled back.
  void TearDown() override { FileMoverFree(m); }

  void ExpectOldFilesAndNoStaging() {
    // The slash binds tighter than the plus, so the expected text is "old " followed by the
    // folder's path, just as SetUp wrote it.
    EXPECT_EQ(ReadWholeFile(dir / "t1/f.cfg"), "old " + dir / "t1");
    EXPECT_EQ(ReadWholeFile(dir / "t2/f.cfg"), "old " + dir / "t2");
    EXPECT_EQ(InodeOf(dir / "t1/f.cfg"), ino1);
    EXPECT_EQ(Entries(dir / "t1"), std::vector<std::string>{"f.cfg"});
    EXPECT_EQ(Entries(dir / "t2"), std::vector<std::string>{"f.cfg"});
  }

  TTestDir dir;
  TFileMoverData* m = nullptr;
  // Both sets come from m and are never freed on their own; use them while m is alive.
  TFileMoverSync* s1 = nullptr;
  TFileMoverSync* s2 = nullptr;
  ino_t ino1 = 0;
};

TEST_F(MoverTwoTargets, ApplyReplacesEveryTarget) {
  FileMoverApply(m);
  // State 4 means committed. From here Commit is harmless but Rollback is refused, as the end of
  // this test shows.
  EXPECT_EQ(m->State, 4);
  EXPECT_EQ(ReadWholeFile(dir / "t1/f.cfg"), "new 1");
  EXPECT_EQ(ReadWholeFile(dir / "t2/f.cfg"), "new 2");
  EXPECT_EQ(Entries(dir / "t1"), std::vector<std::string>{"f.cfg"});
  EXPECT_EQ(Entries(dir.path()).size(), 2u);  // t1, t2: no staging left
  EXPECT_NO_THROW(FileMoverCommit(m));        // a second commit does nothing
  EXPECT_EQ(MessageOf([&] { FileMoverRollback(m); }), "File mover data are already commited");
}

TEST_F(MoverTwoTargets, FailureInTheMiddleOfMoveUpRestoresEveryOldFile) {
  FileMoverCopyUp(m);
  // The second set's new file vanishes after the first set was replaced.
  std::string lost = dir / "t2/" + s2->UniqueName + "/M/f.cfg";
  // After CopyUp the new file waits under M in a uniquely named folder inside the target
  // directory, and MoveUp takes it from there. The assertion makes sure that the unlink below hits
  // the file MoveUp needs.
  ASSERT_TRUE(PathExists(lost));
  ::unlink(lost.c_str());
  // MoveUp undoes its own work before the exception leaves it: State is already 3 although this
  // test never calls Rollback.
  EXPECT_THROW(FileMoverMoveUp(m), EFileException);
  EXPECT_EQ(m->State, 3);
  ExpectOldFilesAndNoStaging();
  EXPECT_EQ(Entries(dir.path()).size(), 2u);
  EXPECT_EQ(MessageOf([&] { FileMoverCommit(m); }), "Unable perform Commit after Rollback");
}

TEST_F(MoverTwoTargets, FailureInTheMiddleOfCopyUpRemovesEveryTree) {
  // The second target directory cannot be created: a file is in its way.
  s2->TargetDir = dir / "t1/f.cfg/t2";
  // t1/f.cfg is a regular file, so no directory can be made below it. As with MoveUp, the failing
  // call rolls back by itself.
  EXPECT_THROW(FileMoverCopyUp(m), EFileException);
  EXPECT_EQ(m->State, 3);
  ExpectOldFilesAndNoStaging();
  EXPECT_EQ(Entries(dir.path()).size(), 2u);
}

TEST_F(MoverTwoTargets, StatesAreEnforced) {
  // Still in the first state, where files may be added but nothing can be moved or committed.
  EXPECT_EQ(MessageOf([&] { FileMoverMoveUp(m); }), "Unable fullfil MoveUp without previous CopyUp");
  EXPECT_EQ(MessageOf([&] { FileMoverCommit(m); }), "Unable perform Commit without MoveUp");
  // A set takes one master file, and SetUp has given it f.cfg. The same call after CopyUp fails
  // with "Unable add file" instead, so the state is tested before the set's file.
  EXPECT_EQ(MessageOf([&] { FileMoverAddMasterFile(s1, "g"); }),
            "Master file is already set for Syncro=\"" + dir / "t1" + "\"");
  FileMoverCopyUp(m);
  EXPECT_EQ(MessageOf([&] { FileMoverCopyUp(m); }), "Unable do CopyUp procedure");
  EXPECT_EQ(MessageOf([&] { FileMoverAddSynchro(m, dir.path()); }), "Unable add synchro");
  EXPECT_EQ(MessageOf([&] { FileMoverAddMasterFile(s1, "g"); }), "Unable add file");
  FileMoverRollback(m);
  FileMoverRollback(m);  // nothing the second time
  ExpectOldFilesAndNoStaging();
}

TEST(FileMover, StagingOnAnotherFileSystemIsCopied) {
  TTestDir dir;
  struct stat a, b;
  // rename() cannot cross file systems, so the test needs staging and target on different devices.
  // The stat calls come first because the device numbers mean nothing unless both succeeded.
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  // The process id keeps test runs going on at the same time out of each other's staging folder.
  std::string temp = "/dev/shm/zolmover" + std::to_string(::getpid());
  ::mkdir(temp.c_str(), 0700);
  std::string cfg = dir / "zol.cfg";
  WriteWholeFile(cfg, "old");
  ::chmod(cfg.c_str(), 0640);
  {
    TFileRewriteProtector p(cfg, temp);
    WriteWholeFile(p.StagedFileName, "new");
    p.Commit();
  }
  // The new content had to be copied across, yet the target keeps its 0640 and neither file system
  // is left with an intermediate file.
  EXPECT_EQ(ReadWholeFile(cfg), "new");
  EXPECT_EQ(FileMode(cfg), 0640u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"zol.cfg"});
  EXPECT_TRUE(Entries(temp).empty());
  ::rmdir(temp.c_str());
}

TEST(FileMover, ChecksItsArguments) {
  TTestDir dir;
  // Blanks alone count as no directory, while blanks around a real path are trimmed, as the
  // TempDir check below shows.
  EXPECT_EQ(MessageOf([] { FileMoverCreate("x", "  "); }), "Temp directory must be specified");
  EXPECT_EQ(MessageOf([] { FileMoverCreate("x", "/a/../b"); }), "Relative path is not allowed: \"/a/../b\"");
  TFileMoverData* m = FileMoverCreate("x", " " + dir.path() + " ");
  EXPECT_EQ(m->TempDir, dir.path());
  EXPECT_EQ(MessageOf([&] { FileMoverAddSynchro(m, "/a/./b"); }), "Relative path is not allowed: \"/a/./b\"");
  TFileMoverSync* s = FileMoverAddSynchro(m, dir.path());
  // The name is joined to the target directory before the check, which is why the message shows
  // the full path with ".." inside it.
  EXPECT_EQ(MessageOf([&] { FileMoverAddMasterFile(s, "../x"); }),
            "Relative path is not allowed: \"" + dir.path() + "/../x\"");
  FileMoverFree(m);
  // FileMoverFree takes the pointer by reference and clears it, so the caller is not left with a
  // dangling one.
  EXPECT_EQ(m, nullptr);
  EXPECT_TRUE(Entries(dir.path()).empty());

  EXPECT_EQ(MessageOf([] { FileMoverCopyUp(nullptr); }), "Mover=NIL");
  EXPECT_EQ(MessageOf([] { FileMoverAddMasterFile(nullptr, "x"); }), "Syncro=NIL");
  TFileMoverData fake;
  // A context is recognised by its Tag. Neither 0 here nor 1 in the set below is accepted, and the
  // error comes back as a message before the otherwise unprepared struct is worked on.
  fake.Tag = 0;
  EXPECT_EQ(MessageOf([&] { FileMoverApply(&fake); }), "Invalid mover context");
  TFileMoverSync fakeSync;
  fakeSync.Tag = 1;
  EXPECT_EQ(MessageOf([&] { FileMoverAddMasterFile(&fakeSync, "x"); }), "Invalid syncro context");
}

// The access ACL at path as text ("u::rw-,g::r--,o::---"), or why not.
std::string AccessAclText(const std::string& path) {
  acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return "(none)";
  // Numeric ids keep the text independent of the machine's account names. The call gives null on
  // failure, from which no std::string may be built. The text is copied before acl_free releases
  // it.
  char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
  std::string result = text != nullptr ? text : "(none)";
  ::acl_free(text);
  ::acl_free(acl);
  return result;
}

// A folder that gives new files its group and a default ACL's entries: a
// rewrite gives the file back its group (root may) and its own access ACL,
// and a secret file none but the owner's.
TEST(RewriteProtector, TheFolderGivesTheNewFileNeitherItsGroupNorItsDefaultAcl) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TTestDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 0, 65534), 0);
  // The setgid bit (02000) makes new entries take the folder's group, 65534. Together with the
  // default ACL below, a newly created file starts with a group and a user entry that the old file
  // did not have.
  ASSERT_EQ(::chmod(dir.path().c_str(), 02770), 0);
  acl_t def = ::acl_from_text("u::rwx,u:65534:rw,g::rwx,m::rwx,o::---");
  ASSERT_NE(def, nullptr);
  const int rc = ::acl_set_file(dir.path().c_str(), ACL_TYPE_DEFAULT, def);
  ::acl_free(def);
  if (rc != 0) GTEST_SKIP() << "no ACLs on " << dir.path();
  for (const TStagedMode mode : {TStagedMode::KeepOld, TStagedMode::Private}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const std::string file = dir / "cache.dat";
    ::unlink(file.c_str());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    // The file just created took group 65534 from the folder, so it is set back to 0 to differ
    // from what a staged file would inherit.
    ASSERT_EQ(::fchown(fd, 0, 0), 0);
    ::close(fd);
    // Builds an ACL from the three mode classes alone, 0640 giving "u::rw-,g::r--,o::---", and so
    // drops the entries that the folder's default ACL added.
    acl_t own = ::acl_from_mode(0640);
    ASSERT_EQ(::acl_set_file(file.c_str(), ACL_TYPE_ACCESS, own), 0);
    ::acl_free(own);
    ASSERT_EQ(AccessAclText(file), "u::rw-,g::r--,o::---");
    {
      TFileRewriteProtector p(file, dir.path(), mode);
      WriteWholeFile(p.StagedFileName, "new");
      p.Commit();
    }
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 0u);
    // The old file let its group read. KeepOld carries that over, while Private takes it away even
    // though the file being replaced had it.
    EXPECT_EQ(AccessAclText(file), mode == TStagedMode::Private ? "u::rw-,g::---,o::---" : "u::rw-,g::r--,o::---");
    EXPECT_EQ(ReadWholeFile(file), "new");
  }
}

// A transaction killed in the middle leaves its staging directory (with a
// full copy of the file) behind; the next staging in that directory removes
// it, and only it: never a live transaction's, a link, or another name.
TEST(StagingDirs, LeftoversOfDeadTransactionsGoBeforeTheNextStaging) {
  TTestDir dir, elsewhere;
  const std::string cfg = dir / "cache.dat";
  WriteWholeFile(cfg, "old");
  // Sorted because a directory is listed in no fixed order and one of the names is random.
  auto stagingDirs = [&] {
    std::vector<std::string> names;
    for (const std::string& n : Entries(dir.path()))
      if (n.rfind(".tmp$", 0) == 0) names.push_back(n);
    std::sort(names.begin(), names.end());
    return names;
  };
  // A live transaction of this process, made long ago.
  TFileRewriteProtector live(cfg, dir.path());
  ASSERT_EQ(stagingDirs().size(), 1u);
  // The staged file lies under M in the staging directory, so cutting the path before "/M/" gives
  // the directory itself.
  const std::string liveDir = ExcludeSlashesA(live.StagedFileName.substr(0, live.StagedFileName.find("/M/")));
  struct timespec longAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  // Made an hour old, so that if it survives, it does so because its transaction is alive and not
  // because it looks recent.
  ASSERT_EQ(::utimensat(AT_FDCWD, liveDir.c_str(), longAgo, 0), 0);
  // A transaction whose process died after staging the new content.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto* p = new TFileRewriteProtector(cfg, dir.path());
    WriteWholeFile(p->StagedFileName, "secret copy");
    ::_exit(0);  // no destructor runs, as after kill -9
  }
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  // The child's own staging met the backdated live directory as well and left it, so both are
  // here.
  ASSERT_EQ(stagingDirs().size(), 2u);
  // Half-made ones: an old one goes, a fresh one may still be in the making.
  ASSERT_EQ(::mkdir((dir / ".tmp$OLD0000000").c_str(), 0700), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / ".tmp$OLD0000000").c_str(), longAgo, 0), 0);
  ASSERT_EQ(::mkdir((dir / ".tmp$NEW0000000").c_str(), 0700), 0);
  // Not ours: a link of our naming, other prefixes and other shapes of name.
  WriteWholeFile(elsewhere / "keep", "x");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / ".tmp$LINK000000").c_str()), 0);
  // A staging name is the prefix followed by ten capitals or digits. These have another prefix,
  // five characters, small letters or no leading dot. All are backdated, so it is their names and
  // not their age that must save them.
  for (const char* other : {".ZOL$OTHER00000", ".tmp$SHORT", ".tmp$lowercase0", "tmp$NOTHIDDEN0"}) {
    ASSERT_EQ(::mkdir((dir / other).c_str(), 0700), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / other).c_str(), longAgo, 0), 0);
  }

  {
    TFileRewriteProtector next(cfg, dir.path());
    WriteWholeFile(next.StagedFileName, "new");
    next.Commit();
  }
  EXPECT_EQ(ReadWholeFile(cfg), "new");
  // Missing from this list are the dead child's directory and the old half-made one, which the
  // clean-up took, and the staging of next, which went when its scope ended.
  std::vector<std::string> expected{liveDir.substr(liveDir.rfind('/') + 1), ".tmp$LINK000000", ".tmp$NEW0000000",
                                    ".tmp$SHORT", ".tmp$lowercase0"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stagingDirs(), expected);
  EXPECT_TRUE(PathExists(dir / ".ZOL$OTHER00000"));
  EXPECT_TRUE(PathExists(dir / "tmp$NOTHIDDEN0"));
  EXPECT_EQ(ReadWholeFile(elsewhere / "keep"), "x");
  // The live transaction's M folder must still be there, or it could no longer be written to and
  // committed.
  EXPECT_TRUE(PathExists(live.StagedFileName.substr(0, live.StagedFileName.rfind('/'))));
}

TEST(UniqueSubdir, NamesArePrivateAndHidden) {
  TTestDir dir;
  std::string name;
  int32_t counter = 7;
  CreateUniqueSubdirOrRaise(name, dir.path(), ".pre", counter);
  // The counter is passed by reference and goes up by one for the directory made.
  EXPECT_EQ(counter, 8);
  // A leading dot in the prefix is not doubled: ".pre" gives ".pre$" plus ten characters, 15 in
  // all. An empty prefix becomes ".TMP$" below.
  EXPECT_EQ(name.rfind(".pre$", 0), 0u) << name;
  EXPECT_EQ(name.size(), 5u + 10u);
  EXPECT_EQ(FileMode(dir / name), 0700u);
  ASSERT_EQ(TryCreateUniqueSubdir(name, dir.path(), "", counter), 0);
  EXPECT_EQ(name.rfind(".TMP$", 0), 0u);
  // The Try form hands back the errno value, 0 for success, where the OrRaise form throws.
  EXPECT_EQ(TryCreateUniqueSubdir(name, dir / "missing", "CCD", counter), ENOENT);
  EXPECT_THROW(CreateUniqueSubdirOrRaise(name, dir / "missing", "CCD", counter), EFileException);
  EXPECT_EQ(AsideFileName("/a/b.cfg", "U"), "/a/U.b.cfg");
}

// Every entry below root with its kind, owner, mode and content, in order:
// what a clean-up must leave whole.
std::string TreeText(const std::string& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  // The error_code forms do not throw: a root that is absent gives an empty text. Links to
  // directories are listed but not entered, so nothing outside root gets into the result.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st{};
    ::lstat(path.c_str(), &st);
    // lstat describes a link itself rather than what it points to. The link count is part of the
    // line so that a hard link added or removed elsewhere shows up too.
    std::string line = path.substr(root.size()) + " " + std::to_string(st.st_mode) + " " +
                       std::to_string(st.st_uid) + " " + std::to_string(st.st_nlink);
    // Regular files alone are read, since opening a FIFO that has no writer would block.
    if (S_ISREG(st.st_mode)) line += " " + ReadWholeFile(path);
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

void Backdate(const std::string& path) {
  struct timespec longAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  // Sets the time of a link itself, not of its target. A failed ASSERT leaves just this function,
  // so the caller carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), longAgo, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A staging directory's layout at path, private, as a transaction makes it.
void MakeLayout(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // M takes staged new files and OM the old ones; the rows below treat a file in S as foreign.
  for (const char* sub : {"M", "S", "OM", "OS"}) ASSERT_EQ(::mkdir((path + "/" + sub).c_str(), 0700), 0);
}

// What standard error gets while body runs.
std::string StderrOf(const std::function<void()>& body) {
  TTestDir dir;
  const std::string file = dir / "stderr";
  // Swapping descriptor 2 itself catches output however it is written. The saved copy is put back
  // after body, so body has to return normally. The result is read before dir is destroyed and
  // takes the file with it.
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return ReadWholeFile(file);
}

// One planted folder and its expected fate: Removed means it goes silently, otherwise it must stay
// unchanged and be named on standard error. Rows with NeedsRoot are passed over for other
// accounts.
struct TStaleRow {
  const char* Name;
  bool Removed;
  bool NeedsRoot;
  // Makes the folder at path beside target (the file the staging is for),
  // with elsewhere a folder of the test's outside.
  std::function<void(const std::string& path, const std::string& target, const std::string& elsewhere)> Make;
};

// Another account that may add to (or rename in) a folder can give any
// folder a staging name; the clean-up before the next staging removes only
// what a killed transaction of this program leaves, and names the rest.
class StaleStaging : public ::testing::TestWithParam<const char*> {};

TEST_P(StaleStaging, OnlyWhatAKilledTransactionLeftIsRemoved) {
  const std::string prefix = GetParam();
  // Compares the text, as prefix is a std::string. It picks the code under test: configuration
  // edits through SetConfigParameter, or plain rewrites through TFileRewriteProtector.
  const bool edit = prefix == kConfigStagingPrefix;
  const std::vector<TStaleRow> rows = {
      {"left by a killed transaction", true, false,
       [&](const std::string& path, const std::string& target, const std::string&) {
         // Killed after the new content was staged: no destructor runs.
         const pid_t pid = ::fork();
         if (pid == 0) {
           if (edit) {
             const int folder = ::open(DirOfPathA(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
             auto* r = new TFolderRewrite(folder, FileOfPathA(target), DirOfPathA(target), prefix);
             [[maybe_unused]] const ssize_t n = ::write(r->Fd(), "copy", 4);
           } else {
             auto* p = new TFileRewriteProtector(target, DirOfPathA(target));
             WriteWholeFile(p->StagedFileName, "copy");
           }
           ::_exit(0);
         }
         ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
         for (const std::string& n : Entries(DirOfPathA(target))) {
           if (n.rfind("." + prefix + "$", 0) == 0) {
             // The child's staging has a random name, so it is moved to the fixed one that the
             // checks look for.
             ASSERT_EQ(::rename((IncludeSlashA(DirOfPathA(target)) + n).c_str(), path.c_str()), 0);
           }
         }
       }},
      {"a killed rewrite's backup link of the file beside it", true, false,
       [](const std::string& path, const std::string& target, const std::string&) {
         MakeLayout(path);
         // The target now has two links, but the second is under its own name in OM and leads to
         // the file beside the staging. That is how a backup looks, so the link count alone must
         // not keep the folder.
         ASSERT_EQ(::link(target.c_str(), (path + "/OM/" + FileOfPathA(target)).c_str()), 0);
       }},
      {"this account's folder with other content", false, false,
       [](const std::string& path, const std::string&, const std::string&) {
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         WriteWholeFile(path + "/k1", "key one");
         WriteWholeFile(path + "/k2", "key two");
       }},
      {"another account's folder", false, true,
       [](const std::string& path, const std::string&, const std::string&) {
         MakeLayout(path);
         WriteWholeFile(path + "/M/x", "theirs");
         // The layout is right and the name fits; the owner is what rules this folder out.
         ASSERT_EQ(std::system(("chown -R nobody '" + path + "'").c_str()), 0);
       }},
      {"a folder open to others", false, false,
       [](const std::string& path, const std::string&, const std::string&) {
         MakeLayout(path);
         WriteWholeFile(path + "/M/x", "data");
         ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
       }},
      {"a folder holding a link", false, false,
       [](const std::string& path, const std::string&, const std::string& elsewhere) {
         MakeLayout(path);
         ASSERT_EQ(::symlink(elsewhere.c_str(), (path + "/M/x").c_str()), 0);
       }},
      {"a folder holding a FIFO", false, false,
       [](const std::string& path, const std::string&, const std::string&) {
         MakeLayout(path);
         ASSERT_EQ(::mkfifo((path + "/OM/x").c_str(), 0600), 0);
       }},
      {"a folder holding a file with two links", false, false,
       [](const std::string& path, const std::string&, const std::string& elsewhere) {
         MakeLayout(path);
         WriteWholeFile(elsewhere + "/precious", "precious");
         // Unlike the backup link above, the other name of this file is not the target beside the
         // staging, so it counts as somebody's data.
         ASSERT_EQ(::link((elsewhere + "/precious").c_str(), (path + "/OM/x").c_str()), 0);
       }},
      {"a file in a subfolder no transaction puts files in", false, false,
       [](const std::string& path, const std::string&, const std::string&) {
         MakeLayout(path);
         WriteWholeFile(path + "/S/c.cfg", "someone's");
       }},
      {"the layout with one extra file", false, false,
       [](const std::string& path, const std::string&, const std::string&) {
         MakeLayout(path);
         WriteWholeFile(path + "/M/x", "staged");
         WriteWholeFile(path + "/extra", "extra");
       }},
  };
  for (const TStaleRow& row : rows) {
    SCOPED_TRACE(row.Name);
    if (row.NeedsRoot && ::geteuid() != 0) continue;
    TTestDir dir, elsewhere;
    const std::string target = dir / "x.cfg";
    WriteWholeFile(target, "[Auth]\nPassword=old\n");
    // Ten capitals after the prefix give it the exact shape of a staging name, so the clean-up
    // cannot dismiss it by name.
    const std::string stale = dir / ("." + prefix + "$AAAAAAAAAA");
    row.Make(stale, target, elsewhere.path());
    // An ASSERT that fails inside Make returns from that lambda alone; without this check the test
    // would go on with a half-made folder.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(PathExists(stale));
    // Filling the folders has just renewed their times, and a recent one might be spared as still
    // in the making. Some rows have no M or OM, hence the test for existence.
    for (const std::string& sub : {std::string(), std::string("/M"), std::string("/OM")})
      if (PathExists(stale + sub)) Backdate(stale + sub);
    // The outside folder is recorded too, because two rows link to it and a clean-up that followed
    // a link would do its damage there.
    const std::string before = TreeText(stale), elsewhereBefore = TreeText(elsewhere.path());
    const auto next = [&] {
      if (edit) {
        std::u16string error;
        EXPECT_EQ(SetConfigParameter(SysToWide(target), u"Auth", u"Password", u"new", error), kParamOk)
            << WideToSys(error);
      } else {
        TFileRewriteProtector p(target, dir.path());
        WriteWholeFile(p.StagedFileName, "[Auth]\nPassword=new\n");
        p.Commit();
      }
    };
    // Run twice so that the second staging meets a kept folder again, which shows whether the
    // message is repeated.
    const std::string said = StderrOf([&] {
      next();
      next();
    });
    EXPECT_NE(ReadWholeFile(target).find("Password=new"), std::string::npos);
    EXPECT_EQ(TreeText(elsewhere.path()), elsewhereBefore);
    if (row.Removed) {
      EXPECT_FALSE(PathExists(stale));
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(TreeText(stale), before);
      // Named once, for its owner, however often the clean-up meets it.
      const std::string name = "\"" + stale + "\"";
      ASSERT_NE(said.find(name), std::string::npos) << said;
      // Searches again from one character past the first hit, so a second mention anywhere later
      // is found. The quotes in name make it match this exact path.
      EXPECT_EQ(said.find(name, said.find(name) + 1), std::string::npos) << said;
    }
    // Only the configuration, its lock and what was found stay.
    for (const std::string& n : Entries(dir.path()))
      EXPECT_TRUE(n == "x.cfg" || n == ".x.cfg.lock" || dir / n == stale) << n;
  }
}

// Runs the whole table once per prefix and uses the prefix as the test's name suffix. GoogleTest
// accepts letters, digits and underscores there, so a new prefix must keep to those.
INSTANTIATE_TEST_SUITE_P(Prefixes, StaleStaging, ::testing::Values(kConfigStagingPrefix, kRewriteStagingPrefix),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
