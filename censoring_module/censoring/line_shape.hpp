#pragma once
// The Line shape: detections of one body part lying roughly on a straight
// line share one band across the canvas; every other detection gets a band
// of its own through its centre, turned like the nearest line.
// Everything here runs on the display-process thread inside a paint call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/geometry.hpp"

namespace quenvara::censoring {

// One detection, or the members of a cluster with their bounding rectangle.
struct LineItem {
  std::vector<SimpleEntry> orig_entries;
  Rect rect;
};

// A band's centre line through (x, y) with slope dy/dx (+infinity when
// vertical), and its extent across that line without border or feathering.
struct LineBand {
  float x = 0;
  float y = 0;
  float slope = 0;
  float thickness = 0;
  friend bool operator==(const LineBand&, const LineBand&) = default;
};

// A set of items covered together. Items are positions in the group being
// searched (the search never copies detections). A lone item has no band.
struct LineCandidate {
  std::vector<std::size_t> items;
  std::optional<LineBand> band;
  float cost = 0;
};

struct LinePartition {
  std::vector<LineCandidate> lines;
  float cost = 0;  // +infinity when the items cannot be split as asked
};

// The exhaustive search grows combinatorially with the size of a group. It
// counts its work in item visits (a line test of h items costs h, a pair or a
// lone item 1) and stops once this many are spent; the group is then laid out
// by the greedy split instead. Groups of up to four detections need at most a
// few dozen visits and scattered groups of seven about 3,700, so their result
// is the exact one; the bound keeps one group's layout near 0.2 ms.
inline constexpr std::size_t kLineSearchBudget = 4096;

struct LineSearchBudget {
  std::size_t left = kLineSearchBudget;
  bool exhausted = false;
  // Takes `count` candidates from the budget; false (and exhausted) when
  // they do not fit.
  bool take(std::size_t count);
};

// Every k-item subset of `items`, each in item order, in the order a stack
// of growing subsets pops them: for 3 items and k = 2, {1, 2}, {0, 2}, {0, 1}.
template <class T>
std::vector<std::vector<T>> combinations(std::span<const T> items, std::size_t k) {
  std::vector<std::vector<T>> out;
  if (k == 0 || k > items.size()) return out;
  // Each stacked subset remembers the position of its last item. A subset
  // that can no longer reach k items is never pushed: it would output
  // nothing, and there are exponentially many of them.
  const std::size_t n = items.size();
  std::vector<std::pair<std::vector<T>, std::size_t>> stack;
  for (std::size_t i = 0; i + k <= n; ++i) stack.push_back({{items[i]}, i});
  while (!stack.empty()) {
    auto [subset, last] = std::move(stack.back());
    stack.pop_back();
    if (subset.size() == k) {
      out.push_back(std::move(subset));
      continue;
    }
    for (std::size_t j = last + 1; j + (k - subset.size()) <= n; ++j) {
      std::vector<T> longer = subset;
      longer.push_back(items[j]);
      stack.push_back({std::move(longer), j});
    }
  }
  return out;
}

// Number of k-subsets of n items, saturating at SIZE_MAX.
std::size_t binomial_saturating(std::size_t n, std::size_t k);

// The pair of items a and b (positions into `rects`) with a band through
// both centres; cost 2 plus their centre distance over the canvas diagonal.
LineCandidate pair_candidate(std::span<const Rect> rects, std::size_t a, std::size_t b, float width,
                             float height);

// Each item alone, without band, cost 3.
std::vector<LineCandidate> single_candidates(std::span<const std::size_t> items);

// The cheapest candidate, the first on ties. Needs at least one.
const LineCandidate& min_cost_candidate(std::span<const LineCandidate> candidates);

// The items, in order, whose rect equals the rect of no item of the candidate.
std::vector<std::size_t> remaining_items(std::span<const Rect> rects, std::span<const std::size_t> items,
                                         const LineCandidate& candidate);

// Three or more items whose inscribed ellipses spread across their fitted
// line by at most two mean thicknesses form a line (cost: the spread less one
// mean thickness, in mean thicknesses); none otherwise.
std::optional<LineCandidate> line_test_candidate(std::span<const Rect> rects, std::span<const std::size_t> subset);

// The cheapest way to cover `items` with parts of the sizes parts[g..]
// (rising), each part a lone item, a pair or a line; acc is the cost so far.
LinePartition best_line_partition(float width, float height, std::size_t g, float acc,
                                  std::span<const Rect> rects, std::span<const std::size_t> items,
                                  std::span<const std::uint32_t> parts, LineSearchBudget& budget);

// How a group of two or more items splits into lines and lone items: the
// exact search while it fits the budget, otherwise the greedy split (the
// whole group when it passes the line test, else nearest pairs first).
std::vector<LineCandidate> split_line_group(std::span<const Rect> rects, float width, float height,
                                            LineSearchBudget budget = {});

// One band across the canvas grown by its margin, over the given items
// (their scaled rects and their detections). A band whose geometry is not
// finite covers the items' bounding box instead.
ShapedCensoringParamsEntry line_band_entry(const LineBand& band, std::span<const Rect> rects,
                                           std::vector<SimpleEntry> orig_entries, float bw, float f, float width,
                                           float height);

// The band moved across its slope and widened just enough to hold every
// corner of the rects (its slope kept): the bands of the layout hold their
// items' inscribed ellipses, which leave a box's corners out of a band turned
// against it. A band whose numbers are not finite is returned as it is.
LineBand band_holding_rects(const LineBand& band, std::span<const Rect> rects);

// The entries of the Line shape for the items; s is the preset's scale, bw
// the border width and f the feathering in canvas pixels, width and height
// the canvas size. Every entry carries an angled mask; lone items' bands come
// first, then the lines'. `covering` (a forward censor, which hides what is
// inside its bands): each band holds its items' whole boxes
// (band_holding_rects); a reverse censor spares the bands as laid out.
std::vector<ShapedCensoringParamsEntry> create_line_entries(std::vector<LineItem> items, float s, float bw, float f,
                                                            float width, float height, bool covering = false);

}  // namespace quenvara::censoring
