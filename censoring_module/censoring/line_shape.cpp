/*
 * Lays out the Line shape: items are grouped by the body part of their first detection, each group
 * of two or more is split into lines, pairs and lone items, and every part becomes one angled band
 * entry. split_line_group tries lists of part sizes with few parts first and runs
 * best_line_partition on each; that search enumerates candidates with combinations and recurses on
 * the items left over, all under one shared LineSearchBudget. Once the budget runs out, the group
 * falls back to greedy_line_split. create_line_entries gives each lone item a band turned like its
 * nearest line, widens bands with band_holding_rects when covering, and turns each band into a
 * mask through line_band_entry.
 */
#include "censoring_module/censoring/line_shape.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <utility>

#include "censoring_module/math_util.hpp"

namespace quenvara::censoring {
namespace {

// Stands both for the slope of a vertical band and for the cost of a layout that cannot be made.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The greedy split pairs items by distance over all pairs; past this many
// items of one body part the rest stay lone bands, so a flood of detections
// costs linear time.
constexpr std::size_t kGreedyPairLimit = 256;

struct Point {
  float x;
  float y;
};

// Halving each edge before adding keeps the sum from overflowing to infinity when both edges are
// near the float maximum.
Point centre(const Rect& r) { return {r.left * 0.5f + r.right * 0.5f, r.top * 0.5f + r.bottom * 0.5f}; }

// True only when all five numbers of the mask are finite; line_band_entry uses it to decide
// whether its computed mask can be drawn.
bool finite(const AngledRect& r) {
  return std::isfinite(r.cx) && std::isfinite(r.cy) && std::isfinite(r.w) && std::isfinite(r.h) &&
         std::isfinite(r.theta);
}

// Copies the rects at the given positions, in the order of `items`, so a group can be searched
// with its own positions 0..n-1.
std::vector<Rect> gather(std::span<const Rect> rects, std::span<const std::size_t> items) {
  std::vector<Rect> out;
  out.reserve(items.size());
  for (std::size_t i : items) out.push_back(rects[i]);
  return out;
}

}  // namespace

// Once exhausted, the budget stays so, even for a later count that would fit; a count equal to
// what is left succeeds and leaves 0.
bool LineSearchBudget::take(std::size_t count) {
  if (exhausted || count > left) {
    exhausted = true;
    return false;
  }
  left -= count;
  return true;
}

// Multiplicative formula over the smaller of k and n - k; k == 0 gives 1. For n = 5, k = 2: 1 * 4
// / 1 = 4, then 4 * 5 / 2 = 10.
std::size_t binomial_saturating(std::size_t n, std::size_t k) {
  if (k > n) return 0;
  k = std::min(k, n - k);
  std::size_t result = 1;
  for (std::size_t i = 1; i <= k; ++i) {
    // result * (n - k + i) / i stays whole at every step.
    const std::size_t factor = n - k + i;
    // Saturates as soon as the product before the division would overflow, which can happen a step
    // before the quotient itself would.
    if (result > std::numeric_limits<std::size_t>::max() / factor) return std::numeric_limits<std::size_t>::max();
    result = result * factor / i;
  }
  return result;
}

// The band goes through a's centre with the slope toward b's centre; its thickness is the larger
// of the two rects' extents across that line.
LineCandidate pair_candidate(std::span<const Rect> rects, std::size_t a, std::size_t b, float width,
                             float height) {
  const Rect& ra = rects[a];
  const Rect& rb = rects[b];
  const Point ca = centre(ra);
  const Point cb = centre(rb);
  const float dx = cb.x - ca.x;
  const float dy = cb.y - ca.y;
  const float dist = std::hypot(dx, dy);
  float k = 0;
  float thickness = 0;
  // A NaN difference counts as not zero.
  const bool dx_zero = dx == 0;
  const bool dy_zero = dy == 0;
  // Both differences are non-zero, giving a sloped line in the q, n form that across_extent takes,
  // with q chosen so that a's centre lies on it.
  if (!dy_zero && !dx_zero) {
    k = dy / dx;
    const float q = ca.x * k - ca.y;
    const float n = std::sqrt(k * k + 1);
    thickness = std::fmax(std::fabs(2 * across_extent(ra, k, q, n).d_minus),
                          std::fabs(2 * across_extent(rb, k, q, n).d_minus));
  } else if (!dy_zero) {
    k = kInf;
    thickness = std::fmax(ra.width(), rb.width());
  } else if (!dx_zero) {
    thickness = std::fmax(ra.height(), rb.height());
  } else {
    thickness = std::fmax(std::fmax(ra.width(), rb.width()), std::fmax(ra.height(), rb.height()));
  }
  // The cost stays within [2, 3] while the centres lie within the canvas diagonal. On a 300 × 400
  // canvas (diagonal 500), centres 250 apart cost 2.5, well below the 6 of two lone items.
  return LineCandidate{{a, b}, LineBand{ca.x, ca.y, k, thickness}, 2 + dist / std::hypot(width, height)};
}

std::vector<LineCandidate> single_candidates(std::span<const std::size_t> items) {
  std::vector<LineCandidate> out;
  out.reserve(items.size());
  for (std::size_t i : items) out.push_back(LineCandidate{{i}, std::nullopt, 3});
  return out;
}

// The strict comparison keeps the first candidate on ties; an empty span is not allowed, since
// front() is read first.
const LineCandidate& min_cost_candidate(std::span<const LineCandidate> candidates) {
  const LineCandidate* best = &candidates.front();
  for (const LineCandidate& c : candidates) {
    if (c.cost < best->cost) best = &c;
  }
  return *best;
}

// Matching is by rect value, not position. An item whose rect equals a taken item's rect is
// dropped from the rest as well, which can leave fewer items than the remaining part sizes ask
// for; the deeper search then finds no candidates and returns none.
std::vector<std::size_t> remaining_items(std::span<const Rect> rects, std::span<const std::size_t> items,
                                         const LineCandidate& candidate) {
  std::vector<std::size_t> out;
  out.reserve(items.size());
  for (std::size_t i : items) {
    const bool taken = std::any_of(candidate.items.begin(), candidate.items.end(),
                                   [&](std::size_t c) { return rects[c] == rects[i]; });
    if (!taken) out.push_back(i);
  }
  return out;
}

// The centres are fitted with fit_line. Each item's extent across that line comes from
// across_extent, or from its width when the fit is vertical.
std::optional<LineCandidate> line_test_candidate(std::span<const Rect> rects, std::span<const std::size_t> subset) {
  std::vector<float> xs;
  std::vector<float> ys;
  xs.reserve(subset.size());
  ys.reserve(subset.size());
  for (std::size_t i : subset) {
    const Point c = centre(rects[i]);
    xs.push_back(c.x);
    ys.push_back(c.y);
  }
  const FittedLine line = fit_line(xs, ys);
  float k = line.slope;
  float lo = kInf;
  float hi = -kInf;
  float sum = 0;
  if (std::isinf(k)) {
    // A vertical fit: the general distance formula gives inf/inf there, which
    // would leave the line without geometry. Across a vertical line the
    // distance is the horizontal offset, with the sign the formula tends to.
    k = kInf;
    for (std::size_t i : subset) {
      const float offset = line.x0 - centre(rects[i]).x;
      const float half = rects[i].width() * 0.5f;
      lo = std::fmin(lo, offset - half);
      hi = std::fmax(hi, offset + half);
      // Each item adds its own thickness, so sum divided by the count is the mean thickness.
      sum += 2 * half;
    }
  } else {
    const float q = k * line.x0 - line.y0;
    const float n = std::sqrt(k * k + 1);
    for (std::size_t i : subset) {
      const AcrossExtent d = across_extent(rects[i], k, q, n);
      lo = std::fmin(lo, d.d_plus);
      hi = std::fmax(hi, d.d_minus);
      sum += d.d_minus - d.d_plus;
    }
  }
  const float spread = hi - lo;
  // s is the spread in mean thicknesses, less one. Three collinear items of thickness 10 give a
  // spread of 10 and s = 0; a spread of 25 gives s = 1.5, which fails the test below.
  const float s = spread / (sum / static_cast<float>(subset.size())) - 1;
  if (s > 1) return std::nullopt;
  const float theta = std::atan(k);
  // The band centre is the fitted point moved along the line's normal (-sin θ, cos θ) to the
  // middle of the extents. For a vertical fit θ is π/2, so only x moves, by -mid.
  const float mid = (hi + lo) * 0.5f;
  return LineCandidate{{subset.begin(), subset.end()},
                       LineBand{line.x0 - mid * std::sin(theta), line.y0 + mid * std::cos(theta), k, spread},
                       s};
}

// Each level takes the part size parts[g] and pays for its candidates up front. Unless it is the
// last part, it recurses on the items each candidate leaves. The budget is shared by reference
// across the whole recursion.
LinePartition best_line_partition(float width, float height, std::size_t g, float acc,
                                  std::span<const Rect> rects, std::span<const std::size_t> items,
                                  std::span<const std::uint32_t> parts, LineSearchBudget& budget) {
  const LinePartition none{{}, kInf};
  const std::size_t h = parts[g];
  // For h == 1 each item is one candidate; otherwise there are C(n, h) subsets.
  const std::size_t subsets = h == 1 ? items.size() : binomial_saturating(items.size(), h);
  // Four items with parts {1, 3} cost 4 visits here, then 3 in each of the four recursions, 16 in
  // all; the product saturates at SIZE_MAX.
  const std::size_t visits = h < 3 ? subsets : (subsets > SIZE_MAX / h ? SIZE_MAX : subsets * h);
  // Paying before enumerating keeps combinations from building a list the budget could not afford.
  if (!budget.take(visits)) return none;
  std::vector<LineCandidate> candidates;
  if (h == 1) {
    candidates = single_candidates(items);
  } else {
    for (const auto& subset : combinations<std::size_t>(items, h)) {
      if (h == 2) {
        candidates.push_back(pair_candidate(rects, subset[0], subset[1], width, height));
      } else if (auto line = line_test_candidate(rects, subset)) {
        candidates.push_back(std::move(*line));
      }
    }
  }
  // Happens when fewer than h items remain or when every subset failed the line test.
  if (candidates.empty()) return none;
  // For the last part, the cheapest candidate finishes the cover, and its cost is added to what
  // the levels above already spent.
  if (g + 1 == parts.size()) {
    const LineCandidate& best = min_cost_candidate(candidates);
    return LinePartition{{best}, acc + best.cost};
  }
  // Starting at infinity, only a branch with a finite total replaces it; acc is already included
  // in each sub.cost, so totals are compared directly.
  LinePartition best = none;
  for (const LineCandidate& candidate : candidates) {
    const std::vector<std::size_t> rest = remaining_items(rects, items, candidate);
    LinePartition sub = best_line_partition(width, height, g + 1, acc + candidate.cost, rects, rest, parts, budget);
    // An exhausted budget anywhere below abandons the whole search, not just this branch.
    if (budget.exhausted) return none;
    if (sub.cost < best.cost) {
      best.cost = sub.cost;
      best.lines.clear();
      best.lines.push_back(candidate);
      for (auto& line : sub.lines) best.lines.push_back(std::move(line));
    }
  }
  return best;
}

namespace {

// The bounded layout of a group too large to search: one line when the whole
// group passes the line test, otherwise the closest pairs (by centre
// distance, first found on ties) and at most one lone item left over.
std::vector<LineCandidate> greedy_line_split(std::span<const Rect> rects, float width, float height) {
  std::vector<std::size_t> all(rects.size());
  std::iota(all.begin(), all.end(), 0);
  // A group that passes the line test as a whole becomes one line, whatever its cost.
  if (auto line = line_test_candidate(rects, all)) return {std::move(*line)};

  // Only the first kGreedyPairLimit items are paired; any beyond that are left to the lone loop at
  // the end.
  const std::size_t paired = std::min(rects.size(), kGreedyPairLimit);
  struct Pair {
    float dist;
    std::size_t a;
    std::size_t b;
  };
  std::vector<Pair> pairs;
  pairs.reserve(paired * (paired - 1) / 2);
  for (std::size_t a = 0; a < paired; ++a) {
    for (std::size_t b = a + 1; b < paired; ++b) {
      const Point ca = centre(rects[a]);
      const Point cb = centre(rects[b]);
      const float d = std::hypot(cb.x - ca.x, cb.y - ca.y);
      // A NaN distance sorts as infinity, so the ordering stays strict-weak and such pairs come
      // last.
      pairs.push_back({std::isnan(d) ? kInf : d, a, b});
    }
  }
  // The stable sort keeps pairs of equal distance in generation order, (0, 1), (0, 2), …, which
  // decides ties.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& l, const Pair& r) { return l.dist < r.dist; });
  std::vector<bool> used(rects.size(), false);
  std::vector<LineCandidate> out;
  // Closest pairs are taken first, each item in at most one pair. Among the paired items at most
  // one stays unused, since any two unused ones would still form an available pair.
  for (const Pair& p : pairs) {
    if (used[p.a] || used[p.b]) continue;
    used[p.a] = used[p.b] = true;
    out.push_back(pair_candidate(rects, p.a, p.b, width, height));
  }
  for (std::size_t i = 0; i < rects.size(); ++i) {
    if (!used[i]) out.push_back(LineCandidate{{i}, std::nullopt, 3});
  }
  return out;
}

}  // namespace

// Part counts rise from 1 to n - 1, and within each count the part-size lists from compositions
// are tried in reverse. The first list with a finite cost is returned, so fewer parts win over a
// lower cost found with more. For example, three rects in a row return one line at the first
// count. The budget is a copy shared by every search in this call.
std::vector<LineCandidate> split_line_group(std::span<const Rect> rects, float width, float height,
                                            LineSearchBudget budget) {
  const auto n = static_cast<std::uint32_t>(rects.size());
  std::vector<std::size_t> items(rects.size());
  std::iota(items.begin(), items.end(), 0);
  for (std::uint32_t k = 1; k < n && !budget.exhausted; ++k) {
    const auto lists = compositions(n, k);
    for (auto it = lists.rbegin(); it != lists.rend(); ++it) {
      LinePartition found = best_line_partition(width, height, 0, 0, rects, items, *it, budget);
      if (budget.exhausted) break;
      if (found.cost < kInf) return std::move(found.lines);
    }
  }
  if (budget.exhausted) return greedy_line_split(rects, width, height);
  // No split with a finite cost (only degenerate rects get here): every item
  // keeps a band of its own rather than going uncovered.
  return single_candidates(items);
}

ShapedCensoringParamsEntry line_band_entry(const LineBand& band, std::span<const Rect> rects,
                                           std::vector<SimpleEntry> orig_entries, float bw, float f, float width,
                                           float height) {
  const float x = band.x;
  const float y = band.y;
  const float k = band.slope;
  // m is how far the canvas is grown on each side (border, half the band and 3.6 f of feathering);
  // o is the full mask thickness across the band.
  float m = 2 * bw + 0.5f * band.thickness;
  float o = 2 * bw + band.thickness;
  if (f > 0) {
    m += 7.2f * f * 0.5f;
    o += 2.4f * f;
  }
  // These are the centre line's y at both grown side edges and its x at the grown top and bottom
  // edges. Dividing by a slope of 0 gives infinities, which clip does not pick while y_at lies
  // within the grown canvas.
  const float y_left = (-m - x) * k + y;
  const float y_right = (width + m - x) * k + y;
  const float x_top = (-m - y) / k + x;
  const float x_bottom = (height + m - y) / k + x;
  // Where the centre line leaves the grown canvas on each side: through the
  // top or bottom edge when it is steep enough, otherwise the side edge.
  auto clip = [&](float y_at, float x_side) -> Point {
    if (-m > y_at) return {x_top, -m};
    if (y_at > height + m) return {x_bottom, height + m};
    return {x_side, y_at};
  };
  const Point start = clip(y_left, -m);
  // On a 100 × 100 canvas, a band at (50, 50) with k = 1 and m = 10 gives a start of (-10, -10)
  // and an end of (110, 110): a mask centred at (50, 50), about 169.7 long, at θ = π/4. For a
  // vertical band, y_left is -infinity and y_right is +infinity, so the ends sit on the top and
  // bottom edges at x.
  const Point end = clip(y_right, width + m);

  const float theta = std::atan(k);
  AngledRect mask{(start.x + end.x) * 0.5f, (start.y + end.y) * 0.5f, std::hypot(start.x - end.x, start.y - end.y),
                  o, theta};
  // With no rects, the non-finite mask is kept as it is.
  if (!finite(mask) && !rects.empty()) {
    mask = bounding_angled_mask({rects.begin(), rects.end()}, Shape::Line, bw, f, false);
  }
  return ShapedCensoringParamsEntry(MaskRect(mask), angled_fill(mask, f), std::move(orig_entries));
}

LineBand band_holding_rects(const LineBand& band, std::span<const Rect> rects) {
  const float k = band.slope;
  // A slope of +infinity is allowed here; a NaN slope is not.
  if (!std::isfinite(band.x) || !std::isfinite(band.y) || std::isnan(k) || !std::isfinite(band.thickness)) {
    return band;
  }
  // Signed distance across the band of a point: for a vertical band along x,
  // otherwise along the band's unit normal.
  const bool vertical = std::isinf(k);
  const float n = std::sqrt(k * k + 1);
  const auto across = [&](float x, float y) {
    return vertical ? x - band.x : ((y - band.y) - k * (x - band.x)) / n;
  };
  // Starting from the band's own half-thickness means the band can only grow, never shrink.
  float lo = -band.thickness * 0.5f;
  float hi = band.thickness * 0.5f;
  for (const Rect& r : rects) {
    for (const float x : {r.left, r.right}) {
      for (const float y : {r.top, r.bottom}) {
        const float d = across(x, y);
        lo = std::fmin(lo, d);
        hi = std::fmax(hi, d);
      }
    }
  }
  // A horizontal band at y = 10 with thickness 4 and a rect from y = 5 to 20 give corners at -5
  // and 10. That yields a thickness of 15 and a mid of 2.5, moving the centre to y = 12.5, so the
  // band spans 5 to 20.
  const float mid = (lo + hi) * 0.5f;
  LineBand out = band;
  out.thickness = hi - lo;
  if (vertical) {
    out.x = band.x + mid;
  } else {
    // Along the normal (-k, 1) / n.
    out.x = band.x - k / n * mid;
    out.y = band.y + 1 / n * mid;
  }
  return out;
}

std::vector<ShapedCensoringParamsEntry> create_line_entries(std::vector<LineItem> items, float s, float bw, float f,
                                                            float width, float height, bool covering) {
  // Rects are scaled first, so grouping, search and bands all work on the scaled boxes.
  for (LineItem& item : items) item.rect = scale_rect_about_center(item.rect, s);

  // Groups by body part in order of first appearance (the order only decides
  // the order of the entries).
  std::vector<std::pair<std::int32_t, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Items with no detections share key 0 with body part 0.
    const std::int32_t key = items[i].orig_entries.empty() ? 0 : items[i].orig_entries.front().label.body_part_index;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.push_back({key, {i}});
    } else {
      it->second.push_back(i);
    }
  }

  struct Line {
    LineBand band;
    std::vector<std::size_t> items;  // positions in `items`
  };
  std::vector<std::size_t> lone;
  std::vector<Line> lines;
  for (const auto& [key, members] : groups) {
    // A group of one is lone outright, since split_line_group needs two or more items.
    if (members.size() == 1) lone.push_back(members.front());
  }
  std::vector<Rect> all_rects;
  all_rects.reserve(items.size());
  for (const LineItem& item : items) all_rects.push_back(item.rect);
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    const std::vector<Rect> rects = gather(all_rects, members);
    for (LineCandidate& c : split_line_group(rects, width, height)) {
      std::vector<std::size_t> positions;
      positions.reserve(c.items.size());
      // Candidate items are positions within the group; members maps them back to positions in
      // `items`.
      for (std::size_t i : c.items) positions.push_back(members[i]);
      if (c.band) {
        lines.push_back(Line{*c.band, std::move(positions)});
      } else {
        // Lone items left by a split come after the single-member groups.
        lone.insert(lone.end(), positions.begin(), positions.end());
      }
    }
  }

  std::vector<ShapedCensoringParamsEntry> out;
  out.reserve(lone.size() + lines.size());
  for (std::size_t i : lone) {
    const Rect& r = items[i].rect;
    const Point c = centre(r);
    // The slope of the nearest line; a vertical line's distance is NaN and
    // never wins.
    float k = 0;
    // d is the centre's distance from the line minus half the line's thickness, negative inside
    // the band. With no lines, k stays 0 and the band is horizontal.
    float nearest = kInf;
    for (const Line& line : lines) {
      const float kl = line.band.slope;
      const float d = std::fabs((c.y - kl * c.x) + (kl * line.band.x - line.band.y)) / std::sqrt(kl * kl + 1) -
                      0.5f * line.band.thickness;
      if (d < nearest) {
        nearest = d;
        k = kl;
      }
    }
    // A horizontal band takes the rect's height.
    float thickness = r.height();
    if (k != 0) {
      // The extent of the rect's inscribed ellipse across the band.
      const float mm = -1 / k;
      const float a = r.width() * 0.5f;
      const float h = r.height() * 0.5f;
      // This is the ellipse's extent with half-axes a and h along the normal direction (1, mm). A
      // 20 × 0 rect at k = 1 gives 2 √(100 / 2) ≈ 14.1, its extent across a 45° band; a square of
      // side 10 gives 10 at any slope.
      thickness = 2 * std::sqrt((a * a + h * h * mm * mm) / (mm * mm + 1));
    }
    const Rect one[] = {r};
    LineBand band{c.x, c.y, k, thickness};
    if (covering) band = band_holding_rects(band, one);
    out.push_back(line_band_entry(band, one, std::move(items[i].orig_entries), bw, f, width, height));
  }
  for (Line& line : lines) {
    std::vector<SimpleEntry> orig;
    std::vector<Rect> rects;
    for (std::size_t i : line.items) {
      rects.push_back(items[i].rect);
      // A line's entry gathers the detections of all its items, in item order.
      for (auto& e : items[i].orig_entries) orig.push_back(std::move(e));
    }
    const LineBand band = covering ? band_holding_rects(line.band, rects) : line.band;
    out.push_back(line_band_entry(band, rects, std::move(orig), bw, f, width, height));
  }
  return out;
}

}  // namespace quenvara::censoring
