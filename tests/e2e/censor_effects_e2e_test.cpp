// The box, sticker, splatter and glitch censors as a user sees them: the
// program runs on a full-HD desktop, a front end pushes a preset (and a
// sticker collection), and the red square the detector reports is censored
// on screen by that effect, never by the plain black boxes painted when a
// censor fails.
#include <gtest/gtest.h>
#include <map>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gfx/codec.hpp"
#include "gfx/types.hpp"
#include "quenvara_process.hpp"

namespace quenvara::testing {
namespace {

constexpr std::uint32_t kBackdrop = 0x1020e0;
constexpr std::uint32_t kRed = 0xff0000;  // reported as an exposed female breast
const ScreenRect kSquare{760, 420, 240, 200};

bool is(std::uint32_t c, std::uint32_t want, int tolerance = 8) {
  for (int shift : {0, 8, 16}) {
    const int a = int((c >> shift) & 0xff), b = int((want >> shift) & 0xff);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

std::size_t count_of(const Picture& p, const ScreenRect& r, std::uint32_t want) {
  return p.count(r, [want](std::uint32_t c) { return is(c, want); });
}

// Bytes written as protobuf text: every byte octal-escaped.
std::string text_bytes(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char buf[5];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "\\%03o", b);
    out += buf;
  }
  return out;
}

class CensorEffectsE2e : public ::testing::Test {
 protected:
  // Starts the program over the backdrop and the red square, pushes the
  // update and waits until `censored` holds for the square's surroundings.
  void run(const std::string& update, const std::function<bool(const Picture&)>& censored) {
    StillWindow backdrop(desktop_, {0, 0, Desktop::kWidth, Desktop::kHeight}, kBackdrop);
    StillWindow square(desktop_, kSquare, kRed);
    QuenvaraProcess program(desktop_);
    ASSERT_TRUE(program.wait_ready()) << program.diagnostics();
    FrontEnd(program.api_port()).push_update(update);
    const ScreenRect around{kSquare.x - 100, kSquare.y - 120, kSquare.width + 200, kSquare.height + 220};
    const auto took = wait_until([&] {
      const Picture p = desktop_.read_screen(around);
      return censored(p);
    });
    if (!took) {
      // What the screen shows instead: its main colours and their pixel counts.
      const Picture p = desktop_.read_screen(around);
      std::map<std::uint32_t, int> colours;
      for (std::uint32_t c : p.pixels) ++colours[c];
      std::string main_colours;
      for (const auto& [c, n] : colours) {
        if (n > 500) main_colours += std::to_string(c) + ": " + std::to_string(n) + " ";
      }
      ADD_FAILURE() << "screen colours " << main_colours;
    }
    ASSERT_TRUE(took) << program.diagnostics();
    EXPECT_TRUE(holds_over_a_second(desktop_, around, censored, 5,
                                    std::filesystem::temp_directory_path() / "censor_effects_failure.ppm"))
        << program.diagnostics();
    EXPECT_TRUE(program.error_lines().empty()) << program.diagnostics();
    EXPECT_EQ(program.stop(), 0) << program.diagnostics();
  }

  Desktop desktop_;
};

// In the read-back rectangle `around`, the square lies at (100, 120).
constexpr ScreenRect kInner{100, 120, 240, 200};

TEST_F(CensorEffectsE2e, BoxDrawsAnOutlineAndANameLabelAroundTheSquare) {
  run(R"(config_update { modified_config {
        censor_type: "box"
        box_configuration {
          presets { name: "e2e" config { scale: 1 display: 1 font_size: 2 font_color: "#FFFFFF"
                                         fill_color: "#000000" border_color: "#00FF00" } }
        } } })",
      [](const Picture& p) {
        // Filled black inside, a green outline along the edges (4 pixels at
        // full HD, give or take the detector's few pixels), and a green
        // label with white text above the top edge.
        const bool filled = count_of(p, {140, 160, 160, 120}, 0x000000) == 160u * 120u;
        const bool left_edge = count_of(p, {88, 160, 24, 120}, 0x00ff00) >= 4u * 120u;
        const bool right_edge = count_of(p, {328, 160, 24, 120}, 0x00ff00) >= 4u * 120u;
        const bool label = count_of(p, {150, 40, 140, 72}, 0x00ff00) > 1500u &&
                           count_of(p, {150, 40, 140, 72}, 0xffffff) > 50u;
        const bool no_red = count_of(p, kInner, kRed) == 0u;
        return filled && left_edge && right_edge && label && no_red;
      });
}

TEST_F(CensorEffectsE2e, StickerCoversTheSquareWithTheStickersPixels) {
  // A 16 x 16 sticker of blue and yellow quarters.
  std::vector<std::uint8_t> rgba(16 * 16 * 4);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const bool blue = (x < 8) == (y < 8);
      std::uint8_t* q = &rgba[std::size_t(y * 16 + x) * 4];
      q[0] = blue ? 0 : 255;
      q[1] = blue ? 0 : 255;
      q[2] = blue ? 255 : 0;
      q[3] = 255;
    }
  }
  const auto png = gfx::encode_png(gfx::ImageInfo::make_rgba_premul(16, 16), rgba.data(), 16 * 4);
  ASSERT_TRUE(png.ok());
  run(R"(sticker_collections_update { added { name: "e2e" sticker_collection { name: "e2e"
        stickers { name: "quarters" img: ")" + text_bytes(*png) + R"(" width: 16 height: 16 scale: 1 chance: 1
                   classes: 4 } } } }
      config_update { modified_config {
        censor_type: "sticker"
        sticker_configuration { presets { name: "e2e" config { scale: 1 enabled_sources: "e2e" } } }
      } })",
      [](const Picture& p) {
        // Covering: the square shows the sticker, blue and yellow, except at
        // most a pixel or two along its edges where the detector's box may
        // fall short of the square.
        return count_of(p, kInner, kRed) < 1000u && count_of(p, {110, 130, 220, 180}, kRed) == 0u &&
               count_of(p, kInner, 0x0000ff) > 15000u && count_of(p, kInner, 0xffff00) > 15000u;
      });
}

TEST_F(CensorEffectsE2e, SplatterCoversTheSquareWithPoolColouredSplats) {
  run(R"(config_update { modified_config {
        censor_type: "splatter"
        splatter_configuration { presets { name: "e2e" config {
          scale: 1 color_mode: 1 color_pool { color: "#FF00FF" weight: 1 } opacity: 1 centering: 1 size: 2
          amount: 12 sub_size: 1 sub_amount: 2 recursions: 1 } } }
      } })",
      [](const Picture& p) {
        return count_of(p, kInner, 0xff00ff) > 240u * 200u / 2 &&
               count_of(p, {140, 160, 160, 120}, kRed) < 160u * 120u / 10;
      });
}

TEST_F(CensorEffectsE2e, GlitchPanelsCoverTheSquare) {
  run(R"(config_update { modified_config {
        censor_type: "glitch"
        glitch_configuration { presets { name: "e2e" config {
          scale: 1 ty: 1 multiple_panels_amount: 2 multiple_panels_min_size: 1 multiple_panels_max_size: 1
          multiple_panels_scatter: 0 multiple_panels_split_chance: 0
          multiple_panels_gradient { color: "#00FFFF" offset: 0 } } } }
      } })",
      [](const Picture& p) {
        return count_of(p, kInner, kRed) < 240u * 4 && count_of(p, {110, 130, 220, 180}, 0x00ffff) == 220u * 180u;
      });
}

}  // namespace
}  // namespace quenvara::testing
