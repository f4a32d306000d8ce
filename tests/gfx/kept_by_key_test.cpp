#include "gfx/kept_by_key.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gfx::detail {
namespace {

std::vector<uint8_t> key_of(const std::string& text) { return {text.begin(), text.end()}; }

// Values are found only under their own key and hash; keeping under a key
// replaces what it held; past the count the least recently used go first.
TEST(KeptByKey, FindsByKeyReplacesAndDropsTheLeastRecentlyUsed) {
  KeptByKey<int> kept(3, 400);
  kept.keep(1, key_of("a"), 10, 10);
  kept.keep(2, key_of("b"), 20, 10);
  EXPECT_EQ(kept.find(1, key_of("a")), 10);
  EXPECT_EQ(kept.find(2, key_of("a")), std::nullopt) << "another hash";
  EXPECT_EQ(kept.find(1, key_of("b")), std::nullopt) << "another key under the same hash";

  kept.keep(2, key_of("b"), 21, 10);
  EXPECT_EQ(kept.find(2, key_of("b")), 21) << "kept in place of the first";

  // "a" used last: a fourth value drops the oldest other one ("b").
  kept.keep(3, key_of("c"), 30, 10);
  EXPECT_EQ(kept.find(1, key_of("a")), 10);
  kept.keep(4, key_of("d"), 40, 10);
  EXPECT_EQ(kept.find(2, key_of("b")), std::nullopt);
  EXPECT_EQ(kept.find(1, key_of("a")), 10);
  EXPECT_EQ(kept.find(3, key_of("c")), 30);
  EXPECT_EQ(kept.find(4, key_of("d")), 40);
}

// Past the bytes (keys included) the least recently used go until the rest
// fit; a value over a quarter of the budget is not kept.
TEST(KeptByKey, DropsTheLeastRecentlyUsedUntilTheRestFitTheBytes) {
  KeptByKey<int> kept(10, 400);
  for (int i = 0; i < 4; ++i) kept.keep(uint64_t(i), key_of(std::to_string(i)), i, 99);  // 100 bytes with the key
  EXPECT_EQ(kept.find(0, key_of("0")), 0) << "400 bytes fit";
  kept.keep(4, key_of("4"), 4, 99);
  EXPECT_EQ(kept.find(1, key_of("1")), std::nullopt) << "the least recently used went";
  for (int i : {0, 2, 3, 4}) EXPECT_EQ(kept.find(uint64_t(i), key_of(std::to_string(i))), i);

  kept.keep(5, key_of("5"), 5, 100);  // 101 bytes: over a quarter of 400
  EXPECT_EQ(kept.find(5, key_of("5")), std::nullopt);
  for (int i : {0, 2, 3, 4}) EXPECT_EQ(kept.find(uint64_t(i), key_of(std::to_string(i))), i) << "nothing dropped for it";
}

}  // namespace
}  // namespace gfx::detail
