/*
 * Drives the X11 capture against an Xvfb server. Frames must show windows at their place in the
 * monitor rectangle, stop on a still screen and resume on a change, end a wait on a wake, and
 * follow a resize. They must leave out the overlay window, match a whole composition of the screen
 * after each kind of change, keep the frames a reader holds, and report a failed grab or a lost
 * server. The XvfbTest base provides the server, its size, the probe_ connection and kill_server.
 * wait_for_frame and settle poll the provider in one-second waits, where a null frame means the
 * wait ended without a new one.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

// Must come before glcorearb.h so the header declares the GL functions called directly below, such
// as glCreateTextures.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include "display_process/capture/capture_provider.hpp"
#include "display_process/capture/screen_composer.hpp"
#include "display_process/render/render_provider.hpp"
#include "support/xvfb_test.hpp"
#include "util/log.hpp"

#include <X11/Xutil.h>

namespace quenvara::display_process {
namespace {

using namespace std::chrono_literals;
using FramePtr = std::shared_ptr<const CapturedFrame>;

// Colours are 0xRRGGBB, the same form rgb_at returns.
constexpr std::uint32_t kRed = 0xff0000;
constexpr std::uint32_t kBlue = 0x0000ff;
constexpr std::uint32_t kGreen = 0x00ff00;
constexpr std::uint32_t kBlack = 0x000000;

// Pixels are packed RGBA, 4 bytes each, with rows of exactly width pixels, so pixel (x, y) starts
// at (y * width + x) * 4; alpha is dropped.
std::uint32_t rgb_at(const CapturedFrame& frame, int x, int y) {
  const std::uint8_t* p = frame.pixels.data() + (static_cast<std::size_t>(y) * frame.width + x) * 4;
  return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}

bool all_opaque(const CapturedFrame& frame) {
  // Alpha is every fourth byte, starting at index 3.
  for (std::size_t i = 3; i < frame.pixels.size(); i += 4) {
    if (frame.pixels[i] != 255) return false;
  }
  return true;
}

// Exactly the pixels of the window rectangle (in frame pixels) show `rgb`.
bool shows_window(const CapturedFrame& frame, DisplayRect at, std::uint32_t rgb) {
  // At least one pixel of the rectangle must lie inside the frame, so a rectangle wholly outside
  // never passes.
  bool any = false;
  for (int y = 0; y < int(frame.height); ++y) {
    for (int x = 0; x < int(frame.width); ++x) {
      const bool in_window = x >= at.x && x < at.x + at.width && y >= at.y && y < at.y + at.height;
      // Fails on any pixel where having the colour and lying in the rectangle disagree.
      if ((rgb_at(frame, x, y) == rgb) != in_window) return false;
      any = any || in_window;
    }
  }
  return any;
}

// The screen as the server itself shows it (windows are composited into the
// root), as RGBA with an opaque alpha: a reference that shares no code with
// the composer.
std::vector<std::uint8_t> screen_rgba(Display* display, DisplayRect rect) {
  std::vector<std::uint8_t> rgba;
  XImage* image = XGetImage(display, DefaultRootWindow(display), rect.x, rect.y, static_cast<unsigned>(rect.width),
                            static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
  // An empty vector on failure, which then fails any comparison with a non-empty frame.
  if (!image) return rgba;
  for (int y = 0; y < rect.height; ++y) {
    for (int x = 0; x < rect.width; ++x) {
      // Bits 16-23, 8-15 and 0-7 of the pixel value are taken as red, green and blue.
      const unsigned long pixel = XGetPixel(image, x, y);
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(pixel >> 16), static_cast<std::uint8_t>(pixel >> 8),
                               static_cast<std::uint8_t>(pixel), 255});
    }
  }
  XDestroyImage(image);
  return rgba;
}

class CaptureX11 : public test::XvfbTest {
 protected:
  std::unique_ptr<CaptureProvider> start_capture(DisplayRect monitor) {
    // On failure the test is marked failed and nullptr is returned, so callers assert on the
    // pointer.
    auto provider = create_capture_provider(monitor, 0, display());
    EXPECT_TRUE(provider.ok()) << provider.error().to_string();
    return provider.ok() ? std::move(provider).value() : nullptr;
  }

  // Takes frames until one satisfies `wanted`, checking the arrival order on the way.
  FramePtr wait_for_frame(CaptureProvider& capture, const std::function<bool(const CapturedFrame&)>& wanted) {
    // 30 s bounds the whole search; each single wait gives up after 1 s.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = capture.wait_for_latest_frame(1s);
      if (!frame.ok()) {
        ADD_FAILURE() << frame.error().to_string();
        return nullptr;
      }
      // Null means a second went by without a new frame, so keep waiting.
      if (!*frame) continue;
      // captured_at must never go backwards across calls; last_arrival_ carries the previous value
      // between calls.
      if (last_arrival_) {
        EXPECT_GE((*frame)->captured_at, *last_arrival_);
      }
      last_arrival_ = (*frame)->captured_at;
      if (wanted(**frame)) return *frame;
    }
    ADD_FAILURE() << "no such frame within 30 s";
    return nullptr;
  }

  // Waits until a whole second passes without a frame (bounded, so a capture
  // that never settles fails instead of hanging).
  bool settle(CaptureProvider& capture) {
    // At most 20 one-second waits; a capture that keeps producing frames fails here instead of
    // hanging.
    for (int i = 0; i < 20; ++i) {
      auto frame = capture.wait_for_latest_frame(1s);
      if (!frame.ok()) return false;
      if (!*frame) return true;
    }
    return false;
  }

  std::optional<std::chrono::steady_clock::time_point> last_arrival_;
};

TEST_F(CaptureX11, WindowAppearsAtItsPlaceInTheMonitorRectangle) {
  const DisplayRect window{100, 80, 200, 150};
  struct Case {
    const char* what;
    DisplayRect monitor;
  };
  const Case cases[] = {
      {"whole screen", {0, 0, kWidth, kHeight}},
      {"monitor at an offset", {50, 40, 400, 300}},
      {"monitor cutting the window", {150, 100, 100, 100}},
  };
  // One window serves all cases; each case starts a new capture of a different monitor rectangle.
  test::TestWindow painted(display(), window.x, window.y, window.width, window.height, kBlue);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto capture = start_capture(c.monitor);
    ASSERT_TRUE(capture);
    // The window's position relative to the monitor. With the monitor at {150, 100, 100, 100} it
    // is {-50, -20}, so the window covers the whole 100 by 100 frame.
    const DisplayRect in_frame{window.x - c.monitor.x, window.y - c.monitor.y, window.width, window.height};
    // Painting red only after the capture started means a frame showing red came from a change,
    // not from the first grab.
    painted.fill(kRed);  // a change after the first frame
    FramePtr frame = wait_for_frame(*capture, [&](const CapturedFrame& f) { return shows_window(f, in_frame, kRed); });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, std::uint32_t(c.monitor.width));
    EXPECT_EQ(frame->height, std::uint32_t(c.monitor.height));
    EXPECT_TRUE(all_opaque(*frame));
    // Back to blue with the order check cleared, so the next case's new capture starts from the
    // same screen and is checked only against its own frames.
    painted.fill(kBlue);
    last_arrival_.reset();
  }
}

// The overlay paints green over everything, yet frames keep showing the window
// below it and never a green pixel; its presents and raises wake no capture.
TEST_F(CaptureX11, OverlayIsNeverCapturedNorWakesTheCapture) {
  test::TestWindow painted(display(), 100, 80, 200, 150, kRed);
  auto capture = start_capture({0, 0, kWidth, kHeight});
  ASSERT_TRUE(capture);
  // A screen-sized window drawn with OpenGL, created on the same display as the capture.
  auto overlay = create_render_target_window({0, 0, kWidth, kHeight}, display());
  ASSERT_TRUE(overlay.ok()) << overlay.error().to_string();
  auto& render = **overlay;
  ASSERT_TRUE(render.make_current().ok());
  GLuint texture = 0;
  glCreateTextures(GL_TEXTURE_2D, 1, &texture);
  glTextureStorage2D(texture, 1, GL_RGBA8, kWidth, kHeight);
  const std::uint8_t green[4] = {0, 255, 0, 255};
  glClearTexImage(texture, 0, GL_RGBA, GL_UNSIGNED_BYTE, green);

  ASSERT_TRUE(render.render_texture(texture, kWidth, kHeight).ok());
  // The overlay really is on the screen, over the window.
  ASSERT_TRUE(test::wait_until([&] { return test::screen_pixel(probe_, 150, 100) == kGreen; }));
  // Waits out any frames still coming, so the check below sees only what the presents cause.
  ASSERT_TRUE(settle(*capture));

  // Twenty presents, then a one-second wait that must end with no frame.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(render.render_texture(texture, kWidth, kHeight).ok());
  XSync(probe_, False);
  auto idle = capture->wait_for_latest_frame(1s);
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(*idle) << "the overlay's own drawing produced a frame";

  painted.fill(kBlue);
  FramePtr frame =
      wait_for_frame(*capture, [](const CapturedFrame& f) { return shows_window(f, {100, 80, 200, 150}, kBlue); });
  ASSERT_TRUE(frame);
  // The server still shows the overlay's green over the window, while the frame shows the window's
  // blue there.
  EXPECT_EQ(test::screen_pixel(probe_, 150, 100), kGreen);
  std::size_t green_pixels = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) green_pixels += rgb_at(*frame, x, y) == kGreen;
  }
  EXPECT_EQ(green_pixels, 0u);
  EXPECT_EQ(rgb_at(*frame, 400, 300), kBlack);  // bare screen under the overlay

  glDeleteTextures(1, &texture);
  render.release_current();
}

TEST_F(CaptureX11, FramesStopOnAStillScreenAndResumeOnAChange) {
  test::TestWindow painted(display(), 10, 10, 50, 50, kRed);
  auto capture = start_capture({0, 0, kWidth, kHeight});
  ASSERT_TRUE(capture);
  ASSERT_TRUE(settle(*capture));
  // The newest frame so far; an idle second must not replace it.
  const FramePtr still = capture->latest_frame();

  auto idle = capture->wait_for_latest_frame(1s);
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(*idle);
  // The same object, not merely equal pixels.
  EXPECT_EQ(capture->latest_frame(), still);

  test::TestWindow opened(display(), 300, 200, 40, 40, kGreen);
  FramePtr frame =
      wait_for_frame(*capture, [](const CapturedFrame& f) { return shows_window(f, {300, 200, 40, 40}, kGreen); });
  ASSERT_TRUE(frame);
  EXPECT_GT(frame->captured_at, still->captured_at);
}

TEST_F(CaptureX11, WakeEndsTheWaitWithoutAFrame) {
  auto capture = start_capture({0, 0, kWidth, kHeight});
  ASSERT_TRUE(capture);
  ASSERT_TRUE(settle(*capture));
  // A copy of the waker, used from another thread to end the wait.
  const FrameWaker waker = capture->waker();
  std::thread other([&] { waker.wake(); });
  auto woken = capture->wait_for_latest_frame();  // no time limit: only the wake can end it
  other.join();
  ASSERT_TRUE(woken.ok());
  EXPECT_FALSE(*woken);
}

TEST_F(CaptureX11, ResizeCapturesTheNewMonitorRectangle) {
  test::TestWindow painted(display(), 100, 80, 200, 150, kRed);
  auto capture = start_capture({0, 0, kWidth, kHeight});
  ASSERT_TRUE(capture);
  struct Case {
    const char* what;
    DisplayRect monitor;
  };
  const Case cases[] = {
      {"smaller, moved", {50, 40, 400, 300}},
      {"same size again", {50, 40, 400, 300}},
      {"partly off the screen", {200, 100, 500, 200}},
      {"back to the whole screen", {0, 0, kWidth, kHeight}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FramePtr before = capture->latest_frame();
    ASSERT_TRUE(resize_capture_provider(*capture, c.monitor).ok());
    // Any frame object other than the one from before the resize counts, so even the unchanged
    // size must yield a fresh frame.
    FramePtr frame = wait_for_frame(*capture, [&](const CapturedFrame& f) { return &f != before.get(); });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, std::uint32_t(c.monitor.width));
    EXPECT_EQ(frame->height, std::uint32_t(c.monitor.height));
    // Frames take the requested size in every case, and the window is expected at (100 - x, 80 -
    // y), e.g. (-100, -20) for the monitor at (200, 100).
    EXPECT_TRUE(shows_window(*frame, {100 - c.monitor.x, 80 - c.monitor.y, 200, 150}, kRed));
  }
}

// A change of the screen configuration (here a ConfigureNotify of the root, as a
// RandR resize sends) brings a frame without any window changing, so the display
// loop gets to read the new coordinates.
TEST_F(CaptureX11, DisplayChangeBringsAFrame) {
  auto capture = start_capture({0, 0, kWidth, kHeight});
  ASSERT_TRUE(capture);
  ASSERT_TRUE(settle(*capture));
  const FramePtr before = capture->latest_frame();
  // A synthetic ConfigureNotify for the root, sent with StructureNotifyMask so clients watching
  // the root's structure receive it.
  XEvent event{};
  event.xconfigure.type = ConfigureNotify;
  event.xconfigure.event = DefaultRootWindow(probe_);
  event.xconfigure.window = DefaultRootWindow(probe_);
  event.xconfigure.width = kWidth;
  event.xconfigure.height = kHeight;
  ASSERT_TRUE(XSendEvent(probe_, DefaultRootWindow(probe_), False, StructureNotifyMask, &event));
  XSync(probe_, False);
  FramePtr frame = wait_for_frame(*capture, [&](const CapturedFrame& f) { return &f != before.get(); });
  ASSERT_TRUE(frame);
  EXPECT_GT(frame->captured_at, before->captured_at);
}

// A log sink that keeps the messages of error events. The mutex guards lines_ because write and
// contains can be called while the capture runs.
class ErrorLines : public log::Sink {
 public:
  void write(const log::Event& event) override {
    std::lock_guard lock(mutex_);
    if (event.level == log::Level::Error) lines_.push_back(event.message);
  }
  bool contains(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The capture reads again only what changed, and only the windows not hidden
// behind others; after every kind of change its frames settle on exactly
// what a whole composition of the screen shows, and that is what the server
// shows.
TEST_F(CaptureX11, IncrementalFramesEqualAWholeCompositionAfterEveryChange) {
  // The backdrop covers the whole screen. lower and upper overlap at x 200 to 340, y 150 to 230.
  test::TestWindow backdrop(display(), 0, 0, kWidth, kHeight, 0x203040);
  test::TestWindow lower(display(), 40, 30, 300, 200, kBlue);
  test::TestWindow upper(display(), 200, 150, 250, 180, kGreen);
  const DisplayRect monitor{20, 10, 600, 440};
  auto capture = start_capture(monitor);
  ASSERT_TRUE(capture);
  // The reference: a whole composition on a connection of its own.
  Display* reference_display = XOpenDisplay(display().c_str());
  ASSERT_NE(reference_display, nullptr);
  auto reference = ScreenComposer::create(reference_display, monitor);
  ASSERT_TRUE(reference.ok()) << reference.error().to_string();
  // Three-way agreement between the captured frame, a fresh whole composition, and the server's
  // own root image of the monitor rectangle.
  const auto equals_whole = [&](const CapturedFrame& frame) {
    auto whole = (*reference)->compose();
    return whole.ok() && whole->width == frame.width && whole->height == frame.height &&
           whole->pixels == frame.pixels && whole->pixels == screen_rgba(reference_display, monitor);
  };
  // Fills in window coordinates and syncs, so the server has drawn it before the wait starts.
  const auto draw = [](Display* d, Window w, int x, int y, int width, int height, std::uint32_t rgb) {
    GC gc = XCreateGC(d, w, 0, nullptr);
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, w, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(d, gc);
    XSync(d, False);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  std::unique_ptr<test::TestWindow> later;
  // The second draw lands at window (250, 150), which is screen (290, 180) to (330, 220), wholly
  // under upper, so nothing visible changes. The last draw covers screen (0, 0) to (80, 60), of
  // which only (20, 10) to (80, 60) lies inside the monitor.
  const Step steps[] = {
      {"a 100 x 100 area drawn", [&] { draw(lower.display(), lower.id(), 30, 20, 100, 100, kRed); }},
      {"an area drawn under another window", [&] { draw(lower.display(), lower.id(), 250, 150, 40, 40, 0xffff00); }},
      {"a window moved", [&] { XMoveWindow(upper.display(), upper.id(), 120, 260); XSync(upper.display(), False); }},
      {"a window resized", [&] { XResizeWindow(lower.display(), lower.id(), 360, 260); XSync(lower.display(), False); }},
      {"the lower window raised", [&] { XRaiseWindow(lower.display(), lower.id()); XSync(lower.display(), False); }},
      {"a window unmapped", [&] { XUnmapWindow(lower.display(), lower.id()); XSync(lower.display(), False); }},
      {"a window mapped again", [&] { XMapWindow(lower.display(), lower.id()); XSync(lower.display(), False); }},
      {"a new window", [&] { later = std::make_unique<test::TestWindow>(display(), 500, 300, 200, 200, kRed); }},
      {"a window closed", [&] { later.reset(); }},
      {"a window partly off the monitor drawn", [&] { draw(backdrop.display(), backdrop.id(), 0, 0, 80, 60, kGreen); }},
  };
  ASSERT_TRUE(wait_for_frame(*capture, equals_whole)) << "the first frame";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ASSERT_TRUE(wait_for_frame(*capture, equals_whole));
  }
  // The composer is released before its connection is closed.
  reference->reset();
  XCloseDisplay(reference_display);
}

// A reader that keeps every frame: the composer runs out of buffers to reuse
// and still hands out whole, right frames, and the held ones never change.
TEST_F(CaptureX11, FramesHeldByAReaderStayAsTheyWereAndNewOnesStayRight) {
  test::TestWindow window(display(), 50, 40, 200, 150, kBlue);
  // Composed on the probe connection directly, without a capture provider, so frames are made only
  // when this loop asks.
  auto composer = ScreenComposer::create(probe_, {0, 0, kWidth, kHeight});
  ASSERT_TRUE(composer.ok()) << composer.error().to_string();
  std::vector<FramePtr> held;
  std::vector<std::vector<std::uint8_t>> as_composed;
  for (std::uint32_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    window.fill(i % 2 ? kRed : kGreen);
    // compose_changes gets the window id and its changed rectangles, here the whole 200 by 150
    // window.
    auto frame = (*composer)->compose_changes({{window.id(), {{0, 0, 200, 150}}}});
    ASSERT_TRUE(frame.ok()) << frame.error().to_string();
    auto whole = (*composer)->compose();
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ((*frame)->pixels, whole->pixels);
    held.push_back(*frame);
    as_composed.push_back((*frame)->pixels);
  }
  // Each held frame must still have the pixels it had when made, even after later compositions.
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]->pixels, as_composed[i]) << i;
}

TEST_F(CaptureX11, FailedGrabKeepsTheLastFrame) {
  auto errors = std::make_shared<ErrorLines>();
  // Error messages go to ErrorLines until the previous sink is restored at the end.
  auto previous = log::set_sink(errors);
  auto capture = start_capture({0, 0, kWidth, kHeight});
  ASSERT_TRUE(capture);
  ASSERT_TRUE(settle(*capture));
  const FramePtr good = capture->latest_frame();
  ASSERT_TRUE(resize_capture_provider(*capture, {kWidth + 10, 0, 100, 100}).ok());  // nothing of the screen left to grab
  // The failed grab shows only as a logged error; the latest frame stays the one from before.
  EXPECT_TRUE(test::wait_until([&] { return errors->contains("Failed to get frame: "); }));
  EXPECT_EQ(capture->latest_frame(), good);
  // A zero timeout returns at once, here with no frame.
  auto none = capture->wait_for_latest_frame(0s);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  log::set_sink(previous);
}

TEST_F(CaptureX11, LostServerEndsTheCaptureWithAnError) {
  auto capture = start_capture({0, 0, kWidth, kHeight});
  ASSERT_TRUE(capture);
  // After the server dies, the wait must end in an error whose root cause names the lost
  // connection, and a resize must fail too.
  kill_server();
  auto frame = capture->wait_for_latest_frame(30s);
  ASSERT_FALSE(frame.ok()) << "no error within 30 s";
  EXPECT_EQ(frame.error().message(), "Failed to receive latest frame notification");
  EXPECT_EQ(frame.error().root_cause(), "Lost connection to the X server");
  auto resized = resize_capture_provider(*capture, {0, 0, 10, 10});
  ASSERT_FALSE(resized.ok());
  EXPECT_EQ(resized.error().message(), "Failed to recreate frame pool with new size");
}

}  // namespace
}  // namespace quenvara::display_process
