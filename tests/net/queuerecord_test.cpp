/*
 * Checks what a queue releases when it is destroyed. Three records go in and one comes out, and
 * the inner scope then ends both the popped record and the queue before the object count and the
 * two descriptors are examined.
 */
#include "net/queuerecord.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

struct Tracked : TZOLQueueObject {
  explicit Tracked(int* n) : alive(n) { ++*alive; }
  ~Tracked() override { --*alive; }
  int* alive;
};

// F_GETFD changes nothing and fails once the number is no longer an open descriptor.
bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(QueueRecord, QueueReleasesObjectsAndOwnedSocketsOnlyForSocketCodes) {
  int alive = 0;
  int owned = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int notOwned = open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    TZOLCLIManagerQueue q(32);
    auto a = std::make_unique<TZOLCLIManagerQueueRecord>();
    a->Code = 25;
    a->Obj = std::make_unique<Tracked>(&alive);
    q.Push(std::move(a));
    auto b = std::make_unique<TZOLCLIManagerQueueRecord>();
    b->Code = 40;
    b->SocketHandle = owned;
    q.Push(std::move(b));
    auto c = std::make_unique<TZOLCLIManagerQueueRecord>();
    c->Code = 23;
    c->SocketHandle = notOwned;  // not owned by this code
    q.Push(std::move(c));
    EXPECT_EQ(alive, 1);
    // The first record pushed comes out first, so its object dies with this local, while codes 40
    // and 23 are still queued when q is destroyed.
    auto first = q.Pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Code, 25);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_FALSE(FdOpen(owned));
  EXPECT_TRUE(FdOpen(notOwned));
  close(notOwned);
}

TEST(QueueRecord, EmptyQueuePopsNothing) {
  TZOLCLIManagerQueue q(16);
  EXPECT_EQ(q.Pop(), nullptr);
}

}  // namespace
