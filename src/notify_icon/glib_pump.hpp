#pragma once
// Serves a GLib main context from the calling thread's message queue, so one
// thread can wait on both: the context's descriptors become fd sources of the
// queue and its next timeout a timerfd source, and whatever is due runs inside
// thread_messages::get_message().
//
// Threads: made, used and destroyed on one thread, which owns the context
// (acquired for the pump's life) and the message queue.

#include <glib.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "util/error.hpp"
#include "util/thread_messages.hpp"

namespace quenvara::notify_icon {

class GlibPump {
 public:
  // Fails when another thread owns the context. With `dispatch_lock`, every
  // turn of the context runs holding it (the tray's toolkit must not touch the X server
  // while another thread opens a connection).
  static Result<std::unique_ptr<GlibPump>> attach(GMainContext* context,
                                                  std::recursive_mutex* dispatch_lock = nullptr);
  ~GlibPump();
  GlibPump(const GlibPump&) = delete;
  GlibPump& operator=(const GlibPump&) = delete;

  // Dispatches everything due now, then watches what the context waits on.
  void run_due();

 private:
  GlibPump(GMainContext* context, int timer_fd, std::recursive_mutex* dispatch_lock);
  void watch(const std::vector<GPollFD>& fds, gint timeout_ms);

  GMainContext* context_;
  int timer_fd_;
  std::recursive_mutex* dispatch_lock_;
  thread_messages::SourceId timer_source_ = 0;
  std::map<int, thread_messages::SourceId> fd_sources_;
  std::vector<GPollFD> fds_;
  bool running_ = false;
};

}  // namespace quenvara::notify_icon
