// The triangle censor's vertices and triangulation, without a GPU.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "censoring_module/censoring/delaunay.hpp"
#include "censoring_module/censoring/triangle.hpp"

namespace quenvara::censoring {
namespace {

std::vector<GridPoint> edge_row(std::size_t count, std::int32_t w) {
  std::vector<GridPoint> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(GridPoint{std::int32_t(i % std::size_t(w)), std::int32_t(i / std::size_t(w))});
  return out;
}

bool contains(const std::vector<GridPoint>& points, GridPoint p) {
  return std::find(points.begin(), points.end(), p) != points.end();
}

// The minimum grid on a 100 × 90 area: S = 5, 2 columns and 3 rows of cells
// 50 × 30, odd rows shifted by half a cell, each point jittered by
// (cos y · 30, sin x · 50) and clamped; then the four corners.
const std::vector<GridPoint> kMinimumGrid = {{30, 0},  {80, 0},  {30, 23}, {80, 11}, {0, 60},
                                             {21, 47}, {0, 0},   {99, 0},  {99, 89}, {0, 89}};

// Thirty places in the lower part of the 100 × 90 area, 8 pixels apart and
// at least that far from the minimum grid's points.
std::vector<GridPoint> spaced_places() {
  std::vector<GridPoint> out;
  for (std::int32_t y = 66; y <= 82; y += 8) {
    for (std::int32_t x = 12; x <= 84; x += 8) out.push_back(GridPoint{x, y});
  }
  return out;
}

TEST(TriangleSeedPoints, GridAndEdgePoints) {
  struct Case {
    const char* name;
    std::int32_t n;
    float accuracy;
    std::size_t edges;
    std::size_t expected_size;
    std::size_t expected_edges;  // edge points among the result
  };
  const std::vector<Case> cases = {
      // Accuracy 1: the minimum grid (and corners, 10 points); every
      // remaining slot (30) goes to edge points, every 300 / 30 = 10th of them.
      {"accuracy 1", 40, 1, 300, 40, 30},
      // Fewer edge points than free slots: step 0, none is added.
      {"too few edge points", 40, 1, 29, 10, 0},
      // Grid and corners fill the budget exactly: remaining 0.
      {"remaining 0", 10, 1, 300, 10, 0},
      {"no budget", 0, 1, 300, 10, 0},
  };
  const std::vector<GridPoint> places = spaced_places();
  for (const auto& c : cases) {
    // Every 10th edge point on a place of its own; those between lie next to it.
    std::vector<GridPoint> edges;
    for (std::size_t i = 0; i < c.edges; ++i) {
      const GridPoint place = places[(i / 10) % places.size()];
      edges.push_back(GridPoint{place.x + std::int32_t(i % 10) / 4, place.y + std::int32_t(i % 10) % 2});
    }
    const auto points = triangle_seed_points(c.n, c.accuracy, 100, 90, edges);
    EXPECT_EQ(points.size(), c.expected_size) << c.name;
    for (const GridPoint& g : kMinimumGrid) EXPECT_TRUE(contains(points, g)) << c.name << " " << g.x << "," << g.y;
    std::size_t from_edges = 0;
    for (const GridPoint& p : points) from_edges += contains(edges, p) && !contains(kMinimumGrid, p) ? 1 : 0;
    EXPECT_EQ(from_edges, c.expected_edges) << c.name;
  }
}

// Edge pixels side by side (every pixel an edge, a budget far above what
// fits) give vertices no closer than the spacing, the corners all kept: on
// small and wide areas, on one so large that the cells finding neighbours
// are larger than the spacing, and with edge points reaching past the
// area's sides (which share its border cells).
TEST(TriangleSeedPoints, NoTwoVerticesCrowdEachOther) {
  struct Case {
    std::int32_t n;
    float accuracy;
    std::int32_t w, h;
    std::int32_t edge_rows = -1;  // rows of edge pixels from the top (-1: all)
    std::int32_t overhang = 0;    // edge pixels this far past each side
  };
  for (const Case& c : {Case{4000, 0.72f, 300, 200}, Case{4000, 1, 300, 200}, Case{4000, 0, 300, 200},
                        Case{100, 0.5f, 12, 300}, Case{4000, 0.9f, 1920, 40}, Case{50, 0.5f, 6, 5},
                        Case{4000, 0.9f, 9000, 4000, 24}, Case{4000, 1, 100, 90, -1, 30}}) {
    std::vector<GridPoint> edges;
    const std::int32_t edge_rows = c.edge_rows < 0 ? c.h : c.edge_rows;
    for (std::int32_t y = -c.overhang; y < edge_rows + c.overhang; ++y) {
      for (std::int32_t x = -c.overhang; x < c.w + c.overhang; ++x) edges.push_back(GridPoint{x, y});
    }
    const auto points = triangle_seed_points(c.n, c.accuracy, c.w, c.h, edges);
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + " accuracy " +
                             std::to_string(c.accuracy) + " edge rows " + std::to_string(edge_rows) + " overhang " +
                             std::to_string(c.overhang);
    const std::vector<GridPoint> corners = {{0, 0}, {c.w - 1, 0}, {c.w - 1, c.h - 1}, {0, c.h - 1}};
    for (const GridPoint& corner : corners) EXPECT_TRUE(contains(points, corner)) << name;
    for (std::size_t i = 0; i < points.size(); ++i) {
      for (std::size_t j = i + 1; j < points.size(); ++j) {
        const auto dx = points[i].x - points[j].x, dy = points[i].y - points[j].y;
        if (contains(corners, points[i]) && contains(corners, points[j])) continue;
        EXPECT_GE(dx * dx + dy * dy, kMinTriangleVertexSpacing * kMinTriangleVertexSpacing)
            << name << ": " << points[i].x << "," << points[i].y << " and " << points[j].x << "," << points[j].y;
      }
    }
    if (edge_rows == c.h) {
      // Dense enough to use the space: more than one vertex per 16 × 16 pixels.
      EXPECT_GT(points.size() * 256, std::size_t(c.w) * std::size_t(c.h)) << name;
    } else {
      // The edge rows are used: more than one vertex per 16 pixels along them.
      const auto in_rows = std::count_if(points.begin(), points.end(), [&](GridPoint p) { return p.y < edge_rows; });
      EXPECT_GT(in_rows * 16, c.w) << name;
    }
  }
}

TEST(TriangleSeedPoints, AccuracyZeroIsAGridOfAboutNCells) {
  const auto edges = edge_row(5000, 1000);
  const auto points = triangle_seed_points(100, 0, 1000, 1000, edges);
  // S = 100: 10 × 10 cells of 100 pixels, plus corners; the grid already
  // fills the budget, so no edge point joins.
  EXPECT_GE(points.size(), 100u);
  EXPECT_LE(points.size(), 104u);
  EXPECT_EQ(points, triangle_seed_points(100, 0, 1000, 1000, {}));
}

TEST(TriangleSeedPoints, PushedExtremesStayWithinTheVertexCap) {
  const auto edges = edge_row(200000, 1920);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& [n, accuracy] : std::vector<std::pair<std::int32_t, float>>{
           {std::numeric_limits<std::int32_t>::max(), 1},
           {std::numeric_limits<std::int32_t>::max(), -1e9f},
           {std::numeric_limits<std::int32_t>::max(), nan},
           {std::numeric_limits<std::int32_t>::min(), -1e9f},
           {1000, -std::numeric_limits<float>::infinity()}}) {
    const auto points = triangle_seed_points(n, accuracy, 1920, 1080, edges);
    // The grid of at most the cap in cells may come out up to twice as
    // dense along each axis after integer division; edge points fill the rest.
    EXPECT_LE(points.size(), std::size_t(5 * kMaxTriangleVertices)) << n << " " << accuracy;
    EXPECT_GE(points.size(), 4u);
  }
}

TEST(TriangleEdges, BlackPixelsInPixelOrder) {
  // 3 × 2 RGBA: black at (1, 0) and (0, 1); only the first byte counts.
  const std::vector<std::uint8_t> mask = {255, 255, 255, 255, 0, 9, 9, 255, 255, 0, 0, 255,
                                          0,   255, 255, 255, 1, 0, 0, 255, 255, 255, 255, 255};
  EXPECT_EQ(edge_points_from_mask(mask, 3), (std::vector<GridPoint>{{1, 0}, {0, 1}}));
  EXPECT_TRUE(edge_points_from_mask(mask, 0).empty());
  // Packed one byte a pixel, 3 wide in rows of 4 bytes: the row's last byte
  // is padding, never an edge, though it is 0.
  const std::vector<std::uint8_t> packed = {255, 0, 255, 0, 0, 255, 255, 0};
  EXPECT_EQ(edge_points_from_mask(packed, 3, 1, 4), (std::vector<GridPoint>{{1, 0}, {0, 1}}));
  EXPECT_EQ(EdgeMask(packed, 3, 1, 4).size(), 2u);
}

TEST(TriangleSeedPoints, EdgesReadInPlaceGiveTheSamePoints) {
  // A 100 × 90 mask with a black diagonal band: as a list or read in place.
  std::vector<std::uint8_t> mask(100 * 90 * 4, 255);
  for (int y = 0; y < 90; ++y) {
    for (int x = y; x < y + 10 && x < 100; ++x) mask[(std::size_t(y) * 100 + x) * 4] = 0;
  }
  const auto list = edge_points_from_mask(mask, 100);
  const EdgeMask in_place(mask, 100);
  EXPECT_EQ(in_place.size(), list.size());
  for (const std::int32_t n : {0, 10, 100, 400}) {
    EXPECT_EQ(triangle_seed_points(n, 1, 100, 90, in_place), triangle_seed_points(n, 1, 100, 90, list)) << n;
  }
}

// Packed masks (a byte a pixel, rows padded with zero bytes that are no
// pixels) read in place against a plain scan: the count and every step-th
// edge pixel, for widths around the eight-byte words and 64-pixel runs the
// reader counts by, all, no, dense and sparse edges, and steps that skip
// whole rows and runs, on narrow and full-HD-wide masks.
TEST(TriangleEdges, PackedMaskReadInPlaceMatchesAPlainScan) {
  struct Shape {
    std::int32_t w, rows;
  };
  const Shape shapes[] = {{1, 6},  {7, 6},  {8, 6},    {9, 6},    {63, 6},
                          {64, 6}, {65, 6}, {200, 6}, {700, 400}, {1921, 97}};
  for (const auto& [w, h] : shapes) {
    const std::size_t row = std::size_t(w + 3) / 4 * 4 + 4;
    for (const int density : {0, 100, 30, 2}) {
      std::vector<std::uint8_t> mask(row * h, 0);
      std::vector<GridPoint> plain;
      std::vector<std::size_t> row_edges(h, 0);
      const std::size_t runs = std::size_t(w - 1) / kEdgeMaskRun + 1;
      std::vector<std::uint8_t> run_edges(std::size_t(h) * runs, 0);
      for (std::int32_t y = 0; y < h; ++y) {
        for (std::int32_t x = 0; x < w; ++x) {
          const bool edge = int((std::uint32_t(x) * 2654435761u + std::uint32_t(y) * 40503u) % 100u) < density;
          // Anything but zero is no edge (0x80 and 0x01 among them).
          mask[std::size_t(y) * row + std::size_t(x)] = edge ? 0 : std::uint8_t(1 + (x * 37 + y * 11) % 255);
          if (edge) {
            plain.push_back({x, y});
            ++row_edges[std::size_t(y)];
            ++run_edges[std::size_t(y) * runs + std::size_t(x / kEdgeMaskRun)];
          }
        }
      }
      // Counted here, given each row's count, given each row's and each
      // run's, given run counts that are not one a run (those counted here
      // again), and given counts that are not one a row (counted here again).
      const EdgeMask forms[] = {EdgeMask(mask, w, 1, row), EdgeMask(mask, w, 1, row, row_edges),
                                EdgeMask(mask, w, 1, row, row_edges, run_edges),
                                EdgeMask(mask, w, 1, row, row_edges, {1}), EdgeMask(mask, w, 1, row, {0, 0})};
      for (std::size_t form = 0; form < std::size(forms); ++form) {
        const EdgeMask& edges = forms[form];
        const std::string name = "width " + std::to_string(w) + " rows " + std::to_string(h) + " density " +
                                 std::to_string(density) + " form " + std::to_string(form);
        EXPECT_EQ(edges.size(), plain.size()) << name;
        for (const std::size_t step : {1, 2, 3, 7, 64, 1000}) {
          std::vector<GridPoint> every;
          edges.every(step, [&](GridPoint p) { every.push_back(p); });
          std::vector<GridPoint> expected;
          for (std::size_t i = 0; i < plain.size(); i += step) expected.push_back(plain[i]);
          EXPECT_EQ(every, expected) << name << " step " << step;
        }
      }
    }
  }
}

TEST(TriangleCentroidColor, MeanOfThePixelsAroundTheTruncatedCentroid) {
  // 4 × 2 RGBA, pixel i has red = i * 10 and alpha 200 - i.
  std::vector<std::uint8_t> pixels(4 * 2 * 4, 0);
  for (std::size_t i = 0; i < 8; ++i) {
    pixels[i * 4] = std::uint8_t(i * 10);
    pixels[i * 4 + 1] = 10;
    pixels[i * 4 + 2] = 20;
    pixels[i * 4 + 3] = std::uint8_t(200 - i);
  }
  struct Case {
    const char* name;
    GridPoint a, b, c;
    std::uint32_t want;
  };
  const std::vector<Case> cases = {
      // Centroid (1, 0): the row above is outside, pixels 0 and 1 remain.
      {"top edge", {0, 0}, {3, 0}, {2, 1}, 0xC8050A14u},
      // Centroid (2, 1): pixels 1, 2, 5 and 6.
      {"inside", {0, 1}, {3, 1}, {3, 1}, 0xC5230A14u},
      // Centroid (4, 2), the far corner: pixel 7 alone.
      {"far corner", {4, 2}, {4, 2}, {4, 2}, 0xC1460A14u},
      {"outside", {9, 9}, {9, 9}, {9, 9}, 0xFF000000u},
      {"before the start", {-3, -3}, {-3, -3}, {-3, -3}, 0xFF000000u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(triangle_centroid_color(pixels, 4, c.a, c.b, c.c), c.want) << c.name;
  }
}

TEST(Delaunay, TrianglesOfPointSets) {
  struct Case {
    const char* name;
    std::vector<DelaunayPoint> points;
    std::size_t triangles;
  };
  const std::vector<Case> cases = {
      {"square", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 2},
      {"square and centre", {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {5, 5}}, 4},
      {"two points", {{0, 0}, {10, 0}}, 0},
      {"on one line", {{0, 0}, {0, 5}, {0, 9}, {0, 20}}, 0},
      {"repeated point", {{0, 0}, {10, 0}, {0, 10}, {0, 0}}, 1},
      {"none", {}, 0},
  };
  for (const auto& c : cases) {
    const auto t = delaunay_triangles(c.points);
    EXPECT_EQ(t.size(), c.triangles * 3) << c.name;
    for (auto i : t) EXPECT_LT(i, c.points.size()) << c.name;
  }
  // Cocircular points (the square's corners) are decided exactly: the two
  // triangles share one diagonal and cover the square once.
  const std::vector<DelaunayPoint> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  double area = 0;
  const auto t = delaunay_triangles(square);
  for (std::size_t i = 0; i < t.size(); i += 3) {
    const auto& a = square[t[i]];
    const auto& b = square[t[i + 1]];
    const auto& c = square[t[i + 2]];
    area += std::abs((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y)) / 2;
  }
  EXPECT_EQ(area, 100);
}

TEST(Delaunay, OnePixelWideAreaGivesNoTriangles) {
  const auto seeds = triangle_seed_points(1000, 0.5f, 1, 500, edge_row(100, 1));
  std::vector<DelaunayPoint> input;
  for (const auto& p : seeds) input.push_back(DelaunayPoint{double(p.x), double(p.y)});
  EXPECT_GT(input.size(), 3u);
  EXPECT_TRUE(delaunay_triangles(input).empty());
}

}  // namespace
}  // namespace quenvara::censoring
