/*
 * Splits detection entries into clusters: each entry gets a reach rectangle, computed once, and
 * entries whose reaches overlap are linked, directly or through a chain of others. cluster_entries
 * takes the first remaining entry as a seed, and grow_cluster moves every remaining entry its
 * reach overlaps into the cluster, then grows from each of those in turn. Remaining and Found keep
 * entries and reaches as parallel vectors, moved together. Empty input gives no clusters.
 */
#include "censoring_module/censoring/clustering.hpp"

#include <cmath>
#include <utility>

namespace quenvara::censoring {
namespace {

// The rectangle within which an entry reaches its neighbours: its rect scaled
// by the preset's scale, grown by max_distance times half its mean side.
Rect reach_rect(const Rect& r, float s, float max_distance) {
  // Example: rect 0,0,100,50 with s 1.2 and max_distance 0.5 gives dx 10, dy 5, scaled
  // -10,-5,110,55, g 18.75, reach -29,-24,129,74.
  const float w = r.right - r.left;
  const float h = r.bottom - r.top;
  const float dx = w * (s - 1) * 0.5f;
  const float dy = (s - 1) * h * 0.5f;
  const Rect scaled{std::round(r.left - dx), std::round(r.top - dy), std::round(dx + r.right),
                    std::round(dy + r.bottom)};
  const float g = (w + h) * 0.5f * max_distance * 0.5f;
  return Rect{std::round(scaled.left - g), std::round(scaled.top - g), std::round(scaled.right + g),
              std::round(scaled.bottom + g)};
}

// Strict comparisons: rectangles that only share an edge, or an empty or inverted one, do not
// overlap.
bool overlaps(const Rect& a, const Rect& b) {
  return std::fmin(a.right, b.right) > std::fmax(a.left, b.left) &&
         std::fmin(a.bottom, b.bottom) > std::fmax(a.top, b.top);
}

// Index i of entries always pairs with index i of reaches; every erase and push touches both.
struct Remaining {
  std::vector<SimpleEntry> entries;
  std::vector<Rect> reaches;
};

struct Found {
  std::vector<SimpleEntry> entries;
  std::vector<Rect> reaches;
};

void grow_cluster(const SimpleEntry& x, const Rect& reach, Remaining& remaining, bool only_matching_content,
                  Found& found) {
  // Marks where this call's finds start, so the recursion below grows only from what this scan
  // moved.
  const std::size_t first_new = found.entries.size();
  // Walks down from the end, so erasing index i leaves the indices still to visit in place.
  for (std::size_t i = remaining.entries.size(); i-- > 0;) {
    const SimpleEntry& candidate = remaining.entries[i];
    if (!overlaps(reach, remaining.reaches[i])) continue;
    // Compares with the entry being grown from, so a cluster under this option holds only one
    // body_part_index.
    if (only_matching_content && candidate.label.body_part_index != x.label.body_part_index) continue;
    found.entries.push_back(std::move(remaining.entries[i]));
    found.reaches.push_back(remaining.reaches[i]);
    remaining.entries.erase(remaining.entries.begin() + static_cast<std::ptrdiff_t>(i));
    remaining.reaches.erase(remaining.reaches.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Grow from what this scan found, last found first; copies, because the
  // recursion appends to `found`.
  for (std::size_t j = found.entries.size(); j-- > first_new;) {
    const SimpleEntry member = found.entries[j];
    const Rect member_reach = found.reaches[j];
    grow_cluster(member, member_reach, remaining, only_matching_content, found);
  }
}

}  // namespace

std::vector<std::vector<SimpleEntry>> cluster_entries(std::vector<SimpleEntry> entries, float preset_scale,
                                                      const ClusterPresetConfig& cluster_preset) {
  Remaining remaining;
  // Reaches are computed before the entries are moved in, since the loop reads them.
  remaining.reaches.reserve(entries.size());
  for (const SimpleEntry& entry : entries) {
    remaining.reaches.push_back(reach_rect(entry.rect, preset_scale, cluster_preset.max_distance));
  }
  remaining.entries = std::move(entries);

  std::vector<std::vector<SimpleEntry>> clusters;
  while (!remaining.entries.empty()) {
    // The seed is the first remaining entry in input order.
    SimpleEntry seed = std::move(remaining.entries.front());
    const Rect seed_reach = remaining.reaches.front();
    remaining.entries.erase(remaining.entries.begin());
    remaining.reaches.erase(remaining.reaches.begin());
    Found found;
    grow_cluster(seed, seed_reach, remaining, cluster_preset.only_matching_content, found);
    // Appended after growing, so the seed is each cluster's last entry.
    found.entries.push_back(std::move(seed));
    clusters.push_back(std::move(found.entries));
  }
  return clusters;
}

}  // namespace quenvara::censoring
