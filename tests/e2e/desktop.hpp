#pragma once
// A desktop as a user has it: a private X server at full-HD size with a private
// session bus, windows that show a picture and then stay still, and the screen
// read back as the user sees it (the overlay included).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/xvfb.hpp"

typedef struct _XDisplay Display;

namespace quenvara::testing {

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Pixels as 0xRRGGBB, rows top to bottom.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  static Picture filled(int width, int height, std::uint32_t rgb);
  // A PNG or JPEG file; throws when it cannot be read.
  static Picture from_file(const std::filesystem::path& path);

  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  void fill(const ScreenRect& rect, std::uint32_t rgb);
  // Pixels of `rect` (clipped to the picture) for which `predicate` holds.
  std::size_t count(const ScreenRect& rect, const std::function<bool(std::uint32_t)>& predicate) const;
  // For looking at a failure: a binary PPM.
  void save_ppm(const std::filesystem::path& path) const;
};

// Private Xvfb at 1920x1080 (display numbers :800 to :899) and a private session
// bus. Throws when either cannot be started.
class Desktop {
 public:
  static constexpr int kWidth = 1920;
  static constexpr int kHeight = 1080;

  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const std::string& display() const { return xvfb_.display(); }
  const std::string& bus_address() const { return bus_address_; }
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS for a program on this desktop.
  std::vector<std::string> environment() const;

  // The whole screen, or part of it, as the X server shows it now.
  Picture read_screen(const ScreenRect& rect = {0, 0, kWidth, kHeight});

 private:
  Xvfb xvfb_;
  pid_t bus_pid_ = -1;
  std::string bus_address_;
  Display* connection_ = nullptr;  // for reading the screen; owned by the test's thread
};

// A top-level window on its own X connection that shows a picture. The server
// repaints it from its background, so once shown it stays still: nothing on
// screen changes until the test says so.
class StillWindow {
 public:
  StillWindow(const Desktop& desktop, const ScreenRect& rect, const Picture& picture);
  StillWindow(const Desktop& desktop, const ScreenRect& rect, std::uint32_t rgb);
  ~StillWindow();
  StillWindow(const StillWindow&) = delete;
  StillWindow& operator=(const StillWindow&) = delete;

  // Paints `picture` over part of the window in one step (window coordinates).
  void draw(int x, int y, const Picture& picture);
  void fill(const ScreenRect& rect, std::uint32_t rgb);
  // Moves the window as a drag or a jump does: its top-left corner to (x, y)
  // in one step, the picture unchanged (parts may leave the screen).
  void move_to(int x, int y);

 private:
  Display* connection_ = nullptr;
  unsigned long window_ = 0;
  unsigned long pixmap_ = 0;
  ScreenRect rect_;
};

// Polls `condition` until it holds; the time it took, or nothing after `limit`
// (a hang guard far beyond what the program needs, not a speed check).
std::optional<std::chrono::milliseconds> wait_until(const std::function<bool()>& condition,
                                                    std::chrono::seconds limit = std::chrono::seconds(30));

// Reads `rect` `reads` times spread over about a second; every read must
// satisfy `condition`. The first failing read is saved next to `failure_ppm`.
bool holds_over_a_second(Desktop& desktop, const ScreenRect& rect,
                         const std::function<bool(const Picture&)>& condition, int reads = 5,
                         const std::filesystem::path& failure_ppm = {});

}  // namespace quenvara::testing
