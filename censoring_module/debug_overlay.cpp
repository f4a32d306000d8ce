/*
 * Paints the debug overlays onto a surface: translucent coloured section rectangles with centred
 * labels, the embedded logo in one corner, and outlined white text lines stacked in the four
 * corners. Every size in DebugEntries is multiplied by overlay_scale, which comes from the
 * surface's width plus height, and each text step builds its font through overlay_font from the
 * shared font store. paint_debug_entries runs the three steps in that order, so later ones draw
 * over earlier ones, and only the logo step can fail. draw_outlined is shared by section labels
 * and text lines and leaves the paint in fill style.
 */
#include "censoring_module/debug_overlay.hpp"

#include <array>
#include <cmath>
#include <string>

#include "assets/assets.hpp"
#include "censoring_module/font_store.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "gfx/surface.hpp"
#include "gfx/text.hpp"
#include "util/numeric.hpp"

namespace quenvara::censoring {
namespace {

constexpr std::array<gfx::Color, 3> kSectionColors = {gfx::COLOR_RED, gfx::COLOR_GREEN, gfx::COLOR_BLUE};

// Widens to 64 bits before adding so a very large width plus height cannot overflow int; a 1920 x
// 1080 surface gives 3000 * 0.5 / 1024, about 1.465.
float overlay_scale(const gfx::Surface& surface) {
  return static_cast<float>(static_cast<std::int64_t>(surface.width()) + surface.height()) * 0.5f / 1024.0f;
}

gfx::Font overlay_font(float font_size, float scale) {
  gfx::TypefacePtr typeface =
      with_font_store([](FontStore& store) { return match_typeface(store, "Noto Sans", FontStyle::normal()); });
  // Sizes below 5 pixels, including a zero or negative base size, are raised to 5; a NaN product
  // also gives 5 because fmax returns the other operand.
  gfx::Font font(std::move(typeface), std::fmax(font_size * scale, 5.0f));
  font.set_scale_x(1);
  font.set_skew_x(0);
  font.set_subpixel(true);
  font.set_baseline_snap(false);
  font.set_linear_metrics(true);
  return font;
}

// The embedded logo, decoded once per thread on first use. A raster image:
// each GPU context uploads its own texture of it, and that texture goes with
// the context.
const gfx::ImagePtr& logo_image() {
  // Decoded once per thread; a failed decode is cached as null, so paint_logo reports the same
  // error on every later frame of that thread without trying again.
  thread_local const gfx::ImagePtr logo = []() -> gfx::ImagePtr {
    auto decoded = gfx::Image::make_from_encoded(assets::logo_png());
    return decoded.ok() ? std::move(decoded).value() : nullptr;
  }();
  return logo;
}

// Text drawn as a black outline, then filled.
void draw_outlined(gfx::Canvas& canvas, const std::string& text, float x, float y, const gfx::Font& font,
                   float outline_width, gfx::Color fill, gfx::Paint& paint) {
  // Stroking first and filling second lets the fill cover the inner half of the stroke, leaving a
  // black rim of half the outline width around each glyph.
  paint.set_color(gfx::COLOR_BLACK);
  paint.set_style(gfx::Paint::Style::Stroke);
  paint.set_stroke_width(outline_width);
  canvas.draw_string(text, x, y, font, paint);
  paint.set_color(fill);
  paint.set_style(gfx::Paint::Style::Fill);
  canvas.draw_string(text, x, y, font, paint);
}

void paint_sections(gfx::Surface& surface, const DebugEntries& entries) {
  const float s = overlay_scale(surface);
  const gfx::Font font = overlay_font(entries.font_size, s);
  gfx::Canvas& canvas = surface.canvas();
  gfx::Paint paint;
  paint.set_anti_alias(true);
  const std::uint8_t alpha = opacity_alpha(entries.section_opacity);
  for (std::size_t i = 0; i < entries.sections.size(); ++i) {
    const Rect& r = entries.sections[i];
    // Colours cycle red, green, blue, so the fourth section is red again.
    const gfx::Color color = kSectionColors[i % kSectionColors.size()];
    // Style and colour are set again on each pass because draw_outlined changed both while drawing
    // the previous label.
    paint.set_style(gfx::Paint::Style::Fill);
    // Keeps the RGB bytes of the ARGB colour and puts the section alpha in the top byte; the label
    // drawn below uses the same colour fully opaque.
    paint.set_color((color & 0x00FFFFFFu) | (gfx::Color{alpha} << 24));
    canvas.draw_rect(gfx::Rect{r.left, r.top, r.right, r.bottom}, paint);

    const std::string label = "Section " + std::to_string(i + 1);
    gfx::Rect bounds;
    font.measure_text(label, &bounds);
    const float width = r.right - r.left;
    const float height = r.bottom - r.top;
    const float x = r.left + width / 2 - bounds.width() / 2;
    // The label's baseline sits on the rectangle's vertical centre, so the text appears just above
    // the middle; horizontally it is centred by its ink width.
    const float y = r.top + height / 2;
    draw_outlined(canvas, label, x, y, font, entries.outline_width * s, color, paint);
  }
}

Result<void> paint_logo(gfx::Surface& surface, float logo_size, float logo_opacity, float logo_margin,
                        ScreenCorner corner) {
  const gfx::ImagePtr& logo = logo_image();
  // The caller gets this error, and paint_debug_entries returns before the text lines are drawn.
  if (!logo) return Error("Logo image could not be loaded");
  const float surface_w = static_cast<float>(surface.width());
  const float surface_h = static_cast<float>(surface.height());
  const int w0 = logo->width();
  const int h0 = logo->height();
  // A zero-sized image gives no scale to derive, so nothing is drawn and the call still succeeds.
  if (w0 <= 0 || h0 <= 0) return ok();

  const float s = overlay_scale(surface);
  // Scales the longer side to logo_size: a 512 x 256 logo with logo_size 128 on a scale-1 surface
  // gives k = 0.25 and is drawn 128 x 64.
  const float k = logo_size * s / static_cast<float>(std::max(w0, h0));
  const float w = std::fmax(static_cast<float>(w0) * k, 1.0f);  // NaN gives 1
  const float h = std::fmax(static_cast<float>(h0) * k, 1.0f);
  const float m = logo_margin * s;
  const bool left = corner == ScreenCorner::TopLeft || corner == ScreenCorner::BottomLeft;
  const bool top = corner == ScreenCorner::TopLeft || corner == ScreenCorner::TopRight;
  // Right and bottom placements are clamped at 0, so a logo larger than the surface starts at its
  // edge instead of off-screen.
  const float x = left ? m : std::fmax(surface_w - m - w, 0.0f);
  const float y = top ? m : std::fmax(surface_h - m - h, 0.0f);

  gfx::Paint paint;
  paint.set_anti_alias(true);
  // White with the opacity as alpha modulates the image, so the logo is drawn at that opacity.
  paint.set_color(gfx::color_set_argb(opacity_alpha(logo_opacity), 255, 255, 255));
  surface.canvas().draw_image_rect(logo, gfx::Rect::from_wh(static_cast<float>(w0), static_cast<float>(h0)),
                                   gfx::Rect{x, y, x + w, y + h}, gfx::SamplingOptions(gfx::FilterMode::Nearest),
                                   &paint);
  return ok();
}

void paint_debug_text_lines(gfx::Surface& surface, const std::vector<DebugTextLine>& lines, float font_size,
                            float outline_width, float text_margin) {
  const float s = overlay_scale(surface);
  const gfx::Font font = overlay_font(font_size, s);
  gfx::Rect n_bounds;
  // The height of N serves as the line height in every corner.
  font.measure_text("N", &n_bounds);
  const float n = n_bounds.height();
  const float m = text_margin * s;
  const float surface_w = static_cast<float>(surface.width());
  const float surface_h = static_cast<float>(surface.height());
  gfx::Canvas& canvas = surface.canvas();
  gfx::Paint paint;

  for (const ScreenCorner corner :
       {ScreenCorner::TopLeft, ScreenCorner::TopRight, ScreenCorner::BottomLeft, ScreenCorner::BottomRight}) {
    const bool left = corner == ScreenCorner::TopLeft || corner == ScreenCorner::BottomLeft;
    const bool top = corner == ScreenCorner::TopLeft || corner == ScreenCorner::TopRight;
    // Top corners put the first baseline one cap height below the margin; bottom corners start at
    // the margin and climb, so in a bottom corner the first listed line is the lowest. With n = 20
    // and m = 10 on a surface 1000 high, bottom lines sit at 990, 960, 930.
    float y = top ? n + m : surface_h - m;
    for (const DebugTextLine& line : lines) {
      if (line.corner != corner) continue;
      gfx::Rect bounds;
      font.measure_text(line.text, &bounds);
      // Right corners put the ink's right edge margin pixels in from the surface edge.
      const float x = left ? m : surface_w - bounds.width() - m;
      draw_outlined(canvas, line.text, x, y, font, outline_width * s, gfx::COLOR_WHITE, paint);
      y += top ? n + m : -(n + m);
    }
  }
}

}  // namespace

std::uint8_t opacity_alpha(float opacity) {
  const float clamped = std::fmin(std::fmax(opacity, 0.0f), 1.0f);
  return saturating_cast<std::uint8_t>(clamped * 255.0f);
}

Result<void> paint_debug_entries(gfx::Surface& surface, DebugEntries entries) {
  if (entries.show_sections) paint_sections(surface, entries);
  if (entries.show_logo) {
    QV_TRY(paint_logo(surface, entries.logo_size, entries.logo_opacity, entries.logo_margin, entries.logo_corner));
  }
  paint_debug_text_lines(surface, entries.text_lines, entries.font_size, entries.outline_width,
                         entries.text_margin);
  return ok();
}

}  // namespace quenvara::censoring
