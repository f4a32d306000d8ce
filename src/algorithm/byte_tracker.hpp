#pragma once
// Multi-object tracker after ByteTrack: Kalman-predicted tracks are matched to
// high-score detections first, then the tracks still unmatched to low-score
// detections, so a briefly weak detection keeps its object's track alive. Each
// track carries the label and group of the detection last matched to it.
//
// Owned by one inference provider and used by one thread at a time.

#include <cstdint>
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
  bool activated = false;
  std::uint64_t track_id = 0;
  std::uint64_t last_update = 0;  // update of the last match (the reference's frame id)
  std::uint64_t start_update = 0;
  float score = 0.0f;
  std::int32_t label = -1;
  std::int32_t group = -1;

  DetectionRect rect() const;  // from the Kalman mean
};

class ByteTracker {
 public:
  explicit ByteTracker(TrackerSettings settings);

  // One tracker step. Returns the activated tracks in the order of the tracked
  // list, each with its id, Kalman box, score, label and group. Detections whose
  // box is not finite or has no area are ignored. Fails only on an internal
  // inconsistency of the assignment or the filter; the tracker then holds no
  // tracks (its owner does not use it again).
  Result<std::vector<Detection>> update(std::span<const Detection> detections);

  const TrackerSettings& settings() const { return settings_; }
  const std::vector<Track>& tracked() const { return tracked_; }
  const std::vector<Track>& lost() const { return lost_; }
  // Only the tracks removed by the last update.
  const std::vector<Track>& removed() const { return removed_; }
  std::uint64_t update_count() const { return update_count_; }
  // True while a track seen by one update only waits for the next to confirm
  // it (it is not published until then).
  bool has_unconfirmed_tracks() const;

 private:
  TrackerSettings settings_;
  std::vector<Track> tracked_;
  std::vector<Track> lost_;
  std::vector<Track> removed_;
  std::uint64_t update_count_ = 0;
  std::uint64_t track_id_count_ = 0;
};

}  // namespace quenvara::algorithm
