// Kept fill coverage: a path filled again, into any mask, reads what
// rasterising it afresh would, and nothing kept is served for another path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "gfx/path.hpp"
#include "gfx/raster.hpp"

namespace {

using namespace gfx;
using namespace gfx::detail;

// Turns the calling thread's cache on or off for one scope, emptied both ways.
struct CacheScope {
  explicit CacheScope(bool on) {
    set_fill_cache(false);
    set_fill_cache(on);
  }
  ~CacheScope() { set_fill_cache(false), set_fill_cache(true); }
};

Mask filled(const Path& path, const IRect& area, bool anti_alias, uint8_t start) {
  Mask m = make_mask(area, start);
  add_fill(m, path, anti_alias);
  return m;
}

int worst_difference(const Mask& a, const Mask& b) {
  int worst = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) worst = std::max(worst, std::abs(a.pixels[i] - b.pixels[i]));
  return worst;
}

Path letters_like(float oval_left = 40.25f) {
  // Apart and nested contours (the area rasteriser) with curves.
  Path p;
  p.add_circle(20.3f, 20.6f, 12.2f);
  p.add_circle(20.3f, 20.6f, 6.1f, PathDirection::CCW);
  p.add_oval(Rect::from_ltrb(oval_left, 9.5f, 58.7f, 33.1f));
  return p;
}

Path crossing_star() {
  // Self-crossing, even-odd: left to Cairo.
  Path p;
  p.move_to(30, 2).line_to(47.5f, 55.2f).line_to(2.2f, 21.1f).line_to(57.9f, 21.3f).line_to(12.4f, 55.7f).close();
  p.set_fill_type(PathFillType::EvenOdd);
  return p;
}

TEST(FillCacheTest, AKeptFillMatchesAFreshOneInEveryMask) {
  struct Case {
    const char* what;
    Path path;
    IRect first, second;  // filled first (kept), then filled again from what was kept
    bool anti_alias;
    uint8_t start;  // the second mask's bytes before the fill
  };
  const Case cases[] = {
      {"the same area", letters_like(), {0, 0, 64, 40}, {0, 0, 64, 40}, true, 0},
      {"a larger area, elsewhere", letters_like(), {0, 0, 64, 40}, {-17, -9, 90, 70}, true, 0},
      {"a mask cutting through the shapes", letters_like(), {0, 0, 64, 40}, {15, 12, 50, 30}, true, 0},
      {"onto coverage already there", letters_like(), {0, 0, 64, 40}, {-3, -2, 70, 44}, true, 90},
      {"first filled through a cut mask", letters_like(), {10, 10, 30, 30}, {0, 0, 64, 40}, true, 0},
      {"self-crossing, even-odd", crossing_star(), {0, 0, 60, 60}, {-5, -5, 70, 65}, true, 0},
      {"without anti-aliasing", letters_like(), {0, 0, 64, 40}, {-4, -1, 66, 41}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mask fresh;
    {
      const CacheScope off(false);
      fresh = filled(c.path, c.second, c.anti_alias, c.start);
    }
    const CacheScope on(true);
    filled(c.path, c.first, c.anti_alias, 0);
    const size_t kept = fill_cache_bytes();
    EXPECT_GT(kept, 0u) << "the first fill is kept";
    const Mask again = filled(c.path, c.second, c.anti_alias, c.start);
    EXPECT_EQ(fill_cache_bytes(), kept) << "the second fill is read from the first";
    // Points sit on a 1/64 pixel grid wherever the mask starts: a kept
    // fill may differ from a fresh one by a rounding step at an edge.
    EXPECT_LE(worst_difference(again, fresh), 1);
    EXPECT_TRUE(std::any_of(again.pixels.begin(), again.pixels.end(), [&](uint8_t v) { return v != c.start; }));
  }
}

TEST(FillCacheTest, AnotherPathOrFlagIsNeverServedWhatWasKept) {
  const CacheScope on(true);
  const IRect area{0, 0, 64, 40};
  Path base = letters_like();
  filled(base, area, true, 0);
  struct Case {
    const char* what;
    Path path;
    bool anti_alias;
  };
  Path other_rule = letters_like();
  other_rule.set_fill_type(PathFillType::EvenOdd);
  const Case cases[] = {
      {"an edge moved a pixel", letters_like(41.25f), true},
      {"an edge moved by its last bit", letters_like(std::nextafter(40.25f, 100.0f)), true},
      {"another fill rule", other_rule, true},
      {"without anti-aliasing", base, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = fill_cache_bytes();
    const Mask got = filled(c.path, area, c.anti_alias, 0);
    EXPECT_GT(fill_cache_bytes(), before) << "filled afresh and kept as its own";
    Mask fresh;
    set_fill_cache(false);
    fresh = filled(c.path, area, c.anti_alias, 0);
    set_fill_cache(true);
    filled(base, area, true, 0);  // the base kept again for the next case
    EXPECT_EQ(worst_difference(got, fresh), 0);
  }
}

TEST(FillCacheTest, KeptBytesStayWithinTheBoundAndHugeFillsAreNotKept) {
  const CacheScope on(true);
  // Forty different fills of about a mebibyte each: the oldest go.
  for (int i = 0; i < 40; ++i) {
    Path p;
    p.add_circle(500.0f + float(i) * 0.25f, 500.0f, 480.0f);
    filled(p, {0, 0, 1024, 1024}, true, 0);
    EXPECT_LE(fill_cache_bytes(), kMaxFillCacheBytes);
  }
  EXPECT_GT(fill_cache_bytes(), kMaxFillCacheBytes / 2);
  set_fill_cache(false);
  set_fill_cache(true);
  Path huge;
  huge.add_rect(Rect::from_ltrb(0.5f, 0.5f, 2000.5f, 1100.5f));
  const Mask m = filled(huge, {0, 0, 2048, 1152}, true, 0);
  EXPECT_EQ(fill_cache_bytes(), 0u) << "a fill past the entry limit is not kept";
  EXPECT_EQ(m.pixels[size_t(500) * size_t(m.stride) + 500], 255);
}

}  // namespace
