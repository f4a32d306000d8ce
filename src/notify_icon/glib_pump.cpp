#include "notify_icon/glib_pump.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenvara::notify_icon {

Result<std::unique_ptr<GlibPump>> GlibPump::attach(GMainContext* context, std::recursive_mutex* dispatch_lock) {
  if (!g_main_context_acquire(context)) return Error("The GLib main context belongs to another thread");
  const int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer_fd < 0) {
    const int saved = errno;
    g_main_context_release(context);
    return Error(std::strerror(saved)).context("Failed to create timer for the GLib main context");
  }
  auto pump = std::unique_ptr<GlibPump>(new GlibPump(context, timer_fd, dispatch_lock));
  pump->run_due();
  return pump;
}

GlibPump::GlibPump(GMainContext* context, int timer_fd, std::recursive_mutex* dispatch_lock)
    : context_(context), timer_fd_(timer_fd), dispatch_lock_(dispatch_lock) {
  g_main_context_ref(context_);
  timer_source_ = thread_messages::add_fd_source(timer_fd_, [this] {
    std::uint64_t expirations = 0;
    [[maybe_unused]] auto n = ::read(timer_fd_, &expirations, sizeof expirations);
    run_due();
  });
}

GlibPump::~GlibPump() {
  for (const auto& [fd, source] : fd_sources_) thread_messages::remove_fd_source(source);
  thread_messages::remove_fd_source(timer_source_);
  ::close(timer_fd_);
  g_main_context_release(context_);
  g_main_context_unref(context_);
}

void GlibPump::run_due() {
  // A dispatch may reach get_message() again only through our sources, which
  // never nest; the guard keeps a re-entrant call from corrupting the cycle.
  if (running_) return;
  // Sources read and handle their events in prepare and check too.
  std::unique_lock<std::recursive_mutex> lock;
  if (dispatch_lock_) lock = std::unique_lock(*dispatch_lock_);
  running_ = true;
  gint timeout_ms = -1;
  gint count = 0;
  // Bounded, so a source that is always due cannot starve the queue.
  for (int round = 0; round < 64; ++round) {
    gint max_priority = 0;
    g_main_context_prepare(context_, &max_priority);
    if (fds_.size() < 8) fds_.resize(8);
    while ((count = g_main_context_query(context_, max_priority, &timeout_ms, fds_.data(),
                                         static_cast<gint>(fds_.size()))) > static_cast<gint>(fds_.size()))
      fds_.resize(static_cast<std::size_t>(count));
    g_poll(fds_.data(), static_cast<guint>(count), 0);
    const bool due = g_main_context_check(context_, max_priority, fds_.data(), count);
    if (due) {
      g_main_context_dispatch(context_);
      timeout_ms = 0;
      continue;
    }
    watch(std::vector<GPollFD>(fds_.begin(), fds_.begin() + count), timeout_ms);
    running_ = false;
    return;
  }
  // Still busy after the bounded rounds: come back at once through the timer.
  watch(std::vector<GPollFD>(fds_.begin(), fds_.begin() + count), 0);
  running_ = false;
}

void GlibPump::watch(const std::vector<GPollFD>& fds, gint timeout_ms) {
  std::map<int, thread_messages::SourceId> kept;
  for (const GPollFD& p : fds) {
    if (kept.contains(p.fd)) continue;
    auto it = fd_sources_.find(p.fd);
    if (it != fd_sources_.end()) {
      kept.emplace(p.fd, it->second);
      fd_sources_.erase(it);
    } else {
      // Readability is all the queue watches; the context's own descriptors
      // (its wake-up, the X connection) only ever wait for input.
      kept.emplace(p.fd, thread_messages::add_fd_source(p.fd, [this] { run_due(); }));
    }
  }
  for (const auto& [fd, source] : fd_sources_) thread_messages::remove_fd_source(source);
  fd_sources_ = std::move(kept);

  itimerspec spec{};
  if (timeout_ms == 0) {
    spec.it_value.tv_nsec = 1;  // a zero value would disarm the timer
  } else if (timeout_ms > 0) {
    spec.it_value.tv_sec = timeout_ms / 1000;
    spec.it_value.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  }
  timerfd_settime(timer_fd_, 0, &spec, nullptr);
}

}  // namespace quenvara::notify_icon
