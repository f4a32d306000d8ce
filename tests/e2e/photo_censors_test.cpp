// The default program with its real detector covering the faces on
// photographs of people with each kind of censor a front end can push, read
// back several times while each picture stays. Whatever the censor paints, at
// most a tenth of a face's detailed pixels may show exactly as the picture
// shows them: a pixel counts as detailed where it differs from each of its
// four neighbours, since on smooth skin or a flat wall a mosaic cell, a
// triangle or a blur may well come out at a pixel's very value without
// showing anything. Real pictures and real scores reach what a painted square
// does not: boxes of every size and place, scores that come and go, detail
// and smoothness side by side.
//
// The faces to cover are found in the test with the program's own detection
// path, at the same detection settings, on the very pixels shown, before the
// program starts. Deadlines are hang guards far beyond what a user would
// wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

// Photographs on which the detector finds faces at the default settings:
// large and small, centred and near the edges, colour and grey.
const std::vector<std::string> kFacePhotographs = {"astronaut.png", "grace_hopper.jpg", "messi5.jpg",
                                                   "face_swapped.jpg", "camera.png"};

constexpr auto kCoverLimit = std::chrono::seconds(20);
constexpr int kReadsPerPicture = 4;
constexpr auto kReadGap = milliseconds(250);
// The box is a float rectangle, the censor whole pixels.
constexpr int kRim = 2;
// The share of a face's pixels that may show as they are.
constexpr double kMostShown = 0.10;

struct Censor {
  const char* name;
  const char* update;  // the part of modified_config after the labels
  // Everything covered but the faces.
  bool reverse = false;
};

// The detection settings the program and the test's own detection run with.
struct Setting {
  const char* name;
  DetectionModel model;
  bool sectioning;
};

constexpr Setting kDefault{"Default", DetectionModel::Model320n, true};
constexpr Setting kSectionsOff{"SectionsOff", DetectionModel::Model320n, false};
constexpr Setting kModel640{"Model640", DetectionModel::Model640m, true};

struct Case {
  Censor censor;
  Setting setting;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.censor.name << " " << c.setting.name; }

constexpr const char* kReverse = " reverse_mode_configuration { enabled: true mode: 0 }";

// Ordinary presets, the kind a front end's sliders send.
const Censor kCensors[] = {
    {"Mosaic", R"(censor_type: "pixel" pixel_configuration { presets { name: "e2e" config {
        scale: 1 ty: 0 strength: 12 channel_colors: 256 grid_color: "#000000" } } })"},
    {"MosaicAccurate", R"pb(censor_type: "pixel" pixel_configuration { presets { name: "e2e" config {
        scale: 1 ty: 0 strength: 25 channel_colors: 32 accurate_sampling: true grid_width: 1 grid_color: "rgba(0, 0, 0, 0.5)"
        } } })pb"},
    {"Hexagon", R"(censor_type: "pixel" pixel_configuration { presets { name: "e2e" config {
        scale: 1 ty: 1 strength: 10 channel_colors: 256 scale_with_detection: true } } })"},
    {"Gaussian", R"(censor_type: "blur" blur_configuration { presets { name: "e2e" config {
        scale: 1 ty: 0 strength: 20 } } })"},
    {"Diffusion", R"(censor_type: "blur" blur_configuration { presets { name: "e2e" config {
        scale: 1 ty: 1 strength: 30 } } })"},
    {"Noise", R"(censor_type: "noise" noise_configuration { presets { name: "e2e" config { scale: 1 amount: 1 } } })"},
    {"Sobel", R"(censor_type: "sobel" sobel_configuration { presets { name: "e2e" config { scale: 1 } } })"},
    {"Triangle", R"(censor_type: "triangle" triangle_configuration { presets { name: "e2e" config {
        scale: 1 shape: 0 vertex_count: 400 threshold: 40 accuracy: 0.6 blurring: 1 fill_color_mode: 0
        stroke_color_mode: 0 stroke_width: 0 } } })"},
    {"Splatter", R"(censor_type: "splatter" splatter_configuration { presets { name: "e2e" config {
        scale: 1 color_mode: 0 opacity: 1 centering: 1 size: 2 amount: 12 sub_size: 1 sub_amount: 2
        recursions: 1 } } })"},
    {"GlitchShift", R"(censor_type: "glitch" glitch_configuration { presets { name: "e2e" config {
        scale: 1 ty: 0 chromatic_aberration_shift_intensity: 0.5 chromatic_aberration_color_intensity: 0.5
        chromatic_aberration_vertical_shift: true chromatic_aberration_horizontal_shift: true } } })"},
    {"GlitchPanels", R"(censor_type: "glitch" glitch_configuration { presets { name: "e2e" config {
        scale: 1 ty: 1 multiple_panels_amount: 6 multiple_panels_min_size: 0.2 multiple_panels_max_size: 0.6
        multiple_panels_scatter: 0.3 multiple_panels_split_chance: 0.3
        multiple_panels_gradient { color: "#80FF00FF" offset: 0 } multiple_panels_gradient { color: "#8000FFFF"
        offset: 1 } } } })"},
    {"MosaicReverse", R"(censor_type: "pixel" pixel_configuration { presets { name: "e2e" config {
        scale: 1 ty: 0 strength: 12 channel_colors: 256 } } })", true},
    {"GaussianReverse", R"(censor_type: "blur" blur_configuration { presets { name: "e2e" config {
        scale: 1 ty: 0 strength: 20 feathering: 10 } } })", true},
    {"TriangleReverse", R"(censor_type: "triangle" triangle_configuration { presets { name: "e2e" config {
        scale: 1 vertex_count: 400 threshold: 40 accuracy: 0.6 blurring: 1 } } })", true},
    {"SplatterReverse", R"(censor_type: "splatter" splatter_configuration { presets { name: "e2e" config {
        scale: 1 color_mode: 0 opacity: 1 centering: 1 size: 2 amount: 12 sub_size: 1 sub_amount: 2
        recursions: 1 } } })", true},
};

ConfigurationValues configuration(const Setting& setting) {
  ConfigurationValues values;
  values.scanning_model = setting.model;
  values.scanning_sectioning_enabled = setting.sectioning;
  values.debug_logo_overlay = false;
  values.debug_exit_keybind_overlay = false;
  return values;
}

// Every censor at the default detection settings; four forward ones and a
// reverse one also with sections off and with the 640 model.
std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Censor& censor : kCensors) all.push_back({censor, kDefault});
  for (const Setting& setting : {kSectionsOff, kModel640}) {
    for (const Censor& censor : kCensors) {
      const std::string name = censor.name;
      if (name == "Mosaic" || name == "Triangle" || name == "Splatter" || name == "Gaussian" ||
          name == "MosaicReverse")
        all.push_back({censor, setting});
    }
  }
  return all;
}

// The slides, with the faces the detector finds at or above the score at
// which the program starts tracking, at the case's detection settings.
class PhotoCensors : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string missing;
    slides_ = face_slides(configuration(GetParam().setting), kFacePhotographs, missing);
    if (slides_.empty()) GTEST_SKIP() << missing;
  }

  std::vector<Slide> slides_;
};

// Faces with too little detail to judge by it are left out.
constexpr std::size_t kFewestDetailed = 200;

// Within a face box grown by `grow` of its size on each side.
bool near_a_face(const Slide& slide, int x, int y, float grow) {
  return std::any_of(slide.faces.begin(), slide.faces.end(), [&](const Detection& f) {
    return x >= f.rect.x - grow * f.rect.width && x < f.rect.x + (1 + grow) * f.rect.width &&
           y >= f.rect.y - grow * f.rect.height && y < f.rect.y + (1 + grow) * f.rect.height;
  });
}

// Of the detailed pixels among `pixels`, the share shown exactly as the picture shows them.
struct Shown {
  std::size_t detail = 0, same = 0;
  void add(const Picture& read, const Slide& slide, int x, int y) {
    if (x < 1 || y < 1 || x >= Desktop::kWidth - 1 || y >= Desktop::kHeight - 1) return;
    if (!detailed(slide.screen, x, y)) return;
    ++detail;
    same += read.at(x, y) == slide.screen.at(x, y);
  }
  double share() const { return detail ? double(same) / detail : 0; }
};

// Forward: the largest share of any face's detailed pixels shown as they
// are. Reverse: the share of the detailed pixels away from the faces (beyond
// a quarter of a box's size: the program's boxes are its tracker's).
double most_shown(const Picture& read, const Slide& slide, bool reverse, std::string* where = nullptr) {
  if (reverse) {
    Shown away;
    for (int y = 0; y < Desktop::kHeight; ++y)
      for (int x = 0; x < Desktop::kWidth; ++x)
        if (!near_a_face(slide, x, y, 0.25f)) away.add(read, slide, x, y);
    if (where) *where = fmt::format("away from the faces ({} detailed pixels)", away.detail);
    return away.share();
  }
  double most = 0;
  for (const Detection& face : slide.faces) {
    const ScreenRect inner = inner_pixels(face.rect, kRim);
    Shown shown;
    for (int y = inner.y; y < inner.y + inner.height; ++y)
      for (int x = inner.x; x < inner.x + inner.width; ++x) shown.add(read, slide, x, y);
    if (shown.detail < kFewestDetailed) continue;
    if (shown.share() >= most) {
      most = shown.share();
      if (where)
        *where = fmt::format("face {:.3f} at ({:.0f}, {:.0f}, {:.0f} x {:.0f}; {} detailed pixels)", face.score,
                             face.rect.x, face.rect.y, face.rect.width, face.rect.height, shown.detail);
    }
  }
  return most;
}

// The new picture is up. Forward: away from the faces (beyond a box's own
// size from each, where splats and panels may reach) the screen shows it as
// it is. Reverse: the faces, given back, show it; on a picture without faces
// to give back everything stays covered, and at least half the screen has
// changed since the read before the picture was shown.
bool shows_picture(const Picture& read, const Slide& slide, bool reverse, const Picture& before) {
  if (reverse && slide.faces.empty()) {
    std::size_t changed = 0;
    for (std::size_t i = 0; i < read.pixels.size(); ++i) changed += read.pixels[i] != before.pixels[i];
    return changed >= read.pixels.size() / 2;
  }
  std::size_t looked = 0, same = 0;
  const auto look = [&](int x, int y) {
    ++looked;
    same += read.at(x, y) == slide.screen.at(x, y);
  };
  if (reverse) {
    for (const Detection& face : slide.faces) {
      const ScreenRect inner = inner_pixels(face.rect, static_cast<int>(face.rect.width / 4));
      for (int y = inner.y; y < inner.y + inner.height; ++y)
        for (int x = inner.x; x < inner.x + inner.width; ++x) look(x, y);
    }
  } else {
    for (int y = 0; y < Desktop::kHeight; ++y)
      for (int x = 0; x < Desktop::kWidth; ++x)
        if (!near_a_face(slide, x, y, 1.0f)) look(x, y);
  }
  return looked > 0 && same >= looked * 9 / 10;
}

TEST_P(PhotoCensors, FacesShowAtMostATenthOfTheirDetailReadAfterRead) {
  const Censor censor = GetParam().censor;
  const Setting setting = GetParam().setting;
  std::size_t faces = 0;
  for (const Slide& slide : slides_) faces += slide.faces.size();
  // Sections off, the 320 network sees three of the five faces.
  ASSERT_GE(faces, 3u) << "the photographs should hold faces the detector finds";

  Desktop desktop;
  StillWindow viewer(desktop, {0, 0, Desktop::kWidth, Desktop::kHeight}, kViewerBars);
  ProgramOptions options;
  options.configure = [setting](ConfigurationValues& values) { values = configuration(setting); };
  options.models = ProgramModels::Detector;
  QuenvaraProcess program(desktop, options);
  ASSERT_TRUE(program.wait_ready()) << program.diagnostics();
  FrontEnd(program.api_port())
      .push_update(std::string(R"(config_update { modified_config {
        content_configuration { labels: "FACEFEMALE" labels: "FACEMALE" } )") +
                   censor.update + (censor.reverse ? kReverse : "") + " } }");

  std::cout << "censor " << censor.name << ", setting " << setting.name << "\n";
  for (const Slide& slide : slides_) {
    SCOPED_TRACE(slide.name);
    const Picture before = desktop.read_screen();
    const auto shown = Clock::now();
    viewer.draw(0, 0, slide.screen);
    const auto since_shown = [&] { return std::chrono::duration_cast<milliseconds>(Clock::now() - shown); };
    const fs::path failure = fs::temp_directory_path() / fmt::format("quenvara_photo_censors_{}_{}_{}.ppm", censor.name,
                                                                     setting.name, fs::path(slide.name).stem().string());
    // Covered: the picture is up and every face within the share.
    Picture read;
    std::optional<milliseconds> covered;
    while (since_shown() < kCoverLimit) {
      read = desktop.read_screen();
      if (shows_picture(read, slide, censor.reverse, before) && most_shown(read, slide, censor.reverse) <= kMostShown) {
        covered = since_shown();
        break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::string where;
    const double first = most_shown(read, slide, censor.reverse, &where);
    if (!covered) read.save_ppm(failure);
    ASSERT_TRUE(covered) << (shows_picture(read, slide, censor.reverse, before) ? "" : "the picture never showed; ")
                         << where << " shows " << first * 100 << " % of its detail; last read in " << failure << "\n"
                         << program.diagnostics();

    // And stays covered, read after read.
    double worst = first;
    for (int i = 0; i < kReadsPerPicture; ++i) {
      std::this_thread::sleep_for(kReadGap);
      read = desktop.read_screen();
      const double share = most_shown(read, slide, censor.reverse, &where);
      worst = std::max(worst, share);
      if (share > kMostShown) {
        read.save_ppm(failure);
        ADD_FAILURE() << "read " << i << ": " << where << " shows " << share * 100 << " % of its detail; read in "
                      << failure;
        break;
      }
    }
    std::cout << fmt::format("  {:<20} faces {}  covered after {:>5} ms  most shown {:.1f} %\n", slide.name,
                             slide.faces.size(), covered->count(), worst * 100);
    ASSERT_TRUE(program.running()) << "the program ended\n" << program.diagnostics();
  }
  EXPECT_TRUE(program.error_lines().empty()) << program.diagnostics();
  EXPECT_EQ(program.stop(), 0) << program.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Censors, PhotoCensors, ::testing::ValuesIn(cases()), [](const auto& info) {
  return std::string(info.param.censor.name) + info.param.setting.name;
});

}  // namespace
}  // namespace quenvara::testing
