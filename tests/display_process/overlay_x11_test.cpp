/*
 * Tests the X11 overlay that the display process presents into: a window created over a work
 * rectangle, made current on a GL context and fed textures through render_texture. The fixture
 * runs once per present path, shared memory and an EGL window surface. It reads results back from
 * the server through a separate probe connection: stacking order, geometry, screen pixels, class
 * hint and input shape. Other tests cover moving the window, adopting another context, failure
 * after the window or the server is gone, the automatic choice of path and a server without
 * MIT-SHM. Textures are green on top and blue below, so a flipped or shifted picture shows at
 * once.
 */
#include <gtest/gtest.h>  // before Xlib, whose macros clash with it
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <thread>

// Makes glcorearb.h declare the GL entry points, so calls such as glCreateTextures link directly.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include "display_process/render/render_provider.hpp"
#include "gfx/context.hpp"
#include "support/xvfb_test.hpp"

namespace quenvara::display_process {
namespace {

constexpr std::uint32_t kGreen = 0x00ff00;
constexpr std::uint32_t kBlue = 0x0000ff;
constexpr std::uint32_t kGrey = 0x808080;

// A texture whose top half is green and bottom half blue; the context must be current.
GLuint two_band_texture(int width, int height) {
  // RGBA bytes with row 0 first; with an odd height the middle row falls in the blue half, since
  // height / 2 rounds down.
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (y < height / 2) {
        pixels.insert(pixels.end(), {0, 255, 0, 255});
      } else {
        pixels.insert(pixels.end(), {0, 0, 255, 255});
      }
    }
  }
  GLuint texture = 0;
  glCreateTextures(GL_TEXTURE_2D, 1, &texture);
  glTextureStorage2D(texture, 1, GL_RGBA8, width, height);
  glTextureSubImage2D(texture, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  return texture;
}

// Every test runs with both ways of presenting: MIT-SHM (what software GL
// uses) and an EGL window surface.
class OverlayX11 : public test::XvfbTest, public ::testing::WithParamInterface<PresentPath> {
 protected:
  // Forces the path under test and checks that the overlay reports it, so a silent fallback to the
  // other path fails.
  Result<std::unique_ptr<RenderProvider>> create_overlay(DisplayRect work) {
    auto created = create_render_target_window(work, display(), GetParam());
    if (created.ok()) {
      EXPECT_EQ((*created)->present_path(), GetParam());
    }
    return created;
  }

  DisplayRect geometry(Window window) {
    Window root = 0, child = 0;
    int x = 0, y = 0, rx = 0, ry = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    // XGetGeometry gives a position relative to the parent; translating 0,0 to the root gives the
    // screen position, which is what gets compared with the work rectangle.
    XGetGeometry(probe_, window, &root, &x, &y, &width, &height, &border, &depth);
    XTranslateCoordinates(probe_, window, root, 0, 0, &rx, &ry, &child);
    return {rx, ry, static_cast<int>(width), static_cast<int>(height)};
  }

  Window topmost_mapped() {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // XQueryTree lists the root's children from bottom to top, so the last viewable one is the
    // topmost.
    XQueryTree(probe_, DefaultRootWindow(probe_), &root, &parent, &children, &count);
    Window top = 0;
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(probe_, children[i], &a) && a.map_state == IsViewable) top = children[i];
    }
    if (children) XFree(children);
    return top;
  }
};

// The choice made without a forced path.
class OverlayX11Choice : public test::XvfbTest {};

TEST_P(OverlayX11, CoversTheWorkRectangleOnTopAndLetsClicksThrough) {
  // A full-screen grey window under the overlay that listens for button presses, to prove that
  // clicks pass through.
  test::TestWindow below(display(), 0, 0, kWidth, kHeight, kGrey, ButtonPressMask);
  const DisplayRect work{20, 30, 600, 400};
  auto created = create_overlay(work);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  std::unique_ptr<RenderProvider> overlay = std::move(created).value();
  const Window window = static_cast<Window>(overlay->window());

  // A window opened later starts above the overlay, until the next frame.
  test::TestWindow later(display(), 5, 5, 100, 100, kGrey);
  ASSERT_TRUE(test::wait_until([&] { return topmost_mapped() == later.id(); }));

  // Presented from another thread than the one that created it, as the display process does.
  std::thread presenter([&] {
    // Made current on this thread and released before the thread ends, so that the context is no
    // longer bound to this thread afterwards.
    ASSERT_TRUE(overlay->make_current().ok());
    const GLuint texture = two_band_texture(work.width, work.height);
    ASSERT_TRUE(overlay->render_texture(texture, work.width, work.height).ok());
    glDeleteTextures(1, &texture);
    overlay->release_current();
  });
  presenter.join();

  // Presenting raises the overlay above the window that was opened later.
  EXPECT_TRUE(test::wait_until([&] { return topmost_mapped() == window; }));
  EXPECT_EQ(geometry(window), work);
  // Row 0 of the texture is the top of the window.
  EXPECT_TRUE(test::wait_until([&] { return test::screen_pixel(probe_, work.x + 300, work.y + 10) == kGreen; }));
  EXPECT_EQ(test::screen_pixel(probe_, work.x + 300, work.y + work.height - 10), kBlue);
  // The pixels one left of the rectangle and one past its right edge must show the grey window, so
  // the overlay is exactly work.width wide.
  EXPECT_EQ(test::screen_pixel(probe_, work.x - 1, work.y + 200), kGrey);
  EXPECT_EQ(test::screen_pixel(probe_, work.x + work.width, work.y + 200), kGrey);

  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(probe_, window, &attributes));
  // override_redirect keeps the window manager from placing, decorating or restacking the window.
  EXPECT_TRUE(attributes.override_redirect);
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(probe_, window, &hint));
  EXPECT_STREQ(hint.res_class, "QuenvaraOverlay");
  XFree(hint.res_name);
  XFree(hint.res_class);
  int input_rectangles = -1, ordering = 0;
  // An input shape of zero rectangles receives no pointer input, which is what lets the click
  // reach the window below.
  XRectangle* rectangles = XShapeGetRectangles(probe_, window, ShapeInput, &input_rectangles, &ordering);
  if (rectangles) XFree(rectangles);
  EXPECT_EQ(input_rectangles, 0);

  const std::string centre_x = std::to_string(work.x + work.width / 2);
  const std::string centre_y = std::to_string(work.y + work.height / 2);
  // xdotool moves the pointer to the overlay's centre and clicks there.
  ASSERT_EQ(test::run_with_display(display(), {"xdotool", "mousemove", centre_x, centre_y, "click", "1"}), 0);
  EXPECT_TRUE(below.wait_for_event(ButtonPress));
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(probe_, &focus, &revert);
  // The click must not give the overlay the keyboard focus either.
  EXPECT_NE(focus, window);
}

TEST_P(OverlayX11, RepositionMovesAndResizesTheWindowAndThePicture) {
  test::TestWindow below(display(), 0, 0, kWidth, kHeight, kGrey);
  auto created = create_overlay({0, 0, kWidth, kHeight});
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  auto& overlay = **created;
  ASSERT_TRUE(overlay.make_current().ok());

  const DisplayRect moved{100, 50, 300, 200};
  // Repositioned while current, then drawn with a texture of the new size.
  ASSERT_TRUE(reposition_render_provider(overlay, moved).ok());
  const GLuint texture = two_band_texture(moved.width, moved.height);
  ASSERT_TRUE(overlay.render_texture(texture, moved.width, moved.height).ok());
  const Window window = static_cast<Window>(overlay.window());
  EXPECT_TRUE(test::wait_until([&] { return geometry(window) == moved; }));
  EXPECT_TRUE(test::wait_until([&] {
    return test::screen_pixel(probe_, moved.x + 5, moved.y + 5) == kGreen &&
           test::screen_pixel(probe_, moved.x + moved.width - 5, moved.y + moved.height - 5) == kBlue;
  }));
  // One pixel left of the window and one pixel past its right edge must still show grey.
  EXPECT_EQ(test::screen_pixel(probe_, moved.x - 1, moved.y + 5), kGrey);
  EXPECT_EQ(test::screen_pixel(probe_, moved.x + moved.width, moved.y + moved.height - 5), kGrey);
  glDeleteTextures(1, &texture);
  overlay.release_current();
}

// The display process presents with the 2D renderer's context, made without
// a configuration and current without a surface before its first present:
// every read of the screen must show the painted picture, not the untouched
// (black) back buffer.
TEST_P(OverlayX11, AnAdoptedContextWithoutConfigurationShowsEveryFrameItPresents) {
  test::TestWindow below(display(), 0, 0, kWidth, kHeight, kGrey);
  auto created = create_overlay({0, 0, kWidth, kHeight});
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  auto& overlay = **created;
  // A GPU context made on the overlay's own EGL display, then handed to the overlay in place of
  // its own.
  auto gpu = gfx::create_gpu_context_on_display(overlay.egl_display());
  ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
  overlay.adopt_context(static_cast<EGLContext>(gpu->egl_context()));
  ASSERT_TRUE(overlay.make_current().ok());

  const GLuint texture = two_band_texture(kWidth, kHeight);
  // Three frames are presented before the first read.
  for (int frame = 0; frame < 3; ++frame) ASSERT_TRUE(overlay.render_texture(texture, kWidth, kHeight).ok());
  const auto shows_the_frame = [&] {
    return test::screen_pixel(probe_, 300, 10) == kGreen && test::screen_pixel(probe_, 300, kHeight - 10) == kBlue;
  };
  ASSERT_TRUE(test::wait_until(shows_the_frame, std::chrono::seconds(5)));
  // Not one lucky flush: the picture stays, read after read and frame after frame.
  for (int read = 0; read < 10; ++read) {
    ASSERT_TRUE(overlay.render_texture(texture, kWidth, kHeight).ok());
    // glFinish blocks until all GL work so far has completed, so each read follows a finished
    // present.
    glFinish();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(shows_the_frame()) << "read " << read;
  }
  // On the EGL path the default framebuffer must draw to GL_BACK; the test binds framebuffer 0 to
  // query this and then restores the previous binding.
  if (GetParam() == PresentPath::Egl) {
    GLint framebuffer = -1, draw_buffer = GL_NONE;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glGetIntegerv(GL_DRAW_BUFFER, &draw_buffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(framebuffer));
    EXPECT_EQ(draw_buffer, GL_BACK);
  }
  glDeleteTextures(1, &texture);
  overlay.release_current();
}

TEST_P(OverlayX11, DestroyedWindowFailsTheNextFrame) {
  auto created = create_overlay({0, 0, kWidth, kHeight});
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  auto& overlay = **created;
  ASSERT_TRUE(overlay.make_current().ok());
  const GLuint texture = two_band_texture(kWidth, kHeight);
  ASSERT_TRUE(overlay.render_texture(texture, kWidth, kHeight).ok());
  XDestroyWindow(probe_, static_cast<Window>(overlay.window()));  // closed from elsewhere
  // XSync makes the destroy reach the server before the next frame is rendered.
  XSync(probe_, False);
  auto rendered = overlay.render_texture(texture, kWidth, kHeight);
  ASSERT_FALSE(rendered.ok());
  // The failure comes from the restacking step that runs before drawing.
  EXPECT_EQ(rendered.error().message(), "Failed to set window z-order position before rendering");
  glDeleteTextures(1, &texture);
  overlay.release_current();
}

TEST_P(OverlayX11, LostServerFailsTheNextFrame) {
  auto created = create_overlay({0, 0, kWidth, kHeight});
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  auto& overlay = **created;
  ASSERT_TRUE(overlay.make_current().ok());
  const GLuint texture = two_band_texture(kWidth, kHeight);
  ASSERT_TRUE(overlay.render_texture(texture, kWidth, kHeight).ok());
  kill_server();
  // The first write after the server is gone may still be buffered; a later one sees it.
  Result<void> rendered;
  // Up to 100 tries 20 ms apart, about two seconds, stopping at the first failure.
  for (int i = 0; i < 100 && rendered.ok(); ++i) {
    rendered = overlay.render_texture(texture, kWidth, kHeight);
    if (rendered.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(rendered.ok());
  // The root cause is checked, not the outermost message.
  EXPECT_EQ(rendered.error().root_cause(), "Lost connection to the X server");
  // After the connection is lost, repositioning fails as well.
  EXPECT_FALSE(reposition_render_provider(overlay, {0, 0, 10, 10}).ok());
}

// Without a forced path, the GL renderer string decides: shared memory exactly when
// is_software_renderer accepts it, EGL otherwise.
TEST_F(OverlayX11Choice, AutomaticUsesSharedMemoryExactlyOnASoftwareRenderer) {
  auto created = create_render_target_window({0, 0, kWidth, kHeight}, display());
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  auto& overlay = **created;
  ASSERT_TRUE(overlay.make_current().ok());
  const std::string renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  EXPECT_EQ(overlay.present_path(), is_software_renderer(renderer) ? PresentPath::SharedMemory : PresentPath::Egl)
      << renderer;
  overlay.release_current();
}

TEST(OverlayX11NoShm, AServerWithoutSharedMemoryIsPresentedThroughEgl) {
  test::prepare_x_test_process();
  std::string why;
  // A separate server started with MIT-SHM disabled, not the fixture's.
  auto server = test::XvfbServer::start(640, 480, why, {"-extension", "MIT-SHM"});
  ASSERT_TRUE(server) << why;
  Display* probe = XOpenDisplay(server->display_name().c_str());
  ASSERT_NE(probe, nullptr);
  // Both the automatic choice and an explicit request for shared memory must end up on EGL and
  // still show the picture.
  for (const PresentPath asked : {PresentPath::Automatic, PresentPath::SharedMemory}) {
    const DisplayRect work{0, 0, 200, 100};
    auto created = create_render_target_window(work, server->display_name(), asked);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    auto& overlay = **created;
    EXPECT_EQ(overlay.present_path(), PresentPath::Egl);
    ASSERT_TRUE(overlay.make_current().ok());
    const GLuint texture = two_band_texture(work.width, work.height);
    ASSERT_TRUE(overlay.render_texture(texture, work.width, work.height).ok());
    EXPECT_TRUE(test::wait_until([&] {
      return test::screen_pixel(probe, 100, 10) == kGreen && test::screen_pixel(probe, 100, 90) == kBlue;
    }));
    glDeleteTextures(1, &texture);
    overlay.release_current();
  }
  XCloseDisplay(probe);
}

TEST(PresentPathChoice, SoftwareRenderersAreMesasRasterisers) {
  struct Case {
    const char* renderer;
    bool software;
  };
  // Mesa's software rasterisers count as software; renderer strings of hardware drivers, even ones
  // that mention Mesa or LLVM, do not.
  for (const Case& c : {Case{"llvmpipe (LLVM 15.0.6, 256 bits)", true}, Case{"softpipe", true},
                        Case{"Mesa DRI swrast", true}, Case{"Software Rasterizer", true},
                        Case{"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", false},
                        Case{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false}, Case{"", false}}) {
    EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
  }
}

// Each test name ends with the path it ran, Egl or SharedMemory.
INSTANTIATE_TEST_SUITE_P(PresentPaths, OverlayX11, ::testing::Values(PresentPath::SharedMemory, PresentPath::Egl),
                         [](const auto& info) { return info.param == PresentPath::Egl ? "Egl" : "SharedMemory"; });

}  // namespace
}  // namespace quenvara::display_process
