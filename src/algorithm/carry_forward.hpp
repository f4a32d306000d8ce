#pragma once
// Boxes found on one frame, painted on a later one: content may have moved
// in between (an asynchronous run's result belongs to the frame it started
// on; between runs the newest frame is painted with the last results). Each
// box goes where its track's Kalman prediction, advanced to the painted
// frame's capture time, says the content is, and keeps covering the place it
// was found at; it grows by the prediction's added uncertainty, and a box with
// no motion known yet by how far content is likely to have moved since.
//
// Pure; used on the display thread before painting.

#include <chrono>
#include <cstddef>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "display_process/inference/detection.hpp"

namespace quenvara::algorithm {

struct CarrySettings {
  // The box grows by this many standard deviations of the prediction's
  // added uncertainty.
  double deviations = 2.0;
  // How far content is likely to move per second, in shares of the frame's
  // larger side: the growth of a box whose motion is not known yet.
  double likely_move_per_second = 0.25;
};

// Capture times of recent frames, for how long content may have been moving
// between two of them: the gaps between consecutive frames, each counted up
// to kMaxGap. Capture follows every change, so a longer gap is a still screen
// that moved nothing, and a change after an hour of stillness has moved
// content for a moment, not for an hour.
class MotionTimeline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kMaxGap{250};
  static constexpr std::size_t kFrames = 256;

  // A frame taken; a time not after the last one's changes nothing.
  void add(TimePoint captured_at);
  // Seconds content may have moved from `from` to `to` (0 when `to` is not
  // later); real time for the part before the oldest frame kept.
  double moving_seconds(TimePoint from, TimePoint to) const;

 private:
  double moving_at(TimePoint t) const;
  std::deque<std::pair<TimePoint, double>> frames_;  // capture time, moving seconds since the first
};

// The detections to paint on a frame captured at `painted_at`, `width` x
// `height` pixels; `timeline` (when given) tells how long content may have
// moved since a detection's frame, otherwise the time between the captures.
// A detection found on that frame or a later one, or whose capture time is
// not known, keeps its box. Every box that comes out is finite and lies
// within sane bounds (one frame size beyond each edge); a box that is not
// finite becomes the whole frame.
std::vector<Detection> carry_forward(std::span<const Detection> detections,
                                     std::chrono::steady_clock::time_point painted_at, float width,
                                     float height, const MotionTimeline* timeline = nullptr,
                                     const CarrySettings& settings = {});

}  // namespace quenvara::algorithm
