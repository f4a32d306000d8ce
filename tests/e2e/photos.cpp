/*
 * Loads the test photographs, puts each on a full-screen canvas the way an image viewer would, and
 * runs the program's detection path over it to learn which faces a censor must cover. face_slides
 * drives the work. It resolves every path with photograph_path, builds one PhotoDetector for all
 * slides, and for each photograph calls fit_to_screen and then detect. It keeps the face
 * detections that score above the tracker's start threshold. PhotoDetector's State holds the
 * configuration, section grid and inference session built once in the constructor, and every
 * detect call reuses them.
 */
#include "photos.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "display_process/inference/letterbox.hpp"
#include "display_process/inference/onnx_session.hpp"
#include "display_process/inference/providers.hpp"
#include "display_process/inference/sections.hpp"
#include "display_process/paint/label_table.hpp"

namespace quenvara::testing {

namespace fs = std::filesystem;

const std::vector<std::string> kPhotographs = {
    "astronaut.png", "grace_hopper.jpg", "messi5.jpg",       "227943776_1.jpg",
    "camera.png",    "230501201_1.jpg",  "blurred.png",      "basketball1.png",
    "face_swapped.jpg", "example.jpg",   "Background_Subtraction_Tutorial_frame.jpg",
};

// When the file is absent, the reason goes into `missing` and the empty return tells the caller;
// `missing` is left untouched when the file exists.
std::string photograph_path(const std::string& name, std::string& missing) {
  const fs::path path = fs::path(QUENVARA_PHOTOS_DIR) / name;
  if (fs::exists(path)) return path.string();
  missing = path.string() + " is missing: scripts/install-deps collects the test photographs";
  return {};
}

// The one-pixel outer rim is rejected first so the four neighbour reads below stay inside the
// picture. A neighbour counts as apart when any one of red, green or blue differs by at least
// step, and all four neighbours must be apart; e.g. 0x808080 against 0x808383 differs by 3 in
// blue, so it is apart.
bool detailed(const Picture& picture, int x, int y) {
  if (x < 1 || y < 1 || x >= picture.width - 1 || y >= picture.height - 1) return false;
  constexpr int step = 3;
  const std::uint32_t c = picture.at(x, y);
  const auto apart = [&](int nx, int ny) {
    const std::uint32_t n = picture.at(nx, ny);
    for (int shift : {16, 8, 0})
      if (std::abs(int(c >> shift & 0xff) - int(n >> shift & 0xff)) >= step) return true;
    return false;
  };
  return apart(x - 1, y) && apart(x + 1, y) && apart(x, y - 1) && apart(x, y + 1);
}

Picture fit_to_screen(const Picture& picture) {
  Picture screen = Picture::filled(Desktop::kWidth, Desktop::kHeight, kViewerBars);
  // The smaller ratio keeps the whole picture on screen; e.g. a 1000x500 picture on 1920x1080 gets
  // min(1.92, 2.16) = 1.92, so it becomes 1920x960 with top = (1080 - 960) / 2 = 60.
  const double scale = std::min(static_cast<double>(Desktop::kWidth) / picture.width,
                                static_cast<double>(Desktop::kHeight) / picture.height);
  // The min keeps rounding from making the fitted size one pixel wider or taller than the screen.
  const int width = std::min(Desktop::kWidth, static_cast<int>(std::lround(picture.width * scale)));
  const int height = std::min(Desktop::kHeight, static_cast<int>(std::lround(picture.height * scale)));
  const int left = (Desktop::kWidth - width) / 2, top = (Desktop::kHeight - height) / 2;
  const auto channel = [](std::uint32_t c, int shift) { return static_cast<double>((c >> shift) & 0xff); };
  for (int y = 0; y < height; ++y) {
    // Maps the output pixel's centre back to source coordinates, clamped so edge pixels repeat the
    // border; at the last row y1 equals y0, so fy no longer changes anything.
    const double sy = std::clamp((y + 0.5) / scale - 0.5, 0.0, picture.height - 1.0);
    const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, picture.height - 1);
    const double fy = sy - y0;
    for (int x = 0; x < width; ++x) {
      const double sx = std::clamp((x + 0.5) / scale - 0.5, 0.0, picture.width - 1.0);
      const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, picture.width - 1);
      const double fx = sx - x0;
      std::uint32_t rgb = 0;
      for (int shift : {16, 8, 0}) {
        // Each channel is blended across x in both rows and then between the rows by fy, which is
        // bilinear interpolation of the four nearest source pixels.
        const double top_row = channel(picture.at(x0, y0), shift) * (1 - fx) + channel(picture.at(x1, y0), shift) * fx;
        const double bottom_row =
            channel(picture.at(x0, y1), shift) * (1 - fx) + channel(picture.at(x1, y1), shift) * fx;
        const auto value = static_cast<std::uint32_t>(std::lround(top_row * (1 - fy) + bottom_row * fy));
        rgb |= std::min(value, 255u) << shift;
      }
      screen.pixels[static_cast<std::size_t>(top + y) * screen.width + left + x] = rgb;
    }
  }
  return screen;
}

ScreenRect inner_pixels(const DetectionRect& box, int rim) {
  // Rounds near edges up and far edges down so only whole pixels inside the box count, then takes
  // `rim` off each side; e.g. x 10.2, width 20 and rim 2 give left 13, right 28, width 15. When
  // the rim eats the box, the size is 0 rather than negative.
  const int left = std::max(0, static_cast<int>(std::ceil(box.x)) + rim);
  const int top = std::max(0, static_cast<int>(std::ceil(box.y)) + rim);
  const int right = std::min(Desktop::kWidth, static_cast<int>(std::floor(box.x + box.width)) - rim);
  const int bottom = std::min(Desktop::kHeight, static_cast<int>(std::floor(box.y + box.height)) - rim);
  return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

// Scans the label table in order for the first matching key; an unknown key records a non-fatal
// gtest failure and returns -1.
std::int32_t label_index(const std::string& key) {
  for (const censoring::Label& label : display_process::label_table())
    if (label.key == key) return label.index;
  ADD_FAILURE() << "no label " << key;
  return -1;
}

struct PhotoDetector::State {
  ConfigurationValues values;
  SectionGrid grid;
  std::optional<inference::InferenceSession> session;
};

PhotoDetector::PhotoDetector(const ConfigurationValues& values) : state_(std::make_unique<State>()) {
  state_->values = values;
  const inference::SectionSettings sections = inference::section_settings(values);
  // With sectioning off, the grid is one cell covering the whole screen (1 column, 1 row).
  state_->grid = values.scanning_sectioning_enabled
                     ? inference::frame_section_grid(Desktop::kWidth, Desktop::kHeight, sections.columns,
                                                     sections.rows, sections.overlap)
                     : SectionGrid{{SectionRect{0, 0, Desktop::kWidth, Desktop::kHeight}}, 1, 1};
  // The session options are sized by the number of grid cells; a failed create throws with the
  // error text, so no detector exists without a session.
  auto session = inference::InferenceSession::create(inference::detection_model(values.scanning_model),
                                                     inference::session_options(values, state_->grid.cells.size()));
  if (!session.ok()) throw std::runtime_error(session.error().to_string());
  state_->session.emplace(std::move(session).value());
}

PhotoDetector::~PhotoDetector() = default;

std::vector<Detection> PhotoDetector::detect(const Picture& screen) {
  // Picture pixels are 0xRRGGBB, unpacked into RGBA bytes with opaque alpha; the frame's row
  // stride is width * 4.
  std::vector<std::uint8_t> rgba(screen.pixels.size() * 4);
  for (std::size_t i = 0; i < screen.pixels.size(); ++i) {
    rgba[4 * i] = static_cast<std::uint8_t>(screen.pixels[i] >> 16);
    rgba[4 * i + 1] = static_cast<std::uint8_t>(screen.pixels[i] >> 8);
    rgba[4 * i + 2] = static_cast<std::uint8_t>(screen.pixels[i]);
    rgba[4 * i + 3] = 255;
  }
  inference::CpuInputFrame frame({rgba, Desktop::kWidth, Desktop::kHeight, std::size_t{Desktop::kWidth} * 4});
  // Letterboxes each grid cell into the session's input, runs it with the configured score and IoU
  // thresholds, and merges the per-cell lists across overlapping sections; any failed step throws
  // runtime_error.
  const auto set = frame.letterbox(*state_->session, state_->grid.cells);
  if (!set.ok()) throw std::runtime_error(set.error().to_string());
  const inference::DetectionThresholds thresholds = inference::detection_thresholds(state_->values);
  auto lists = inference::run_inference_session(*state_->session, state_->grid.cells, thresholds.score,
                                                thresholds.iou);
  if (!lists.ok()) throw std::runtime_error(lists.error().to_string());
  return inference::merge_grid_detections(state_->grid, lists.value(),
                                          inference::section_settings(state_->values).merge_threshold);
}

std::vector<Slide> face_slides(const ConfigurationValues& values, const std::vector<std::string>& names,
                               std::string& missing) {
  std::vector<std::string> paths;
  // Every path is checked before the detector is built, so a missing photograph returns no slides
  // without loading a model.
  for (const std::string& name : names) {
    paths.push_back(photograph_path(name, missing));
    if (paths.back().empty()) return {};
  }
  // The margin raises the bar a little, so faces scoring right at the tracker's threshold are not
  // required to be covered.
  constexpr float kScoreMargin = 0.005f;
  const std::int32_t face_female = label_index("FACEFEMALE"), face_male = label_index("FACEMALE");
  const float must_cover = inference::tracker_settings(values).new_track_threshold + kScoreMargin;
  PhotoDetector detector(values);
  std::vector<Slide> slides;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Each slide starts with no faces; only face labels at or above must_cover are added.
    Slide slide{names[i], fit_to_screen(Picture::from_file(paths[i])), {}};
    for (const Detection& d : detector.detect(slide.screen))
      if ((d.label == face_female || d.label == face_male) && d.score >= must_cover) slide.faces.push_back(d);
    slides.push_back(std::move(slide));
  }
  return slides;
}

}  // namespace quenvara::testing
