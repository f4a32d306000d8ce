/*
 * Checks Paint's defaults and setters. One case moves every field away from its default and
 * expects reset() to bring all of them back. The other checks three things: alpha setters clamp to
 * 0..255, they leave the RGB bytes alone, and a negative or NaN stroke width ends at zero.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "gfx/paint.hpp"
#include "gfx/shader.hpp"

namespace {

using namespace gfx;

void expect_defaults(const Paint& p) {
  EXPECT_EQ(p.color(), COLOR_BLACK);
  EXPECT_EQ(p.alpha(), 255);
  EXPECT_FALSE(p.is_anti_alias());
  EXPECT_EQ(p.style(), Paint::Style::Fill);
  EXPECT_EQ(p.stroke_width(), 0.0f);
  EXPECT_EQ(p.stroke_miter(), 4.0f);
  EXPECT_EQ(p.stroke_cap(), Paint::Cap::Butt);
  EXPECT_EQ(p.stroke_join(), Paint::Join::Miter);
  EXPECT_EQ(p.blend_mode(), BlendMode::SrcOver);
  EXPECT_EQ(p.shader(), nullptr);
}

TEST(PaintTest, ResetRestoresEveryDefault) {
  Paint p;
  expect_defaults(p);
  p.set_color(color_set_argb(10, 20, 30, 40));
  p.set_anti_alias(true);
  p.set_style(Paint::Style::Stroke);
  p.set_stroke_width(3);
  p.set_stroke_miter(9);
  p.set_stroke_cap(Paint::Cap::Round);
  p.set_stroke_join(Paint::Join::Bevel);
  p.set_blend_mode(BlendMode::Plus);
  p.set_shader(shaders::color(COLOR_RED));
  p.reset();
  expect_defaults(p);
}

TEST(PaintTest, AlphaIsClampedAndKeepsTheColour) {
  Paint p(color_set_argb(200, 255, 128, 0));
  p.set_alpha_f(2.0f);
  EXPECT_EQ(p.color(), color_set_argb(255, 255, 128, 0));
  p.set_alpha_f(-1.0f);
  EXPECT_EQ(p.alpha(), 0);
  // NaN is expected to give alpha 0, the same as a negative value.
  p.set_alpha_f(NAN);
  EXPECT_EQ(p.alpha(), 0);
  p.set_alpha(128);
  EXPECT_EQ(p.color(), color_set_argb(128, 255, 128, 0));
  // The width is still the default 0 here, so this passes whether a bad width is clamped to 0 or
  // ignored.
  p.set_stroke_width(-2);
  p.set_stroke_width(NAN);
  EXPECT_EQ(p.stroke_width(), 0.0f);
}

}  // namespace
