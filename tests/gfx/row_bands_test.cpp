// Bands of rows over boxes (a shadow drawn only within reach of its
// glyphs): they hold every pixel of every box, never overlap, and shade
// fewer pixels than the whole area where lines leave rows or columns empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "gfx/path.hpp"
#include "gfx/raster.hpp"
#include "gfx/text.hpp"

namespace {

using namespace gfx;
using namespace gfx::detail;

// Computed in int64 so a large rectangle's pixel count cannot overflow.
int64_t area(const IRect& r) { return r.width() * r.height(); }

// Every pixel of the boxes within `within` lies in exactly one band, and no
// band reaches outside `within`.
void expect_bands_hold_boxes(const std::vector<IRect>& bands, const std::vector<IRect>& boxes, const IRect& within) {
  // A band clipped to the area must equal itself, or it reached outside.
  for (const IRect& band : bands) {
    IRect inside = band;
    ASSERT_TRUE(inside.intersect(within) && inside == band) << "a band outside the area";
  }
  // A pixel may be in at most one band. It must be in exactly one if any box holds it.
  for (int32_t y = within.top; y < within.bottom; ++y) {
    for (int32_t x = within.left; x < within.right; ++x) {
      const auto holds = [&](const IRect& r) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; };
      const auto in_bands = std::count_if(bands.begin(), bands.end(), holds);
      ASSERT_LE(in_bands, 1) << "bands overlap at " << x << "," << y;
      if (std::any_of(boxes.begin(), boxes.end(), holds)) {
        ASSERT_EQ(in_bands, 1) << "left out: " << x << "," << y;
      }
    }
  }
}

TEST(RowBands, HoldEveryBoxPixelOnceAndSpareEmptyRowsAndColumns) {
  struct Case {
    const char* what;
    std::vector<IRect> boxes;
    IRect within;
    int64_t band_cost;
    size_t bands;     // expected count
    int64_t shaded;   // expected pixels in the bands
  };
  // Expected areas: the cut box is 30 × 10 = 300, and the two lines are 50·10 + 30·10 = 800. With
  // cost 5000, one band of 80·50 + 5000 = 9000 beats 1600 + 600 + 2·5000 = 12200.
  const Case cases[] = {
      {"one box", {{10, 10, 30, 20}}, {0, 0, 100, 100}, 0, 1, 200},
      {"a box cut by the area", {{-5, 10, 30, 20}}, {0, 0, 100, 100}, 0, 1, 300},
      {"two lines with empty rows between", {{10, 10, 60, 20}, {20, 40, 50, 50}}, {0, 0, 100, 100}, 0, 2, 500 + 300},
      {"a wide line over a narrow one, touching", {{10, 10, 90, 30}, {40, 30, 60, 60}}, {0, 0, 100, 100}, 0, 2,
       1600 + 600},
      {"the same with a band costing more than it spares", {{10, 10, 90, 30}, {40, 30, 60, 60}}, {0, 0, 100, 100},
       5000, 1, 80 * 50},
      {"overlapping glyphs of a line", {{10, 10, 20, 30}, {18, 12, 30, 28}, {28, 10, 40, 30}}, {0, 0, 100, 100}, 100,
       1, 600},
      {"boxes beside each other in one row: the columns between are in the band",
       {{0, 0, 10, 10}, {50, 0, 60, 10}},
       {0, 0, 100, 100},
       0,
       1,
       600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last argument is a band limit: with ten rows, a limit of 9 gives the whole area instead.
    const std::vector<IRect> bands = row_bands(c.boxes, c.within, c.band_cost, 32);
    expect_bands_hold_boxes(bands, c.boxes, c.within);
    EXPECT_EQ(bands.size(), c.bands);
    int64_t shaded = 0;
    for (const IRect& b : bands) shaded += area(b);
    EXPECT_EQ(shaded, c.shaded);
  }
}

TEST(RowBands, NothingWithoutABoxInTheAreaAndTheWholeAreaPastTheBandLimitOrWhenTurnedOff) {
  const IRect within{0, 0, 100, 100};
  EXPECT_TRUE(row_bands({}, within, 0, 32).empty());
  // One box lies outside the area and the other has zero width, so no pixel needs a band.
  const std::vector<IRect> away = {{200, 0, 210, 10}, {0, 0, 0, 50}};
  EXPECT_TRUE(row_bands(away, within, 0, 32).empty());
  std::vector<IRect> rows;
  for (int32_t y = 0; y < 100; y += 10) rows.push_back({40, y, 50, y + 5});
  EXPECT_EQ(row_bands(rows, within, 0, 32).size(), 10u);
  EXPECT_EQ(row_bands(rows, within, 0, 9), std::vector<IRect>{within});
  // set_row_bands is global and is switched back on before the checks. When off, it gives the
  // whole area whenever a box reaches into it, and still nothing when none does.
  set_row_bands(false);
  const std::vector<IRect> off = row_bands(rows, within, 0, 32);
  const std::vector<IRect> off_away = row_bands(away, within, 0, 32);
  set_row_bands(true);
  EXPECT_EQ(off, std::vector<IRect>{within});
  EXPECT_TRUE(off_away.empty());
}

// Random boxes: every pixel held once, and the bands never cost more
// (pixels plus the cost of each band) than one band over all the boxes.
TEST(RowBands, RandomBoxesAreHeldAndNeverCostMoreThanOneBand) {
  // A fixed seed, so every run draws the same boxes.
  std::mt19937 random(7);
  const IRect within{5, 3, 75, 61};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::vector<IRect> boxes;
    const int n = 1 + int(random() % 12);
    for (int i = 0; i < n; ++i) {
      // Corners range from -5 to 84 in x and -5 to 64 in y, so some boxes stick out of the area or
      // miss it.
      const int32_t x = int32_t(random() % 90) - 5, y = int32_t(random() % 70) - 5;
      boxes.push_back({x, y, x + 1 + int32_t(random() % 30), y + 1 + int32_t(random() % 12)});
    }
    const int64_t cost = int64_t(random() % 300);
    const std::vector<IRect> bands = row_bands(boxes, within, cost, 64);
    expect_bands_hold_boxes(bands, boxes, within);
    // Starts from sentinels that any clipped box replaces. Only boxes that reach into the area
    // widen the hull.
    IRect hull{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (IRect b : boxes) {
      if (!b.intersect(within)) continue;
      hull = {std::min(hull.left, b.left), std::min(hull.top, b.top), std::max(hull.right, b.right),
              std::max(hull.bottom, b.bottom)};
    }
    int64_t spent = 0;
    for (const IRect& b : bands) spent += area(b) + cost;
    // With no bands the hull is still the sentinel, so there is nothing to compare.
    if (bands.empty()) continue;
    // Each band is charged the cost once, and the single-band alternative is charged it once.
    EXPECT_LE(spent, area(hull) + cost);
  }
}

// Gives an empty vector if the file cannot be opened.
std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ContourBounds, EachContourHoldsItsPointsAndBadPathsGiveNone) {
  Path two;
  two.move_to(10, 10).line_to(20, 12).quad_to(25, 30, 15, 18).close();
  // After close, the line starts from (10, 10), so this contour's box is (5, 10)–(10, 40).
  two.line_to(5, 40);  // after a close: a new contour from the last one's start
  two.move_to(-3, 50).cubic_to(0, 70, 8, 45, 2, 55).close();
  const auto boxes = contour_bounds(two, 16);
  ASSERT_TRUE(boxes);
  // The boxes include control points: the quad's (25, 30) and the cubic's (0, 70) and (8, 45) set
  // edges that the curves themselves need not reach.
  const Rect expected[] = {{10, 10, 25, 30}, {5, 10, 10, 40}, {-3, 45, 8, 70}};
  ASSERT_EQ(boxes->size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*boxes)[i].left, expected[i].left);
    EXPECT_EQ((*boxes)[i].top, expected[i].top);
    EXPECT_EQ((*boxes)[i].right, expected[i].right);
    EXPECT_EQ((*boxes)[i].bottom, expected[i].bottom);
  }
  // The second argument caps the number of contours. Three contours against a cap of 2 gives no
  // result.
  EXPECT_FALSE(contour_bounds(two, 2)) << "more contours than allowed";
  Path bad = two;
  bad.line_to(std::numeric_limits<float>::quiet_NaN(), 3);
  EXPECT_FALSE(contour_bounds(bad, 16));

  // Every glyph's contour of a line of text lies within its box.
  Font font(Typeface::make_from_data(read_file("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf")), 30);
  const Path text = font.text_path("Nothing to see", 4.5f, 40);
  const auto glyphs = contour_bounds(text, 4096);
  ASSERT_TRUE(glyphs);
  // "Nothing to see" has 12 letters, each with at least one contour.
  EXPECT_GE(glyphs->size(), 12u);
  Rect all = (*glyphs)[0];
  for (const Rect& g : *glyphs) {
    all = Rect::from_ltrb(std::min(all.left, g.left), std::min(all.top, g.top), std::max(all.right, g.right),
                          std::max(all.bottom, g.bottom));
  }
  // The union of the contour boxes must equal the path's own bounds exactly.
  const Rect whole = text.bounds();
  EXPECT_EQ(all.left, whole.left);
  EXPECT_EQ(all.top, whole.top);
  EXPECT_EQ(all.right, whole.right);
  EXPECT_EQ(all.bottom, whole.bottom);
}

}  // namespace
