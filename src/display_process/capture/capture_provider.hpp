#pragma once
// CaptureProvider: the captured monitor rectangle and its newest frame.
// On Linux it wraps an X connection of its own, XDamage to learn that the
// screen changed, and XShm grabs composed from the windows' own pixmaps
// without the overlay (ScreenComposer).
// Thread: the capture thread owns the connection and publishes frames; every
// other member is called from the display-process thread, except wake() and
// FrameWaker, which any thread may call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "display_process/capture/captured_frame.hpp"
#include "display_process/x11/rect.hpp"
#include "util/error.hpp"

namespace quenvara::display_process {

// The least time between two frames: one second divided by the refresh rate
// (as 32-bit floats, rounded down, at least 1 µs). A rate of 0, which some
// servers report for "unknown", counts as 60 Hz.
std::chrono::microseconds minimum_update_interval(std::uint32_t refresh_rate_hz);

struct CaptureState;

// Wakes a wait for the next frame from any thread, without a frame; stays
// usable after the provider is gone (it then does nothing useful, harmlessly).
class FrameWaker {
 public:
  void wake() const;

 private:
  friend class CaptureProvider;
  explicit FrameWaker(std::shared_ptr<CaptureState> state) : state_(std::move(state)) {}
  std::shared_ptr<CaptureState> state_;
};

class CaptureProvider;

// Starts capturing `monitor` (root-window pixels) on the X display `display_name`
// (empty: $DISPLAY) and returns once the first frame is in the slot.
Result<std::unique_ptr<CaptureProvider>> create_capture_provider(DisplayRect monitor, std::uint32_t refresh_rate_hz,
                                                                 const std::string& display_name = {});

// Captures a new monitor rectangle from now on; the next frame has its size
// and comes without waiting for a change on the screen.
// Error "Failed to recreate frame pool with new size".
Result<void> resize_capture_provider(CaptureProvider& provider, DisplayRect monitor);

class CaptureProvider {
 public:
  using Clock = std::chrono::steady_clock;

  // Stops the capture thread and closes its connection.
  ~CaptureProvider();
  CaptureProvider(const CaptureProvider&) = delete;
  CaptureProvider& operator=(const CaptureProvider&) = delete;

  // Consumes one frame notification and returns the newest frame (possibly the
  // same one as before when frames came faster than they were taken). Without a
  // notification it waits for one, for a wake() or until the timeout; those two
  // return nullptr. Error "Failed to receive latest frame notification" once the
  // capture has ended (the X connection was lost), with the cause.
  Result<std::shared_ptr<const CapturedFrame>> wait_for_latest_frame(
      std::optional<Clock::duration> timeout = std::nullopt);

  // The newest frame; never null after create.
  std::shared_ptr<const CapturedFrame> latest_frame() const;

  void wake();
  FrameWaker waker() const;

  std::chrono::microseconds minimum_interval() const { return interval_; }

 private:
  friend Result<std::unique_ptr<CaptureProvider>> create_capture_provider(DisplayRect, std::uint32_t,
                                                                          const std::string&);
  friend Result<void> resize_capture_provider(CaptureProvider&, DisplayRect);
  CaptureProvider() = default;

  std::shared_ptr<CaptureState> state_;
  std::thread thread_;
  std::chrono::microseconds interval_{};
};

}  // namespace quenvara::display_process
