// The trust check from many threads at once: hooks start on several
// threads, and the group check walks the password database, whose position
// the whole process shares.
#include "base/trustedpath.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/file_test_util.h"

namespace {

// The group whose first member other than root comes last in the password
// database, as a primary group only (no listed members): the walk that
// finds it is as long as it can be. 0 when there is none. The accounts that
// other tests add and remove meanwhile ("zol...") are passed over.
gid_t GroupFoundLast() {
  std::map<gid_t, int> first;
  int index = 0;
  ::setpwent();
  while (const struct passwd* pw = ::getpwent()) {
    ++index;
    if (pw->pw_uid != 0 && std::string(pw->pw_name).rfind("zol", 0) != 0 && first.count(pw->pw_gid) == 0)
      first[pw->pw_gid] = index;
  }
  ::endpwent();
  gid_t best = 0;
  int bestIndex = 0;
  for (const auto& [gid, at] : first) {
    const struct group* gr = ::getgrgid(gid);
    if (gid == 0 || at <= bestIndex || (gr != nullptr && gr->gr_mem != nullptr && gr->gr_mem[0] != nullptr)) continue;
    best = gid;
    bestIndex = at;
  }
  return best;
}

// Every check of a file writable by such a group finds that group's member,
// however many threads walk the database meanwhile.
TEST(CheckTrustedFile, ThreadsCheckingAtOnceEachFindTheGroupsMember) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another group";
  const gid_t gid = GroupFoundLast();
  if (gid == 0) GTEST_SKIP() << "no group with a member found by its primary group only";
  TTestDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string file = dir / "hook";
  WriteWholeFile(file, "#!/bin/sh\n");
  ASSERT_EQ(::chown(file.c_str(), 0, gid), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0775), 0);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        std::string reason;
        if (CheckTrustedFile(file, reason) == 0) taken.fetch_add(1);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(taken.load(), 0);
}

}  // namespace
