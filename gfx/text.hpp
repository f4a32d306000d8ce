#pragma once
// Typefaces from font bytes (FreeType, face 0) and fonts: glyphs by the
// character map with their advances, no shaping and no kerning, no hinting,
// unrounded (subpixel) positions and linear metrics. A typeface may be shared
// between threads (its FreeType face and glyph cache are guarded by a lock:
// fonts are prepared off the painting thread and drawn on it); a Font value
// is used on one thread at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gfx/path.hpp"
#include "gfx/types.hpp"

namespace gfx {

struct FontStyle {
  enum class Slant : uint8_t { Upright, Italic, Oblique };
  int weight = 400;  // 100 (thin) to 900 (black); 400 normal, 700 bold
  int width = 5;     // 1 (ultra condensed) to 9 (ultra expanded); 5 normal
  Slant slant = Slant::Upright;

  static constexpr FontStyle normal() { return {}; }
  static constexpr FontStyle bold() { return {700, 5, Slant::Upright}; }
  static constexpr FontStyle italic() { return {400, 5, Slant::Italic}; }
  friend constexpr bool operator==(const FontStyle&, const FontStyle&) = default;
};

class Typeface;
using TypefacePtr = std::shared_ptr<const Typeface>;

class Typeface {
 public:
  // Null when the bytes are not a scalable font FreeType can open.
  static TypefacePtr make_from_data(std::vector<uint8_t> bytes);
  ~Typeface();
  Typeface(const Typeface&) = delete;
  Typeface& operator=(const Typeface&) = delete;

  // The family name as the font declares it.
  const std::string& family_name() const { return family_; }
  FontStyle style() const { return style_; }
  int units_per_em() const { return units_per_em_; }
  // Glyph of a code point by the character map; 0 (the missing glyph) when absent.
  uint16_t glyph_for(char32_t code_point) const;
  // Advance in font units.
  int advance_units(uint16_t glyph) const;
  // Outline in font units, y up; empty for a blank glyph.
  const Path& outline_units(uint16_t glyph) const;
  // Exact ink bounds in font units (y up); false for a blank glyph.
  bool ink_bounds_units(uint16_t glyph, Rect& bounds) const;
  int ascender_units() const { return ascender_; }
  int descender_units() const { return descender_; }
  // The font file's size in bytes (kept for the life of the typeface).
  size_t data_size() const { return bytes_.size(); }

 private:
  struct Face;
  Typeface(std::vector<uint8_t> bytes, std::unique_ptr<Face> face);
  std::vector<uint8_t> bytes_;  // FreeType reads the face from these: declared first, freed last
  std::unique_ptr<Face> face_;
  std::string family_;
  FontStyle style_;
  int units_per_em_ = 1000;
  int ascender_ = 0, descender_ = 0;
  struct GlyphData {
    Path outline;
    Rect ink;
    bool has_ink = false;
  };
  const GlyphData& glyph_data(uint16_t glyph) const;
  // Guards the face and the cache; cached entries never move or go, so a
  // reference into the cache stays valid without it.
  mutable std::mutex mutex_;
  mutable std::unordered_map<uint16_t, GlyphData> glyphs_;
};

struct FontMetrics {
  float ascent = 0;   // negative: above the baseline
  float descent = 0;  // positive: below it
};

class Font {
 public:
  Font() = default;
  Font(TypefacePtr typeface, float size) : typeface_(std::move(typeface)) { set_size(size); }

  const TypefacePtr& typeface() const { return typeface_; }
  float size() const { return size_; }
  // Negative and NaN sizes are ignored.
  void set_size(float size) {
    if (size >= 0) size_ = size;
  }
  float scale_x() const { return scale_x_; }
  void set_scale_x(float scale) { scale_x_ = scale; }
  float skew_x() const { return skew_x_; }
  void set_skew_x(float skew) { skew_x_ = skew; }
  // Kept for the vocabulary: outlines are never hinted or snapped and
  // positions never rounded, whatever these say.
  bool is_subpixel() const { return subpixel_; }
  void set_subpixel(bool on) { subpixel_ = on; }
  bool is_linear_metrics() const { return linear_metrics_; }
  void set_linear_metrics(bool on) { linear_metrics_ = on; }
  bool is_baseline_snap() const { return baseline_snap_; }
  void set_baseline_snap(bool on) { baseline_snap_ = on; }

  // Glyphs of UTF-8 text, one per code point (invalid bytes count as U+FFFD).
  std::vector<uint16_t> text_to_glyphs(std::string_view utf8) const;
  // Horizontal advance of the text; `bounds` receives the tight ink bounds
  // relative to the baseline origin (empty when nothing is inked).
  float measure_text(std::string_view utf8, Rect* bounds = nullptr) const;
  std::vector<float> glyph_advances(const std::vector<uint16_t>& glyphs) const;
  // Outlines of the text with its baseline starting at (x, y).
  Path text_path(std::string_view utf8, float x, float y) const;
  FontMetrics metrics() const;

 private:
  float scale() const;
  TypefacePtr typeface_;
  float size_ = 12;
  float scale_x_ = 1;
  float skew_x_ = 0;
  bool subpixel_ = false;
  bool linear_metrics_ = false;
  bool baseline_snap_ = true;
};

}  // namespace gfx
