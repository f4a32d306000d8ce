#include "censoring_module/censoring/splatter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <utility>

#include "censoring_module/censoring/plain_frame.hpp"
#include "censoring_module/math_util.hpp"
#include "gfx/instanced.hpp"
#include "gfx/mesh_raster.hpp"
#include "gfx/surface.hpp"
#include "util/numeric.hpp"
#include "util/thread.hpp"

namespace quenvara::censoring {
namespace {

constexpr Color kOpaqueBlack = Color::argb(255, 0, 0, 0);

// Fillers in a row (at least) that may make no headway before a region
// counts as one the preset cannot cover (radii of 0, colours too faint).
constexpr int kIdleFillers = 256;
// Rounds of filling over all detections after the last entry's splats.
constexpr int kFillPasses = 8;

// A thread kept beside the painting threads for one job at a time: work
// that overlaps what the band helpers do while they are busy with the same
// paint's bands.
class SideThread {
 public:
  static SideThread& instance() {
    static SideThread side;
    return side;
  }

  // Starts `job` there (it must outlive the job); false, with nothing
  // started, when the thread is busy with another paint's job or cannot be
  // had. A job started is to be waited for (wait) by the caller.
  bool start(const std::function<void()>& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_ || stop_) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = quenvara::start_thread([this] { run(); });
      } catch (const std::exception&) {
        return false;
      }
    }
    busy_ = true;
    ended_ = false;
    failure_ = nullptr;
    job_ = &job;
    wake_.notify_all();
    return true;
  }

  // Waits for the job started to end; answers what it threw, if anything.
  std::exception_ptr wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return ended_; });
    busy_ = false;
    return std::exchange(failure_, nullptr);
  }

 private:
  SideThread() = default;
  ~SideThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || job_ != nullptr; });
      if (job_ == nullptr) return;  // stopping, with no job left
      const std::function<void()>* job = std::exchange(job_, nullptr);
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*job)();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      failure_ = failure;
      ended_ = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;  // guards what follows
  std::condition_variable wake_, done_;
  std::thread thread_;
  const std::function<void()>* job_ = nullptr;
  bool busy_ = false;   // a job started and not yet waited for
  bool ended_ = false;  // the job started has ended
  bool stop_ = false;
  std::exception_ptr failure_;
};

// Runs a job on the side thread from construction until wait() (or the
// end of the scope, whose wait lets its failure go), or here at once when
// that thread cannot be had.
class SideJob {
 public:
  explicit SideJob(std::function<void()> job) : job_(std::move(job)) {
    started_ = SideThread::instance().start(job_);
    if (!started_) job_();
  }
  ~SideJob() {
    if (started_) SideThread::instance().wait();
  }
  SideJob(const SideJob&) = delete;
  SideJob& operator=(const SideJob&) = delete;

  // Until the job has ended; what it threw is thrown here.
  void wait() {
    if (!std::exchange(started_, false)) return;
    if (std::exception_ptr failure = SideThread::instance().wait()) std::rethrow_exception(failure);
  }

 private:
  std::function<void()> job_;
  bool started_ = false;
};

// set_splatter_cut_outs_after_bands.
std::atomic<bool> cut_outs_after_bands{false};
// set_splatter_lay_out_while_reading.
std::atomic<bool> while_reading{true};

Result<void> spend_tries(SplatterRun& run, std::uint64_t tries) {
  run.tries += tries;
  if (run.tries > kMaxSplatTries) {
    return Error(fmt::format("Splatter needs more than {} splats tried in one paint", kMaxSplatTries));
  }
  return ok();
}

double layout_limit(std::int32_t width, std::int32_t height) {
  return kMaxSplatLayoutFrames * double(frame_cells(width, height));
}

Error layout_error() {
  return Error(fmt::format("Splatter needs more than {} frames' worth of layout work in one paint",
                           kMaxSplatLayoutFrames));
}

// Keeps a splat that draws something on the frame for the run's draw
// (pass_on), within the budget.
Result<void> plan(SplatterRun& run, const Splat& splat) {
  const PixelBox reach = circle_reach(splat.x, splat.y, splat.radius, run.pixels.width, run.pixels.height);
  if (reach.empty()) return ok();
  if (++run.planned > kMaxSplatsPlanned) {
    return Error(fmt::format("Splatter needs more than {} splats in one paint", kMaxSplatsPlanned));
  }
  run.waiting.push_back(splat);
  return ok();
}

// The colour an Auto splat takes from pixel p (within the picture).
Color pixel_colour(const SplatterPixels& pixels, Pixel p, float opacity) {
  pixels.need_row(p.y);
  const std::uint8_t* q = &pixels.bytes[(std::size_t(p.y) * std::size_t(pixels.width) + std::size_t(p.x)) * 4];
  const float alpha = std::fmin(std::fmax(float(q[3]) * opacity, 0.0f), 255.0f);
  return Color::argb(saturating_cast<std::uint8_t>(alpha), q[0], q[1], q[2]);
}

// Passes the waiting splats on to the run's draw in order, within the
// budget, each Auto one with the colour of the pixel it samples. Those
// pixels lie anywhere on the frame: all of them are asked for before the
// first is read, so their reads overlap rather than wait one after another.
Result<void> pass_on(SplatterRun& run) {
  const SplatterPixels& pixels = run.pixels;
  for (const Splat& s : run.waiting) {
    if (s.sampled_x < 0 || run.colours_later) continue;
    pixels.need_row(s.sampled_y);
    const std::size_t sampled = std::size_t(s.sampled_y) * std::size_t(pixels.width) + std::size_t(s.sampled_x);
    __builtin_prefetch(&pixels.bytes[sampled * 4]);
  }
  const double limit = layout_limit(pixels.width, pixels.height);
  for (Splat& s : run.waiting) {
    if (s.sampled_x >= 0 && !run.colours_later) {
      s.color = pixel_colour(pixels, Pixel{s.sampled_x, s.sampled_y}, run.preset.opacity);
    }
    run.draw(s);
    if (run.coverage && double(run.coverage->steps()) > limit) {
      run.waiting.clear();
      return layout_error();
    }
  }
  run.waiting.clear();
  return ok();
}

Color pool_pick(SplatterRun& run) {
  const std::size_t i = weighted_random_index(run.pool_weights, run.rng);
  return i < run.preset.color_pool.size() ? run.preset.color_pool[i].color : kOpaqueBlack;
}

std::vector<float> pool_weights(const SplatterPresetConfig& preset) {
  std::vector<float> weights;
  weights.reserve(preset.color_pool.size());
  for (const auto& entry : preset.color_pool) weights.push_back(entry.weight);
  return weights;
}

// A radius as the effect draws it, at most the frame's width plus height
// (larger circles add nothing over the frame, and would leave the
// rasteriser's range); NaN stays NaN, so the splat draws nothing.
float cut_radius(const SplatterRun& run, float radius) {
  const float largest = float(run.pixels.width) + float(run.pixels.height);
  return radius > largest ? largest : radius;
}

// The pixel splatter_pixel_color reads for (x, y).
Pixel sampled_pixel(const SplatterPixels& pixels, float x, float y) {
  const float cx = std::fmin(std::fmax(x, 0.0f), float(pixels.width - 1));
  const float cy = std::fmin(std::fmax(y, 0.0f), float(pixels.height - 1));
  return {saturating_cast<std::int32_t>(cx), saturating_cast<std::int32_t>(cy)};
}

// The colour of a splat at (x, y) and the pixel it is taken from: an Auto
// splat's colour is read from that pixel when the splat is passed on.
void colour_splat(SplatterRun& run, bool colouring, Color group_color, Splat& splat, float sx, float sy) {
  if (!colouring) {
    splat.color = kOpaqueBlack;
  } else if (run.preset.color_mode == ColorMode::Custom) {
    splat.color = group_color;
  } else if (run.pixels.width <= 0 || run.pixels.height <= 0 || run.pixels.bytes.empty()) {
    splat.color = Color::argb(0, 0, 0, 0);  // as splatter_pixel_color answers
  } else {
    const Pixel p = sampled_pixel(run.pixels, sx, sy);
    splat.sampled_x = p.x;
    splat.sampled_y = p.y;
  }
}

std::int32_t usable_recursions(const SplatterPresetConfig& preset) {
  return std::min(preset.recursions, kMaxSplatRecursions);
}

Result<void> rings(SplatterRun& run, bool colouring, float cx, float cy, float parent_radius, const float* parent_angle,
                   std::int32_t levels_left);

// One main splat of a w x h rectangle at (x, y), with its rings.
Result<void> splat_main(SplatterRun& run, bool colouring, float w, float h, float x, float y, bool filler) {
  const SplatterPresetConfig& preset = run.preset;
  Splat splat;
  splat.x = x;
  splat.y = y;
  splat.radius = cut_radius(run, std::floor(run.rng.unit() * ((w + h) * preset.size / 8 - 1)) + 1);
  // A filler must reach the pixel it is laid for: at least a radius of one,
  // unless the size asks for splats without any.
  if (filler && preset.size > 0 && !(splat.radius >= 1)) splat.radius = 1;
  splat.filler = filler;
  colour_splat(run, colouring, run.main_color, splat, x, y);
  run.waiting.clear();
  QV_TRY(plan(run, splat));
  // Rings only around a splat with a radius: around one without, the rings
  // get none either (but for one draw in 2^24), the size being theirs too.
  const std::int32_t recursions = usable_recursions(preset);
  if (recursions > 0 && splat.radius > 0) QV_TRY(rings(run, colouring, x, y, splat.radius, nullptr, recursions));
  // The splat and its rings, as one group.
  return pass_on(run);
}

// Where to lay a filler for a bare pixel: on a corner of it, as the effect
// places its own splats on whole pixels, so even a radius of 1 covers it.
// An Auto splat shows the pixel it takes its colour from as it was: that
// must not be the bare pixel, and is best one that is bare already or
// outside the target, so the filler leaves nothing newly bare.
Pixel filler_corner(const SplatterPixels& pixels, const SplatCoverage& coverage, bool samples, Pixel bare) {
  const Pixel corners[] = {{bare.x + 1, bare.y + 1}, {bare.x, bare.y + 1}, {bare.x + 1, bare.y}};
  if (!samples) return corners[0];
  const Pixel* usable = nullptr;
  for (const Pixel& corner : corners) {
    const Pixel s = sampled_pixel(pixels, float(corner.x), float(corner.y));
    if (s == bare) continue;
    if (!coverage.covered(s.x, s.y) || !coverage.in_target(s.x, s.y)) return corner;
    if (!usable) usable = &corner;
  }
  return usable ? *usable : bare;
}

Result<void> check_finite(const Rect& r) {
  if (!std::isfinite(r.left) || !std::isfinite(r.top) || !std::isfinite(r.right) || !std::isfinite(r.bottom)) {
    return Error("Splatter cannot cover a region without a finite box");
  }
  return ok();
}

PixelBox outer_pixels(const Rect& r) {
  return {saturating_cast<std::int32_t>(std::floor(r.left)), saturating_cast<std::int32_t>(std::floor(r.top)),
          saturating_cast<std::int32_t>(std::ceil(r.right)), saturating_cast<std::int32_t>(std::ceil(r.bottom))};
}

// The drawing the plan's counts add up to held to its budget.
Result<void> check_drawing(const SplatterPlan& plan, std::int32_t width, std::int32_t height) {
  if (plan.draws > kMaxSplatDraws) {
    return Error(fmt::format("Splatter would draw more than {} splats in one paint", kMaxSplatDraws));
  }
  if (plan.draw_area > kMaxSplatDrawFrames * double(width) * double(height)) {
    return Error(fmt::format("Splatter would draw more than {} frames' worth of splats in one paint",
                             kMaxSplatDrawFrames));
  }
  return ok();
}

// Works out what of each splat can show (cut to `reach`), and holds the
// drawing to its budget. With `seen` and `done`, each band of rows is handed
// on as soon as it is worked out (see visible_parts_handed_on), before the
// budget is known.
Result<void> settle(std::span<const Splat> splats, std::vector<std::optional<PixelBox>>& parts,
                    std::vector<std::vector<PixelBox>>& pieces, std::int32_t width, std::int32_t height,
                    const PixelBox& reach, SplatterPlan& plan, const BandSeen& seen = nullptr,
                    const BandsDone& done = nullptr, SplatBands bands = SplatBands::Auto) {
  std::vector<SplatShape> shapes;
  shapes.reserve(splats.size());
  for (const Splat& s : splats) shapes.push_back({s.x, s.y, s.radius, s.color.alpha()});
  const double limit = layout_limit(width, height);
  const auto left = std::uint64_t(std::max(limit - double(plan.hide_steps), 0.0));
  VisibleParts visible = visible_parts_handed_on(shapes, width, height, left, seen, done, bands);
  plan.hide_steps += visible.steps;
  if (!visible.complete) return layout_error();
  parts = std::move(visible.parts);
  pieces = std::move(visible.pieces);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::optional<PixelBox>& part = parts[i];
    std::vector<PixelBox>& kept = pieces[i];
    if (part) *part = part->intersect(reach);
    if (!part || part->empty()) {
      part.reset();
      kept.clear();
      continue;
    }
    std::erase_if(kept, [&](PixelBox& piece) {
      piece = piece.intersect(reach);
      return piece.empty();
    });
    ++plan.draws;
    plan.draw_area += double(part->area());
  }
  return check_drawing(plan, width, height);
}

void keep_counts(const SplatterRun& run, const SplatCoverage& coverage, SplatterPlan& plan) {
  plan.tries = run.tries;
  plan.planned = run.planned;
  plan.cover_steps = coverage.steps();
}

// The splats as circles, each once per piece it shows in.
std::vector<gfx::CircleInstance> splat_circles(std::span<const Splat> splats,
                                               std::span<const std::vector<PixelBox>> pieces) {
  std::vector<gfx::CircleInstance> circles;
  circles.reserve(splats.size());
  for (std::size_t i = 0; i < splats.size(); ++i) {
    const Splat& s = splats[i];
    for (const PixelBox& piece : pieces[i]) {
      circles.push_back({s.x, s.y, s.radius, s.color.inner, gfx::IRect{piece.left, piece.top, piece.right, piece.bottom}});
    }
  }
  return circles;
}

// Each splat's pieces cut to the parts (disjoint boxes): disjoint boxes.
std::vector<std::vector<PixelBox>> pieces_within(const std::vector<std::vector<PixelBox>>& all,
                                                 std::span<const PixelBox> parts) {
  std::vector<std::vector<PixelBox>> out(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (const PixelBox& piece : all[i]) {
      for (const PixelBox& part : parts) {
        const PixelBox both = piece.intersect(part);
        if (!both.empty()) out[i].push_back(both);
      }
    }
  }
  return out;
}

// The picture (`under`: the parts' pixels, part by part, row by row) put
// back under what lies over the parts in rows [y0, y1), as a
// destination-over draw of it blends on the frame: dst + src × (1 − dst
// alpha).
void put_picture_under(std::span<const std::uint8_t> under, std::span<const PixelBox> parts, std::uint8_t* pixels,
                       std::size_t row_bytes, std::int32_t y0, std::int32_t y1) {
  const std::uint8_t* part_src = under.data();
  for (const PixelBox& part : parts) {
    const std::size_t part_row = std::size_t(part.right - part.left) * 4;
    const std::int32_t top = std::max(part.top, y0), bottom = std::min(part.bottom, y1);
    const std::uint8_t* src = part_src + std::size_t(std::max(top - part.top, 0)) * part_row;
    part_src += std::size_t(part.bottom - part.top) * part_row;
    for (std::int32_t y = top; y < bottom; ++y) {
      std::uint8_t* dst = pixels + std::size_t(y) * row_bytes + std::size_t(part.left) * 4;
      for (std::int32_t x = part.left; x < part.right; ++x, src += 4, dst += 4) {
        const std::uint32_t share = 255u - dst[3];
        if (share == 0) continue;  // opaque: nothing shows under it
        for (int i = 0; i < 4; ++i) {
          dst[i] = std::uint8_t(std::min<std::uint32_t>(255, dst[i] + gfx::target_mul_255(src[i], share)));
        }
      }
    }
  }
}

// Draws the splats that can show, each only in the pieces where it can
// show (the pieces of one splat are disjoint, so each pixel gets it once),
// all of them in one instanced draw.
struct SplatPainter {
  gfx::Canvas& canvas;
  gfx::Paint& paint;

  void draw(std::span<const Splat> splats, std::span<const std::vector<PixelBox>> pieces) {
    canvas.draw_circles(splat_circles(splats, pieces), paint);
  }
};

// Paints the plan's splats on the CPU over the frame's pixels under them
// (read back from the canvas's surface, whatever lies there) and writes
// them back; false when the canvas is not a plain one or a read or write
// fails, and then the splats are to be drawn (what was written is only ever
// the pixels as they were, or those with splats over them).
bool paint_on_cpu(gfx::Canvas& canvas, const SplatterPlan& plan) {
  if (canvas.total_matrix() != gfx::Matrix{}) return false;
  gfx::Surface& surface = canvas.surface();
  PixelBox area{surface.width(), surface.height(), 0, 0};
  for (const auto& part : plan.parts) {
    if (!part) continue;
    area = {std::min(area.left, part->left), std::min(area.top, part->top), std::max(area.right, part->right),
            std::max(area.bottom, part->bottom)};
  }
  area = area.intersect(PixelBox{0, 0, surface.width(), surface.height()});
  if (area.empty()) return false;
  const std::int32_t w = area.right - area.left, h = area.bottom - area.top;
  const std::size_t row_bytes = std::size_t(w) * 4;
  thread_local std::vector<std::uint8_t> under;  // kept between paints, as the read-back is
  under.resize(row_bytes * std::size_t(h));
  if (!surface.read_pixels(gfx::ImageInfo::make_rgba_premul(w, h), under.data(), row_bytes, area.left, area.top)) {
    return false;
  }
  std::vector<gfx::CircleInstance> circles = splat_circles(plan.splats, plan.pieces);
  for (gfx::CircleInstance& c : circles) {
    c.x -= float(area.left);
    c.y -= float(area.top);
    c.box = gfx::IRect{c.box.left - area.left, c.box.top - area.top, c.box.right - area.left, c.box.bottom - area.top};
  }
  gfx::raster_circles(circles, nullptr, under.data(), w, h, row_bytes);
  return canvas.put_pixels(under.data(), w, h, row_bytes, float(area.left), float(area.top));
}

// The run's draw for painting splats: kept in order, and marked on the
// coverage when they hide what lies under them.
SplatDraw keep_and_cover(std::vector<Splat>& splats, SplatCoverage& coverage) {
  return [&splats, &coverage](const Splat& s) {
    splats.push_back(s);
    if (s.color.alpha() < kSplatHidingAlpha) return;
    std::optional<Pixel> bare;
    if (s.sampled_x >= 0) bare = Pixel{s.sampled_x, s.sampled_y};
    coverage.cover(s.x, s.y, s.radius, bare);
  };
}

// The effect's own splats of one rectangle laid out and kept in `splats`,
// not yet marked on any coverage (cover_laid does that); with
// `colours_later`, Auto splats without their colours yet (the picture may
// still be being read). With `stream`, each splat that may hide what lies
// under it (an Auto one, whose colour is not known yet, or one of a colour
// at least half opaque) is added to it as it is laid.
Result<void> lay_out_rect(SplatterRun& run, std::vector<Splat>& splats, const Rect& rect, bool colours_later,
                          CoverStream* stream = nullptr) {
  SplatDraw draw = std::exchange(run.draw, [&splats, stream](const Splat& s) {
    splats.push_back(s);
    if (stream && (s.sampled_x >= 0 || s.color.alpha() >= kSplatHidingAlpha)) {
      stream->add({s.x, s.y, s.radius, Pixel{s.sampled_x, s.sampled_y}});
    }
  });
  const SplatCoverage* watched = std::exchange(run.coverage, nullptr);
  run.colours_later = colours_later;
  Result<void> laid = splat_rect(run, true, rect);
  run.draw = std::move(draw);
  run.coverage = watched;
  run.colours_later = false;
  return laid;
}

// The splats laid out from `from` on, given the colours they were laid out
// without (when `colours_later`), then marked on the coverage all together
// (in bands of rows on the helper threads): what one covers depends only on
// those before it, so the marks and the work counted come out as when each
// is marked as it is laid.
Result<void> cover_laid(SplatterRun& run, SplatCoverage& coverage, std::vector<Splat>& splats, std::size_t from,
                        bool colours_later) {
  std::vector<CoverCircle> circles;
  circles.reserve(splats.size() - from);
  for (std::size_t i = from; i < splats.size(); ++i) {
    Splat& s = splats[i];
    if (colours_later && s.sampled_x >= 0) {
      s.color = pixel_colour(run.pixels, Pixel{s.sampled_x, s.sampled_y}, run.preset.opacity);
    }
    if (s.color.alpha() < kSplatHidingAlpha) continue;
    circles.push_back({s.x, s.y, s.radius, Pixel{s.sampled_x, s.sampled_y}});
  }
  const double limit = layout_limit(coverage.width(), coverage.height());
  if (double(coverage.steps()) > limit) return layout_error();
  coverage.cover_all(circles, std::uint64_t(limit) - coverage.steps());
  if (double(coverage.steps()) > limit) return layout_error();
  return ok();
}

Result<void> splat_rect_covered(SplatterRun& run, SplatCoverage& coverage, std::vector<Splat>& splats,
                                const Rect& rect) {
  const std::size_t from = splats.size();
  QV_TRY(lay_out_rect(run, splats, rect, false));
  return cover_laid(run, coverage, splats, from, false);
}

// A generator's draws, kept from when record() is called so that they can
// be given again (replay): the draws a caller sees are the generator's
// own, in order, whatever was given again. At most kMostKept are kept: the
// draw past them is kept too, then Full is thrown (the recording ends).
class ReplayRandom final : public RandomSource {
 public:
  // About 4 MB: a few hundred times what the fillers of generated presets
  // draw.
  static constexpr std::size_t kMostKept = std::size_t{1} << 20;
  struct Full {};

  explicit ReplayRandom(RandomSource& source) : source_(source) {}
  std::uint32_t next_u32() override {
    if (next_ < kept_.size()) return kept_[next_++];
    const std::uint32_t v = source_.next_u32();
    if (recording_) {
      kept_.push_back(v);
      next_ = kept_.size();
      if (kept_.size() > kMostKept) {
        recording_ = false;
        throw Full{};
      }
    }
    return v;
  }
  void record() { recording_ = true; }
  void stop() { recording_ = false; }
  // The draws kept are given again from the first, then fresh ones.
  void replay() {
    recording_ = false;
    next_ = 0;
  }
  void forget() {
    recording_ = false;
    kept_.clear();
    next_ = 0;
  }

 private:
  RandomSource& source_;
  std::vector<std::uint32_t> kept_;
  std::size_t next_ = 0;
  bool recording_ = false;
};

// The reverse plan in two steps: the effect's own splats over the frame
// laid out (which needs only the picture's size), then their colours, what
// they cover, the fillers, the cut-outs and what of each can show.
class ReversePlanner {
 public:
  ReversePlanner(const SplatterPresetConfig& preset, const SplatterPixels& pixels, RandomSource& rng)
      : coverage_(pixels.width, pixels.height),
        rng_(rng),
        run_{preset, pixels, pool_weights(preset), rng_, keep_and_cover(plan_.splats, coverage_)} {
    run_.coverage = &coverage_;
  }
  ReversePlanner(const ReversePlanner&) = delete;
  ReversePlanner& operator=(const ReversePlanner&) = delete;

  // Needs only the pixels' size: their bytes may be being read meanwhile.
  void lay_out() {
    const Rect whole{0, 0, float(run_.pixels.width), float(run_.pixels.height)};
    laid_ = lay_out_rect(run_, plan_.splats, whole, true);
  }

  // lay_out with the splats marked on the coverage as they are laid, by
  // `workers` calls of cover_stream (on other threads, at once) while the
  // picture is still being read: every Auto splat taken as hiding what lies
  // under it, as it does when its pixel is at least half opaque. The worker
  // that ends last then lays the fillers over what is left bare of the
  // frame outside the entries' boxes on the same guess, their random draws
  // kept. Once the pixels are in, lay_fillers checks that every splat
  // hides; otherwise it marks the coverage afresh and lays the fillers
  // again from the same draws (the same plan as laying them after the
  // read). open_stream comes first, before any of the calls;
  // lay_out_streamed closes the stream whatever becomes of it, so the
  // workers do not wait for ever.
  void open_stream(std::int32_t workers, std::span<const CensoringParamsEntry> entries) {
    const double limit = layout_limit(coverage_.width(), coverage_.height());
    coverage_.open_stream(stream_, kMaxSplatsPlanned, workers, std::uint64_t(limit) - coverage_.steps());
    stream_.in_batches = while_reading.load();
    streamed_ = true;
    early_entries_ = entries;
  }
  void lay_out_streamed() {
    struct Closing {
      CoverStream& stream;
      ~Closing() { stream.close(); }
    } closing{stream_};
    const Rect whole{0, 0, float(run_.pixels.width), float(run_.pixels.height)};
    laid_ = lay_out_rect(run_, plan_.splats, whole, true, &stream_);
  }
  void cover_stream(std::int32_t worker) {
    if (coverage_.cover_stream(stream_, worker) && while_reading.load()) lay_fillers_early();
  }

  // The plan but for what of the splats over the frame can show: their
  // colours, what they cover, the fillers and the cut-outs.
  Result<void> lay_cuts(std::span<const CensoringParamsEntry> entries) {
    QV_TRY(lay_fillers(entries));
    return lay_cut_outs(entries, plan_);
  }
  // lay_cuts in two steps: first all the splats over the frame (their
  // colours, what they cover, the fillers), after which settle_splats may
  // run; then the cut-outs (the last of the plan to take random draws).
  Result<void> lay_fillers(std::span<const CensoringParamsEntry> entries);
  // The cut-outs' work of making out what of them shows is counted in
  // `counts`, which may be a plan of its own: then nothing of the plan
  // that settle_splats touches is touched, and both may run at once, the
  // counts added afterwards (add_counts).
  Result<void> lay_cut_outs(std::span<const CensoringParamsEntry> entries, SplatterPlan& counts,
                            SplatBands bands = SplatBands::Auto);
  // The cut-outs' counts (from a plan of their own) added to the plan's,
  // and the whole held to the budget: it fails as lay_cuts and
  // settle_splats one after the other would.
  Result<void> add_counts(const SplatterPlan& counts);
  // What of the splats over the frame can show (after lay_cuts), each band
  // of rows handed on as it is worked out when `seen` and `done` are given.
  Result<void> settle_splats(const BandSeen& seen = nullptr, const BandsDone& done = nullptr) {
    const PixelBox frame{0, 0, run_.pixels.width, run_.pixels.height};
    return settle(plan_.splats, plan_.parts, plan_.pieces, frame.right, frame.bottom, frame, plan_, seen, done);
  }
  const SplatterPlan& plan() const { return plan_; }

  Result<SplatterPlan> finish(std::span<const CensoringParamsEntry> entries) {
    QV_TRY(lay_cuts(entries));
    QV_TRY(settle_splats());
    return std::move(plan_);
  }

 private:
  // The splats laid, given their colours, marked on the coverage.
  Result<void> cover_own_splats();
  // Over the splats laid and marked, the fillers of the frame outside the
  // entries' boxes.
  Result<void> lay_fillers_over(std::span<const CensoringParamsEntry> entries);
  // The fillers laid while the picture is read (see open_stream).
  void lay_fillers_early();

  SplatterPlan plan_;
  SplatCoverage coverage_;
  ReplayRandom rng_;  // the run's draws, through which the fillers laid early are kept
  SplatterRun run_;
  Result<void> laid_ = Error("Splatter plan not laid out");
  PixelBox spared_box_;  // around the entries' boxes (lay_fillers)
  // Set by open_stream: the splats taken as hiding, marked as they are laid.
  bool streamed_ = false;
  CoverStream stream_;
  std::span<const CensoringParamsEntry> early_entries_;
  // Set by lay_fillers_early when it laid fillers (`early_` what became of
  // them): what the plan held before them, to go back to.
  bool early_laid_ = false;
  bool early_whole_ = true;  // not stopped for too many draws
  Result<void> early_ = ok();
  std::size_t own_splats_ = 0;
  std::uint64_t own_tries_ = 0, own_planned_ = 0;
};

}  // namespace

SplatterPixels read_splatter_pixels(const gfx::ImagePtr& source, bool with_colours) {
  SplatterPixels pixels;
  read_splatter_pixels(source, with_colours, pixels);
  return pixels;
}

namespace {

// Sizes `pixels` for the picture's colours (their bytes not yet read); false
// when no colours are wanted.
bool size_splatter_pixels(const gfx::ImagePtr& source, bool with_colours, SplatterPixels& pixels) {
  forget_unread(pixels);
  pixels.failed = false;
  pixels.width = source ? source->width() : 0;
  pixels.height = source ? source->height() : 0;
  if (!source || !with_colours) {
    pixels.bytes.clear();
    return false;
  }
  pixels.bytes.resize(std::size_t(pixels.width) * std::size_t(pixels.height) * 4);
  return true;
}

// Reads the picture into `pixels` as sized above. Every byte is written by
// the read (or cleared when it fails).
void fill_splatter_pixels(const gfx::Image& source, SplatterPixels& pixels) {
  const auto info = gfx::ImageInfo::make_rgba_premul(pixels.width, pixels.height);
  // A failed read leaves every sampled colour transparent black.
  pixels.failed = !source.read_pixels(info, pixels.bytes.data(), std::size_t(pixels.width) * 4, 0, 0);
  if (pixels.failed) std::fill(pixels.bytes.begin(), pixels.bytes.end(), std::uint8_t{0});
}

}  // namespace

void read_splatter_pixels(const gfx::ImagePtr& source, bool with_colours, SplatterPixels& pixels) {
  if (size_splatter_pixels(source, with_colours, pixels)) fill_splatter_pixels(*source, pixels);
}

void read_splatter_pixels_when_used(const gfx::ImagePtr& source, bool with_colours, SplatterPixels& pixels) {
  if (!size_splatter_pixels(source, with_colours, pixels)) return;
  pixels.bands_read.assign(std::size_t((pixels.height + kSplatterBandRows - 1) / kSplatterBandRows), 0);
  pixels.unread = source;
}

void forget_unread(SplatterPixels& pixels) {
  pixels.unread.reset();
  pixels.bands_read.clear();
}

void SplatterPixels::need_row(std::int32_t y) const {
  if (!unread) return;
  const auto band = std::size_t(y / kSplatterBandRows);
  if (band >= bands_read.size() || bands_read[band]) return;
  bands_read[band] = 1;
  const std::int32_t top = std::int32_t(band) * kSplatterBandRows;
  const std::int32_t rows = std::min(kSplatterBandRows, height - top);
  const std::size_t row_bytes = std::size_t(width) * 4;
  std::uint8_t* at = bytes.data() + std::size_t(top) * row_bytes;
  // Whole rows, as tight as the picture's: read straight into the buffer. A
  // failed read leaves the band's colours transparent black.
  if (!unread->read_pixels(gfx::ImageInfo::make_rgba_premul(width, rows), at, row_bytes, 0, top)) {
    failed = true;
    std::fill_n(at, std::size_t(rows) * row_bytes, std::uint8_t{0});
  }
}

Color splatter_pixel_color(const SplatterPixels& pixels, float x, float y, float opacity) {
  if (pixels.width <= 0 || pixels.height <= 0 || pixels.bytes.empty()) return Color::argb(0, 0, 0, 0);
  return pixel_colour(pixels, sampled_pixel(pixels, x, y), opacity);
}

Result<void> splat_rect(SplatterRun& run, bool colouring, const Rect& rect) {
  const SplatterPresetConfig& preset = run.preset;
  run.main_color = colouring && preset.color_mode == ColorMode::Custom ? pool_pick(run) : kOpaqueBlack;
  const float w = rect.right - rect.left;
  const float h = rect.bottom - rect.top;
  const std::int32_t amount = std::min(preset.amount, kMaxSplatAmount);
  const std::int32_t n = saturating_cast<std::int32_t>(std::ceil(float(amount) * std::sqrt(w * h) / 10));
  const std::int32_t centering = std::min(preset.centering, kMaxSplatCentering);
  for (std::int32_t i = 0; i < n; ++i) {
    QV_TRY(spend_tries(run, std::uint64_t(std::max(centering, 1))));
    float y = rect.top + std::floor(run.rng.unit() * h);
    float x = rect.left + std::floor(run.rng.unit() * w);
    if (centering >= 1) {
      for (std::int32_t k = 1; k < centering; ++k) {
        y += rect.top + std::floor(run.rng.unit() * h);
        x += rect.left + std::floor(run.rng.unit() * w);
      }
      y = std::floor(y / float(centering));
      x = std::floor(x / float(centering));
    }
    QV_TRY(splat_main(run, colouring, w, h, x, y, false));
  }
  return ok();
}

namespace {

// The rings of splat_around, kept waiting for pass_on.
Result<void> rings(SplatterRun& run, bool colouring, float cx, float cy, float parent_radius, const float* parent_angle,
                   std::int32_t levels_left) {
  const SplatterPresetConfig& preset = run.preset;
  const Color group_color =
      colouring && preset.color_mode == ColorMode::Custom ? pool_pick(run) : kOpaqueBlack;
  const std::int32_t level = usable_recursions(preset) - levels_left + 1;
  const std::int32_t count = std::min(preset.sub_amount, kMaxSplatSubAmount);
  const float rp = parent_radius;
  for (std::int32_t i = 0; i < count; ++i) {
    QV_TRY(spend_tries(run, 1));
    const float d = std::floor(run.rng.unit() * rp * 0.8f + rp);
    float angle;
    if (!parent_angle) {
      angle = std::floor(run.rng.unit() * 360);
    } else {
      const float sign = std::round(run.rng.unit()) == 1 ? 1.0f : -1.0f;
      angle = *parent_angle + sign * std::floor(run.rng.unit() * 90);
    }
    // A sub_size of 0 or less gives no rings; too small (or not a number):
    // this sub-splat and its branch are left out.
    const float f = (1.5f * rp - d / 2) * preset.sub_size;
    if (!(f > 2)) continue;
    const float radius = cut_radius(run, std::floor(run.rng.unit() * (2 * f * preset.size / 8 - 1)) + 1);
    const float direction = angle * std::numbers::pi_v<float> / 180;
    Splat splat;
    splat.x = cx + d * std::cos(direction);
    splat.y = cy + d * std::sin(direction);
    splat.radius = radius;
    splat.level = level;
    colour_splat(run, colouring, group_color, splat, std::round(splat.x), std::round(splat.y));
    QV_TRY(plan(run, splat));
    if (levels_left > 1 && radius > 0) {
      QV_TRY(rings(run, colouring, splat.x, splat.y, radius, &angle, levels_left - 1));
    }
  }
  return ok();
}

}  // namespace

Result<void> splat_around(SplatterRun& run, bool colouring, float cx, float cy, float parent_radius,
                          const float* parent_angle, std::int32_t levels_left) {
  run.waiting.clear();
  QV_TRY(rings(run, colouring, cx, cy, parent_radius, parent_angle, levels_left));
  return pass_on(run);
}

Result<void> cover_bare_pixels(SplatterRun& run, SplatCoverage& coverage, bool colouring, const Rect& rect) {
  const auto allowed = std::int64_t(std::floor(double(coverage.target_pixels()) * kSplatBareShare));
  const float w = rect.right - rect.left;
  const float h = rect.bottom - rect.top;
  const bool samples = colouring && run.preset.color_mode == ColorMode::Auto;
  // Fillers may trade one bare pixel for another (an Auto filler shows its
  // own colour's pixel as it was); a run of them that makes no headway means
  // the preset cannot cover the target.
  const std::int64_t patience = std::max<std::int64_t>(kIdleFillers, coverage.target_pixels() / 8);
  std::int64_t fewest = coverage.uncovered();
  std::int64_t idle = 0;
  while (true) {
    // Bare pixels anywhere while there are too many; then those gathered in
    // patches.
    const std::optional<Pixel> bare = coverage.uncovered() > allowed
                                          ? coverage.pick_uncovered(run.rng)
                                          : coverage.pick_in_bare_patch(run.rng, kSplatMostBarePerCell);
    if (!bare) break;
    QV_TRY(spend_tries(run, 1));
    const Pixel corner = filler_corner(run.pixels, coverage, samples, *bare);
    QV_TRY(splat_main(run, colouring, w, h, float(corner.x), float(corner.y), true));
    if (coverage.uncovered() < fewest) {
      fewest = coverage.uncovered();
      idle = 0;
    } else if (++idle >= patience) {
      return Error("Splatter cannot cover a region with this preset");
    }
  }
  return ok();
}

PixelBox detection_pixels(const Rect& rect) {
  const PixelBox box = outer_pixels(rect);
  const PixelBox inside{box.left + 1, box.top + 1, box.right - 1, box.bottom - 1};
  return inside.empty() ? box : inside;
}

Result<void> check_splatter_pool(const SplatterPresetConfig& preset) {
  if (preset.color_mode == ColorMode::Custom && preset.color_pool.empty()) {
    return Error("Custom splatter colours need a colour pool with at least one entry");
  }
  return ok();
}

Result<SplatterPlan> plan_splatter(const SplatterPresetConfig& preset, const SplatterPixels& pixels,
                                   std::span<const CensoringParamsEntry> entries, RandomSource& rng) {
  const std::int32_t width = pixels.width, height = pixels.height;
  SplatCoverage coverage(width, height);
  SplatterPlan plan;
  SplatterRun run{preset, pixels, pool_weights(preset), rng, keep_and_cover(plan.splats, coverage)};
  run.coverage = &coverage;
  const auto cover_entry = [&](const CensoringParamsEntry& entry) -> Result<void> {
    // An entry without detections stands for its own box.
    std::vector<Rect> targets;
    for (const SimpleEntry& member : entry.orig_entries()) targets.push_back(member.rect);
    if (targets.empty()) targets.push_back(entry.rect);
    for (const Rect& target : targets) {
      QV_TRY(check_finite(target));
      coverage.set_target(detection_pixels(target));
      QV_TRY(cover_bare_pixels(run, coverage, true, entry.rect));
    }
    return ok();
  };
  std::vector<Color> entry_colors;
  for (const auto& entry : entries) {
    QV_TRY(check_finite(entry.rect));
    QV_TRY(splat_rect_covered(run, coverage, plan.splats, entry.rect));
    entry_colors.push_back(run.main_color);
    QV_TRY(cover_entry(entry));
    plan.entry_ends.push_back(plan.splats.size());
  }
  // Later splats show the pixels they take their colours from as they were,
  // some of them on other entries' detections: what those leave bare is
  // filled after the last entry's splats, until nothing is left to fill.
  for (int pass = 0;; ++pass) {
    const std::size_t before = plan.splats.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      run.main_color = entry_colors[i];
      QV_TRY(cover_entry(entries[i]));
    }
    if (plan.splats.size() == before) break;
    if (pass == kFillPasses) return Error("Splatter cannot cover a region with this preset");
  }
  if (!entries.empty()) plan.entry_ends.back() = plan.splats.size();
  keep_counts(run, coverage, plan);
  QV_TRY(settle(plan.splats, plan.parts, plan.pieces, width, height, PixelBox{0, 0, width, height}, plan));
  return plan;
}

Result<void> ReversePlanner::cover_own_splats() {
  if (!streamed_) return cover_laid(run_, coverage_, plan_.splats, 0, true);
  bool hiding = stream_.complete();
  for (Splat& s : plan_.splats) {
    if (s.sampled_x < 0) continue;
    s.color = pixel_colour(run_.pixels, Pixel{s.sampled_x, s.sampled_y}, run_.preset.opacity);
    hiding = hiding && s.color.alpha() >= kSplatHidingAlpha;
  }
  if (!hiding) {
    // A splat too faint to hide what lies under it (or a band not marked):
    // the coverage marked afresh, without the faint ones.
    coverage_ = SplatCoverage(coverage_.width(), coverage_.height());
    return cover_laid(run_, coverage_, plan_.splats, 0, false);
  }
  coverage_.finish_stream(stream_);
  if (double(coverage_.steps()) > layout_limit(coverage_.width(), coverage_.height())) return layout_error();
  return ok();
}

void ReversePlanner::lay_fillers_early() {
  if (!laid_.ok() || !stream_.complete()) return;  // left to lay_fillers
  coverage_.finish_stream(stream_);
  streamed_ = false;  // marked: what lay_fillers finds is checked there
  own_splats_ = plan_.splats.size();
  own_tries_ = run_.tries;
  own_planned_ = run_.planned;
  early_laid_ = true;
  if (double(coverage_.steps()) > layout_limit(coverage_.width(), coverage_.height())) {
    early_ = layout_error();
    return;
  }
  // Auto splats without their colours yet, taken as hiding.
  std::vector<Splat>& splats = plan_.splats;
  SplatCoverage& coverage = coverage_;
  SplatDraw draw = std::exchange(run_.draw, [&splats, &coverage](const Splat& s) {
    splats.push_back(s);
    if (s.sampled_x < 0 && s.color.alpha() < kSplatHidingAlpha) return;
    coverage.cover(s.x, s.y, s.radius, Pixel{s.sampled_x, s.sampled_y});
  });
  run_.colours_later = true;
  rng_.record();
  try {
    early_ = lay_fillers_over(early_entries_);
  } catch (const ReplayRandom::Full&) {
    // Too many draws to keep: what was laid is left, to be laid again
    // from the draws kept and those after them.
    early_whole_ = false;
  } catch (...) {
    run_.draw = std::move(draw);
    run_.colours_later = false;
    rng_.stop();
    throw;
  }
  run_.draw = std::move(draw);
  run_.colours_later = false;
  rng_.stop();
}

Result<void> ReversePlanner::lay_fillers(std::span<const CensoringParamsEntry> entries) {
  // The laying out and the marking have ended: what the stream kept of the
  // splats is done with.
  stream_.release();
  QV_TRY(laid_);
  if (early_laid_) {
    // The pixels sampled lie anywhere on the frame: each is asked for a few
    // splats ahead of its read, so the reads overlap.
    constexpr std::size_t kAhead = 16;
    const SplatterPixels& pixels = run_.pixels;
    std::vector<Splat>& splats = plan_.splats;
    bool hiding = true;
    for (std::size_t i = 0; i < splats.size(); ++i) {
      if (i + kAhead < splats.size() && splats[i + kAhead].sampled_x >= 0 && !pixels.unread) {
        const Splat& next = splats[i + kAhead];
        __builtin_prefetch(&pixels.bytes[(std::size_t(next.sampled_y) * std::size_t(pixels.width) +
                                          std::size_t(next.sampled_x)) * 4]);
      }
      Splat& s = splats[i];
      if (s.sampled_x < 0) continue;
      s.color = pixel_colour(pixels, Pixel{s.sampled_x, s.sampled_y}, run_.preset.opacity);
      hiding = hiding && s.color.alpha() >= kSplatHidingAlpha;
    }
    if (hiding && early_whole_) {
      rng_.forget();
      return early_;
    }
    // A splat too faint to hide what lies under it (or fillers left half
    // laid): the fillers laid again from the same draws over the splats
    // laid, marked afresh without the faint ones.
    early_laid_ = false;
    plan_.splats.resize(own_splats_);
    run_.tries = own_tries_;
    run_.planned = own_planned_;
    rng_.replay();
    coverage_ = SplatCoverage(coverage_.width(), coverage_.height());
    QV_TRY(cover_laid(run_, coverage_, plan_.splats, 0, false));
    return lay_fillers_over(entries);
  }
  QV_TRY(cover_own_splats());
  return lay_fillers_over(entries);
}

Result<void> ReversePlanner::lay_fillers_over(std::span<const CensoringParamsEntry> entries) {
  const std::int32_t width = run_.pixels.width, height = run_.pixels.height;
  const PixelBox frame{0, 0, width, height};
  // The entries' boxes are spared (the cut-outs lie within them); a box
  // that is no number spares nothing.
  std::vector<PixelBox> spared;
  spared_box_ = PixelBox{width, height, 0, 0};
  for (const auto& entry : entries) {
    if (!check_finite(entry.rect).ok()) continue;
    const PixelBox box = outer_pixels(entry.rect);
    spared.push_back(box);
    spared_box_ = {std::min(spared_box_.left, box.left), std::min(spared_box_.top, box.top),
                   std::max(spared_box_.right, box.right), std::max(spared_box_.bottom, box.bottom)};
  }
  coverage_.set_target(frame, spared);
  const Rect whole{0, 0, float(width), float(height)};
  return cover_bare_pixels(run_, coverage_, true, whole);
}

Result<void> ReversePlanner::lay_cut_outs(std::span<const CensoringParamsEntry> entries, SplatterPlan& counts,
                                          SplatBands bands) {
  const std::int32_t width = run_.pixels.width, height = run_.pixels.height;
  SplatterPlan& plan = plan_;
  run_.draw = [&plan](const Splat& s) { plan.cuts.push_back(s); };
  for (const auto& entry : entries) QV_TRY(splat_rect(run_, false, entry.rect));
  keep_counts(run_, coverage_, plan);
  // The cut-outs' share of the budget first: the splats' then get what is
  // left, and the plan fails or not as with the splats' share first.
  return settle(plan.cuts, plan.cut_parts, plan.cut_pieces, width, height,
                spared_box_.intersect(PixelBox{0, 0, width, height}), counts, nullptr, nullptr, bands);
}

Result<void> ReversePlanner::add_counts(const SplatterPlan& counts) {
  const std::int32_t width = run_.pixels.width, height = run_.pixels.height;
  plan_.hide_steps += counts.hide_steps;
  plan_.draws += counts.draws;
  plan_.draw_area += counts.draw_area;
  if (double(plan_.hide_steps) > layout_limit(width, height)) return layout_error();
  return check_drawing(plan_, width, height);
}

Result<SplatterPlan> plan_splatter_reverse(const SplatterPresetConfig& preset, const SplatterPixels& pixels,
                                           std::span<const CensoringParamsEntry> entries, RandomSource& rng) {
  ReversePlanner planner(preset, pixels, rng);
  planner.lay_out();
  return planner.finish(entries);
}

Result<void> paint_splatter_with_rng(const CensoringGlobal& state, gfx::Canvas& canvas, const gfx::ImagePtr& source,
                                     gfx::Paint& paint, const CensoringParams<SplatterPresetConfig>& params,
                                     RandomSource& rng, gfx::DirectContext* /*direct_context*/) {
  const SplatterPresetConfig& preset = *params.preset_config;
  QV_TRY_ASSIGN(auto captions, plain_caption_params(state, preset.caption, preset.caption_preset_index, source));
  QV_TRY(check_splatter_pool(preset));
  if (params.entries.empty()) return ok();
  if (!source) return Error("Splatter has no picture to paint over");
  // Custom colours never look at the picture: its size is enough. Kept per
  // painting thread between paints; rows are read as the splats take
  // colours from them (see read_splatter_pixels_when_used).
  thread_local SplatterPixels pixels;
  read_splatter_pixels_when_used(source, preset.color_mode != ColorMode::Custom, pixels);
  Result<SplatterPlan> planned = plan_splatter(preset, pixels, params.entries, rng);
  forget_unread(pixels);
  QV_TRY_ASSIGN(const SplatterPlan plan, std::move(planned));

  // Without captions between them, all the entries' splats are painted on
  // the CPU over what the frame holds under them (a software GL would shade
  // every pixel of every circle) and written back at once.
  if (!captions && paint_on_cpu(canvas, plan)) return ok();
  SplatPainter painter{canvas, paint};
  const std::span<const Splat> splats(plan.splats);
  const std::span<const std::vector<PixelBox>> pieces(plan.pieces);
  std::size_t begin = 0;
  for (std::size_t i = 0; i < params.entries.size(); ++i) {
    paint.reset();
    paint.set_anti_alias(true);
    const std::size_t end = plan.entry_ends[i];
    painter.draw(splats.subspan(begin, end - begin), pieces.subspan(begin, end - begin));
    begin = end;
    QV_TRY(paint_plain_caption(captions, params.entries[i], canvas));
  }
  return ok();
}

Result<void> paint_splatter(const CensoringGlobal& state, CensoringContext& /*context*/, gfx::Canvas& canvas,
                            const gfx::ImagePtr& source, gfx::Paint& paint,
                            const CensoringParams<SplatterPresetConfig>& params, std::uint8_t /*forward_flag*/,
                            gfx::DirectContext& direct_context) {
  return paint_splatter_with_rng(state, canvas, source, paint, params, thread_rng(), &direct_context);
}

void set_splatter_cut_outs_after_bands(bool enabled) { cut_outs_after_bands.store(enabled); }

void set_splatter_lay_out_while_reading(bool enabled) { while_reading.store(enabled); }

Result<void> paint_splatter_reverse_with_rng(gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                             const CensoringParams<SplatterPresetConfig>& params, RandomSource& rng,
                                             gfx::DirectContext* direct_context) {
  const SplatterPresetConfig& preset = *params.preset_config;
  QV_TRY(check_splatter_pool(preset));
  if (!source) return Error("Splatter has no picture to paint over");
  // Custom colours never look at the picture: its size is enough.
  // Kept per painting thread between paints (see read_splatter_pixels).
  thread_local SplatterPixels pixels;
  // On a plain canvas the splats are painted on the CPU over the picture's
  // pixels, which are then read whole (see below).
  const bool plain = canvas.total_matrix() == gfx::Matrix{};
  const bool reading = size_splatter_pixels(source, plain || preset.color_mode != ColorMode::Custom, pixels);
  // The picture is read back here while the splats over the frame are laid
  // out on a helper thread (they need only its size until their colours are
  // taken).
  ReversePlanner planner(preset, pixels, rng);
  // Bands: 0 lays the splats out, 1.. mark them on the coverage as they
  // are laid (one helper each; the bands of rows of the coverage shared out
  // between them); the last waits for the picture (it does nothing).
  const std::int32_t markers = std::max(gfx::row_band_helpers() - 1, 1);
  planner.open_stream(markers, params.entries);
  gfx::for_row_bands_fed(
      markers + 2, 1, 0,
      [&](std::int32_t y0, std::int32_t) {
        if (y0 == markers + 1 && reading) fill_splatter_pixels(*source, pixels);
        return true;
      },
      [&](std::int32_t y0, std::int32_t) {
        if (y0 == 0) {
          planner.lay_out_streamed();
        } else if (y0 <= markers) {
          planner.cover_stream(y0 - 1);
        }
      });
  const bool on_cpu = plain && !pixels.failed && !pixels.bytes.empty();
  const gfx::SamplingOptions exact(gfx::FilterMode::Nearest);
  if (!on_cpu) {
    // The splats lie over the picture: it goes down first (copied where the
    // canvas is plain, else drawn while the splats are planned). (A plan
    // that fails fails the paint: the frame is then covered whatever it
    // holds.)
    paint.reset();
    paint.set_blend_mode(gfx::BlendMode::Src);
    canvas.draw_image(source, 0, 0, exact, &paint);
    if (direct_context) direct_context->flush();
  }
  // Over the entries' boxes (whole pixels), the splats are laid again on
  // nothing, the holes cut out of them, and the picture put back under: so
  // the holes show the picture, not the splats' blend over it.
  gfx::Path boxes;
  gfx::Path regions;
  std::vector<PixelBox> box_list;
  for (const auto& entry : params.entries) {
    regions.add_rect(gfx::Rect{entry.rect.left, entry.rect.top, entry.rect.right, entry.rect.bottom});
    if (!check_finite(entry.rect).ok()) continue;
    const PixelBox box = outer_pixels(entry.rect).intersect(PixelBox{0, 0, pixels.width, pixels.height});
    if (box.empty()) continue;
    boxes.add_rect(gfx::Rect{float(box.left), float(box.top), float(box.right), float(box.bottom)});
    box_list.push_back(box);
  }
  // The boxes made disjoint (on a plain canvas they are redrawn box by box).
  const auto disjoint_boxes = [&box_list] {
    std::vector<PixelBox> parts;
    for (const PixelBox& box : box_list) {
      const std::vector<PixelBox> fresh = splat_pieces_outside(std::span(&box, 1), parts);
      parts.insert(parts.end(), fresh.begin(), fresh.end());
    }
    return parts;
  };

  SplatPainter painter{canvas, paint};
  paint.reset();
  paint.set_anti_alias(true);
  if (on_cpu) {
    // The whole paint on the CPU (a software GL would shade every pixel of
    // every circle), put down at once: the picture with every splat over
    // it; over the boxes, the splats over nothing, the holes cut out of them
    // through the regions' soft clip and the picture put back under, as the
    // GPU draws them below.
    QV_TRY(planner.lay_fillers(params.entries));
    const SplatterPlan& plan = planner.plan();
    const std::int32_t w = pixels.width, h = pixels.height;
    const std::size_t row_bytes = std::size_t(w) * 4;
    // Painted in place: the read-back is read afresh by the next paint.
    std::uint8_t* const painted = pixels.bytes.data();
    // The cut-outs are laid (the last of the plan to take random draws),
    // made out and readied for painting on a thread of their own while the
    // splats over the frame are made out and painted band by band: only
    // what lies over the boxes waits for them. Until they are ready the
    // picture over the boxes is left as it is; a band that meets a box when
    // they could not be readied gets the splats alone, which cover it.
    const std::vector<PixelBox> box_parts = disjoint_boxes();
    struct CutOuts {
      SplatterPlan counts;  // the work of making them out, added to the plan's after
      Result<void> laid = Error("Splatter cut-outs not laid");
      bool usable = false;  // `raster` made and the boxes cleared under the splats
      bool redrawn = false;
      std::vector<PixelBox> parts;               // the boxes made disjoint
      std::vector<std::uint8_t> under;           // the picture over them, part by part
      std::optional<gfx::CircleRaster> raster;
      std::atomic<int> ready{0};
    } cuts;
    const auto ready_cut_outs = [&] {
      struct Ready {
        std::atomic<int>& flag;
        ~Ready() {
          flag.store(1);
          flag.notify_all();
        }
      } ready{cuts.ready};
      // In one pass here: the band helpers are the splats'.
      cuts.laid = planner.lay_cut_outs(params.entries, cuts.counts, SplatBands::One);
      if (!cuts.laid.ok()) return;
      cuts.redrawn = !plan.cuts.empty() && !box_list.empty();
      if (cuts.redrawn) {
        cuts.parts = box_parts;
        std::size_t under_bytes = 0;
        for (const PixelBox& part : cuts.parts) under_bytes += std::size_t(part.area()) * 4;
        cuts.under.reserve(under_bytes);
        for (const PixelBox& part : cuts.parts) {
          const std::size_t part_bytes = std::size_t(part.right - part.left) * 4;
          for (std::int32_t y = part.top; y < part.bottom; ++y) {
            const std::uint8_t* at = painted + std::size_t(y) * row_bytes + std::size_t(part.left) * 4;
            cuts.under.insert(cuts.under.end(), at, at + part_bytes);
          }
        }
      }
      cuts.raster.emplace(std::span<const gfx::CircleInstance>{},
                          cuts.redrawn ? splat_circles(plan.cuts, pieces_within(plan.cut_pieces, cuts.parts))
                                       : std::vector<gfx::CircleInstance>{},
                          regions, w, h);
      // Nothing from here on fails: the splats are laid on nothing there.
      for (const PixelBox& part : cuts.parts) {
        const std::size_t part_bytes = std::size_t(part.right - part.left) * 4;
        for (std::int32_t y = part.top; y < part.bottom; ++y) {
          std::fill_n(painted + std::size_t(y) * row_bytes + std::size_t(part.left) * 4, part_bytes, std::uint8_t{0});
        }
      }
      cuts.usable = true;
    };
    const auto meets_boxes = [&box_list](std::int32_t y0, std::int32_t y1) {
      return std::any_of(box_list.begin(), box_list.end(),
                         [&](const PixelBox& box) { return box.top < y1 && box.bottom > y0; });
    };
    // Band by band of rows, as soon as what of the splats shows there is
    // worked out (on the helper threads), and each band written straight
    // into the frame once it and those above it are painted (on a software
    // GL the write is a copy on this thread, which the rest overlaps); drawn
    // whole as an image where the canvas clips. A band is painted only when
    // worked out whole; rows written before the plan fails its budget hold
    // the splats that cover them, as a paint that succeeds would.
    // Over the boxes, a band's splats and the cut-outs go down once these
    // are ready: until then a band paints the rest of its rows and leaves
    // its splats over the boxes waiting, to be finished on the cut-outs'
    // thread as soon as they are ready and then written. So no band thread
    // waits for the cut-outs, and the bands below are written meanwhile,
    // out of order.
    struct Waiting {
      std::int32_t y0 = 0, y1 = 0;
      std::vector<gfx::CircleInstance> circles;
      bool finished = false;
    };
    std::mutex waiting_mutex;  // guards what follows
    std::vector<std::unique_ptr<Waiting>> waiting;
    bool cuts_taken = false;  // the cut-outs are ready and finish what waits
    const auto finish_box_rows = [&](std::int32_t y0, std::int32_t y1, std::span<const gfx::CircleInstance> over) {
      gfx::CircleRaster(over, {}, gfx::Path(), w, h).paint_rows(painted, row_bytes, y0, y1);
      if (!cuts.usable) return;
      cuts.raster->paint_rows(painted, row_bytes, y0, y1);
      if (cuts.redrawn) put_picture_under(cuts.under, cuts.parts, painted, row_bytes, y0, y1);
    };
    // On the cut-outs' thread, once they are ready (or could not be).
    const auto ready_and_finish = [&] {
      ready_cut_outs();
      std::vector<Waiting*> taken;
      {
        std::lock_guard<std::mutex> lock(waiting_mutex);
        cuts_taken = true;
        for (const auto& band : waiting) taken.push_back(band.get());
      }
      for (Waiting* band : taken) finish_box_rows(band->y0, band->y1, band->circles);
      std::lock_guard<std::mutex> lock(waiting_mutex);
      for (Waiting* band : taken) band->finished = true;
    };
    const auto paint_band = [&](std::int32_t y0, std::int32_t y1, std::span<const BandPiece> band) {
      std::vector<gfx::CircleInstance> circles;
      circles.reserve(band.size());
      const auto add = [&](std::vector<gfx::CircleInstance>& to, const Splat& s, const PixelBox& box) {
        to.push_back({s.x, s.y, s.radius, s.color.inner, gfx::IRect{box.left, box.top, box.right, box.bottom}});
      };
      const bool boxed = meets_boxes(y0, y1);
      if (!boxed || cuts.ready.load() != 0) {
        for (const BandPiece& piece : band) add(circles, plan.splats[piece.circle], piece.box);
        if (!boxed) {
          gfx::CircleRaster(circles, {}, gfx::Path(), w, h).paint_rows(painted, row_bytes, y0, y1);
        } else {
          finish_box_rows(y0, y1, circles);
        }
        return;
      }
      // Each piece cut into what lies outside the boxes and what within
      // them: each pixel still gets the same splats in the same order.
      auto later = std::make_unique<Waiting>();
      later->y0 = y0;
      later->y1 = y1;
      for (const BandPiece& piece : band) {
        const Splat& s = plan.splats[piece.circle];
        bool meets = false;
        for (const PixelBox& part : box_parts) {
          const PixelBox within = piece.box.intersect(part);
          if (within.empty()) continue;
          add(later->circles, s, within);
          meets = true;
        }
        if (!meets) {
          add(circles, s, piece.box);
          continue;
        }
        for (const PixelBox& outside : splat_pieces_outside(std::span(&piece.box, 1), box_parts)) {
          add(circles, s, outside);
        }
      }
      gfx::CircleRaster(circles, {}, gfx::Path(), w, h).paint_rows(painted, row_bytes, y0, y1);
      {
        std::lock_guard<std::mutex> lock(waiting_mutex);
        if (!cuts_taken) {
          waiting.push_back(std::move(later));
          return;
        }
      }
      // Ready meanwhile: finished here.
      finish_box_rows(y0, y1, later->circles);
    };
    bool written = true;
    const auto put_rows = [&](std::int32_t y0, std::int32_t y1) {
      if (!written) return;
      written = canvas.put_pixels(painted + std::size_t(y0) * row_bytes, w, y1 - y0, row_bytes, 0, float(y0));
    };
    // Bands handed on whose rows over the boxes are not yet finished.
    std::vector<const Waiting*> unwritten;
    const auto write_finished = [&] {
      std::vector<const Waiting*> done;
      {
        std::lock_guard<std::mutex> lock(waiting_mutex);
        std::erase_if(unwritten, [&](const Waiting* band) {
          if (band->finished) done.push_back(band);
          return band->finished;
        });
      }
      for (const Waiting* band : done) put_rows(band->y0, band->y1);
    };
    const auto write_rows = [&](std::int32_t y0, std::int32_t y1) {
      const Waiting* later = nullptr;
      {
        std::lock_guard<std::mutex> lock(waiting_mutex);
        for (const auto& band : waiting) {
          if (band->y0 == y0) later = band.get();
        }
      }
      if (later) {
        unwritten.push_back(later);
      } else {
        put_rows(y0, y1);
      }
      write_finished();
    };
    Result<void> settled = ok();
    if (cut_outs_after_bands.load()) {
      settled = planner.settle_splats(paint_band, write_rows);
      ready_and_finish();
    } else {
      SideJob side(ready_and_finish);
      settled = planner.settle_splats(paint_band, write_rows);
      side.wait();
    }
    QV_TRY(cuts.laid);
    QV_TRY(settled);
    // Every band waiting has been finished (the cut-outs' job has ended).
    write_finished();
    QV_TRY(planner.add_counts(cuts.counts));
    if (!written) {
      QV_TRY_ASSIGN(const gfx::ImagePtr image,
                    gfx::Image::make_raster_copy(gfx::ImageInfo::make_rgba_premul(w, h), painted, row_bytes));
      paint.reset();
      paint.set_blend_mode(gfx::BlendMode::Src);
      canvas.draw_image(image, 0, 0, exact, &paint);
    }
    return ok();
  }
  QV_TRY(planner.lay_cuts(params.entries));
  const SplatterPlan& plan = planner.plan();
  const bool redrawn = !plan.cuts.empty() && !boxes.is_empty();
  const std::vector<PixelBox> parts = redrawn && plain ? disjoint_boxes() : std::vector<PixelBox>{};
  QV_TRY(planner.settle_splats());
  if (redrawn && plain) {
    std::vector<std::vector<PixelBox>> outside(plan.pieces.size());
    for (std::size_t i = 0; i < plan.pieces.size(); ++i) outside[i] = splat_pieces_outside(plan.pieces[i], box_list);
    painter.draw(plan.splats, outside);
  } else {
    painter.draw(plan.splats, plan.pieces);
  }
  if (!redrawn) return ok();
  if (plain) {
    // The same box by box (the boxes made disjoint), each draw cut to its
    // boxes: no clip picture, and nothing shaded between boxes far apart.
    const auto within_parts = [&](const std::vector<std::vector<PixelBox>>& all) { return pieces_within(all, parts); };
    for (const PixelBox& part : parts) {
      paint.reset();
      paint.set_blend_mode(gfx::BlendMode::Src);
      paint.set_color(0);
      canvas.draw_rect(gfx::Rect{float(part.left), float(part.top), float(part.right), float(part.bottom)}, paint);
    }
    paint.reset();
    paint.set_anti_alias(true);
    painter.draw(plan.splats, within_parts(plan.pieces));
    // The holes stay inside the regions (which lie within the boxes): a
    // large splat must not uncover the frame around them.
    canvas.save();
    canvas.clip_path(regions, gfx::ClipOp::Intersect, true);
    paint.reset();
    paint.set_blend_mode(gfx::BlendMode::DstOut);
    paint.set_anti_alias(true);
    painter.draw(plan.cuts, within_parts(plan.cut_pieces));
    canvas.restore();
    paint.reset();
    paint.set_blend_mode(gfx::BlendMode::DstOver);
    for (const PixelBox& part : parts) {
      const gfx::Rect r{float(part.left), float(part.top), float(part.right), float(part.bottom)};
      canvas.draw_image_rect(source, r, r, exact, &paint);
    }
    return ok();
  }
  canvas.save();
  canvas.clip_path(boxes, gfx::ClipOp::Intersect, false);
  canvas.draw_color(0, gfx::BlendMode::Src);
  paint.reset();
  paint.set_anti_alias(true);
  painter.draw(plan.splats, plan.pieces);
  // The holes stay inside the regions: a large splat must not uncover the
  // frame around them.
  canvas.save();
  canvas.clip_path(regions, gfx::ClipOp::Intersect, true);
  paint.reset();
  paint.set_blend_mode(gfx::BlendMode::DstOut);
  paint.set_anti_alias(true);
  painter.draw(plan.cuts, plan.cut_pieces);
  canvas.restore();
  paint.reset();
  paint.set_blend_mode(gfx::BlendMode::DstOver);
  canvas.draw_image(source, 0, 0, exact, &paint);
  canvas.restore();
  return ok();
}

Result<void> paint_splatter_reverse(const CensoringGlobal& /*state*/, CensoringContext& /*context*/,
                                    gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                    const CensoringParams<SplatterPresetConfig>& params, std::uint8_t /*forward_flag*/,
                                    gfx::DirectContext& direct_context) {
  return paint_splatter_reverse_with_rng(canvas, source, paint, params, thread_rng(), &direct_context);
}

}  // namespace quenvara::censoring
