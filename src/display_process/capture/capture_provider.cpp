/*
 * Captures the monitor's contents on a dedicated thread that holds its own X connection, and hands
 * frames to consumers through a shared slot. create_capture_provider opens the connection and the
 * composer, has the CaptureThread start watching the root window and the damage of each top-level
 * window, grabs the first frame on the calling thread, and only then starts the thread. The thread
 * drains X events and turns damage and window changes into a pending change. It then grabs at most
 * once per interval derived from the refresh rate, and publishes each frame into CaptureState's
 * atomic pointer, counting it under the mutex. Consumers block on the condition variable in
 * wait_for_latest_frame. FrameWaker, resize_capture_provider and the destructor reach the thread
 * through CaptureState's flags, counters and eventfd.
 */
#include "display_process/capture/capture_provider.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "display_process/capture/screen_composer.hpp"
#include "display_process/x11/rate_limit.hpp"
#include "display_process/x11/x11_connection.hpp"
#include "util/log.hpp"
#include "util/numeric.hpp"
#include "util/thread.hpp"

namespace quenvara::display_process {
namespace {

// Log target of this file's messages.
constexpr const char* kTarget = "quenvara::display_process::capture";

}  // namespace

std::chrono::microseconds minimum_update_interval(std::uint32_t refresh_rate_hz) {
  // A rate of 0 counts as 60 Hz. Examples: 144 Hz gives 1,000,000 / 144 = 6944.4, floored to 6944
  // µs; 0 gives 16666 µs.
  const std::uint32_t rate = refresh_rate_hz == 0 ? 60 : refresh_rate_hz;
  const float micros = std::floor(1'000'000.0f / static_cast<float>(rate));
  // Clamped to at least 1 µs, so a rate above 1,000,000 Hz, whose quotient floors to 0, still
  // yields a nonzero interval.
  const std::uint64_t whole = std::max<std::uint64_t>(saturating_cast<std::uint64_t>(micros), 1);
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(whole));
}

// Shared by the provider, its capture thread and any FrameWaker.
struct CaptureState {
  // Written by the capture thread and read without the mutex by latest_frame. The notifications
  // counter is what tells waiters that a newer frame exists.
  std::atomic<std::shared_ptr<const CapturedFrame>> latest;

  std::mutex mutex;
  std::condition_variable changed;
  // Publishes not yet consumed. Each wait consumes one but returns the newest frame, so three
  // quick publishes make three waits return the same newest frame.
  std::uint64_t notifications = 0;
  // Set by FrameWaker and cleared by the one wait that reports it with an empty pointer.
  bool woken = false;
  std::optional<Error> ended;  // set when the capture thread has stopped

  // Requests to the capture thread, under the same mutex; the eventfd breaks its poll.
  int wake_fd = -1;
  // Checked by the capture thread after each batch of events; once it is seen, the loop returns.
  bool stop = false;
  // Only the latest rectangle is kept, so requests made before the thread answers collapse into
  // one.
  std::optional<DisplayRect> resize_to;
  // Each requester waits until resize_answers reaches its own request number. The thread raises
  // resize_answers to resize_requests after applying resize_to.
  std::uint64_t resize_requests = 0;
  std::uint64_t resize_answers = 0;
  std::optional<Error> resize_error;

  ~CaptureState() {
    if (wake_fd >= 0) close(wake_fd);
  }

  // Adds 1 to the eventfd, which makes the capture thread's ppoll return. The write result is
  // ignored.
  void poke_thread() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_fd, &one, sizeof one);
  }
};

void FrameWaker::wake() const {
  {
    // The flag is set under the mutex so the waiting predicate sees it; the notify comes after the
    // lock is released.
    std::lock_guard lock(state_->mutex);
    state_->woken = true;
  }
  state_->changed.notify_all();
}

namespace {

// The capture thread's world: the connection, the composer and the windows it
// watches for damage.
class CaptureThread {
 public:
  // display_ is declared after connection_, so it is initialised after the connection is moved in
  // and connection_->get() reads the moved-in one.
  CaptureThread(std::shared_ptr<CaptureState> state, std::unique_ptr<X11Connection> connection,
                std::unique_ptr<ScreenComposer> composer, std::chrono::microseconds interval)
      : state_(std::move(state)),
        connection_(std::move(connection)),
        composer_(std::move(composer)),
        display_(connection_->get()),
        interval_(interval) {}

  // The explicit resets fix the order of teardown whatever the member order is.
  ~CaptureThread() {
    // The composer detaches its shared memory through the connection.
    composer_.reset();
    connection_.reset();
  }

  Result<void> start_watching() {
    const Window root = DefaultRootWindow(display_);
    int error_base = 0;
    // DAMAGE is required. RandR is optional, and -1 in randr_event_base_ marks it absent so handle
    // ignores its events.
    if (!XDamageQueryExtension(display_, &damage_event_base_, &error_base)) {
      return Error("The X server has no DAMAGE extension");
    }
    if (XRRQueryExtension(display_, &randr_event_base_, &error_base)) {
      XRRSelectInput(display_, root, RRScreenChangeNotifyMask);
    } else {
      randr_event_base_ = -1;
    }
    // Before listing the windows, so none is created unseen in between.
    XSelectInput(display_, root, SubstructureNotifyMask | StructureNotifyMask);
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, root, &root_return, &parent, &children, &count)) {
      return Error("Failed to list the top-level windows");
    }
    // Windows that already exist are tracked and classified like newly mapped ones.
    for (unsigned int i = 0; i < count; ++i) {
      track(children[i]);
      classify(children[i]);
    }
    if (children) XFree(children);
    // Reports X errors raised during setup, which the calls above did not check.
    return connection_->check();
  }

  // The next frame: only what the fired damage and the windows' changes touched is read again.
  Result<std::shared_ptr<const CapturedFrame>> grab() {
    // Only windows whose damage object fired since the last grab contribute rectangles.
    std::vector<ScreenComposer::WindowDamage> damage;
    if (!fired_.empty()) {
      // A window destroyed before its event is handled makes these calls fail. The trap catches
      // such errors, and XSync makes them arrive while it is active.
      XErrorTrap trap(display_);
      const XserverRegion parts = XFixesCreateRegion(display_, nullptr, 0);
      for (const auto& [window, watched] : windows_) {
        if (!watched.damage || std::find(fired_.begin(), fired_.end(), watched.damage) == fired_.end()) continue;
        // With no repair region, the whole accumulated damage moves into parts and the damage is
        // reset. Under XDamageReportNonEmpty, the next change then fires again.
        XDamageSubtract(display_, watched.damage, None, parts);
        int count = 0;
        XRectangle* rects = XFixesFetchRegion(display_, parts, &count);
        ScreenComposer::WindowDamage& changed = damage.emplace_back();
        changed.window = window;
        for (int i = 0; i < count; ++i) changed.rects.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
        if (rects) XFree(rects);
      }
      XFixesDestroyRegion(display_, parts);
      XSync(display_, False);
      fired_.clear();
    }
    // An empty list still reaches the composer, for instance after a window moved or was unmapped
    // without damage.
    auto frame = composer_->compose_changes(damage);
    QV_TRY(connection_->check());
    return frame;
  }

  void run() {
    auto result = loop();
    {
      std::lock_guard lock(state_->mutex);
      // A loop that ended on a stop request still records an error, so later waits and resizes
      // fail instead of blocking.
      state_->ended = result.ok() ? Error("The capture has stopped") : std::move(result).error();
      // A resize left pending gets the same error, so its requester's wait ends.
      if (state_->resize_answers < state_->resize_requests) {
        state_->resize_error = *state_->ended;
        state_->resize_answers = state_->resize_requests;
      }
    }
    state_->changed.notify_all();
  }

 private:
  struct Watched {
    Damage damage = 0;
    bool overlay = false;
  };

  void track(Window window) {
    // Each window is tracked once. When XDamageCreate fails, it is stored with damage 0 so its
    // map, configure and overlay state are still followed.
    if (windows_.contains(window)) return;
    XErrorTrap trap(display_);
    Damage damage = XDamageCreate(display_, window, XDamageReportNonEmpty);
    XSync(display_, False);
    // InputOnly windows have no contents to damage.
    windows_[window] = Watched{trap.failed() ? Damage{0} : damage, false};
  }

  // Our own overlay is skipped by the composer; its drawing and raising must not wake us either.
  void classify(Window window) {
    auto it = windows_.find(window);
    // Untracked windows are left alone; they are not top-level windows seen by track.
    if (it == windows_.end()) return;
    XErrorTrap trap(display_);
    const bool overlay = is_overlay_window(display_, window);
    // Without a damage object, the overlay's drawing raises no events at all.
    if (overlay && it->second.damage) {
      XDamageDestroy(display_, it->second.damage);
      it->second.damage = 0;
    }
    XSync(display_, False);
    it->second.overlay = overlay;
  }

  bool is_overlay(Window window) const {
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.overlay;
  }

  // True when the event may change what the frame shows.
  bool handle(XEvent& event) {
    const Window root = DefaultRootWindow(display_);
    switch (event.type) {
      case CreateNotify:
        // Only children of the root are tracked, matching the top-level windows listed at start.
        if (event.xcreatewindow.parent == root) track(event.xcreatewindow.window);
        return false;  // not visible before it is mapped
      case DestroyNotify: {
        const Window window = event.xdestroywindow.window;
        auto it = windows_.find(window);
        if (it == windows_.end()) return false;
        const bool overlay = it->second.overlay;
        // Removed from fired_ so grab never subtracts a damage object the server has already
        // freed.
        std::erase(fired_, it->second.damage);
        windows_.erase(it);  // the server freed its damage with it
        return !overlay;
      }
      case MapNotify:
        // Only mappings reported on the root, that is of top-level windows, matter.
        if (event.xmap.event != root) return false;
        track(event.xmap.window);
        classify(event.xmap.window);
        return !is_overlay(event.xmap.window);
      case UnmapNotify:
        return event.xunmap.event == root && !is_overlay(event.xunmap.window);
      case ReparentNotify:
        // A window moved under the root becomes tracked. A tracked one moved elsewhere loses its
        // damage and its entry. Either way the picture may change.
        if (event.xreparent.parent == root) {
          track(event.xreparent.window);
          classify(event.xreparent.window);
        } else if (auto it = windows_.find(event.xreparent.window); it != windows_.end()) {
          if (it->second.damage) XDamageDestroy(display_, it->second.damage);
          std::erase(fired_, it->second.damage);
          windows_.erase(it);
        }
        return true;
      case ConfigureNotify:
        // The root itself changes size with the screen configuration.
        if (event.xconfigure.window == root) return true;
        return event.xconfigure.event == root && !is_overlay(event.xconfigure.window);
      case CirculateNotify:
        return !is_overlay(event.xcirculate.window);
      case GravityNotify:
        return !is_overlay(event.xgravity.window);
      default:
        break;
    }
    // Extension events are numbered from the base the server gave at query time.
    if (event.type == damage_event_base_ + XDamageNotify) {
      const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
      if (is_overlay(damage.drawable)) return false;
      fired_.push_back(damage.damage);
      return true;
    }
    if (randr_event_base_ >= 0 && event.type == randr_event_base_ + RRScreenChangeNotify) {
      // Updates Xlib's cached screen size after a screen change.
      XRRUpdateConfiguration(&event);
      return true;
    }
    return false;
  }

  void publish(std::shared_ptr<const CapturedFrame> frame) {
    // The frame is stored before the counter rises, so a waiter that sees the count loads this
    // frame or a newer one.
    state_->latest.store(std::move(frame));
    {
      std::lock_guard lock(state_->mutex);
      ++state_->notifications;
    }
    state_->changed.notify_all();
  }

  Result<void> loop() {
    using Clock = std::chrono::steady_clock;
    bool change_pending = false;
    Clock::time_point last_grab = Clock::now();
    const int x_fd = ConnectionNumber(display_);
    for (;;) {
      // All queued events are handled before deciding whether to grab.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (handle(event)) change_pending = true;
      }
      QV_TRY(connection_->check());

      {
        std::unique_lock lock(state_->mutex);
        if (state_->stop) return ok();
        if (state_->resize_answers < state_->resize_requests) {
          const DisplayRect rect = *state_->resize_to;
          // The mutex is released during set_rect so that wakes and waits are not held up.
          lock.unlock();
          auto resized = composer_->set_rect(rect);
          lock.lock();
          state_->resize_error = resized.ok() ? std::nullopt : std::optional<Error>(std::move(resized).error());
          state_->resize_answers = state_->resize_requests;
          lock.unlock();
          state_->changed.notify_all();
          change_pending = true;  // a frame of the new size, without waiting for damage
        }
      }

      // Left empty when nothing is pending, so ppoll blocks until X data arrives or the eventfd is
      // written.
      std::optional<Clock::duration> timeout;
      if (change_pending) {
        // Example: with a 16666 µs interval and damage 5 ms after the last grab, ppoll sleeps the
        // remaining 11.666 ms.
        const Clock::time_point due = last_grab + interval_;
        const Clock::time_point now = Clock::now();
        if (now >= due) {
          change_pending = false;
          last_grab = now;
          auto frame = grab();
          // A lost connection ends the loop with its error instead of being logged as a failed
          // frame.
          if (connection_->lost()) return connection_->check();
          if (frame.ok()) {
            publish(std::move(frame).value());
          } else if (auto held_back = failure_log_.allow(Clock::now())) {
            // The slot keeps the last good frame.
            QV_ERROR(kTarget, "Failed to get frame: {} ({} similar failures not shown)", frame.error().to_string(),
                     *held_back);
          }
          continue;  // events may have come in while grabbing
        }
        timeout = due - now;
      }

      // Requests queued by handling and grabbing are flushed, since ppoll only watches for input
      // and buffered output would otherwise wait.
      XFlush(display_);
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {state_->wake_fd, POLLIN, 0}};
      timespec ts{};
      if (timeout) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout).count();
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      }
      // An interrupted ppoll falls through and the loop simply starts again.
      const int ready = ppoll(fds, 2, timeout ? &ts : nullptr, nullptr);
      if (ready < 0 && errno != EINTR) return Error(fmt::format("Failed to wait for X events: {}", std::strerror(errno)));
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        // Draining the eventfd keeps it from staying readable, which would make ppoll return at
        // once on every pass.
        [[maybe_unused]] auto read_bytes = read(state_->wake_fd, &count, sizeof count);
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        // Reading the closed stream lets the connection notice the loss, which check() then
        // reports.
        XPending(display_);  // reads the end of the stream, which marks the loss
        QV_TRY(connection_->check());
      }
    }
  }

  std::shared_ptr<CaptureState> state_;
  std::unique_ptr<X11Connection> connection_;
  std::unique_ptr<ScreenComposer> composer_;
  Display* display_;
  std::chrono::microseconds interval_;
  int damage_event_base_ = 0;
  int randr_event_base_ = -1;
  // Top-level windows by id, each with its damage object (0 for none) and overlay flag.
  std::unordered_map<Window, Watched> windows_;
  // Damage objects that fired since the last grab, in arrival order; grab clears the list.
  std::vector<Damage> fired_;
  RateLimit failure_log_{std::chrono::seconds(5)};
};

}  // namespace

Result<std::unique_ptr<CaptureProvider>> create_capture_provider(DisplayRect monitor, std::uint32_t refresh_rate_hz,
                                                                 const std::string& display_name) {
  auto state = std::make_shared<CaptureState>();
  // Non-blocking, so draining it in the loop never blocks.
  state->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) return Error(fmt::format("Failed to create an event descriptor: {}", std::strerror(errno)));

  QV_TRY_ASSIGN_CTX(auto connection, X11Connection::open(display_name), "Failed to connect to the X server");
  QV_TRY_ASSIGN_CTX(auto composer, ScreenComposer::create(connection->get(), monitor),
                    "Failed to create graphics capture session for graphics capture item");
  const auto interval = minimum_update_interval(refresh_rate_hz);
  auto thread = std::make_unique<CaptureThread>(state, std::move(connection), std::move(composer), interval);
  QV_TRY_CTX(thread->start_watching(), "Failed to set frame arrived event handler");
  // The first frame is grabbed before the thread starts, so latest_frame always has a frame.
  // notifications stays 0, so the first wait does not return this frame.
  QV_TRY_ASSIGN_CTX(auto first, thread->grab(), "Failed to receive first frame");
  state->latest.store(std::move(first));

  std::unique_ptr<CaptureProvider> provider(new CaptureProvider());
  provider->state_ = state;
  provider->interval_ = interval;
  // The CaptureThread is destroyed on the capture thread after run returns, so its composer and
  // connection are released there.
  provider->thread_ = start_thread([thread = std::move(thread)]() mutable {
    thread->run();
    thread.reset();
  });
  QV_DEBUG(kTarget, "Capturing {}x{} at ({}, {}), at most one frame per {} µs", monitor.width, monitor.height,
           monitor.x, monitor.y, interval.count());
  return provider;
}

CaptureProvider::~CaptureProvider() {
  // A provider without state has no thread to stop.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  // The stop flag is set under the mutex before the eventfd is written; the loop reads the flag
  // after its next batch of events.
  state_->poke_thread();
  if (thread_.joinable()) thread_.join();
}

Result<std::shared_ptr<const CapturedFrame>> CaptureProvider::wait_for_latest_frame(
    std::optional<Clock::duration> timeout) {
  std::unique_lock lock(state_->mutex);
  const auto ready = [&] { return state_->notifications > 0 || state_->woken || state_->ended.has_value(); };
  if (timeout) {
    state_->changed.wait_for(lock, *timeout, ready);
  } else {
    state_->changed.wait(lock, ready);
  }
  // Precedence: a published frame, then a wake, then the end of capture. Frames published before
  // the end are still delivered before the error.
  if (state_->notifications > 0) {
    --state_->notifications;
    return state_->latest.load();
  }
  if (state_->woken) {
    state_->woken = false;
    return std::shared_ptr<const CapturedFrame>();
  }
  if (state_->ended) return Error(*state_->ended).context("Failed to receive latest frame notification");
  // A timeout and a wake both return an empty pointer.
  return std::shared_ptr<const CapturedFrame>();  // timed out
}

std::shared_ptr<const CapturedFrame> CaptureProvider::latest_frame() const { return state_->latest.load(); }

void CaptureProvider::wake() { waker().wake(); }

FrameWaker CaptureProvider::waker() const { return FrameWaker(state_); }

Result<void> resize_capture_provider(CaptureProvider& provider, DisplayRect monitor) {
  CaptureState& state = *provider.state_;
  std::unique_lock lock(state.mutex);
  // Once capture has ended, no thread would answer, so the request fails at once.
  if (state.ended) return Error(*state.ended).context("Failed to recreate frame pool with new size");
  state.resize_to = monitor;
  const std::uint64_t request = ++state.resize_requests;
  lock.unlock();
  state.poke_thread();
  lock.lock();
  // The wait ends either when the thread answers or when run answers all pending requests with its
  // final error.
  state.changed.wait(lock, [&] { return state.resize_answers >= request; });
  if (state.resize_error) return Error(*state.resize_error).context("Failed to recreate frame pool with new size");
  return ok();
}

}  // namespace quenvara::display_process
