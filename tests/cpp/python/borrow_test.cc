/*
 * Exercises BorrowGuard, which takes a shared or exclusive borrow on a BorrowFlag at construction
 * and gives it back at the end of its scope. The flag is the only state the guards share: it
 * counts shared holders upwards, reads -1 under an exclusive one and returns to 0 when no borrow
 * is left. A guard that could not borrow reports held() as false and carries the reason in
 * conflict().
 */
#include "python/borrow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvane::python {
namespace {

TEST(BorrowTest, SharedBorrowsCoexistAndBlockExclusive) {
  BorrowFlag flag{0};
  {
    BorrowGuard a(flag, BorrowMode::kShared);
    BorrowGuard b(flag, BorrowMode::kShared);
    ASSERT_TRUE(a.held());
    ASSERT_TRUE(b.held());
    EXPECT_EQ(2, flag.load());
    BorrowGuard writer(flag, BorrowMode::kExclusive);
    EXPECT_FALSE(writer.held());
    EXPECT_EQ(ErrorKind::kRuntime, writer.conflict().kind());
    EXPECT_EQ("Already borrowed", writer.conflict().message());
    EXPECT_EQ(2, flag.load());  // a failed borrow changes nothing
  }
  EXPECT_EQ(0, flag.load());
}

TEST(BorrowTest, ExclusiveBorrowBlocksEverything) {
  BorrowFlag flag{0};
  {
    BorrowGuard writer(flag, BorrowMode::kExclusive);
    ASSERT_TRUE(writer.held());
    EXPECT_EQ(-1, flag.load());
    BorrowGuard reader(flag, BorrowMode::kShared);
    EXPECT_FALSE(reader.held());
    EXPECT_EQ("Already mutably borrowed", reader.conflict().message());
    BorrowGuard second(flag, BorrowMode::kExclusive);
    EXPECT_FALSE(second.held());
    // The message follows the mode asked for, not the mode held: a refused exclusive borrow says
    // this under readers and under a writer alike.
    EXPECT_EQ("Already borrowed", second.conflict().message());
  }
  EXPECT_EQ(0, flag.load());
}

TEST(BorrowTest, MovedGuardReleasesOnce) {
  BorrowFlag flag{0};
  {
    BorrowGuard a(flag, BorrowMode::kShared);
    BorrowGuard b(std::move(a));
    // The moved-from guard must let go of its claim, or both destructors would release and the
    // flag would end at -1 instead of 0.
    EXPECT_FALSE(a.held());
    EXPECT_TRUE(b.held());
  }
  EXPECT_EQ(0, flag.load());
}

TEST(BorrowTest, ConcurrentBorrowersNeverOverlapAWriter) {
  // Readers and writers race on one counter: a writer must never see a reader inside, and the
  // counter must come back to 0.
  BorrowFlag flag{0};
  std::atomic<int> readers_inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 4 write and the other six read.
      const BorrowMode mode = t % 4 == 0 ? BorrowMode::kExclusive : BorrowMode::kShared;
      for (int i = 0; i < 20000; ++i) {
        BorrowGuard guard(flag, mode);
        if (!guard.held()) continue;
        if (mode == BorrowMode::kShared) {
          readers_inside.fetch_add(1);
          // The count drops before the guard's destructor runs, so a nonzero count proves that a
          // shared borrow is still live.
          readers_inside.fetch_sub(1);
        } else if (readers_inside.load() != 0) {
          overlap = true;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(0, flag.load());
}

}  // namespace
}  // namespace orvane::python
