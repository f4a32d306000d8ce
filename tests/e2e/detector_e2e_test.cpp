// The default program with its real detector on a real photograph: a window
// shows the astronaut from Debian's python3-skimage data, the front end pushes
// a configuration that censors faces, and a black bar covers the face on
// screen while the rest of the desktop stays as it is.
#include <gtest/gtest.h>

#include <filesystem>

#include "quenvara_process.hpp"

namespace quenvara::testing {
namespace {

constexpr const char* kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
constexpr std::uint32_t kBackdrop = 0x1020e0;

Picture zoomed(const Picture& picture, int zoom) {
  Picture out = Picture::filled(picture.width * zoom, picture.height * zoom, 0);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) out.pixels[static_cast<std::size_t>(y) * out.width + x] = picture.at(x / zoom, y / zoom);
  }
  return out;
}

TEST(DetectorE2e, AFaceCensoringConfigurationCoversTheAstronautsFaceWithABar) {
  if (!std::filesystem::exists(kAstronaut)) GTEST_SKIP() << kAstronaut << " is missing (python3-skimage)";
  Desktop desktop;
  StillWindow backdrop(desktop, {0, 0, Desktop::kWidth, Desktop::kHeight}, kBackdrop);
  // The picture zoomed to twice its size, as a viewer fits it to the screen.
  constexpr int kZoom = 2;
  const ScreenRect shown{448, 28, 512 * kZoom, 512 * kZoom};
  const Picture picture = zoomed(Picture::from_file(kAstronaut), kZoom);
  StillWindow viewer(desktop, shown, picture);
  // Eyes to chin, on screen.
  const ScreenRect face{shown.x + 190 * kZoom, shown.y + 100 * kZoom, 72 * kZoom, 70 * kZoom};
  const auto black = [](std::uint32_t c) { return c == 0x000000; };
  const auto face_pixels = static_cast<std::size_t>(face.width) * face.height;

  ProgramOptions options;
  options.configure = [](ConfigurationValues& v) {
    v.debug_logo_overlay = false;
    v.debug_exit_keybind_overlay = false;
  };
  options.models = ProgramModels::Detector;
  QuenvaraProcess program(desktop, options);
  ASSERT_TRUE(program.wait_ready()) << program.diagnostics();
  // Faces are not among the labels censored by default: the face stays visible.
  EXPECT_LT(desktop.read_screen(face).count({0, 0, face.width, face.height}, black), face_pixels / 10);

  FrontEnd front_end(program.api_port());
  front_end.push_update(R"(config_update { modified_config {
    content_configuration { labels: "FACEFEMALE" labels: "FACEMALE" }
    censor_type: "black" } })");
  ASSERT_TRUE(wait_until([&] {
    return desktop.read_screen(face).count({0, 0, face.width, face.height}, black) == face_pixels;
  })) << program.diagnostics();
  EXPECT_TRUE(holds_over_a_second(desktop, face, [&](const Picture& p) {
    return p.count({0, 0, face.width, face.height}, black) == face_pixels;
  }, 5, std::filesystem::temp_directory_path() / "detector_e2e_face.ppm"));
  // The bar is about the face: the spacesuit below it and the desktop beside
  // the picture still show.
  const Picture screen = desktop.read_screen();
  EXPECT_EQ(screen.at(100, 540), kBackdrop);
  EXPECT_EQ(screen.at(shown.x + 260 * kZoom, shown.y + 420 * kZoom), picture.at(260 * kZoom, 420 * kZoom));

  EXPECT_EQ(program.stop(), 0) << program.diagnostics();
  EXPECT_TRUE(program.error_lines().empty()) << program.diagnostics();
}

}  // namespace
}  // namespace quenvara::testing
