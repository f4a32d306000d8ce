// libFuzzer harness: fonts as a front end pushes them, loaded by FreeType and
// used as the text layer uses them (glyph lookup, advances, outlines, ink
// bounds, measuring and outlining a line of text).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gfx/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gfx::TypefacePtr typeface = gfx::Typeface::make_from_data(std::vector<uint8_t>(data, data + size));
  if (!typeface) return 0;
  (void)typeface->family_name();
  (void)typeface->style();
  for (char32_t c : {U'A', U'g', U'0', U' ', U'\u00e9', U'\u4e2d', U'\U0001F600', char32_t(0), char32_t(0x10FFFF)}) {
    const uint16_t glyph = typeface->glyph_for(c);
    (void)typeface->advance_units(glyph);
    (void)typeface->outline_units(glyph);
    gfx::Rect ink;
    (void)typeface->ink_bounds_units(glyph, ink);
  }
  // Glyph ids past the font's own count must be harmless too.
  for (uint16_t glyph : {uint16_t(1), uint16_t(255), uint16_t(65535)}) {
    (void)typeface->outline_units(glyph);
    (void)typeface->advance_units(glyph);
  }
  gfx::Font font(typeface, 24);
  font.set_skew_x(-0.25f);
  font.set_scale_x(1.5f);
  gfx::Rect bounds;
  (void)font.measure_text("CENSORED \xc3\xa9\xe4\xb8\xad \xff", &bounds);
  (void)font.text_path("Hello", 3, 40);
  (void)font.metrics();
  return 0;
}
