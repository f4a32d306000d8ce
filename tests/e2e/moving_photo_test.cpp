// A photograph of a person moved as a user moves a picture viewer: by jumps
// to new places and by drags at 200 px/s, with the default program's real
// detector; faces censored by black bars in both schedulers, and by a
// mosaic, a blur and splatter in the synchronous one.
//
// Every read of the screen finds which frame the overlay shows (where the
// picture is in it, from landmarks away from the face) and how much of the
// face shows in it. Under a bar that is the share of the face's pixels shown
// as they are; under the other censors, which may well come out at a smooth
// pixel's very value, the share of its detailed pixels (those differing from
// each of their four neighbours in the photograph), and up to a tenth of them
// counts as covered. What is asserted does not depend on speed: the screen
// follows every move, a face the program has looked at is covered, and in the
// synchronous scheduler, where every frame is detected before it is painted,
// a frame carrying a jump is never shown with the face bare and at most 5 %
// of the reads in drags show more than 5 % of it (more than a tenth under the
// other censors). The figures (share of reads showing the face, how long a
// face showed after a jump) are printed; QUENVARA_E2E_ROUNDS=n repeats the
// moves n times to measure them over more reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "photos.hpp"
#include "quenvara_process.hpp"

namespace quenvara::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
constexpr std::uint32_t kBackdrop = 0x1020e0;
constexpr int kZoom = 2;
constexpr double kDragSpeed = 200.0;  // screen pixels per second
// A hang guard far beyond what the program needs, not a speed check.
constexpr auto kHangGuard = std::chrono::seconds(60);

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

ScreenRect at(const ScreenRect& r, Point p) { return {r.x + p.x, r.y + p.y, r.width, r.height}; }

// Places in the picture as shown (zoomed): the face from the brows to below
// the mouth, inside the detector's box wherever the picture is, and two landmarks that no face censor covers (the mission patch and
// the shuttle), which tell where the picture is in the frame on screen.
constexpr ScreenRect kFace{194 * kZoom, 96 * kZoom, 60 * kZoom, 66 * kZoom};
constexpr ScreenRect kLandmarks[] = {{150 * kZoom, 360 * kZoom, 48 * kZoom, 48 * kZoom},
                                     {385 * kZoom, 110 * kZoom, 32 * kZoom, 48 * kZoom}};

Picture zoomed(const Picture& picture, int zoom) {
  Picture out = Picture::filled(picture.width * zoom, picture.height * zoom, 0);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      out.pixels[static_cast<std::size_t>(y) * out.width + x] = picture.at(x / zoom, y / zoom);
  return out;
}

bool on_screen(const ScreenRect& r) {
  return r.x >= 0 && r.y >= 0 && r.x + r.width <= Desktop::kWidth && r.y + r.height <= Desktop::kHeight;
}

// One read of the screen: where the overlay's frame has the picture (nothing
// when no landmark matched) and the share of the face's pixels shown there.
struct Look {
  std::optional<Point> shown;
  double face_share = 0.0;
};

struct Censor {
  const char* name;
  const char* update;  // the part of modified_config after the labels
  // Judged by the face's detailed pixels, of which `covered_share` may show.
  bool by_detail = false;
  double covered_share = 0.0;
  // Drag reads showing more than this share count against the drags.
  double drag_share = 0.05;
};

const Censor kBlack{"Black", R"(censor_type: "black")"};
const Censor kOtherCensors[] = {
    {"Mosaic", R"(censor_type: "pixel" pixel_configuration { presets { name: "e2e" config {
        scale: 1 ty: 0 strength: 12 channel_colors: 256 } } })", true, 0.10, 0.10},
    {"Gaussian", R"(censor_type: "blur" blur_configuration { presets { name: "e2e" config {
        scale: 1 ty: 0 strength: 20 } } })", true, 0.10, 0.10},
    {"Splatter", R"(censor_type: "splatter" splatter_configuration { presets { name: "e2e" config {
        scale: 1 color_mode: 0 opacity: 1 centering: 1 size: 2 amount: 12 sub_size: 1 sub_amount: 2
        recursions: 1 } } })", true, 0.10, 0.10},
};

class Observer {
 public:
  // `photograph` is `picture` before zooming; with `by_detail` only the
  // pixels zoomed from its detailed ones count in the face.
  Observer(Desktop& desktop, const Picture& picture, const Picture& photograph, bool by_detail)
      : desktop_(desktop), picture_(picture) {
    if (!by_detail) return;
    counted_.assign(picture.pixels.size(), 0);
    for (int y = 0; y < picture.height; ++y)
      for (int x = 0; x < picture.width; ++x)
        counted_[static_cast<std::size_t>(y) * picture.width + x] = detailed(photograph, x / kZoom, y / kZoom);
  }

  // The face's pixels that count.
  std::size_t face_pixels() const {
    std::size_t n = 0;
    for (int y = kFace.y; y < kFace.y + kFace.height; ++y)
      for (int x = kFace.x; x < kFace.x + kFace.width; ++x)
        n += picture_.at(x, y) != 0 && (counted_.empty() || counted_[static_cast<std::size_t>(y) * picture_.width + x]);
    return n;
  }

  // `candidates`: places the picture had, newest first.
  Look look(const std::vector<Point>& candidates) {
    int left = Desktop::kWidth, top = Desktop::kHeight, right = 0, bottom = 0;
    for (const Point& p : candidates) {
      for (const ScreenRect& r : regions(p)) {
        left = std::min(left, r.x);
        top = std::min(top, r.y);
        right = std::max(right, r.x + r.width);
        bottom = std::max(bottom, r.y + r.height);
      }
    }
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, Desktop::kWidth);
    bottom = std::min(bottom, Desktop::kHeight);
    if (right <= left || bottom <= top) return {};
    const Picture screen = desktop_.read_screen({left, top, right - left, bottom - top});
    const auto shows = [&](Point p, const ScreenRect& in_picture, bool face) {
      std::size_t same = 0, pixels = 0;
      for (int y = in_picture.y; y < in_picture.y + in_picture.height; ++y) {
        for (int x = in_picture.x; x < in_picture.x + in_picture.width; ++x) {
          const std::uint32_t expected = picture_.at(x, y);
          // A bar is black: a black pixel of the picture tells nothing.
          if (expected == 0) continue;
          if (face && !counted_.empty() && !counted_[static_cast<std::size_t>(y) * picture_.width + x]) continue;
          ++pixels;
          const int sx = p.x + x - left, sy = p.y + y - top;
          if (screen.at(sx, sy) == expected) ++same;
        }
      }
      return pixels == 0 ? 0.0 : static_cast<double>(same) / static_cast<double>(pixels);
    };
    for (const Point& p : candidates) {
      for (const ScreenRect& landmark : kLandmarks) {
        const ScreenRect r = at(landmark, p);
        if (!on_screen(r) || r.x < left || r.y < top || r.x + r.width > right || r.y + r.height > bottom) continue;
        if (shows(p, landmark, false) >= 0.9) return {p, shows(p, kFace, true)};
      }
    }
    return {};
  }

 private:
  static std::vector<ScreenRect> regions(Point p) {
    std::vector<ScreenRect> out{at(kFace, p)};
    for (const ScreenRect& r : kLandmarks) out.push_back(at(r, p));
    return out;
  }
  Desktop& desktop_;
  const Picture& picture_;
  std::vector<std::uint8_t> counted_;
};

// Reads sorted into what the figures count.
struct Tally {
  const Censor& censor;
  int reads = 0;
  int identified = 0;
  int any_face = 0;  // more of the face shown than a covered face shows
  int over = 0;      // more than the censor's drag share of it
  void add(const Look& look) {
    ++reads;
    if (!look.shown) return;
    ++identified;
    if (look.face_share > censor.covered_share) ++any_face;
    if (look.face_share > censor.drag_share) ++over;
  }
  std::string text() const {
    const auto share = [&](int n) { return identified ? 100.0 * n / identified : 0.0; };
    return fmt::format("{} reads ({} placed), face shown in {:.1f} %, more than {:.0f} % of it in {:.1f} %", reads,
                       identified, share(any_face), censor.drag_share * 100, share(over));
  }
};

struct JumpFigures {
  std::vector<double> face_shown_ms;  // per jump: the last read showing the face, after the jump
  int bare_after_presented = 0;       // reads of a frame carrying the jump with face pixels shown
  std::string text() const {
    std::vector<double> sorted = face_shown_ms;
    std::sort(sorted.begin(), sorted.end());
    const double longest = sorted.empty() ? 0.0 : sorted.back();
    const double median = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
    const auto shown = std::count_if(sorted.begin(), sorted.end(), [](double v) { return v > 0.0; });
    return fmt::format("{} jumps, face shown after {} of them, longest {:.0f} ms, median {:.0f} ms; reads of a "
                       "frame carrying a jump with face pixels: {}",
                       sorted.size(), shown, longest, median, bare_after_presented);
  }
};

int rounds() {
  const char* text = std::getenv("QUENVARA_E2E_ROUNDS");
  const int n = text ? std::atoi(text) : 1;
  return std::clamp(n, 1, 100);
}

std::string scheduler_name(InferenceSchedulerType type) {
  return type == InferenceSchedulerType::Sync ? "Sync" : "Async";
}

struct Case {
  InferenceSchedulerType scheduler;
  Censor censor;
};

void PrintTo(const Case& c, std::ostream* out) { *out << scheduler_name(c.scheduler) << " " << c.censor.name; }

std::string case_name(const Case& c) { return scheduler_name(c.scheduler) + c.censor.name; }

// The black bar in both schedulers, the other censors in the synchronous one.
std::vector<Case> cases() {
  std::vector<Case> all{{InferenceSchedulerType::Sync, kBlack}, {InferenceSchedulerType::Async, kBlack}};
  for (const Censor& censor : kOtherCensors) all.push_back({InferenceSchedulerType::Sync, censor});
  return all;
}

class MovingPhoto : public ::testing::TestWithParam<Case> {};

TEST_P(MovingPhoto, TheFaceStaysCoveredThroughJumpsAndDrags) {
  if (!std::filesystem::exists(kAstronaut)) GTEST_SKIP() << kAstronaut << " is missing (python3-skimage)";
  const Censor& censor = GetParam().censor;
  const InferenceSchedulerType scheduler = GetParam().scheduler;
  const std::string name = case_name(GetParam());
  Desktop desktop;
  StillWindow backdrop(desktop, {0, 0, Desktop::kWidth, Desktop::kHeight}, kBackdrop);
  const Picture photograph = Picture::from_file(kAstronaut);
  const Picture picture = zoomed(photograph, kZoom);
  Point place{448, 28};
  StillWindow viewer(desktop, {place.x, place.y, picture.width, picture.height}, picture);

  ProgramOptions options;
  options.configure = [&](ConfigurationValues& v) {
    v.scanning_scan_mode = scheduler;
    v.debug_logo_overlay = false;
    v.debug_exit_keybind_overlay = false;
  };
  options.models = ProgramModels::Detector;
  QuenvaraProcess program(desktop, options);
  ASSERT_TRUE(program.wait_ready()) << program.diagnostics();
  FrontEnd(program.api_port())
      .push_update(std::string(R"(config_update { modified_config {
        content_configuration { labels: "FACEFEMALE" labels: "FACEMALE" } )") +
                   censor.update + " } }");

  Observer observer(desktop, picture, photograph, censor.by_detail);
  ASSERT_GE(observer.face_pixels(), 1000u) << "too little of the face to judge by";
  const auto failure_ppm = std::filesystem::temp_directory_path() / ("quenvara_moving_photo_" + name + ".ppm");
  const auto covered_at = [&](Point p) {
    const Look look = observer.look({p});
    return look.shown == p && look.face_share <= censor.covered_share;
  };
  ASSERT_TRUE(wait_until([&] { return covered_at(place); }, kHangGuard))
      << "the face is never covered\n" << program.diagnostics();

  // Window places: the face and at least one landmark stay on screen.
  const std::vector<Point> jumps = {{100, 40}, {800, -100}, {300, 200}, {1000, 150},
                                    {-200, 0}, {600, 250},  {150, -150}, {900, 60}};
  struct Drag {
    Point from, to;
  };
  const std::vector<Drag> drags = {{{-200, 0}, {400, 200}}, {{1000, 100}, {300, -100}}};

  Tally jump_reads{censor}, drag_reads{censor};
  JumpFigures jump_figures;
  // Moves and looks; the text of what went wrong, empty when all went well.
  const auto move_and_look = [&]() -> std::string {
    for (int round = 0; round < rounds(); ++round) {
      for (const Point target : jumps) {
        const Point before = place;
        viewer.move_to(target.x, target.y);
        place = target;
        const auto moved = Clock::now();
        double face_shown_ms = 0.0;
        bool followed = false, covered = false;
        // Looks for a second and a half, and at least until the face has
        // been covered at its new place.
        while (Clock::now() - moved < milliseconds(1500) || !covered) {
          if (Clock::now() - moved > kHangGuard) {
            desktop.read_screen().save_ppm(failure_ppm);
            return fmt::format("after the jump to {},{} {}", target.x, target.y,
                               followed ? "the face was never covered" : "the screen never followed");
          }
          const Look look = observer.look({target, before});
          jump_reads.add(look);
          const double since = std::chrono::duration<double, std::milli>(Clock::now() - moved).count();
          const bool bare = look.face_share > censor.covered_share;
          if (look.shown && bare) face_shown_ms = since;
          if (look.shown == target) {
            followed = true;
            if (!bare) covered = true;
            // The asynchronous scheduler shows a jump bare until its run
            // publishes: only the synchronous one keeps the read, as a failure.
            if (bare && jump_figures.bare_after_presented++ == 0 && scheduler == InferenceSchedulerType::Sync) {
              desktop.read_screen().save_ppm(failure_ppm);
            }
          }
        }
        jump_figures.face_shown_ms.push_back(face_shown_ms);
      }

      for (const Drag& drag : drags) {
        viewer.move_to(drag.from.x, drag.from.y);
        place = drag.from;
        if (!wait_until([&] { return covered_at(place); }, kHangGuard)) {
          return "the face is never covered before the drag";
        }
        std::vector<Point> trail{place};
        const double dx = drag.to.x - drag.from.x, dy = drag.to.y - drag.from.y;
        const double seconds = std::hypot(dx, dy) / kDragSpeed;
        const auto start = Clock::now();
        while (true) {
          const double t = std::min(std::chrono::duration<double>(Clock::now() - start).count() / seconds, 1.0);
          const Point p{drag.from.x + static_cast<int>(std::lround(dx * t)),
                        drag.from.y + static_cast<int>(std::lround(dy * t))};
          if (p != place) {
            viewer.move_to(p.x, p.y);
            place = p;
            trail.insert(trail.begin(), p);
          }
          if (t >= 1.0) break;
          drag_reads.add(observer.look(trail));
        }
        if (!wait_until([&] { return covered_at(place); }, kHangGuard)) {
          return "the face is not covered where the drag ended";
        }
      }
    }
    return {};
  };
  const std::string failed = move_and_look();

  std::cout << "figures " << name << " jumps: " << jump_reads.text() << "\n"
            << "figures " << name << " jumps: " << jump_figures.text() << "\n"
            << "figures " << name << " drags: " << drag_reads.text() << "\n";
  ASSERT_EQ(failed, "") << name << "\n" << program.diagnostics();
  EXPECT_GT(jump_reads.identified, 0);
  EXPECT_GT(drag_reads.identified, 0);
  if (scheduler == InferenceSchedulerType::Sync) {
    EXPECT_EQ(jump_figures.bare_after_presented, 0) << "a read is in " << failure_ppm;
    EXPECT_LE(drag_reads.over * 20, drag_reads.identified) << drag_reads.text();
  }
  EXPECT_EQ(program.stop(), 0) << program.diagnostics();
  EXPECT_TRUE(program.error_lines().empty()) << program.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Schedulers, MovingPhoto, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace quenvara::testing
