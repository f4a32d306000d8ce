/*
 * Tests AtomicShared, a slot holding a shared_ptr. load hands out a snapshot that stays valid
 * after store or swap replace it, swap returns the pointer it replaced, and a default-built slot
 * loads null. The second test runs three readers against 20000 stores.
 */
#include "util/atomic_shared.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quenvara {
namespace {

struct Pair {
  int a;
  int b;
};

TEST(AtomicSharedTest, LoadStoreSwap) {
  AtomicShared<Pair> slot(std::make_shared<Pair>(Pair{1, 1}));
  auto first = slot.load();
  slot.store(std::make_shared<Pair>(Pair{2, 2}));
  EXPECT_EQ(first->a, 1);  // a snapshot stays valid after replacement
  auto previous = slot.swap(std::make_shared<Pair>(Pair{3, 3}));
  EXPECT_EQ(previous->a, 2);
  EXPECT_EQ(slot.load()->a, 3);
  AtomicShared<Pair> empty;
  EXPECT_EQ(empty.load(), nullptr);
}

TEST(AtomicSharedTest, ReadersNeverSeeAPartlyWrittenObject) {
  AtomicShared<Pair> slot(std::make_shared<Pair>(Pair{0, 0}));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto p = slot.load();
        // Every stored Pair has a equal to b, so an unequal pair would mean a reader saw an object
        // while it was being written.
        if (p->a != p->b) ++torn;
      }
    });
  }
  for (int i = 1; i <= 20000; ++i) slot.store(std::make_shared<Pair>(Pair{i, i}));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(slot.load()->a, 20000);
}

}  // namespace
}  // namespace quenvara
