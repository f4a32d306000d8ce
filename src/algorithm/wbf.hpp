#pragma once
// Intersection over union and weighted boxes fusion of detections.

#include <span>
#include <vector>

#include "display_process/inference/detection.hpp"

namespace quenvara::algorithm {

// IoU of two x/y/width/height rectangles. Disjoint or merely touching boxes,
// and pairs whose union is not positive, give 0.
float iou(const DetectionRect& a, const DetectionRect& b);

// Collapses the overlapping candidates of each group into one score-weighted
// box per object. A candidate joins the cluster whose current fused box it
// overlaps most, when that IoU is strictly above `iou_threshold`. The result
// is ordered by score, highest first (stable); groups are visited in the
// order of their first appearance, so equal scores keep a fixed order.
std::vector<Detection> weighted_boxes_fusion(std::span<const Detection> detections,
                                             float iou_threshold);

// Stable sort by score, highest first; a NaN score sorts last.
void sort_by_score_descending(std::vector<Detection>& detections);

}  // namespace quenvara::algorithm
