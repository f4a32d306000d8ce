/*
 * Checks that GraphicsEnvironment::get builds one environment with an EGL display and returns that
 * same object on later calls and through instance(), and that adapter enumeration yields named
 * devices.
 */
#include <gtest/gtest.h>

#include "environment/graphics_environment.hpp"

namespace quenvara {
namespace {

TEST(GraphicsEnvironment, CreatedOnceAndKept) {
  auto first = GraphicsEnvironment::get();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_NE((*first)->egl_display(), nullptr);
  auto second = GraphicsEnvironment::get();
  ASSERT_TRUE(second.ok());
  // The same pointer both times shows that the second get reused the first environment.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(&GraphicsEnvironment::instance(), *first);
}

TEST(GraphicsAdapters, EveryDeviceHasAName) {
  auto adapters = get_adapter_descriptions();
  ASSERT_TRUE(adapters.ok()) << adapters.error().to_string();
  ASSERT_FALSE(adapters->empty());  // Mesa always offers its software device
  for (const auto& adapter : *adapters) EXPECT_FALSE(adapter.name.empty());
}

}  // namespace
}  // namespace quenvara
