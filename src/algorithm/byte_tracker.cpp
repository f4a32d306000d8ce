#include "algorithm/byte_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <unordered_set>

#include "algorithm/assignment.hpp"
#include "algorithm/wbf.hpp"
#include "util/numeric.hpp"

namespace quenvara::algorithm {
namespace {

// Constants the configuration does not set, at the reference ByteTrack
// defaults: second association (tracked tracks against low-score detections)
// at IoU distance 0.5, unconfirmed tracks against the remaining high-score
// detections at 0.7, and a tracked and a lost track closer than IoU distance
// 0.15 count as duplicates. Departures, because the configuration defines them:
// every detection below the track threshold is a low-score one (the reference
// ignores those under 0.1), and the first association's cost is the plain IoU
// distance the match threshold is stated in. IoU is the program's own, without
// the reference's +1 pixel areas.
//
// Departures so that what the thresholds say to cover is covered:
// - an unconfirmed track's cost is the plain IoU distance, not weighted by the
//   detection's score: weighted, a detection scoring under 0.3 could never
//   confirm its own track on a still picture, and would start a new one every
//   update;
// - a lost track is found again only by a detection it overlaps as much as the
//   reference's own default asks (IoU distance 0.8): the configured first
//   association may accept a touch, which for an object lost a while ago is
//   another object, and the blend of the two would cover neither;
// - of a tracked and a lost duplicate the lost one goes, whatever their ages:
//   the tracked one holds this update's detection.
constexpr double kSecondMatchThreshold = 0.5;
constexpr double kUnconfirmedMatchThreshold = 0.7;
constexpr double kRefindMatchThreshold = 0.8;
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

// Cost of each (track, detection) pair: the IoU distance. Pairs of a lost
// track farther apart than `lost_limit` cost more than `limit`, so they are
// never assigned.
std::vector<double> iou_costs(const std::vector<Track>& tracks, std::span<const std::size_t> track_ix,
                              std::span<const Detection* const> detections, double limit,
                              double lost_limit) {
  std::vector<double> costs(track_ix.size() * detections.size());
  const double never = std::fmax(limit, 1.0) + 1.0;
  for (std::size_t t = 0; t < track_ix.size(); ++t) {
    const Track& track = tracks[track_ix[t]];
    const DetectionRect box = track.rect();
    for (std::size_t d = 0; d < detections.size(); ++d) {
      double cost = 1.0 - iou(box, detections[d]->rect);
      if (track.state == TrackState::Lost && !(cost <= lost_limit)) cost = never;
      costs[t * detections.size() + d] = cost;
    }
  }
  return costs;
}

std::vector<double> iou_costs(const std::vector<Track>& tracks, std::span<const std::size_t> track_ix,
                              std::span<const Detection* const> detections) {
  return iou_costs(tracks, track_ix, detections, 1.0, 1.0);
}

Result<void> apply_match(Track& track, const Detection& d, std::uint64_t update) {
  QV_TRY_CTX(KalmanFilter::update(track.kalman, measurement_of(d.rect)), "Failed to update track");
  track.state = TrackState::Tracked;
  track.activated = true;
  track.last_update = update;
  ++track.sightings;
  track.score = d.score;
  track.label = d.label;
  track.group = d.group;
  track.matched = d.rect;
  return ok();
}

bool usable_rect(const DetectionRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
         r.width > 0.0f && r.height > 0.0f && std::isfinite(r.x + r.width) && std::isfinite(r.y + r.height);
}

// The smallest float at least `v` with `base + result >= v` (a width or height
// whose far edge lands on or beyond `v`).
float extent_to(float base, float v) {
  float extent = v - base;
  while (base + extent < v) extent = std::nextafter(extent, std::numeric_limits<float>::infinity());
  return extent;
}

// Frames between two captures, at most kMaxFramesPerUpdate; one without times.
double frames_between(std::optional<std::chrono::steady_clock::time_point> before,
                      std::optional<std::chrono::steady_clock::time_point> now) {
  if (!before || !now) return 1.0;
  const double frames = std::chrono::duration<double>(*now - *before).count() /
                        std::chrono::duration<double>(ByteTracker::kFrame).count();
  return std::clamp(frames, 0.0, ByteTracker::kMaxFramesPerUpdate);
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

DetectionRect enclosing_rect(const DetectionRect& a, const DetectionRect& b) {
  if (!usable_rect(a)) return b;
  if (!usable_rect(b)) return a;
  const float left = std::fmin(a.x, b.x), top = std::fmin(a.y, b.y);
  const float right = std::fmax(a.x + a.width, b.x + b.width);
  const float bottom = std::fmax(a.y + a.height, b.y + b.height);
  return {left, top, extent_to(left, right), extent_to(top, bottom)};
}

DetectionRect Track::rect() const {
  const double w = kalman.mean[2] * kalman.mean[3];
  const double h = kalman.mean[3];
  return {static_cast<float>(kalman.mean[0] - w / 2.0), static_cast<float>(kalman.mean[1] - h / 2.0),
          static_cast<float>(w), static_cast<float>(h)};
}

ByteTracker::ByteTracker(TrackerSettings settings) : settings_(settings) {}

Result<std::vector<Detection>> ByteTracker::update(std::span<const Detection> detections,
                                                   std::optional<std::chrono::steady_clock::time_point> seen_at) {
  const std::uint64_t now = ++update_count_;
  removed_.clear();
  // Two looks at one picture are one instant: nothing moved between them.
  const double frames = frames_between(last_seen_at_, seen_at);
  last_seen_at_ = seen_at;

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
    KalmanFilter::predict(t.kalman, frames);
  }
  // Unconfirmed tracks too (the reference leaves them): at rest, they only
  // grow less certain with the time that passed.
  for (const std::size_t i : unconfirmed) KalmanFilter::predict(tracks[i].kalman, frames);

  std::vector<std::size_t> activated, refound, newly_lost;
  std::vector<std::size_t> removed;

  // First association: confirmed and lost tracks against high-score detections.
  std::vector<double> costs = iou_costs(tracks, pool, high, settings_.match_threshold,
                                       std::fmin(settings_.match_threshold, kRefindMatchThreshold));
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
  costs = iou_costs(tracks, remaining_tracks, low);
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
  costs = iou_costs(tracks, unconfirmed, left);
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

  // New tracks from what is left, when strong enough. Published at once;
  // confirmed at once only on the very first update, otherwise by a second match.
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
    track.sightings = 1;
    track.score = det.score;
    track.label = det.label;
    track.group = det.group;
    track.matched = det.rect;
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

  // A tracked and a lost track on the same spot: the lost one goes.
  std::vector<char> drop(tracks.size(), 0);
  for (const std::size_t p : next_tracked) {
    for (const std::size_t q : next_lost) {
      if (1.0f - iou(tracks[p].rect(), tracks[q].rect()) < kDuplicateDistance) drop[q] = 1;
    }
  }

  // Every track in the tracked list was matched in this update.
  std::vector<Detection> output;
  for (const std::size_t i : next_tracked) {
    const Track& t = tracks[i];
    Detection d;
    d.rect = enclosing_rect(t.rect(), t.matched);
    d.score = t.score;
    d.label = t.label;
    d.group = t.group;
    d.track_id = t.track_id;
    d.seen_at = seen_at;
    d.motion = TrackMotion{t.kalman.mean, t.kalman.covariance, t.sightings};
    output.push_back(d);
  }
  for (const std::size_t i : next_tracked) tracked_.push_back(std::move(tracks[i]));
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
