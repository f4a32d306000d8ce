/*
 * Moves detection boxes from the frame they were found on to a later painted frame and widens
 * them. MotionTimeline keeps up to 256 capture times, each with a running total of moving seconds
 * in which every gap counts for at most 250 ms. carry_forward asks it how long content may have
 * moved between a detection's frame and the painted one. That span, turned into Kalman frames,
 * drives the track's motion through KalmanFilter::predict, and the resulting shift and added
 * variance make a box that still covers the original one.
 */
#include "algorithm/carry_forward.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "algorithm/byte_tracker.hpp"
#include "algorithm/kalman_filter.hpp"

namespace quenvara::algorithm {
namespace {

// The sums are checked too: two huge but finite floats can add up to infinity, and the right and
// bottom edges are built from them below.
bool finite_rect(const DetectionRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
         std::isfinite(r.x + r.width) && std::isfinite(r.y + r.height);
}

template <std::size_t N>
bool all_finite(const std::array<double, N>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Entry i * 9 is (i, i) of the row-major 8 x 8 matrix, e.g. 27 for the height; a negative
// difference from rounding counts as none.
double variance_added(const KalmanCovariance& before, const KalmanCovariance& after, int i) {
  const auto at = static_cast<std::size_t>(i * 9);  // diagonal of 8 x 8
  return std::fmax(after[at] - before[at], 0.0);
}

// Where the track predicts the content, as a shift of its centre, and how
// much each side must grow to hold it with the wanted confidence.
struct Prediction {
  double dx = 0.0, dy = 0.0;
  double grow_x = 0.0, grow_y = 0.0;
};

std::optional<Prediction> predict(const TrackMotion& motion, double frames, double deviations) {
  KalmanState state{motion.mean, motion.covariance};
  // A height that is not positive, or is NaN, gives no width from aspect times height, so such a
  // motion yields no prediction.
  if (!all_finite(state.mean) || !all_finite(state.covariance) || !(state.mean[3] > 0.0)) return std::nullopt;
  const KalmanState before = state;
  KalmanFilter::predict(state, frames);
  if (!all_finite(state.mean) || !all_finite(state.covariance)) return std::nullopt;
  const double aspect = before.mean[2], height = before.mean[3];
  const double width = aspect * height;
  const double var_x = variance_added(before.covariance, state.covariance, 0);
  const double var_y = variance_added(before.covariance, state.covariance, 1);
  const double var_a = variance_added(before.covariance, state.covariance, 2);
  const double var_h = variance_added(before.covariance, state.covariance, 3);
  // Width is aspect times height, so to first order var_w = h^2 var_a + a^2 var_h: h = 100, var_a
  // = 1e-4, a = 0.5 and var_h = 4 give 1 + 1 = 2.
  const double var_w = height * height * var_a + aspect * aspect * var_h;
  Prediction p;
  p.dx = state.mean[0] - before.mean[0];
  p.dy = state.mean[1] - before.mean[1];
  // Half of any predicted growth goes to each side; a predicted shrink is
  // not taken (the content may not have shrunk).
  const double wider = std::fmax(state.mean[2] * state.mean[3] - width, 0.0) / 2.0;
  const double taller = std::fmax(state.mean[3] - height, 0.0) / 2.0;
  // Centre uncertainty moves both edges, and half the width uncertainty moves each one: 2
  // deviations with sd_x 3 and sd_w 4 grow each side by 2 * (3 + 2) = 10 pixels.
  p.grow_x = deviations * (std::sqrt(var_x) + 0.5 * std::sqrt(var_w)) + wider;
  p.grow_y = deviations * (std::sqrt(var_y) + 0.5 * std::sqrt(var_h)) + taller;
  if (!std::isfinite(p.dx) || !std::isfinite(p.dy) || !std::isfinite(p.grow_x) || !std::isfinite(p.grow_y)) {
    return std::nullopt;
  }
  return p;
}

DetectionRect whole_frame(float width, float height) { return {0.0f, 0.0f, width, height}; }

// Edges within one frame size beyond the frame; the whole frame when they
// are not finite.
DetectionRect bounded(double left, double top, double right, double bottom, float width, float height) {
  if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) || !std::isfinite(bottom)) {
    return whole_frame(width, height);
  }
  const double w = width, h = height;
  // Clamping before the float cast keeps edges within one frame size of the frame, e.g. left -3000
  // on a 1920 wide frame becomes -1920; floor and ceil round outward.
  left = std::clamp(left, -w, 2.0 * w);
  right = std::clamp(right, -w, 2.0 * w);
  top = std::clamp(top, -h, 2.0 * h);
  bottom = std::clamp(bottom, -h, 2.0 * h);
  const auto l = static_cast<float>(std::floor(left)), t = static_cast<float>(std::floor(top));
  const auto r = static_cast<float>(std::ceil(right)), b = static_cast<float>(std::ceil(bottom));
  return {l, t, r - l, b - t};
}

double seconds_between(MotionTimeline::TimePoint from, MotionTimeline::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

void MotionTimeline::add(TimePoint captured_at) {
  if (frames_.empty()) {
    frames_.emplace_back(captured_at, 0.0);
    return;
  }
  // Dropping times that are not after the newest keeps frames_ sorted for the binary search in
  // moving_at.
  if (captured_at <= frames_.back().first) return;
  // The new total is the newest total plus the capped gap, read before the push.
  frames_.emplace_back(captured_at, moving_at(captured_at));
  if (frames_.size() > kFrames) frames_.pop_front();
}

double MotionTimeline::moving_at(TimePoint t) const {
  const double max_gap = std::chrono::duration<double>(kMaxGap).count();
  // The last frame at or before t.
  auto after = std::upper_bound(frames_.begin(), frames_.end(), t,
                                [](TimePoint v, const auto& frame) { return v < frame.first; });
  if (after == frames_.begin()) return -seconds_between(t, frames_.front().first);
  const auto& [at, moving] = *std::prev(after);
  // A frame with total 2.0 s at 10.0 s gives 2.1 at 10.1 s but only 2.25 at 11 s.
  return moving + std::fmin(seconds_between(at, t), max_gap);
}

double MotionTimeline::moving_seconds(TimePoint from, TimePoint to) const {
  if (to <= from) return 0.0;
  if (frames_.empty()) return seconds_between(from, to);
  return std::fmax(moving_at(to) - moving_at(from), 0.0);
}

std::vector<Detection> carry_forward(std::span<const Detection> detections,
                                     std::chrono::steady_clock::time_point painted_at, float width,
                                     float height, const MotionTimeline* timeline, const CarrySettings& settings) {
  std::vector<Detection> out(detections.begin(), detections.end());
  // fmax turns a negative or NaN size into zero, which makes the fallback margin zero.
  const double larger_side = std::fmax(std::fmax(width, height), 0.0f);
  for (Detection& d : out) {
    const DetectionRect r = d.rect;
    if (!finite_rect(r)) {
      d.rect = whole_frame(width, height);
      continue;
    }
    if (!d.seen_at || painted_at <= *d.seen_at) continue;
    const double seconds =
        timeline ? timeline->moving_seconds(*d.seen_at, painted_at) : seconds_between(*d.seen_at, painted_at);
    if (!(seconds > 0.0)) continue;
    // E.g. 0.1 s of movement is 3 frames of Kalman prediction.
    const double frames = seconds / std::chrono::duration<double>(ByteTracker::kFrame).count();

    Prediction p;
    bool known = false;
    if (d.motion) {
      if (auto predicted = predict(*d.motion, frames, settings.deviations)) {
        p = *predicted;
        // A motion from a single sighting still shifts the box but counts as unknown. A failed
        // prediction leaves p with zero shift and growth.
        known = d.motion->sightings > 1;
      }
    }
    if (!known) {
      // E.g. 0.25 per second on a 1920 px larger side over 0.2 s gives 96 px on each side. A
      // negative setting gives none.
      const double margin = std::fmax(settings.likely_move_per_second, 0.0) * larger_side * seconds;
      p.grow_x = std::fmax(p.grow_x, margin);
      p.grow_y = std::fmax(p.grow_y, margin);
    }
    // Both where the box was found and where the content is predicted: a
    // prediction that overshoots (content that stopped) still covers it.
    const double left = std::fmin(r.x, r.x + p.dx) - p.grow_x;
    const double right = std::fmax(r.x + r.width, r.x + r.width + p.dx) + p.grow_x;
    const double top = std::fmin(r.y, r.y + p.dy) - p.grow_y;
    const double bottom = std::fmax(r.y + r.height, r.y + r.height + p.dy) + p.grow_y;
    d.rect = bounded(left, top, right, bottom, width, height);
  }
  return out;
}

}  // namespace quenvara::algorithm
