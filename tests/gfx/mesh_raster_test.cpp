// Triangle meshes painted on the CPU: against each pixel's exact area, and
// against the instanced draw of the same mesh on the GPU, which they stand
// in for.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gfx/instanced.hpp"
#include "gfx/mesh_raster.hpp"
#include "gl_support.hpp"
#include "reference_geometry.hpp"

namespace {

using namespace gfx;
using namespace gfx_test;

std::vector<uint8_t> raster(const std::vector<TriangleInstance>& mesh, MeshCoverage coverage, Color ground, int w,
                            int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4, 0x5A);  // stale bytes: every pixel must be written
  raster_triangles(mesh, coverage, ground, px.data(), w, h, size_t(w) * 4);
  return px;
}

bool near_a_corner(const std::vector<TriangleInstance>& mesh, int x, int y) {
  for (const auto& t : mesh) {
    for (const Point& v : {t.a, t.b, t.c}) {
      if (std::fabs(v.x - (x + 0.5f)) < 1.5f && std::fabs(v.y - (y + 0.5f)) < 1.5f) return true;
    }
  }
  return false;
}

// A jittered grid of (cols + 1) × (rows + 1) points over w × h (its edge
// points on the sides), two triangles a cell in varied colours, some
// see-through: what the triangle censor paints, seams and all.
std::vector<TriangleInstance> jittered_mesh(int w, int h, int cols, int rows, uint32_t seed, bool see_through) {
  Rng rng{seed};
  std::vector<Point> p;
  for (int j = 0; j <= rows; ++j) {
    for (int i = 0; i <= cols; ++i) {
      float x = float(w) * i / cols, y = float(h) * j / rows;
      if (i > 0 && i < cols) x += (rng.byte() / 255.0f - 0.5f) * float(w) / cols * 0.6f;
      if (j > 0 && j < rows) y += (rng.byte() / 255.0f - 0.5f) * float(h) / rows * 0.6f;
      p.push_back({x, y});
    }
  }
  std::vector<TriangleInstance> mesh;
  const auto at = [&](int i, int j) { return p[size_t(j) * (cols + 1) + i]; };
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i) {
      for (int half = 0; half < 2; ++half) {
        const unsigned a = see_through && (rng.byte() & 1) ? 60 + rng.byte() / 2 : 255;
        const Color c = color_set_argb(a, rng.byte(), rng.byte(), rng.byte());
        if (half == 0) {
          mesh.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1), c});
        } else {
          mesh.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1), c});
        }
      }
    }
  }
  return mesh;
}

TEST(MeshRaster, EachPixelGetsItsAreaInsideTheTrianglesInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    int w, h;
    Color ground;
    std::vector<TriangleInstance> mesh;
  };
  const Case cases[] = {
      // Both windings, a sliver, one reaching off the buffer, one far larger
      // than it, see-through colours over one another.
      {"mixed", 48, 46, color_set_argb(255, 60, 160, 90),
       {{{3.2f, 4.7f}, {40.6f, 9.1f}, {12.9f, 37.3f}, color_set_argb(255, 200, 30, 30)},
        {{20.25f, 30.5f}, {44.8f, 2.2f}, {47.1f, 41.9f}, color_set_argb(140, 20, 40, 230)},
        {{5.1f, 40.3f}, {45.9f, 43.6f}, {5.4f, 41.1f}, color_set_argb(255, 250, 250, 0)},
        {{-20.5f, 20.2f}, {10.7f, -9.9f}, {14.3f, 25.8f}, color_set_argb(90, 0, 0, 0)},
        {{-500.3f, -400.1f}, {900.6f, 10.2f}, {-80.2f, 700.9f}, color_set_argb(30, 255, 255, 255)}}},
      // Broken triangles draw nothing and spare the others.
      {"broken", 40, 40, COLOR_TRANSPARENT,
       {{{nan, 1}, {30, 2}, {3, 30}, COLOR_WHITE},
        {{1, 1}, {inf, 2}, {3, 30}, COLOR_WHITE},
        {{2, 2}, {20, 20}, {38, 38}, COLOR_WHITE},
        {{7, 7}, {7, 7}, {7, 7}, COLOR_WHITE},
        {{5.5f, 6.2f}, {33.1f, 12.4f}, {14.7f, 35.9f}, COLOR_WHITE},
        {{-1e30f, -1e30f}, {1e30f, 0}, {0, 1e30f}, COLOR_TRANSPARENT}}},
      // Corners on whole pixels (as the triangle censor places them): each
      // on the line between two rows, level and upright sides, a point
      // where a side leaves a row exactly at a column's edge.
      {"whole pixels", 40, 36, color_set_argb(255, 10, 90, 200),
       {{{2, 3}, {30, 3}, {2, 20}, color_set_argb(255, 220, 120, 20)},
        {{30, 3}, {30, 33}, {2, 20}, color_set_argb(255, 20, 220, 60)},
        {{31, 0}, {39, 35}, {31, 35}, color_set_argb(170, 250, 250, 250)},
        {{5, 22}, {6, 35}, {4, 35}, color_set_argb(255, 0, 0, 0)},
        {{10, 34}, {38, 35}, {10, 35}, color_set_argb(255, 200, 0, 200)}}},
      // A tiled opaque mesh: seams blend the two sides over the ground.
      {"mesh", 61, 37, color_set_argb(255, 0, 0, 0), jittered_mesh(61, 37, 5, 3, 7, false)},
      {"see-through mesh", 50, 50, color_set_argb(255, 255, 255, 255), jittered_mesh(50, 50, 4, 4, 11, true)},
  };
  for (const Case& c : cases) {
    const auto got = raster(c.mesh, MeshCoverage::AntiAliased, c.ground, c.w, c.h);
    const auto want = exact_triangles_over(c.w, c.h, c.ground, c.mesh);
    double sides = 0, corners = 0;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        double& worst = near_a_corner(c.mesh, x, y) ? corners : sides;
        for (int k = 0; k < 4; ++k) {
          worst = std::max(worst, std::fabs(got[(size_t(y) * c.w + x) * 4 + k] / 255.0 - want[size_t(y) * c.w + x][k]));
        }
      }
    }
    // Exact along the sides (rounding: coverage and colour in 8-bit steps);
    // near a corner within a quarter of the pixel, as the shader.
    EXPECT_LE(sides, 2.0 / 255) << c.name;
    EXPECT_LE(corners, 0.25) << c.name;
  }
}

class MeshRasterGl : public GlTest {};

// The CPU mesh and the instanced draw of it, anti-aliased over and centres
// only (Src), on a few sizes: the same pixels up to a level of rounding.
TEST_F(MeshRasterGl, PaintsWhatTheInstancedDrawPaints) {
  struct Case {
    int w, h, cols, rows;
    uint32_t seed;
    bool see_through;
    MeshCoverage coverage;
  };
  const Case cases[] = {
      {64, 48, 6, 5, 3, false, MeshCoverage::AntiAliased}, {97, 61, 9, 4, 5, true, MeshCoverage::AntiAliased},
      {33, 80, 2, 9, 9, false, MeshCoverage::AntiAliased}, {64, 48, 6, 5, 3, false, MeshCoverage::Centres},
      {97, 61, 9, 4, 5, true, MeshCoverage::Centres},
  };
  for (const Case& c : cases) {
    std::vector<TriangleInstance> mesh = jittered_mesh(c.w, c.h, c.cols, c.rows, c.seed, c.see_through);
    if (c.coverage == MeshCoverage::Centres) {
      // Whole and half pixels: centres on a side are decided alike.
      for (auto& t : mesh) {
        for (Point* v : {&t.a, &t.b, &t.c}) v->x = std::round(v->x * 2) / 2, v->y = std::round(v->y * 2) / 2;
      }
    }
    const Color ground = color_set_argb(255, 30, 200, 120);
    auto s = surface(c.w, c.h);
    ASSERT_TRUE(s);
    s->canvas().clear(ground);
    Paint paint;
    paint.set_anti_alias(c.coverage == MeshCoverage::AntiAliased);
    paint.set_blend_mode(c.coverage == MeshCoverage::AntiAliased ? BlendMode::SrcOver : BlendMode::Src);
    s->canvas().draw_triangles(mesh, paint);
    const auto gpu = read_all(*s);
    const auto cpu = raster(mesh, c.coverage, ground, c.w, c.h);
    int sides = 0, corners = 0;
    for (size_t i = 0; i < cpu.size(); ++i) {
      const int x = int(i / 4) % c.w, y = int(i / 4) / c.w;
      int& worst = near_a_corner(mesh, x, y) ? corners : sides;
      worst = std::max(worst, std::abs(int(cpu[i]) - int(gpu[i])));
    }
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + " seed " + std::to_string(c.seed);
    if (c.coverage == MeshCoverage::Centres) {
      EXPECT_EQ(std::max(sides, corners), 0) << name;
      continue;
    }
    // Along the sides one level of float rounding. By a corner the shader
    // also estimates pixels the triangle does not touch (inside its grown
    // triangle), which the CPU leaves alone: a few levels there.
    EXPECT_LE(sides, 1) << name;
    EXPECT_LE(corners, 8) << name;
  }
}

TEST(MeshRaster, RowBandsCoverEveryRowOnceAndCarryAFailureBack) {
  for (const auto& [rows, pixels] : {std::pair{1, int64_t{1} << 30}, std::pair{7, int64_t{1} << 30},
                                     std::pair{1080, int64_t{1920} * 1080}, std::pair{5000, int64_t{100}}}) {
    std::vector<std::atomic<int>> seen(static_cast<size_t>(rows));
    for_row_bands(rows, pixels, [&](int32_t y0, int32_t y1) {
      for (int32_t y = y0; y < y1; ++y) seen[size_t(y)].fetch_add(1);
    });
    for (int y = 0; y < rows; ++y) ASSERT_EQ(seen[size_t(y)].load(), 1) << rows << " rows, row " << y;
  }
  // Whichever band throws, on whichever thread, the caller gets it.
  for (const int32_t failing : {0, 1079}) {
    EXPECT_THROW(for_row_bands(1080, int64_t{1920} * 1080,
                               [&](int32_t y0, int32_t y1) {
                                 if (failing >= y0 && failing < y1) throw std::runtime_error("band");
                               }),
                 std::runtime_error)
        << failing;
  }
}

// The helpers serve one call at a time: calls made at once from several
// threads, and calls made from inside a band, still cover every row once.
TEST(MeshRaster, RowBandsServeCallsFromSeveralThreadsAndFromInsideABand) {
  constexpr int32_t kRows = 1080;
  constexpr int64_t kPixels = int64_t{1920} * kRows;
  constexpr int kCallers = 4, kRounds = 20;
  std::vector<std::vector<std::atomic<int>>> seen(kCallers);
  for (auto& rows : seen) rows = std::vector<std::atomic<int>>(kRows);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        for_row_bands(kRows, kPixels, [&](int32_t y0, int32_t y1) {
          // Each band splits its rows again.
          for_row_bands(y1 - y0, kPixels, [&](int32_t z0, int32_t z1) {
            for (int32_t y = y0 + z0; y < y0 + z1; ++y) seen[size_t(c)][size_t(y)].fetch_add(1);
          });
        });
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) {
    for (int y = 0; y < kRows; ++y) ASSERT_EQ(seen[size_t(c)][size_t(y)].load(), kRounds) << c << ", row " << y;
  }
}

// Tapered layouts: rising ends over every row, no band above the size
// asked for; the last band of the least size, each before it a quarter
// larger (at least a row) while below the size asked for; the rows before
// those in bands as even as whole rows allow.
TEST(MeshRaster, TaperedBandsCoverEveryRowAndShrinkTowardsTheEnd) {
  struct Case {
    int32_t rows, band_rows, least_rows;
    std::vector<int32_t> ends;  // when known exactly
  };
  const Case cases[] = {
      // Thirteen of 65 rows, then 58, 47, 38, 31, 25, 20 and 16.
      {1080, 68, 16, {65, 130, 195, 260, 325, 390, 455, 520, 585, 650, 715, 780, 845, 903, 950, 988, 1019, 1044,
                      1064, 1080}},
      // 23, then 22, 18, 15, 12 and 10.
      {100, 40, 10, {23, 45, 63, 78, 90, 100}},
      {1080, 52, 8, {}},
      {9, 4, 1, {}},
      {5, 16, 2, {}},
      {1, 1, 1, {1}},
      {7, 0, -3, {1, 2, 3, 4, 5, 6, 7}},
      {40, 8, 8, {8, 16, 24, 32, 40}},  // nothing to taper
      {0, 16, 4, {}},
      {-5, 16, 4, {}},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.rows) + " rows in bands of " + std::to_string(c.band_rows) +
                             " down to " + std::to_string(c.least_rows);
    const std::vector<int32_t> ends = tapered_row_bands(c.rows, c.band_rows, c.least_rows);
    if (c.rows <= 0) {
      EXPECT_TRUE(ends.empty()) << name;
      continue;
    }
    if (!c.ends.empty()) {
      EXPECT_EQ(ends, c.ends) << name;
    }
    ASSERT_FALSE(ends.empty()) << name;
    EXPECT_EQ(ends.back(), c.rows) << name;
    const int32_t most = std::clamp(c.band_rows, 1, c.rows);
    const int32_t least = std::clamp(c.least_rows, 1, most);
    for (size_t k = 0; k < ends.size(); ++k) {
      const int32_t size = ends[k] - (k == 0 ? 0 : ends[k - 1]);
      EXPECT_GE(size, 1) << name << " band " << k;
      EXPECT_LE(size, most) << name << " band " << k;
    }
    if (c.rows >= 4 * most) {
      EXPECT_EQ(ends.back() - ends[ends.size() - 2], least) << name;
    }
  }
}

// Bands given by their ends and fed: each band's rows once, in the bands
// given (ends that do not rise left out), fed band by band, each band run
// only once the rows it reads are fed.
TEST(MeshRaster, FedBandsByTheirEndsRunAsGiven) {
  const std::vector<std::vector<int32_t>> layouts = {
      tapered_row_bands(1080, 68, 16), {1, 2, 3, 500, 1080}, {10, 10, 5, 30}, {1080}, {}};
  for (const std::vector<int32_t>& ends : layouts) {
    std::string name = "bands ending at";
    for (const int32_t end : ends) name += " " + std::to_string(end);
    std::vector<std::pair<int32_t, int32_t>> expected;
    for (const int32_t end : ends) {
      const int32_t from = expected.empty() ? 0 : expected.back().second;
      if (end > from) expected.emplace_back(from, end);
    }
    const int32_t rows = expected.empty() ? 0 : expected.back().second;

    for (const int32_t reach : {0, 4, 300}) {
      std::vector<std::atomic<int>> fed(static_cast<size_t>(rows)), ran(static_cast<size_t>(rows));
      std::vector<std::pair<int32_t, int32_t>> feeds;
      const bool all_fed = for_row_bands_fed(
          ends, reach,
          [&](int32_t y0, int32_t y1) {
            feeds.emplace_back(y0, y1);
            std::this_thread::yield();
            for (int32_t y = y0; y < y1; ++y) fed[size_t(y)].fetch_add(1);
            return true;
          },
          [&](int32_t y0, int32_t y1) {
            for (int32_t y = 0; y < std::min(rows, y1 + reach); ++y) {
              EXPECT_EQ(fed[size_t(y)].load(), 1) << name << " reaching " << reach << " band at " << y0;
            }
            for (int32_t y = y0; y < y1; ++y) ran[size_t(y)].fetch_add(1);
          });
      EXPECT_TRUE(all_fed) << name;
      EXPECT_EQ(feeds, expected) << name << " reaching " << reach;
      for (int32_t y = 0; y < rows; ++y) EXPECT_EQ(ran[size_t(y)].load(), 1) << name << " row " << y;
    }
  }
}

// Bands handed on in order: each once, after all its rows are painted, in
// row order from the first row to the last; a band that throws, or a done
// call that throws, ends the handing on there and reaches the caller; from
// inside another call's band (the helpers busy) the same, on one thread.
TEST(MeshRaster, BandsInOrderAreHandedOnOnceEachAfterTheyArePainted) {
  const auto check = [](int32_t rows, int32_t band_rows, const std::string& name) {
    std::vector<std::atomic<int>> painted(static_cast<size_t>(rows));
    int32_t next = 0;
    for_row_bands_in_order(
        rows, band_rows,
        [&](int32_t y0, int32_t y1) {
          for (int32_t y = y0; y < y1; ++y) painted[size_t(y)].fetch_add(1);
        },
        [&](int32_t y0, int32_t y1) {
          ASSERT_EQ(y0, next) << name;
          ASSERT_LT(y0, y1) << name;
          for (int32_t y = y0; y < y1; ++y) ASSERT_EQ(painted[size_t(y)].load(), 1) << name << " row " << y;
          next = y1;
        });
    EXPECT_EQ(next, rows) << name;
  };
  for (const int32_t rows : {1, 7, 1080}) {
    for (const int32_t band_rows : {1, 16, 68, 5000}) {
      check(rows, band_rows, std::to_string(rows) + " rows in bands of " + std::to_string(band_rows));
    }
  }
  for_row_bands(64, int64_t{1} << 30, [&](int32_t y0, int32_t) { check(100, 7, "inside band " + std::to_string(y0)); });

  for (const bool in_done : {false, true}) {
    for (const int32_t failing : {0, 13, 99}) {
      int32_t last_done = -1;
      EXPECT_THROW(for_row_bands_in_order(
                       100, 10,
                       [&](int32_t y0, int32_t y1) {
                         if (!in_done && failing >= y0 && failing < y1) throw std::runtime_error("band");
                       },
                       [&](int32_t y0, int32_t y1) {
                         last_done = y0;
                         if (in_done && failing >= y0 && failing < y1) throw std::runtime_error("done");
                       }),
                   std::runtime_error)
          << failing << (in_done ? " in done" : " in a band");
      // Handed on up to the band before the failing one (or the failing one itself, whose done threw).
      EXPECT_EQ(last_done, in_done ? failing / 10 * 10 : std::max(failing / 10 * 10 - 10, -1)) << failing;
    }
  }
}

// Bands fed their input as it comes: the input rows fed once each, in order,
// in strips of the band size; each band run once, and only once every row
// it reads (to `reach` past its end) is in. A feed that fails stops the
// feeding, and no band whose rows never came runs; a feed or a band that
// throws reaches the caller. From inside another call's band (the helpers
// busy) the same, on one thread.
TEST(MeshRaster, FedBandsRunOnceEachAfterTheRowsTheyReadAreFed) {
  struct Run {
    bool all_fed = false;
    int32_t feeds = 0;    // feed calls made
    int32_t ran = 0;      // bands run
    int32_t fed_end = 0;  // rows fed (in order) when the call returned
  };
  // `failing`: the feed holding that row returns false (-1: none does).
  const auto run = [](int32_t rows, int32_t band_rows, int32_t reach, int32_t failing, const std::string& name) {
    std::vector<std::atomic<int>> fed(static_cast<size_t>(rows)), painted(static_cast<size_t>(rows));
    std::atomic<int32_t> bands_run{0};
    Run out;
    int32_t next = 0;
    out.all_fed = for_row_bands_fed(
        rows, band_rows, reach,
        [&](int32_t y0, int32_t y1) {
          ++out.feeds;
          EXPECT_EQ(y0, next) << name;
          EXPECT_EQ(y1, std::min(rows, y0 + std::max(band_rows, 1))) << name;
          if (failing >= y0 && failing < y1) return false;
          // Fed slowly, so that bands are waiting for their rows.
          std::this_thread::yield();
          for (int32_t y = y0; y < y1; ++y) fed[size_t(y)].fetch_add(1);
          next = y1;
          return true;
        },
        [&](int32_t y0, int32_t y1) {
          bands_run.fetch_add(1);
          const int32_t needed = std::min(rows, y1 + std::max(reach, 0));
          for (int32_t y = 0; y < needed; ++y) EXPECT_EQ(fed[size_t(y)].load(), 1) << name << " band at " << y0;
          for (int32_t y = y0; y < y1; ++y) painted[size_t(y)].fetch_add(1);
        });
    out.ran = bands_run.load();
    out.fed_end = next;
    for (int32_t y = 0; y < rows; ++y) {
      EXPECT_EQ(fed[size_t(y)].load(), y < next ? 1 : 0) << name << " row " << y;
      // A band's rows painted once, or (its rows not all fed) not at all.
      EXPECT_LE(painted[size_t(y)].load(), 1) << name << " row " << y;
      if (failing < 0) {
        EXPECT_EQ(painted[size_t(y)].load(), 1) << name << " row " << y;
      }
    }
    return out;
  };
  const auto check_all = [&](const std::string& where) {
    for (const int32_t rows : {1, 7, 1080}) {
      for (const int32_t band_rows : {0, 1, 16, 68, 5000}) {
        for (const int32_t reach : {-3, 0, 4, 200}) {
          const std::string name = where + std::to_string(rows) + " rows in bands of " + std::to_string(band_rows) +
                                   " reaching " + std::to_string(reach);
          const Run r = run(rows, band_rows, reach, -1, name);
          const int32_t band = std::clamp(band_rows, 1, rows);
          EXPECT_TRUE(r.all_fed) << name;
          EXPECT_EQ(r.feeds, (rows + band - 1) / band) << name;
          EXPECT_EQ(r.ran, (rows + band - 1) / band) << name;
          EXPECT_EQ(r.fed_end, rows) << name;
        }
      }
    }
  };
  check_all("");
  for_row_bands(16, int64_t{1} << 30, [&](int32_t y0, int32_t) {
    if (y0 == 0) check_all("inside a band: ");
  });

  // A failed feed: no feed after it, and no band reading its rows.
  for (const auto& [failing, reach] : {std::pair{0, 0}, std::pair{13, 0}, std::pair{13, 25}, std::pair{1079, 3}}) {
    const std::string name = "feed of row " + std::to_string(failing) + " failing, reach " + std::to_string(reach);
    const Run r = run(1080, 10, reach, failing, name);
    EXPECT_FALSE(r.all_fed) << name;
    EXPECT_EQ(r.feeds, failing / 10 + 1) << name;
    EXPECT_EQ(r.fed_end, failing / 10 * 10) << name;
    // Bands wholly fed may have run before the failure; the rest not.
    EXPECT_LE(r.ran, std::max(0, (failing / 10 * 10 - reach) / 10)) << name;
  }

  for (const bool in_feed : {false, true}) {
    for (const int32_t failing : {0, 555, 1079}) {
      EXPECT_THROW(for_row_bands_fed(
                       1080, 10, 2,
                       [&](int32_t y0, int32_t y1) {
                         if (in_feed && failing >= y0 && failing < y1) throw std::runtime_error("feed");
                         return true;
                       },
                       [&](int32_t y0, int32_t y1) {
                         if (!in_feed && failing >= y0 && failing < y1) throw std::runtime_error("band");
                       }),
                   std::runtime_error)
          << failing << (in_feed ? " in a feed" : " in a band");
    }
  }
}

// Bands fed their input as it comes and handed on in order: each band run
// once, only once its rows (to `reach` past its end) are in, and handed on
// once, after it is painted, in row order; a failed feed stops the feeding,
// and no band whose rows never came runs or is handed on, nor any after it;
// a feed, a band or a done call that throws ends the handing on and reaches
// the caller. From inside another call's band (the helpers busy) the same,
// on one thread.
TEST(MeshRaster, FedBandsInOrderAreHandedOnOnceEachAfterTheyArePainted) {
  struct Run {
    bool all_fed = false;
    int32_t ran = 0;      // bands run
    int32_t fed_end = 0;  // rows fed (in order) when the call returned
    int32_t done_end = 0; // rows handed on (in order)
  };
  // `failing`: the feed holding that row returns false (-1: none does).
  const auto run = [](int32_t rows, int32_t band_rows, int32_t reach, int32_t failing, const std::string& name) {
    std::vector<std::atomic<int>> fed(static_cast<size_t>(rows)), painted(static_cast<size_t>(rows));
    std::atomic<int32_t> bands_run{0};
    Run out;
    int32_t next = 0;
    out.all_fed = for_row_bands_fed_in_order(
        rows, band_rows, reach,
        [&](int32_t y0, int32_t y1) {
          EXPECT_EQ(y0, next) << name;
          EXPECT_EQ(y1, std::min(rows, y0 + std::max(band_rows, 1))) << name;
          if (failing >= y0 && failing < y1) return false;
          std::this_thread::yield();
          for (int32_t y = y0; y < y1; ++y) fed[size_t(y)].fetch_add(1);
          next = y1;
          return true;
        },
        [&](int32_t y0, int32_t y1) {
          bands_run.fetch_add(1);
          const int32_t needed = std::min(rows, y1 + std::max(reach, 0));
          for (int32_t y = 0; y < needed; ++y) EXPECT_EQ(fed[size_t(y)].load(), 1) << name << " band at " << y0;
          for (int32_t y = y0; y < y1; ++y) painted[size_t(y)].fetch_add(1);
        },
        [&](int32_t y0, int32_t y1) {
          EXPECT_EQ(y0, out.done_end) << name;
          EXPECT_LT(y0, y1) << name;
          for (int32_t y = y0; y < y1; ++y) EXPECT_EQ(painted[size_t(y)].load(), 1) << name << " row " << y;
          out.done_end = y1;
        });
    out.ran = bands_run.load();
    out.fed_end = next;
    for (int32_t y = 0; y < rows; ++y) {
      EXPECT_EQ(fed[size_t(y)].load(), y < next ? 1 : 0) << name << " row " << y;
      EXPECT_LE(painted[size_t(y)].load(), 1) << name << " row " << y;
      if (failing < 0) {
        EXPECT_EQ(painted[size_t(y)].load(), 1) << name << " row " << y;
      }
    }
    return out;
  };
  const auto check_all = [&](const std::string& where) {
    for (const int32_t rows : {1, 7, 1080}) {
      for (const int32_t band_rows : {0, 1, 16, 78, 5000}) {
        for (const int32_t reach : {-3, 0, 25, 200}) {
          const std::string name = where + std::to_string(rows) + " rows in bands of " + std::to_string(band_rows) +
                                   " reaching " + std::to_string(reach);
          const Run r = run(rows, band_rows, reach, -1, name);
          const int32_t band = std::clamp(band_rows, 1, rows);
          EXPECT_TRUE(r.all_fed) << name;
          EXPECT_EQ(r.ran, (rows + band - 1) / band) << name;
          EXPECT_EQ(r.fed_end, rows) << name;
          EXPECT_EQ(r.done_end, rows) << name;
        }
      }
    }
  };
  check_all("");
  for_row_bands(16, int64_t{1} << 30, [&](int32_t y0, int32_t) {
    if (y0 == 0) check_all("inside a band: ");
  });

  // A failed feed: nothing handed on from the first band whose rows never came.
  for (const auto& [failing, reach] : {std::pair{0, 0}, std::pair{13, 0}, std::pair{13, 25}, std::pair{1079, 3}}) {
    const std::string name = "feed of row " + std::to_string(failing) + " failing, reach " + std::to_string(reach);
    const Run r = run(1080, 10, reach, failing, name);
    EXPECT_FALSE(r.all_fed) << name;
    EXPECT_EQ(r.fed_end, failing / 10 * 10) << name;
    const int32_t wholly_fed = std::max(0, (failing / 10 * 10 - reach) / 10);
    EXPECT_LE(r.ran, wholly_fed) << name;
    EXPECT_LE(r.done_end, wholly_fed * 10) << name;
    EXPECT_EQ(r.done_end, r.ran * 10) << name;
  }

  enum class Where { Feed, Band, Done };
  for (const Where where : {Where::Feed, Where::Band, Where::Done}) {
    for (const int32_t failing : {0, 555, 1079}) {
      int32_t done_end = 0;
      EXPECT_THROW(for_row_bands_fed_in_order(
                       1080, 10, 2,
                       [&](int32_t y0, int32_t y1) {
                         if (where == Where::Feed && failing >= y0 && failing < y1) throw std::runtime_error("feed");
                         return true;
                       },
                       [&](int32_t y0, int32_t y1) {
                         if (where == Where::Band && failing >= y0 && failing < y1) throw std::runtime_error("band");
                       },
                       [&](int32_t y0, int32_t y1) {
                         EXPECT_EQ(y0, done_end);
                         done_end = y1;
                         if (where == Where::Done && failing >= y0 && failing < y1) throw std::runtime_error("done");
                       }),
                   std::runtime_error)
          << failing << " where " << int(where);
      // Never handed on past the band that failed (a feed's failure: the band reading its rows).
      EXPECT_LE(done_end, failing / 10 * 10 + (where == Where::Done ? 10 : 0)) << failing << " where " << int(where);
      if (where == Where::Done) {
        EXPECT_EQ(done_end, failing / 10 * 10 + 10) << failing;
      }
    }
  }
}

// A mesh with triangles that paint nothing or reach past the buffer put
// among its own: not finite, without area, above and below the rows, and
// across all of them.
std::vector<TriangleInstance> with_strays(std::vector<TriangleInstance> mesh) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const TriangleInstance strays[] = {
      {{nan, 2}, {10, 5}, {3, 9}, color_set_argb(255, 200, 10, 10)},
      {{1, 1}, {inf, 4}, {3, 20}, color_set_argb(255, 10, 200, 10)},
      {{2, 2}, {8, 8}, {14, 14}, color_set_argb(255, 10, 10, 200)},
      {{0, -40}, {30, -35}, {12, -2}, color_set_argb(255, 90, 90, 9)},
      {{0, 500}, {30, 520}, {12, 600}, color_set_argb(255, 9, 90, 90)},
      {{5, -10}, {35, 12}, {14, 90}, color_set_argb(150, 240, 120, 30)},
  };
  for (size_t k = 0; k < std::size(strays); ++k) {
    mesh.insert(mesh.begin() + ptrdiff_t(std::min(mesh.size(), k * 3)), strays[k]);
  }
  return mesh;
}

// Rows painted in separate strips and handed on in order: each strip, when
// handed on, already holds the rows one buffer painted whole gets. Also
// with each triangle's colour asked for on the bands (the instances' own
// colours, here all another, not used).
TEST(MeshRaster, StripsHandedOnInOrderHoldWhatOneBufferGets) {
  struct Case {
    int w, h;
    std::vector<TriangleInstance> mesh;
    MeshCoverage coverage;
  };
  const Case cases[] = {{61, 37, jittered_mesh(61, 37, 5, 3, 7, false), MeshCoverage::AntiAliased},
                        {50, 50, jittered_mesh(50, 50, 4, 4, 11, true), MeshCoverage::AntiAliased},
                        {50, 50, jittered_mesh(50, 50, 4, 4, 11, false), MeshCoverage::Centres},
                        {40, 30, with_strays(jittered_mesh(40, 30, 3, 3, 5, true)), MeshCoverage::AntiAliased}};
  const Color ground = color_set_argb(255, 30, 200, 120);
  for (const Case& c : cases) {
    const auto whole = raster(c.mesh, c.coverage, ground, c.w, c.h);
    std::vector<TriangleInstance> uncoloured = c.mesh;
    for (TriangleInstance& t : uncoloured) t.color = color_set_argb(255, 255, 0, 255);
    const std::function<Color(size_t)> colour_of = [&](size_t i) { return c.mesh[i].color; };
    for (const bool asked : {false, true})
    for (const int32_t strip : {1, 5, 16, 100}) {
      const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + " strips of " + std::to_string(strip) +
                               (asked ? ", colours asked for" : "");
      std::vector<std::vector<uint32_t>> strips;  // 4-byte aligned rows, stale words
      std::vector<uint8_t*> rows;
      for (int y0 = 0; y0 < c.h; y0 += strip) {
        strips.emplace_back(size_t(c.w) * size_t(std::min(strip, c.h - y0)), 0x5A5A5A5Au);
      }
      for (int y = 0; y < c.h; ++y) {
        rows.push_back(reinterpret_cast<uint8_t*>(strips[size_t(y / strip)].data()) + size_t(y % strip) * c.w * 4);
      }
      int32_t next = 0;
      const auto check = [&](int32_t y0, int32_t y1) {
        ASSERT_EQ(y0, next) << name;
        for (int32_t y = y0; y < y1; ++y) {
          ASSERT_TRUE(std::equal(rows[size_t(y)], rows[size_t(y)] + c.w * 4, whole.begin() + ptrdiff_t(y) * c.w * 4))
              << name << " row " << y;
        }
        next = y1;
      };
      if (asked) {
        raster_triangles_in_order(uncoloured, colour_of, c.coverage, ground, rows, c.w, strip, check);
      } else {
        raster_triangles_in_order(c.mesh, c.coverage, ground, rows, c.w, strip, check);
      }
      EXPECT_EQ(next, c.h) << name;
    }
  }
  // A row that cannot be painted: nothing is painted or handed on.
  std::vector<uint32_t> one(8, 0x5A5A5A5Au);
  std::vector<uint8_t*> rows = {reinterpret_cast<uint8_t*>(one.data()), nullptr};
  bool handed = false;
  raster_triangles_in_order(cases[0].mesh, MeshCoverage::AntiAliased, ground, rows, 8, 1,
                            [&](int32_t, int32_t) { handed = true; });
  EXPECT_FALSE(handed);
  EXPECT_EQ(one, std::vector<uint32_t>(8, 0x5A5A5A5Au));
}

// Random triangles over a w × h buffer: corners anywhere from a little
// past its sides, some whole pixels apart (as the triangle censor places
// them), some smaller than a pixel, some long and flat (rows crossed by a
// side over many pixels, to the buffer's last column and past it); some
// see-through where `see_through`.
std::vector<TriangleInstance> scattered_triangles(int w, int h, int count, uint32_t seed, bool see_through) {
  Rng rng{seed};
  const auto coord = [&](float size) { return (rng.next() % 100000) / 100000.0f * (size + 8) - 4; };
  std::vector<TriangleInstance> mesh;
  for (int i = 0; i < count; ++i) {
    Point a{coord(float(w)), coord(float(h))};
    Point b{}, c{};
    switch (i % 4) {
      case 0:  // anywhere
        b = {coord(float(w)), coord(float(h))}, c = {coord(float(w)), coord(float(h))};
        break;
      case 1:  // whole pixels
        a = {std::round(a.x), std::round(a.y)};
        b = {std::round(coord(float(w))), std::round(coord(float(h)))};
        c = {std::round(coord(float(w))), std::round(coord(float(h)))};
        break;
      case 2:  // within a pixel or two
        b = {a.x + rng.byte() / 128.0f - 1, a.y + rng.byte() / 128.0f - 1};
        c = {a.x + rng.byte() / 128.0f - 1, a.y + rng.byte() / 128.0f - 1};
        break;
      default:  // long and flat, across the rows' ends
        b = {a.x + float(w) * (rng.byte() / 255.0f + 0.5f), a.y + rng.byte() / 64.0f - 2};
        c = {a.x - float(w) * rng.byte() / 255.0f, a.y + rng.byte() / 32.0f};
        break;
    }
    const unsigned alpha = see_through && (rng.byte() & 1) ? rng.byte() : 255;
    mesh.push_back({a, b, c, color_set_argb(alpha, rng.byte(), rng.byte(), rng.byte())});
  }
  return mesh;
}

// Triangles growing a pixel at a time, side by side along a row and
// overlapping their neighbours: their counts of pixels by the sides run
// through every remainder of eight and sixteen, so each way a triangle's
// last pixels are left over when it ends is met.
std::vector<TriangleInstance> growing_triangles(int count) {
  std::vector<TriangleInstance> mesh;
  for (int i = 0; i < count; ++i) {
    const float x = float(3 * i) + 0.25f, s = float(i + 1), y = float(i % 3) + 0.5f;
    mesh.push_back({{x, y}, {x + s, y + 0.4f * s}, {x + 0.3f * s, y + s},
                    color_set_argb(255, uint8_t(40 + 7 * i), uint8_t(200 - 5 * i), uint8_t(90 + 3 * i))});
  }
  return mesh;
}

// Pixels by a side worked out eight at a time: the same bytes as one at a
// time, over meshes and loose triangles of every slope and size, opaque and
// see-through, over opaque and clear grounds, in both coverage modes.
TEST(MeshRaster, EdgePixelsEightAtATimeAreThoseOneAtATime) {
  struct Case {
    const char* name;
    int w, h;
    Color ground;
    std::vector<TriangleInstance> mesh;
  };
  const Case cases[] = {
      {"mesh", 61, 37, color_set_argb(255, 0, 0, 0), jittered_mesh(61, 37, 5, 3, 7, false)},
      {"see-through mesh", 50, 50, color_set_argb(255, 255, 255, 255), jittered_mesh(50, 50, 4, 4, 11, true)},
      {"fine mesh", 203, 97, color_set_argb(255, 40, 80, 120), jittered_mesh(203, 97, 40, 19, 3, false)},
      {"scattered", 77, 45, color_set_argb(255, 200, 180, 20), scattered_triangles(77, 45, 60, 5, false)},
      {"scattered see-through", 64, 64, COLOR_TRANSPARENT, scattered_triangles(64, 64, 60, 9, true)},
      {"one column", 1, 30, color_set_argb(255, 9, 9, 9), scattered_triangles(1, 30, 12, 13, false)},
      {"strays", 40, 30, color_set_argb(255, 30, 200, 120), with_strays(jittered_mesh(40, 30, 3, 3, 5, true))},
      {"growing", 140, 44, color_set_argb(255, 250, 250, 250), growing_triangles(40)},
  };
  struct OneAtATime {
    OneAtATime() { set_mesh_edges_eight_at_a_time(false); }
    ~OneAtATime() { set_mesh_edges_eight_at_a_time(true); }
  };
  for (const Case& c : cases) {
    for (const MeshCoverage coverage : {MeshCoverage::AntiAliased, MeshCoverage::Centres}) {
      const std::string name = std::string(c.name) + (coverage == MeshCoverage::Centres ? ", centres" : "");
      const auto eight = raster(c.mesh, coverage, c.ground, c.w, c.h);
      std::vector<uint8_t> one;
      {
        const OneAtATime guard;
        one = raster(c.mesh, coverage, c.ground, c.w, c.h);
      }
      for (size_t i = 0; i < one.size(); i += 4) {
        ASSERT_TRUE(std::equal(one.begin() + ptrdiff_t(i), one.begin() + ptrdiff_t(i) + 4, eight.begin() + ptrdiff_t(i)))
            << name << " pixel " << i / 4 % size_t(c.w) << ", " << i / 4 / size_t(c.w);
      }
    }
  }
}

}  // namespace
