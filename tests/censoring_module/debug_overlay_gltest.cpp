// Debug overlay pixels on a GPU surface: section colours and alpha, the logo
// in each corner, text lines stacked from their corners.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "censoring_module/debug_overlay.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/surface.hpp"

namespace quenvara::censoring {
namespace {

struct Ink {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // inclusive pixel bounds
  bool any() const { return right >= 0; }
};

class DebugOverlayGl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = gfx::create_gpu_context();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    gpu_.emplace(std::move(*created));
  }
  void TearDown() override { gpu_.reset(); }

  // A transparent surface with the entries drawn on it, read back.
  std::vector<std::uint8_t> draw(int w, int h, DebugEntries entries) {
    auto surface = gfx::create_render_surface(gpu_->direct_context(), w, h, gfx::ColorType::RGBA_8888);
    EXPECT_TRUE(surface.ok());
    auto result = paint_debug_entries(**surface, std::move(entries));
    EXPECT_TRUE(result.ok()) << result.error().to_string();
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    EXPECT_TRUE((*surface)->read_pixels(gfx::ImageInfo::make_rgba_premul(w, h), px.data(), std::size_t(w) * 4, 0, 0));
    width_ = w;
    return px;
  }

  std::array<std::uint8_t, 4> at(const std::vector<std::uint8_t>& px, int x, int y) const {
    const std::size_t i = (std::size_t(y) * width_ + x) * 4;
    return {px[i], px[i + 1], px[i + 2], px[i + 3]};
  }

  // Bounds of the pixels with any alpha inside [x0, x1) x [y0, y1).
  Ink ink(const std::vector<std::uint8_t>& px, int x0, int y0, int x1, int y1) const {
    Ink b;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (at(px, x, y)[3] == 0) continue;
        b.left = std::min(b.left, x);
        b.top = std::min(b.top, y);
        b.right = std::max(b.right, x);
        b.bottom = std::max(b.bottom, y);
      }
    }
    return b;
  }

  std::optional<gfx::GpuContext> gpu_;
  int width_ = 0;
};

TEST_F(DebugOverlayGl, SectionsCycleRedGreenBlueAtTheirOpacity) {
  const struct {
    float opacity;
    std::uint8_t alpha;
  } table[] = {{0.25f, 63}, {2.0f, 255}, {-1.0f, 0}};
  for (const auto& row : table) {
    DebugEntries entries;
    entries.show_sections = true;
    entries.section_opacity = row.opacity;
    entries.font_size = 8;
    entries.outline_width = 2;
    entries.sections = {{0, 0, 200, 200}, {200, 0, 400, 200}, {0, 200, 200, 400}, {200, 200, 400, 400}};
    const auto px = draw(400, 400, entries);
    const std::uint8_t a = row.alpha;
    // Corners of each section, away from the centred labels.
    EXPECT_EQ(at(px, 5, 5), (std::array<std::uint8_t, 4>{a, 0, 0, a})) << row.opacity;
    EXPECT_EQ(at(px, 205, 5), (std::array<std::uint8_t, 4>{0, a, 0, a})) << row.opacity;
    EXPECT_EQ(at(px, 5, 205), (std::array<std::uint8_t, 4>{0, 0, a, a})) << row.opacity;
    EXPECT_EQ(at(px, 205, 205), (std::array<std::uint8_t, 4>{a, 0, 0, a})) << row.opacity;
    // The label sits in the middle of its section, drawn opaque.
    if (a < 255) {
      EXPECT_TRUE(ink(px, 60, 80, 140, 110).any());
      bool opaque_label = false;
      for (int y = 80; y < 110; ++y) {
        for (int x = 60; x < 140; ++x) opaque_label |= at(px, x, y)[3] == 255;
      }
      EXPECT_TRUE(opaque_label) << row.opacity;
    }
  }
}

TEST_F(DebugOverlayGl, LogoInEachCorner) {
  // 1024 x 1024: scale 1, so the logo is 40 pixels at 16 from the edges.
  const struct {
    ScreenCorner corner;
    int left, top;
  } table[] = {{ScreenCorner::TopLeft, 16, 16},
               {ScreenCorner::TopRight, 1024 - 16 - 40, 16},
               {ScreenCorner::BottomLeft, 16, 1024 - 16 - 40},
               {ScreenCorner::BottomRight, 1024 - 16 - 40, 1024 - 16 - 40}};
  for (const auto& row : table) {
    DebugEntries entries;
    entries.show_logo = true;
    entries.logo_corner = row.corner;
    entries.logo_size = 40;
    entries.logo_margin = 16;
    entries.logo_opacity = 0.6f;
    const auto px = draw(1024, 1024, entries);
    const Ink logo = ink(px, 0, 0, 1024, 1024);
    ASSERT_TRUE(logo.any());
    EXPECT_GE(logo.left, row.left);
    EXPECT_GE(logo.top, row.top);
    EXPECT_LE(logo.right, row.left + 39);
    EXPECT_LE(logo.bottom, row.top + 39);
    // The logo's opaque middle shows at opacity 0.6.
    EXPECT_EQ(at(px, row.left + 20, row.top + 20)[3], 153);
  }
}

TEST_F(DebugOverlayGl, TextLinesStackFromTheirCorners) {
  DebugEntries entries;
  entries.font_size = 8;
  entries.outline_width = 2;
  entries.text_margin = 5;
  entries.text_lines = {{"I", ScreenCorner::BottomLeft},
                        {"WWWW", ScreenCorner::BottomLeft},
                        {"II", ScreenCorner::BottomLeft},
                        {"WW", ScreenCorner::TopLeft},
                        {"WW", ScreenCorner::TopRight}};
  const auto px = draw(1024, 1024, entries);

  // Bottom-left: three bands, the first line lowest, each line as wide as its text.
  std::vector<Ink> bands;
  Ink band;
  for (int y = 1023; y >= 900; --y) {
    const Ink row = ink(px, 0, y, 300, y + 1);
    if (row.any()) {
      band.left = std::min(band.left, row.left);
      band.right = std::max(band.right, row.right);
      band.top = y;
      band.bottom = std::max(band.bottom, y);
    } else if (band.any()) {
      bands.push_back(band);
      band = Ink{};
    }
  }
  ASSERT_EQ(bands.size(), 3u);
  const auto width = [](const Ink& b) { return b.right - b.left; };
  EXPECT_LT(width(bands[0]), width(bands[2]));  // "I" below "II"
  EXPECT_LT(width(bands[2]), width(bands[1]));  // "WWWW" the widest, in the middle
  EXPECT_NEAR(bands[0].bottom, 1024 - 5, 2);    // baseline at the margin; the outline reaches a pixel below
  EXPECT_NEAR(bands[0].left, 5, 2);

  // Top: the right-aligned line is level with the left one and ends at the margin.
  const Ink top_left = ink(px, 0, 0, 512, 100);
  const Ink top_right = ink(px, 512, 0, 1024, 100);
  ASSERT_TRUE(top_left.any() && top_right.any());
  EXPECT_EQ(top_left.top, top_right.top);
  EXPECT_EQ(top_left.bottom, top_right.bottom);
  EXPECT_NEAR(top_right.right, 1024 - 5, 2);
  EXPECT_NEAR(top_left.left, 5, 2);
}

TEST_F(DebugOverlayGl, EverythingOffDrawsNothing) {
  const auto px = draw(64, 64, DebugEntries{});
  EXPECT_FALSE(ink(px, 0, 0, 64, 64).any());
}

}  // namespace
}  // namespace quenvara::censoring
