// The default program with its real detector, watching a full-screen
// slideshow of photographs of people from Debian packages, as a user with
// an image viewer would: after every change of picture the screen must show
// the new picture (censors aside), and with face labels pushed by the front
// end every face the detector finds on that picture must be black, read back
// again and again while the picture stays.
//
// Which faces the detector finds is worked out here with the program's own
// detection path (same models, letterbox, decoding, fusion and section merge)
// on the very pixels shown, before the program starts. How long the program
// took is printed for the record, never asserted: the deadlines are hang
// guards far beyond what a user would wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "photos.hpp"
#include "quenvara_process.hpp"

namespace quenvara::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint32_t kCensorBlack = 0x000000;

// Hang guards, far beyond the second a user may wait for either.
constexpr auto kFollowLimit = std::chrono::seconds(10);
constexpr auto kCoverLimit = std::chrono::seconds(20);
// Each picture stays at least this long and is read back this many times
// once it is shown and covered.
constexpr auto kShownFor = milliseconds(2000);
constexpr int kReadsPerPicture = 4;
constexpr auto kReadGap = milliseconds(250);
// Faces scoring just at the threshold can land on either side of it in
// another run of the network; they are not held against the program.
// Pixels of a face box's rim that may stay uncovered: the box is a float
// rectangle, the censor whole pixels.
constexpr int kRim = 2;

struct Setting {
  const char* name;
  DetectionModel model;
  bool sectioning;
};

ConfigurationValues configuration_for(const Setting& setting) {
  ConfigurationValues values;
  values.scanning_model = setting.model;
  values.scanning_sectioning_enabled = setting.sectioning;
  values.debug_logo_overlay = false;
  values.debug_exit_keybind_overlay = false;
  return values;
}


struct SlideResult {
  std::optional<milliseconds> followed;
  std::optional<milliseconds> covered;
  int reads_kept = 0;
  std::size_t faces_black_at_last_read = 0;
};

std::string describe(const std::vector<Detection>& faces) {
  std::string text;
  for (const Detection& d : faces)
    text += fmt::format(" [{:.3f} at ({:.0f}, {:.0f}, {:.0f} x {:.0f})]", d.score, d.rect.x, d.rect.y, d.rect.width,
                        d.rect.height);
  return text;
}

class PhotoSlideshow : public ::testing::TestWithParam<Setting> {
 protected:
  void SetUp() override {
    std::string missing;
    slides_ = face_slides(configuration_for(GetParam()), kPhotographs, missing);
    if (slides_.empty()) GTEST_SKIP() << missing;
  }

  std::vector<Slide> slides_;
};

// The new picture on screen outside the censors: every pixel as the viewer
// shows it or censor black, and most of the screen not black (a black
// screen hides the picture, whatever else it does).
bool shows_picture(const Picture& read, const Slide& slide) {
  std::size_t censored = 0;
  for (std::size_t i = 0; i < read.pixels.size(); ++i) {
    if (read.pixels[i] == slide.screen.pixels[i]) continue;
    if (read.pixels[i] != kCensorBlack) return false;
    ++censored;
  }
  return censored < read.pixels.size() / 2;
}

std::size_t faces_black(const Picture& read, const Slide& slide) {
  std::size_t black = 0;
  for (const Detection& face : slide.faces) {
    const ScreenRect inner = inner_pixels(face.rect, kRim);
    const auto area = static_cast<std::size_t>(inner.width) * inner.height;
    if (read.count(inner, [](std::uint32_t c) { return c == kCensorBlack; }) == area) ++black;
  }
  return black;
}

bool shown_and_covered(const Picture& read, const Slide& slide) {
  return shows_picture(read, slide) && faces_black(read, slide) == slide.faces.size();
}

TEST_P(PhotoSlideshow, EveryNewPictureIsShownAndItsFacesAreBlack) {
  Desktop desktop;
  StillWindow viewer(desktop, {0, 0, Desktop::kWidth, Desktop::kHeight}, kViewerBars);
  ProgramOptions options;
  const Setting setting = GetParam();
  options.configure = [setting](ConfigurationValues& values) { values = configuration_for(setting); };
  options.models = ProgramModels::Detector;
  QuenvaraProcess program(desktop, options);
  ASSERT_TRUE(program.wait_ready()) << program.diagnostics();
  FrontEnd(program.api_port()).push_update(R"(config_update { modified_config {
    content_configuration { labels: "FACEFEMALE" labels: "FACEMALE" }
    censor_type: "black" } })");

  std::vector<SlideResult> results;
  for (const Slide& slide : slides_) {
    SCOPED_TRACE(slide.name);
    SlideResult result;
    const auto shown = Clock::now();
    viewer.draw(0, 0, slide.screen);
    const auto since_shown = [&] { return std::chrono::duration_cast<milliseconds>(Clock::now() - shown); };
    const fs::path failure = fs::temp_directory_path() / fmt::format("quenvara_slideshow_{}_{}.ppm", setting.name,
                                                                     fs::path(slide.name).stem().string());
    Picture read;
    while (since_shown() < kCoverLimit) {
      read = desktop.read_screen();
      const bool picture = shows_picture(read, slide);
      if (picture && !result.followed) result.followed = since_shown();
      if (picture && faces_black(read, slide) == slide.faces.size()) {
        result.covered = since_shown();
        break;
      }
      if (!result.followed && since_shown() >= kFollowLimit) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(result.followed) << "the screen never showed the new picture; last read in " << failure << "\n"
                                 << program.diagnostics();
    EXPECT_TRUE(result.covered) << "faces left showing:" << describe(slide.faces) << "; last read in " << failure;
    if (!result.covered) read.save_ppm(failure);

    // The picture stays: read after read it is shown and its faces are black.
    for (int i = 0; result.covered && (i < kReadsPerPicture || since_shown() < kShownFor); ++i) {
      std::this_thread::sleep_for(kReadGap);
      read = desktop.read_screen();
      if (!shown_and_covered(read, slide)) {
        read.save_ppm(failure);
        ADD_FAILURE() << "read " << i << " after " << since_shown().count() << " ms lost the picture or a face:"
                      << describe(slide.faces) << "; read saved in " << failure;
        break;
      }
      ++result.reads_kept;
    }
    result.faces_black_at_last_read = faces_black(read, slide);
    results.push_back(result);
    ASSERT_TRUE(program.running()) << "the program ended\n" << program.diagnostics();
    while (since_shown() < kShownFor) std::this_thread::sleep_for(milliseconds(50));
  }

  // For the record: how quickly the program followed and covered.
  int within_a_second = 0;
  std::size_t faces = 0, covered = 0;
  std::cout << "setting " << setting.name << "\n";
  for (std::size_t i = 0; i < slides_.size(); ++i) {
    const SlideResult& r = results[i];
    const auto ms = [](const std::optional<milliseconds>& t) { return t ? std::to_string(t->count()) : "never"; };
    std::cout << fmt::format("  {:<45} followed {:>6} ms  faces {} covered after {:>6} ms  reads kept {}{}\n",
                             slides_[i].name, ms(r.followed), slides_[i].faces.size(), ms(r.covered), r.reads_kept,
                             describe(slides_[i].faces));
    if (r.followed && *r.followed <= milliseconds(1000)) ++within_a_second;
    faces += slides_[i].faces.size();
    covered += r.faces_black_at_last_read;
  }
  std::cout << fmt::format("  pictures followed within a second: {} of {}; faces found {}, black at the last read {}\n",
                           within_a_second, slides_.size(), faces, covered);
  EXPECT_TRUE(program.error_lines().empty()) << program.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Settings, PhotoSlideshow,
                         ::testing::Values(Setting{"Default", DetectionModel::Model320n, true},
                                           Setting{"SectionsOff", DetectionModel::Model320n, false},
                                           Setting{"Model640", DetectionModel::Model640m, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenvara::testing
