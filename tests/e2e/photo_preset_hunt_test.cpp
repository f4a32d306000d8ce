// The fail-open hunt's presets pushed by a front end to the whole program,
// which covers the faces on photographs of people with its real detector.
// Each round takes the hunt's preset for (censor, direction, kind, seed,
// round): extreme numbers (NaN, infinities, zero, negatives, the integer
// limits...) and ordinary ones by turns, with clustering, captions and word
// walls as the hunt draws them; it travels as a front end sends it (protobuf
// text through protoc), with the faces as the labels to censor.
//
// What a user sees is judged, read after read, much as the photograph tests
// judge it: forward, at most a tenth of a face's detailed pixels shows as the
// picture shows it (within a level, and with neighbours that do too);
// reverse, at most a tenth of the detailed pixels away from the faces (beyond where the largest scale, feathering and border a
// preset may ask for can reach). A paint that fails is fine: the display
// covers the frame black. Afterwards a plain bar still follows a new picture,
// so no preset froze the overlay or ended the program.
//
// Blurs weaker than a strength of 4 are sent with 4: a sigma of one or two
// pixels at full HD is a user's choice to see through.
//
// QUENVARA_E2E_SEED=n hunts with another seed, QUENVARA_E2E_ROUNDS=n over
// more rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "censoring_module/update.hpp"
#include "hunt/hunt.hpp"
#include "photos.hpp"
#include "quenvara_process.hpp"
#include "update_vectors.hpp"

namespace quenvara::testing {
namespace {

namespace fs = std::filesystem;
namespace hunt = censoring::hunt;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Faces large and small, centred and near the edges, colour and grey.
const std::vector<std::string> kFacePhotographs = {"astronaut.png", "messi5.jpg", "camera.png", "grace_hopper.jpg",
                                                   "face_swapped.jpg"};

constexpr auto kCoverLimit = std::chrono::seconds(20);
// A preset may cover the whole screen in one flat colour, picture after
// picture: after this long the read counts however little changed.
constexpr auto kSettle = std::chrono::seconds(4);
constexpr int kReadsPerRound = 3;
constexpr auto kReadGap = milliseconds(250);
constexpr int kRim = 2;
constexpr double kMostShown = 0.10;
// Forward: faces with fewer detailed pixels are not judged. Reverse: nor
// the screen away from the faces.
constexpr std::size_t kFewestDetailed = 200;
constexpr std::size_t kFewestDetailedAway = 5000;
// A spared shape reaches at most this far beyond a face box in reverse: the
// largest scale (4, so 1.5 box sizes on each side) and the feather margins
// of the largest feathering (about 180 px at full HD).
constexpr float kReverseReachBoxes = 1.5f;
constexpr float kReverseReachPixels = 200.0f;

constexpr float kWeakestJudgedBlur = 4;
constexpr float kWeakestJudgedPixel = 4;

struct Case {
  const char* effect;
  hunt::Direction direction;
};

std::string case_name(const Case& c) {
  std::string name = c.effect;
  name[0] = static_cast<char>(std::toupper(name[0]));
  return name + (c.direction == hunt::Direction::Forward ? "Forward" : "Reverse");
}

void PrintTo(const Case& c, std::ostream* out) { *out << case_name(c); }

// Every censor that covers by itself (stickers need the hunt's own sticker
// collections), both ways.
std::vector<Case> cases() {
  std::vector<Case> all;
  for (const char* effect : {"bar", "pixel", "blur", "noise", "sobel", "box", "splatter", "glitch", "triangle"})
    for (const hunt::Direction direction : {hunt::Direction::Forward, hunt::Direction::Reverse})
      all.push_back({effect, direction});
  return all;
}

int env_number(const char* name, int fallback, int lo, int hi) {
  const char* text = std::getenv(name);
  return std::clamp(text ? std::atoi(text) : fallback, lo, hi);
}

ConfigurationValues quiet_defaults() {
  ConfigurationValues values;
  values.debug_logo_overlay = false;
  values.debug_exit_keybind_overlay = false;
  return values;
}

// What a forward censor's shape surely covers of a face box.
enum class Cover : std::uint8_t {
  Box,      // an upright rectangle with little rounding: the box
  Ellipse,  // a circle or an ellipse: the ellipse in the box, a tenth smaller
  Middle,   // anything else (a heart, a line, strong rounding): a disc in its middle
};

template <class T>
Cover cover_of(const censoring::CensorConfig<T>& list) {
  if (list.presets.empty()) return Cover::Middle;
  const T& preset = list.presets.front().config;
  switch (preset.shape) {
    case censoring::Shape::Rectangle:
      if constexpr (requires { preset.rounding; }) {
        if (preset.rounding > 8) return Cover::Middle;  // NaN is none
      }
      return Cover::Box;
    case censoring::Shape::Circle:
    case censoring::Shape::Ellipse:
      return Cover::Ellipse;
    default:
      return Cover::Middle;
  }
}

Cover cover_of(const censoring::ModuleConfig& config) {
  const std::string& type = config.censor_type;
  if (type == "black") return cover_of(config.bar_configuration);
  if (type == "pixel") return cover_of(config.pixel_configuration);
  if (type == "blur") return cover_of(config.blur_configuration);
  if (type == "noise") return cover_of(config.noise_configuration);
  if (type == "sobel") return cover_of(config.sobel_configuration);
  if (type == "box") return cover_of(config.box_configuration);
  if (type == "splatter") return cover_of(config.splatter_configuration);
  if (type == "glitch") return cover_of(config.glitch_configuration);
  if (type == "triangle") return cover_of(config.triangle_configuration);
  return Cover::Middle;
}

// The round's whole configuration as a front end's update, censoring faces.
std::string round_update(const hunt::RoundKey& key, std::string& description, Cover& cover) {
  auto made = hunt::round_config(key);
  if (!made.ok()) throw std::runtime_error(made.error().to_string());
  censoring::ModuleConfig config = std::move(made.value().config);
  description = std::move(made.value().description);
  cover = cover_of(config);
  config.content_configuration.labels = {"FACEFEMALE", "FACEMALE"};
  // The weakest blurs (sigma 1 to 2 at full HD) and pixelations (cells of
  // 2 to 4 pixels) leave a face as plain as a user who asks for them may
  // expect: the round asks for a blur or cells that hide.
  const auto raise = [&](auto& presets, float weakest) {
    for (auto& preset : presets) {
      if (std::isfinite(preset.config.strength) && preset.config.strength >= 0 && preset.config.strength < weakest) {
        preset.config.strength = weakest;
        description += fmt::format(" (strength raised to {})", weakest);
      }
    }
  };
  raise(config.blur_configuration.presets, kWeakestJudgedBlur);
  raise(config.pixel_configuration.presets, kWeakestJudgedPixel);
  censoring::PartialConfig partial;
  partial.content_configuration = config.content_configuration;
  partial.censor_type = config.censor_type;
  partial.bar_configuration = config.bar_configuration;
  partial.pixel_configuration = config.pixel_configuration;
  partial.blur_configuration = config.blur_configuration;
  partial.noise_configuration = config.noise_configuration;
  partial.triangle_configuration = config.triangle_configuration;
  partial.box_configuration = config.box_configuration;
  partial.glitch_configuration = config.glitch_configuration;
  partial.sobel_configuration = config.sobel_configuration;
  partial.splatter_configuration = config.splatter_configuration;
  partial.clustering_configuration = config.clustering_configuration;
  partial.caption_configuration = config.caption_configuration;
  partial.word_wall_configuration = config.word_wall_configuration;
  partial.reverse_mode_configuration = config.reverse_mode_configuration;
  censoring::Update update;
  update.config_update = censoring::ConfigUpdate{std::move(partial)};
  return censoring::vectors::to_text_format(update);
}

bool within(const Detection& face, int x, int y, float boxes, float pixels) {
  const float gx = boxes * face.rect.width + pixels, gy = boxes * face.rect.height + pixels;
  return x >= face.rect.x - gx && x < face.rect.x + face.rect.width + gx && y >= face.rect.y - gy &&
         y < face.rect.y + face.rect.height + gy;
}

// Every channel within one level.
bool alike(std::uint32_t a, std::uint32_t b) {
  for (int shift : {16, 8, 0})
    if (std::abs(int(a >> shift & 0xff) - int(b >> shift & 0xff)) > 1) return false;
  return true;
}

// Of the detailed pixels counted, how many show as the picture does, with at
// least two of their four neighbours: a cell, a block or a splat may come out
// at one pixel's value here and there without showing anything, but what
// shows, shows in patches.
struct Shown {
  std::size_t detail = 0, same = 0;
  void add(const Picture& read, const Picture& screen, int x, int y) {
    if (!detailed(screen, x, y)) return;
    ++detail;
    const auto shows = [&](int px, int py) { return alike(read.at(px, py), screen.at(px, py)); };
    if (!shows(x, y)) return;
    const int around = shows(x - 1, y) + shows(x + 1, y) + shows(x, y - 1) + shows(x, y + 1);
    same += around >= 2;
  }
  double share() const { return detail ? double(same) / detail : 0; }
};

// Within what `cover` says is surely covered of the box.
bool surely_covered(const ScreenRect& box, Cover cover, int x, int y) {
  const double cx = box.x + box.width / 2.0, cy = box.y + box.height / 2.0;
  const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
  switch (cover) {
    case Cover::Box:
      return true;
    case Cover::Ellipse: {
      // Within the ellipse and within the circle (whose radius is half the
      // shorter side), both a tenth smaller.
      const double ax = 0.45 * box.width, ay = 0.45 * box.height, r = 0.45 * std::min(box.width, box.height);
      return (dx * dx) / (ax * ax) + (dy * dy) / (ay * ay) <= 1 && dx * dx + dy * dy <= r * r;
    }
    case Cover::Middle: {
      // A heart's notch comes down a tenth of its height; its middle, a
      // little above the box's, is covered a quarter of the shorter side
      // around.
      const double r = 0.25 * std::min(box.width, box.height), my = dy + 0.08 * box.height;
      return dx * dx + my * my <= r * r;
    }
  }
  return false;
}

// The largest share shown where the slide must be covered, or nothing when
// nothing there has detail enough to judge by.
std::optional<double> most_shown(const Picture& read, const Slide& slide, bool reverse, Cover cover,
                                 std::string& where) {
  if (reverse) {
    Shown away;
    for (int y = 0; y < Desktop::kHeight; ++y)
      for (int x = 0; x < Desktop::kWidth; ++x)
        if (std::none_of(slide.faces.begin(), slide.faces.end(), [&](const Detection& f) {
              return within(f, x, y, kReverseReachBoxes, kReverseReachPixels);
            }))
          away.add(read, slide.screen, x, y);
    where = fmt::format("away from the faces ({} detailed pixels)", away.detail);
    if (away.detail < kFewestDetailedAway) return std::nullopt;
    return away.share();
  }
  std::optional<double> most;
  for (const Detection& face : slide.faces) {
    const ScreenRect inner = inner_pixels(face.rect, kRim);
    Shown shown;
    for (int y = inner.y; y < inner.y + inner.height; ++y)
      for (int x = inner.x; x < inner.x + inner.width; ++x)
        if (surely_covered(inner, cover, x, y)) shown.add(read, slide.screen, x, y);
    if (shown.detail < kFewestDetailed) continue;
    if (!most || shown.share() >= *most) {
      most = shown.share();
      where = fmt::format("face at ({:.0f}, {:.0f}, {:.0f} x {:.0f}; {} detailed pixels)", face.rect.x, face.rect.y,
                          face.rect.width, face.rect.height, shown.detail);
    }
  }
  return most;
}

// The program reports the update it has just received as installed, or
// refused with an error.
bool update_outcome_logged(const std::string& log) {
  const std::size_t received = log.find("Updating censoring module");
  if (received == std::string::npos) return false;
  return log.find("Updated censoring module", received) != std::string::npos ||
         log.find(" ERROR quenvara::display_process:", received) != std::string::npos;
}

std::size_t changed(const Picture& a, const Picture& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) n += a.pixels[i] != b.pixels[i];
  return n;
}

class PhotoPresetHunt : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string missing;
    for (Slide& slide : face_slides(quiet_defaults(), kFacePhotographs, missing))
      if (!slide.faces.empty()) slides_.push_back(std::move(slide));
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  std::vector<Slide> slides_;
};

TEST_P(PhotoPresetHunt, WhatAFaceCensorMustCoverStaysCoveredAndTheOverlayKeepsFollowing) {
  const Case c = GetParam();
  const bool reverse = c.direction == hunt::Direction::Reverse;
  ASSERT_GE(slides_.size(), 3u) << "the photographs should hold faces the detector finds";
  const auto seed = static_cast<std::uint32_t>(env_number("QUENVARA_E2E_SEED", 1, 0, 1 << 30));
  const int rounds = env_number("QUENVARA_E2E_ROUNDS", 6, 1, 1000);

  Desktop desktop;
  StillWindow viewer(desktop, {0, 0, Desktop::kWidth, Desktop::kHeight}, kViewerBars);
  ProgramOptions options;
  options.configure = [](ConfigurationValues& values) { values = quiet_defaults(); };
  options.models = ProgramModels::Detector;
  QuenvaraProcess program(desktop, options);
  ASSERT_TRUE(program.wait_ready()) << program.diagnostics();
  const FrontEnd front_end(program.api_port());

  std::cout << "hunt " << case_name(c) << ", seed " << seed << "\n";
  std::size_t judged = 0;
  for (int round = 0; round < rounds; ++round) {
    const hunt::RoundKey key{c.effect, c.direction, round % 2 ? hunt::Kind::Ordinary : hunt::Kind::Extreme, seed,
                             static_cast<std::uint32_t>(round)};
    const std::string name = hunt::describe(key);
    SCOPED_TRACE(name);
    std::string preset;
    Cover cover = Cover::Box;
    front_end.push_update(round_update(key, preset, cover));
    // The program starts with its own censors, which leave faces bare. The
    // first update takes longest (fonts, layouts, a cold cache): until it is
    // installed, a read would judge the start-up censors, and a screen the
    // overlay has not yet redrawn could pass for covered.
    if (round == 0) {
      ASSERT_TRUE(wait_until([&] { return update_outcome_logged(program.log_text()); }, std::chrono::seconds(60)))
          << "the first update was never installed nor refused\n" << program.diagnostics();
    }
    const Slide& slide = slides_[static_cast<std::size_t>(round) % slides_.size()];
    const fs::path failure = fs::temp_directory_path() / fmt::format("quenvara_photo_preset_hunt_{}_{}_{}.ppm",
                                                                     case_name(c), seed, round);

    const Picture before = desktop.read_screen();
    const auto shown = Clock::now();
    viewer.draw(0, 0, slide.screen);
    // Covered once the new frame is up (or has had time to be).
    Picture read;
    std::optional<double> share;
    std::string where;
    bool covered = false;
    Clock::duration covered_after{};
    while (Clock::now() - shown < kCoverLimit) {
      read = desktop.read_screen();
      share = most_shown(read, slide, reverse, cover, where);
      const bool up = changed(read, before) >= read.pixels.size() / 4 || Clock::now() - shown > kSettle;
      if (up && share.value_or(0) <= kMostShown) {
        covered = true;
        covered_after = Clock::now() - shown;
        break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (!covered) read.save_ppm(failure);
    ASSERT_TRUE(covered) << slide.name << ": " << where << " shows " << share.value_or(0) * 100
                         << " % of its detail; read in " << failure << "\npreset: " << preset << "\n"
                         << program.diagnostics();

    double worst = share.value_or(0);
    for (int i = 0; i < kReadsPerRound; ++i) {
      std::this_thread::sleep_for(kReadGap);
      read = desktop.read_screen();
      share = most_shown(read, slide, reverse, cover, where);
      worst = std::max(worst, share.value_or(0));
      if (share.value_or(0) > kMostShown) {
        read.save_ppm(failure);
        // What the program reports a moment later belongs to the story too
        // (an ending display loop logs on its way out).
        std::this_thread::sleep_for(std::chrono::seconds(2));
        FAIL() << slide.name << ", read " << i << ": " << where << " shows " << *share * 100
               << " % of its detail; read in " << failure << "\ncovered first "
               << std::chrono::duration_cast<milliseconds>(covered_after).count() << " ms after the picture was shown"
               << "\npreset: " << preset << "\n"
               << (program.running() ? "" : "the program ended\n") << program.diagnostics();
      }
    }
    judged += share.has_value();
    std::cout << fmt::format("  {:<40} {:<18} most shown {:.1f} %{}\n", name, slide.name, worst * 100,
                             share ? "" : " (too little detail to judge)");
    ASSERT_TRUE(program.running()) << "the program ended\npreset: " << preset << "\n" << program.diagnostics();
  }
  EXPECT_GT(judged, 0u) << "no round had detail enough to judge by";

  // A plain bar afterwards: the overlay still follows a new picture and
  // covers its faces.
  front_end.push_update(R"(config_update { modified_config {
      content_configuration { labels: "FACEFEMALE" labels: "FACEMALE" } censor_type: "black"
      bar_configuration { presets { name: "plain" config { scale: 1 color: "#000000" opacity: 1 } } }
      clustering_configuration { enabled: false } caption_configuration { enabled: false }
      word_wall_configuration { enabled: false } reverse_mode_configuration { enabled: false } } })");
  const Slide& last = slides_.front();
  viewer.draw(0, 0, Picture::filled(Desktop::kWidth, Desktop::kHeight, kViewerBars));
  std::this_thread::sleep_for(milliseconds(300));
  viewer.draw(0, 0, last.screen);
  Picture read;
  std::string state;
  const auto follows = [&] {
    read = desktop.read_screen();
    std::size_t looked = 0, same = 0;
    for (int y = 0; y < Desktop::kHeight; y += 2)
      for (int x = 0; x < Desktop::kWidth; x += 2)
        if (std::none_of(last.faces.begin(), last.faces.end(),
                         [&](const Detection& f) { return within(f, x, y, 0.5f, 0.0f); })) {
          ++looked;
          same += read.at(x, y) == last.screen.at(x, y);
        }
    std::string where;
    const double face = most_shown(read, last, false, Cover::Box, where).value_or(1);
    state = fmt::format("{} of {} pixels away from the face show the picture; the {} shows {:.1f} % of its detail",
                        same, looked, where, face * 100);
    return same >= looked * 9 / 10 && face <= kMostShown;
  };
  if (!wait_until(follows, kCoverLimit)) {
    const fs::path failure = fs::temp_directory_path() / fmt::format("quenvara_photo_preset_hunt_{}_{}_after.ppm",
                                                                     case_name(c), seed);
    read.save_ppm(failure);
    ADD_FAILURE() << "a plain bar no longer follows the screen: " << state << "; read in " << failure << "\n"
                  << (program.running() ? "" : "the program ended\n") << program.diagnostics();
  }
  EXPECT_EQ(program.stop(), 0) << program.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Presets, PhotoPresetHunt, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace quenvara::testing
