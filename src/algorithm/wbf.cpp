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

Detection fuse_cluster(std::span<const Detection> members) {
  float weight_sum = 0.0f;
  for (const Detection& m : members) weight_sum += m.score;
  // All-zero (or negative) scores would divide by zero: weigh members equally.
  const bool weighted = weight_sum > 0.0f;
  if (!weighted) weight_sum = static_cast<float>(members.size());

  float x1 = 0.0f, y1 = 0.0f, x2 = 0.0f, y2 = 0.0f;
  float best_score = 0.0f;
  std::int32_t label = -1;
  for (const Detection& m : members) {
    const float w = weighted ? m.score : 1.0f;
    x1 += w * m.rect.x;
    y1 += w * m.rect.y;
    x2 += w * (m.rect.x + m.rect.width);
    y2 += w * (m.rect.y + m.rect.height);
    if (m.score > best_score) {
      best_score = m.score;
      label = m.label;
    }
  }
  x1 /= weight_sum;
  y1 /= weight_sum;
  x2 /= weight_sum;
  y2 /= weight_sum;

  Detection fused;
  fused.rect = {x1, y1, x2 - x1, y2 - y1};
  fused.score = best_score;
  fused.label = label;
  fused.group = members.front().group;
  return fused;
}

void fuse_group(std::vector<Detection>& group, float iou_threshold, std::vector<Detection>& out) {
  sort_by_score_descending(group);
  std::vector<std::vector<Detection>> clusters;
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
      clusters[best].push_back(d);
      fused[best] = fuse_cluster(clusters[best]);
    } else {
      clusters.push_back({d});
      fused.push_back(d);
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
