#include "algorithm/byte_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <unordered_set>

#include "algorithm/assignment.hpp"
#include "algorithm/wbf.hpp"
#include "util/numeric.hpp"

namespace quenvara::algorithm {
namespace {

// Constants the configuration does not set, at the reference ByteTrack
// defaults: second association (tracked tracks against low-score detections)
// at IoU distance 0.5, unconfirmed tracks against the remaining high-score
// detections at 0.7 with the distance weighted by the detection score (the
// reference's fuse_score, on outside its MOT20 mode), and a tracked and a lost
// track closer than IoU distance 0.15 count as duplicates. Two departures,
// because the configuration defines them: every detection below the track
// threshold is a low-score one (the reference ignores those under 0.1), and the
// first association's cost is the plain IoU distance the match threshold is
// stated in. IoU is the program's own, without the reference's +1 pixel areas.
constexpr double kSecondMatchThreshold = 0.5;
constexpr double kUnconfirmedMatchThreshold = 0.7;
constexpr float kDuplicateDistance = 0.15f;

bool usable(const Detection& d) {
  const DetectionRect& r = d.rect;
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height) && std::isfinite(r.x + r.width) && std::isfinite(r.y + r.height) &&
         r.width > 0.0f && r.height > 0.0f && !std::isnan(d.score);
}

KalmanMeasurement measurement_of(const DetectionRect& r) {
  const double w = r.width, h = r.height;
  return {r.x + w / 2.0, r.y + h / 2.0, w / h, h};
}

// Cost of each (track, detection) pair: IoU distance, optionally weighted by
// the detection's score.
std::vector<double> iou_costs(const std::vector<Track>& tracks, std::span<const std::size_t> track_ix,
                              std::span<const Detection* const> detections, bool weigh_by_score) {
  std::vector<double> costs(track_ix.size() * detections.size());
  for (std::size_t t = 0; t < track_ix.size(); ++t) {
    const DetectionRect box = tracks[track_ix[t]].rect();
    for (std::size_t d = 0; d < detections.size(); ++d) {
      double similarity = iou(box, detections[d]->rect);
      if (weigh_by_score) similarity *= detections[d]->score;
      costs[t * detections.size() + d] = 1.0 - similarity;
    }
  }
  return costs;
}

Result<void> apply_match(Track& track, const Detection& d, std::uint64_t update) {
  QV_TRY_CTX(KalmanFilter::update(track.kalman, measurement_of(d.rect)), "Failed to update track");
  track.state = TrackState::Tracked;
  track.activated = true;
  track.last_update = update;
  track.score = d.score;
  track.label = d.label;
  track.group = d.group;
  return ok();
}

}  // namespace

TrackerSettings TrackerSettings::from_configuration(float memory_duration_ms, float scan_rate_limit,
                                                    float low_score_threshold,
                                                    float high_score_threshold,
                                                    float iou_threshold) {
  TrackerSettings s;
  // The memory is counted in updates, at most scan_rate_limit per second.
  s.max_lost_updates = saturating_cast<std::uint64_t>(memory_duration_ms / 1000.0f * scan_rate_limit);
  s.track_threshold = low_score_threshold;
  s.new_track_threshold = high_score_threshold;
  s.match_threshold = 1.0f - iou_threshold;
  return s;
}

DetectionRect Track::rect() const {
  const double w = kalman.mean[2] * kalman.mean[3];
  const double h = kalman.mean[3];
  return {static_cast<float>(kalman.mean[0] - w / 2.0), static_cast<float>(kalman.mean[1] - h / 2.0),
          static_cast<float>(w), static_cast<float>(h)};
}

ByteTracker::ByteTracker(TrackerSettings settings) : settings_(settings) {}

Result<std::vector<Detection>> ByteTracker::update(std::span<const Detection> detections) {
  const std::uint64_t now = ++update_count_;
  removed_.clear();

  std::vector<const Detection*> high, low;
  for (const Detection& d : detections) {
    if (!usable(d)) continue;
    (d.score >= settings_.track_threshold ? high : low).push_back(&d);
  }

  // All tracks in one place for the step: the tracked list, then the lost list.
  std::vector<Track> tracks;
  tracks.reserve(tracked_.size() + lost_.size() + high.size());
  std::vector<std::size_t> unconfirmed, pool, old_lost;
  for (Track& t : tracked_) {
    (t.activated ? pool : unconfirmed).push_back(tracks.size());
    tracks.push_back(std::move(t));
  }
  const std::size_t tracked_count = tracks.size();
  for (Track& t : lost_) {
    pool.push_back(tracks.size());
    old_lost.push_back(tracks.size());
    tracks.push_back(std::move(t));
  }
  tracked_.clear();
  lost_.clear();

  for (const std::size_t i : pool) {
    Track& t = tracks[i];
    // A lost track keeps drifting with its speed but stops changing height.
    if (t.state != TrackState::Tracked) t.kalman.mean[7] = 0.0;
    KalmanFilter::predict(t.kalman);
  }

  std::vector<std::size_t> activated, refound, newly_lost;
  std::vector<std::size_t> removed;

  // First association: confirmed and lost tracks against high-score detections.
  std::vector<double> costs = iou_costs(tracks, pool, high, false);
  QV_TRY_ASSIGN(Assignment first,
                linear_assignment(costs, pool.size(), high.size(), settings_.match_threshold));
  for (const auto& [t, d] : first.matches) {
    const std::size_t i = pool[t];
    const bool was_tracked = tracks[i].state == TrackState::Tracked;
    QV_TRY(apply_match(tracks[i], *high[d], now));
    (was_tracked ? activated : refound).push_back(i);
  }

  // Second association: tracks still tracked but unmatched against low-score detections.
  std::vector<std::size_t> remaining_tracks;
  for (const std::size_t t : first.unmatched_rows) {
    if (tracks[pool[t]].state == TrackState::Tracked) remaining_tracks.push_back(pool[t]);
  }
  costs = iou_costs(tracks, remaining_tracks, low, false);
  QV_TRY_ASSIGN(Assignment second, linear_assignment(costs, remaining_tracks.size(), low.size(),
                                                     kSecondMatchThreshold));
  for (const auto& [t, d] : second.matches) {
    QV_TRY(apply_match(tracks[remaining_tracks[t]], *low[d], now));
    activated.push_back(remaining_tracks[t]);
  }
  for (const std::size_t t : second.unmatched_rows) {
    Track& track = tracks[remaining_tracks[t]];
    if (track.state != TrackState::Lost) {
      track.state = TrackState::Lost;
      newly_lost.push_back(remaining_tracks[t]);
    }
  }

  // Tracks seen once so far get one more chance with the high-score detections left.
  std::vector<const Detection*> left;
  for (const std::size_t d : first.unmatched_columns) left.push_back(high[d]);
  costs = iou_costs(tracks, unconfirmed, left, true);
  QV_TRY_ASSIGN(Assignment third, linear_assignment(costs, unconfirmed.size(), left.size(),
                                                    kUnconfirmedMatchThreshold));
  for (const auto& [t, d] : third.matches) {
    QV_TRY(apply_match(tracks[unconfirmed[t]], *left[d], now));
    activated.push_back(unconfirmed[t]);
  }
  for (const std::size_t t : third.unmatched_rows) {
    tracks[unconfirmed[t]].state = TrackState::Removed;
    removed.push_back(unconfirmed[t]);
  }

  // New tracks from what is left, when strong enough. Confirmed at once only
  // on the very first update; otherwise they must be matched once more.
  for (const std::size_t d : third.unmatched_columns) {
    const Detection& det = *left[d];
    if (!(det.score >= settings_.new_track_threshold)) continue;
    Track track;
    track.kalman = KalmanFilter::initiate(measurement_of(det.rect));
    track.state = TrackState::Tracked;
    track.activated = now == 1;
    track.track_id = ++track_id_count_;
    track.last_update = now;
    track.start_update = now;
    track.score = det.score;
    track.label = det.label;
    track.group = det.group;
    activated.push_back(tracks.size());
    tracks.push_back(std::move(track));
  }

  for (const std::size_t i : old_lost) {
    Track& t = tracks[i];
    if (t.state == TrackState::Lost && now - t.last_update > settings_.max_lost_updates) {
      t.state = TrackState::Removed;
      removed.push_back(i);
    }
  }

  // New tracked list: the tracked ones still tracked, in order, then the
  // activated and the refound ones not already in it.
  std::vector<std::size_t> next_tracked;
  std::unordered_set<std::uint64_t> tracked_ids;
  for (std::size_t i = 0; i < tracked_count; ++i) {
    if (tracks[i].state == TrackState::Tracked && tracked_ids.insert(tracks[i].track_id).second) {
      next_tracked.push_back(i);
    }
  }
  for (const auto* list : {&activated, &refound}) {
    for (const std::size_t i : *list) {
      if (tracked_ids.insert(tracks[i].track_id).second) next_tracked.push_back(i);
    }
  }
  std::unordered_set<std::uint64_t> removed_ids;
  for (const std::size_t i : removed) removed_ids.insert(tracks[i].track_id);
  std::vector<std::size_t> next_lost;
  for (const std::size_t i : old_lost) {
    const std::uint64_t id = tracks[i].track_id;
    if (!tracked_ids.contains(id) && !removed_ids.contains(id)) next_lost.push_back(i);
  }
  for (const std::size_t i : newly_lost) {
    if (!removed_ids.contains(tracks[i].track_id)) next_lost.push_back(i);
  }

  // A tracked and a lost track on the same spot: keep the longer-lived one.
  std::vector<char> drop(tracks.size(), 0);
  for (const std::size_t p : next_tracked) {
    for (const std::size_t q : next_lost) {
      if (1.0f - iou(tracks[p].rect(), tracks[q].rect()) < kDuplicateDistance) {
        const std::uint64_t age_p = tracks[p].last_update - tracks[p].start_update;
        const std::uint64_t age_q = tracks[q].last_update - tracks[q].start_update;
        drop[age_p > age_q ? q : p] = 1;
      }
    }
  }

  std::vector<Detection> output;
  for (const std::size_t i : next_tracked) {
    if (drop[i]) continue;
    const Track& t = tracks[i];
    if (t.activated) {
      Detection d;
      d.rect = t.rect();
      d.score = t.score;
      d.label = t.label;
      d.group = t.group;
      d.track_id = t.track_id;
      output.push_back(d);
    }
  }
  for (const std::size_t i : next_tracked) {
    if (!drop[i]) tracked_.push_back(std::move(tracks[i]));
  }
  for (const std::size_t i : next_lost) {
    if (!drop[i]) lost_.push_back(std::move(tracks[i]));
  }
  for (const std::size_t i : removed) removed_.push_back(std::move(tracks[i]));
  return output;
}

bool ByteTracker::has_unconfirmed_tracks() const {
  return std::any_of(tracked_.begin(), tracked_.end(), [](const Track& t) { return !t.activated; });
}

}  // namespace quenvara::algorithm
