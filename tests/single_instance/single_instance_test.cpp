#include "single_instance.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

namespace quenvara {
namespace {

// A lock name of this test run only, so tests never meet each other or a
// running program.
std::string unique_name() {
  std::random_device device;
  return "Quenvara_Test_" + std::to_string(::getpid()) + "_" + std::to_string(device());
}

bool acquired(const Result<std::optional<SingleInstanceGuard>>& result) {
  EXPECT_TRUE(result.ok()) << result.error().to_string();
  return result.ok() && result->has_value();
}

TEST(SingleInstance, SecondGuardIsRefusedUntilTheFirstIsReleased) {
  const std::string name = unique_name();
  auto first = acquire_single_instance_guard(name);
  ASSERT_TRUE(acquired(first));
  EXPECT_FALSE(acquired(acquire_single_instance_guard(name)));
  EXPECT_TRUE(acquired(acquire_single_instance_guard(unique_name())));  // other names are independent

  SingleInstanceGuard moved = std::move(**first);
  first = std::optional<SingleInstanceGuard>();
  EXPECT_FALSE(acquired(acquire_single_instance_guard(name)));  // the moved guard still holds it
  { SingleInstanceGuard released = std::move(moved); }
  EXPECT_TRUE(acquired(acquire_single_instance_guard(name)));
}

// Another process holds the lock until it is killed; the kernel releases it.
TEST(SingleInstance, LockOfAKilledProcessIsReleased) {
  const std::string name = unique_name();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto guard = acquire_single_instance_guard(name);
    const char status = guard.ok() && guard->has_value() ? 'y' : 'n';
    if (::write(ready[1], &status, 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char status = 0;
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(status, 'y');

  EXPECT_FALSE(acquired(acquire_single_instance_guard(name)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(acquired(acquire_single_instance_guard(name)));
}

TEST(SingleInstance, OverlongNameIsAnError) {
  auto result = acquire_single_instance_guard(std::string(200, 'x'));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "File name too long");
}

}  // namespace
}  // namespace quenvara
