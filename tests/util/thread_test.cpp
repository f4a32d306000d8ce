/*
 * Checks that start_thread runs its body on an enabled alternate signal stack of at least 64 KiB.
 * It also checks that ThreadSignalStack installs a stack only when the thread has none, and
 * disables only the stack it installed.
 */
#include "util/thread.hpp"

#include <signal.h>

#include <gtest/gtest.h>

namespace {

struct SignalStackState {
  bool enabled = false;
  std::size_t size = 0;
};

SignalStackState current_signal_stack() {
  stack_t current{};
  EXPECT_EQ(::sigaltstack(nullptr, &current), 0);
  // Enabled means SS_DISABLE is clear in the flags that sigaltstack reports.
  return {(current.ss_flags & SS_DISABLE) == 0, current.ss_size};
}

TEST(StartThread, GivesTheBodyItsOwnSignalStack) {
  SignalStackState seen;
  quenvara::start_thread([&] { seen = current_signal_stack(); }).join();
  EXPECT_TRUE(seen.enabled);
  EXPECT_GE(seen.size, 64u * 1024u);
}

TEST(ThreadSignalStack, KeepsAStackTheThreadAlreadyHasAndSwitchesItsOwnOffAtTheEnd) {
  std::thread([] {
    ASSERT_FALSE(current_signal_stack().enabled);
    {
      quenvara::ThreadSignalStack outer;
      EXPECT_TRUE(outer.installed());
      const auto with_outer = current_signal_stack();
      {
        quenvara::ThreadSignalStack inner;
        // A stack is already active, so this guard installs nothing.
        EXPECT_FALSE(inner.installed());
      }
      // The inner guard did not take the outer one's stack away.
      const auto after_inner = current_signal_stack();
      EXPECT_TRUE(after_inner.enabled);
      EXPECT_EQ(after_inner.size, with_outer.size);
    }
    EXPECT_FALSE(current_signal_stack().enabled);
  }).join();
}

}  // namespace
