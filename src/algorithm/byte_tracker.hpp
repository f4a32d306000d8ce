#pragma once
// Multi-object tracker after ByteTrack: Kalman-predicted tracks are matched to
// high-score detections first, then the tracks still unmatched to low-score
// detections, so a briefly weak detection keeps its object's track alive. Each
// track carries the label and group of the detection last matched to it.
//
// What it publishes is meant to be covered: every track matched in an update,
// a new one included from the update that starts it, with a box that holds
// the detection that matched it (the smoothed Kalman box may only add to it).
// Confirmation (a second sighting) decides which tracks outlive a miss.
//
// Owned by one inference provider and used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "algorithm/kalman_filter.hpp"
#include "display_process/inference/detection.hpp"
#include "util/error.hpp"

namespace quenvara::algorithm {

struct TrackerSettings {
  // A track unmatched for more updates than this is removed.
  std::uint64_t max_lost_updates = 60;
  // Detections at or above it are high-score detections, the rest low-score ones.
  float track_threshold = 0.24f;
  // An unmatched high-score detection starts a track only at or above it.
  float new_track_threshold = 0.28f;
  // Largest IoU distance (1 - IoU) of the first association.
  float match_threshold = 0.98f;

  // From the configuration: memory duration in milliseconds, scan rate limit
  // in runs per second and the three tracking thresholds.
  static TrackerSettings from_configuration(float memory_duration_ms, float scan_rate_limit,
                                            float low_score_threshold, float high_score_threshold,
                                            float iou_threshold);
  friend bool operator==(const TrackerSettings&, const TrackerSettings&) = default;
};

enum class TrackState { New, Tracked, Lost, Removed };

struct Track {
  KalmanState kalman;
  TrackState state = TrackState::New;
  bool activated = false;  // confirmed: seen twice, or in the very first update
  std::uint64_t track_id = 0;
  std::uint64_t last_update = 0;  // update of the last match (the reference's frame id)
  std::uint64_t start_update = 0;
  std::uint64_t sightings = 0;    // updates that matched it
  float score = 0.0f;
  std::int32_t label = -1;
  std::int32_t group = -1;
  DetectionRect matched;  // the box of the detection last matched

  DetectionRect rect() const;  // from the Kalman mean
};

// The smallest box holding both (a box that is not finite or has no area
// counts as none); `b` alone when neither qualifies. Exact: the result's
// edges lie on or outside both boxes' edges.
DetectionRect enclosing_rect(const DetectionRect& a, const DetectionRect& b);

class ByteTracker {
 public:
  explicit ByteTracker(TrackerSettings settings);

  // Video frames a step between two updates spans at most: a picture still
  // for longer is predicted as if it had been still for this long.
  static constexpr double kMaxFramesPerUpdate = 30.0;
  // The video frame the Kalman noise model is stated for.
  static constexpr std::chrono::nanoseconds kFrame{33'333'333};

  // One tracker step over the detections of a frame captured at `seen_at`
  // (without it, one frame after the previous update). Returns the tracked
  // tracks, new ones included, in the order of the tracked list, each with
  // its id, a box holding the detection that matched it and the Kalman box,
  // score, label, group, `seen_at` and motion. Detections whose box is not
  // finite or has no area are ignored. Fails only on an internal
  // inconsistency of the assignment or the filter; the tracker then holds no
  // tracks (its owner does not use it again).
  Result<std::vector<Detection>> update(std::span<const Detection> detections,
                                        std::optional<std::chrono::steady_clock::time_point> seen_at = {});

  const TrackerSettings& settings() const { return settings_; }
  const std::vector<Track>& tracked() const { return tracked_; }
  const std::vector<Track>& lost() const { return lost_; }
  // Only the tracks removed by the last update.
  const std::vector<Track>& removed() const { return removed_; }
  std::uint64_t update_count() const { return update_count_; }
  // True while a track seen by one update only waits for the next to confirm
  // it (it is published meanwhile, but forgotten at its first miss).
  bool has_unconfirmed_tracks() const;

 private:
  TrackerSettings settings_;
  std::vector<Track> tracked_;
  std::vector<Track> lost_;
  std::vector<Track> removed_;
  std::uint64_t update_count_ = 0;
  std::uint64_t track_id_count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_seen_at_;
};

}  // namespace quenvara::algorithm
