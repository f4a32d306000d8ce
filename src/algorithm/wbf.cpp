#include "algorithm/wbf.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace quenvara::algorithm {

float iou(const DetectionRect& a, const DetectionRect& b) {
  const float left = std::max(a.x, b.x);
  const float top = std::max(a.y, b.y);
  const float right = std::min(a.x + a.width, b.x + b.width);
  const float bottom = std::min(a.y + a.height, b.y + b.height);
  if (left > right || bottom < top) return 0.0f;
  const float intersection = (right - left) * (bottom - top);
  const float union_area = a.width * a.height + b.width * b.height - intersection;
  if (union_area <= 0.0f) return 0.0f;
  return intersection / union_area;
}

void sort_by_score_descending(std::vector<Detection>& detections) {
  // NaN would break the ordering the sort relies on; rank it below everything.
  const auto key = [](const Detection& d) {
    return std::isnan(d.score) ? -std::numeric_limits<float>::infinity() : d.score;
  };
  std::stable_sort(detections.begin(), detections.end(),
                   [&](const Detection& a, const Detection& b) { return key(a) > key(b); });
}

namespace {

// Running sums of one cluster. Adding members one by one in cluster order
// gives the same float sums as summing them all afresh after every join.
struct Cluster {
  float weight_sum = 0.0f;
  float x1 = 0.0f, y1 = 0.0f, x2 = 0.0f, y2 = 0.0f;  // score-weighted
  // Plain sums for a cluster whose scores add up to nothing positive.
  float plain_x1 = 0.0f, plain_y1 = 0.0f, plain_x2 = 0.0f, plain_y2 = 0.0f;
  float count = 0.0f;
  float best_score = 0.0f;
  std::int32_t label = -1;
  std::int32_t group = -1;

  void add(const Detection& m) {
    if (count == 0.0f) group = m.group;
    const float right = m.rect.x + m.rect.width;
    const float bottom = m.rect.y + m.rect.height;
    weight_sum += m.score;
    x1 += m.score * m.rect.x;
    y1 += m.score * m.rect.y;
    x2 += m.score * right;
    y2 += m.score * bottom;
    plain_x1 += m.rect.x;
    plain_y1 += m.rect.y;
    plain_x2 += right;
    plain_y2 += bottom;
    count += 1.0f;
    // The first member with the highest score names the cluster.
    if (m.score > best_score) {
      best_score = m.score;
      label = m.label;
    }
  }

  Detection fused() const {
    // Scores summing to zero would divide by zero: weigh members equally then.
    const bool weighted = weight_sum > 0.0f;
    const float w = weighted ? weight_sum : count;
    const float left = (weighted ? x1 : plain_x1) / w;
    const float top = (weighted ? y1 : plain_y1) / w;
    const float right = (weighted ? x2 : plain_x2) / w;
    const float bottom = (weighted ? y2 : plain_y2) / w;
    Detection d;
    d.rect = {left, top, right - left, bottom - top};
    d.score = best_score;
    d.label = label;
    d.group = group;
    return d;
  }
};

void fuse_group(std::vector<Detection>& group, float iou_threshold, std::vector<Detection>& out) {
  sort_by_score_descending(group);
  std::vector<Cluster> clusters;
  std::vector<Detection> fused;
  for (const Detection& d : group) {
    std::size_t best = fused.size();
    float best_iou = iou_threshold;
    for (std::size_t k = 0; k < fused.size(); ++k) {
      const float overlap = iou(d.rect, fused[k].rect);
      if (overlap > best_iou) {
        best_iou = overlap;
        best = k;
      }
    }
    if (best < fused.size()) {
      clusters[best].add(d);
      fused[best] = clusters[best].fused();
    } else {
      clusters.emplace_back().add(d);
      fused.push_back(d);  // a lone member is its own fused box, unchanged
    }
  }
  out.insert(out.end(), fused.begin(), fused.end());
}

}  // namespace

std::vector<Detection> weighted_boxes_fusion(std::span<const Detection> detections,
                                             float iou_threshold) {
  // Groups in order of first appearance; few groups exist (one per body part),
  // so a linear lookup beats hashing.
  std::vector<std::int32_t> group_ids;
  std::vector<std::vector<Detection>> groups;
  for (const Detection& d : detections) {
    const auto it = std::find(group_ids.begin(), group_ids.end(), d.group);
    if (it == group_ids.end()) {
      group_ids.push_back(d.group);
      groups.push_back({d});
    } else {
      groups[static_cast<std::size_t>(it - group_ids.begin())].push_back(d);
    }
  }

  std::vector<Detection> result;
  result.reserve(detections.size());
  for (auto& group : groups) fuse_group(group, iou_threshold, result);
  sort_by_score_descending(result);
  return result;
}

}  // namespace quenvara::algorithm
