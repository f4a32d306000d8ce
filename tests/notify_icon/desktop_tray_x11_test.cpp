// The desktop's tray on a private X server without a session bus: the icon
// cannot show, which is logged once, and the thread still runs until quit.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/xvfb.hpp"
#include "notify_icon/notify_icon.hpp"
#include "waitable_log.hpp"
#include "util/log.hpp"

namespace quenvara::notify_icon {
namespace {

TEST(DesktopTray, WithoutASessionBusTheThreadLogsOnceAndEndsOnQuit) {
  testing::Xvfb server(640, 480, 800, 899);
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenvara-test-bus", 1);
  auto sink = std::make_shared<WaitableLog>();
  auto previous = log::set_sink(sink);

  auto [id_sender, id_receiver] = oneshot::channel<ThreadId>();
  auto [display_sender, display_receiver] = mpsc::channel<DisplayProcessMessage>();
  auto done = std::async(std::launch::async, [id = std::move(id_sender), sender = std::move(display_sender)]() mutable {
    return notify_icon_thread(std::move(id), std::move(sender));
  });
  auto id = id_receiver.receive();
  ASSERT_TRUE(id.has_value());

  const std::string absent = "WARN Notify icon cannot be shown: no StatusNotifierWatcher on the session bus";
  EXPECT_TRUE(sink->wait_for(absent));
  ASSERT_TRUE(thread_messages::post_quit(*id).ok());
  auto result = done.get();
  log::set_sink(previous);

  ASSERT_TRUE(result.ok()) << result.error().to_string();
  const auto lines = sink->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), absent), 1);
  // GLib's own warnings about the missing bus may arrive at any point, so the
  // order is checked between our lines only.
  const auto created = std::find(lines.begin(), lines.end(), "INFO Creating notify icon");
  const auto quit = std::find(lines.begin(), lines.end(), "INFO Received Windows quit message");
  ASSERT_NE(created, lines.end());
  ASSERT_NE(quit, lines.end());
  EXPECT_LT(created, quit);
  EXPECT_EQ(display_receiver.try_receive().status, ReceiveStatus::Disconnected);
}

}  // namespace
}  // namespace quenvara::notify_icon
