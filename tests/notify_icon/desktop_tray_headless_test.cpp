// The desktop's tray without any display (a program of its own: GTK is set up
// once per process): no icon can show, and the thread still runs until quit.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "notify_icon/notify_icon.hpp"
#include "waitable_log.hpp"
#include "util/log.hpp"

namespace quenvara::notify_icon {
namespace {

TEST(DesktopTray, WithoutADisplayTheThreadStillRunsUntilQuit) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto sink = std::make_shared<WaitableLog>();
  auto previous = log::set_sink(sink);
  auto [id_sender, id_receiver] = oneshot::channel<ThreadId>();
  auto [display_sender, display_receiver] = mpsc::channel<DisplayProcessMessage>();
  auto done = std::async(std::launch::async, [id = std::move(id_sender), sender = std::move(display_sender)]() mutable {
    return notify_icon_thread(std::move(id), std::move(sender));
  });
  auto id = id_receiver.receive();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(sink->wait_for("INFO Entering Windows message handling loop"));
  ASSERT_TRUE(thread_messages::post_quit(*id).ok());
  auto result = done.get();
  log::set_sink(previous);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  const auto lines = sink->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WARN Notify icon cannot be shown: GTK found no display"), lines.end());
}

}  // namespace
}  // namespace quenvara::notify_icon
