#pragma once
// Clustering: detections lying close together are merged into one censored area.

#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/entries.hpp"

namespace quenvara::censoring {

// Groups the entries into clusters of neighbours (every entry in exactly one
// cluster, each cluster's seed last, clusters in the order their seeds were
// taken). `preset_scale` is the scale of the preset being painted.
std::vector<std::vector<SimpleEntry>> cluster_entries(std::vector<SimpleEntry> entries, float preset_scale,
                                                      const ClusterPresetConfig& cluster_preset);

}  // namespace quenvara::censoring
