/*
 * Tests Error chains, the Result propagation macros and panic_text. An Error starts as its root
 * cause and each context call adds an outer message; to_string joins the chain outermost first
 * with ": ", except after a message that already ends in ": ", which the next text follows
 * directly.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenvara {
namespace {

TEST(Error, ChainPrintsOutermostFirstJoinedByColon) {
  Error e = Error("disk full").context("Failed to write config").context("Failed to save");
  EXPECT_EQ(e.to_string(), "Failed to save: Failed to write config: disk full");
  EXPECT_EQ(e.message(), "Failed to save");
  EXPECT_EQ(e.root_cause(), "disk full");
  ASSERT_EQ(e.chain().size(), 3u);
}

TEST(Error, MessageEndingInColonSpaceTakesTheNextTextDirectly) {
  Error e = Error("boom").context("Panic: ").context("Outer");
  EXPECT_EQ(e.to_string(), "Outer: Panic: boom");
  EXPECT_EQ(join_error_chain({"While dropping capture provider: ", "gone"}),
            "While dropping capture provider: gone");
  EXPECT_EQ(join_error_chain({"only"}), "only");
  EXPECT_EQ(join_error_chain({"a: ", "b: ", "c"}), "a: b: c");
}

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}

Result<int> doubled(int v) {
  // On failure the macro returns from doubled with "Failed to double" added above the error; on
  // success it binds the value to x.
  QV_TRY_ASSIGN_CTX(int x, parse_positive(v), "Failed to double");
  return x * 2;
}

Result<void> check(int v) {
  // check adds its own context before QV_TRY propagates, so check(-1) carries three messages:
  // check's, doubled's and the root cause.
  QV_TRY(doubled(v).context("Failed to check"));
  return ok();
}

TEST(Result, PropagatesValuesAndAddsContextOnTheWayOut) {
  auto good = doubled(4);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 8);

  auto bad = check(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Failed to check: Failed to double: not positive");
  EXPECT_TRUE(check(3).ok());
}

TEST(Panic, TextComesFromWhatStringOrUnknown) {
  auto capture = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      // Worked cases below: what() for std exceptions and panic, the text of a thrown std::string
      // or string literal, and "<unknown>" for any other type or a null exception pointer.
      return panic_text(std::current_exception());
    }
    return std::string("not thrown");
  };
  EXPECT_EQ(capture([] { throw std::runtime_error("bad thing"); }), "bad thing");
  EXPECT_EQ(capture([] { panic("explicit"); }), "explicit");
  EXPECT_EQ(capture([] { throw std::string("a string"); }), "a string");
  EXPECT_EQ(capture([] { throw "a literal"; }), "a literal");
  EXPECT_EQ(capture([] { throw 42; }), "<unknown>");
  EXPECT_EQ(panic_text(nullptr), "<unknown>");
}

}  // namespace
}  // namespace quenvara
