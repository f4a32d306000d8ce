/*
 * Loads fonts through FreeType and turns UTF-8 text into glyph ids, advances, ink bounds and
 * outlines. A Typeface owns the font bytes and its own FreeType library and face. Every FreeType
 * call it makes runs under the typeface's mutex, and each glyph's outline and ink box are decoded
 * once into a cache. Font maps font units (y up) into the baseline frame (y down) through size /
 * units_per_em, a horizontal scale and a skew. measure_text and text_path advance the pen the same
 * way, so bounds and outlines line up.
 */
#include "gfx/text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H
#include FT_TRUETYPE_TABLES_H
#include FT_ADVANCES_H

#include <algorithm>

namespace gfx {

// Each typeface has its own FreeType library, so typefaces on different
// threads never share FreeType state.
struct Typeface::Face {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  // The face is released before the FreeType library that created it.
  ~Face() {
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

namespace {

// Adapts FreeType's outline callbacks to Path calls, passing the coordinates in font units as
// loaded; returning 0 lets the decomposition continue.
struct Decomposer {
  Path* path;
  static int move(const FT_Vector* to, void* user) {
    static_cast<Decomposer*>(user)->path->move_to(float(to->x), float(to->y));
    return 0;
  }
  static int line(const FT_Vector* to, void* user) {
    static_cast<Decomposer*>(user)->path->line_to(float(to->x), float(to->y));
    return 0;
  }
  static int conic(const FT_Vector* c, const FT_Vector* to, void* user) {
    static_cast<Decomposer*>(user)->path->quad_to(float(c->x), float(c->y), float(to->x), float(to->y));
    return 0;
  }
  static int cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    static_cast<Decomposer*>(user)->path->cubic_to(float(c1->x), float(c1->y), float(c2->x), float(c2->y),
                                                   float(to->x), float(to->y));
    return 0;
  }
};

// Next code point of UTF-8 text; malformed sequences give U+FFFD and skip one byte.
char32_t next_code_point(std::string_view s, size_t& i) {
  // Expects i < s.size(). Example: bytes C3 A9 give n = 1 and cp = 0x03, then (0x03 << 6) | 0x29 =
  // 0xE9, with i advanced by 2. The overlong C0 80 decodes to 0, which is below 0x80, so it yields
  // U+FFFD and advances one byte; the lone 0x80 then yields a second U+FFFD.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = byte(i);
  int n = 0;
  char32_t cp = 0;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    n = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= n; ++k) {
    // A sequence cut off by the end of the text counts as malformed, just as a byte that is not a
    // continuation byte does.
    if (i + size_t(k) >= s.size() || (byte(i + size_t(k)) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + size_t(k)) & 0x3F);
  }
  static constexpr char32_t min_for_length[4] = {0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values past U+10FFFF and surrogate halves.
  if (cp < min_for_length[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += size_t(n) + 1;
  return cp;
}

}  // namespace

// Each early return destroys the partly built Face, freeing whatever FreeType had set up. FreeType
// keeps bytes.data(); moving the vector into the Typeface keeps that same buffer alive.
TypefacePtr Typeface::make_from_data(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return nullptr;
  auto face = std::make_unique<Face>();
  if (FT_Init_FreeType(&face->library) != 0) return nullptr;
  if (FT_New_Memory_Face(face->library, bytes.data(), FT_Long(bytes.size()), 0, &face->face) != 0) return nullptr;
  if (!FT_IS_SCALABLE(face->face)) return nullptr;
  FT_Select_Charmap(face->face, FT_ENCODING_UNICODE);
  return TypefacePtr(new Typeface(std::move(bytes), std::move(face)));
}

// Style is taken first from FreeType's bold and italic flags. The OS/2 table then overrides it
// where present, with values out of range ignored and the oblique bit taking precedence over the
// italic bit. A units-per-em of 0 becomes 1000, which keeps Font::scale from dividing by zero.
Typeface::Typeface(std::vector<uint8_t> bytes, std::unique_ptr<Face> face)
    : bytes_(std::move(bytes)), face_(std::move(face)) {
  FT_Face f = face_->face;
  family_ = f->family_name != nullptr ? f->family_name : "";
  units_per_em_ = f->units_per_EM > 0 ? f->units_per_EM : 1000;
  ascender_ = f->ascender;
  descender_ = f->descender;
  if (f->style_flags & FT_STYLE_FLAG_BOLD) style_.weight = 700;
  if (f->style_flags & FT_STYLE_FLAG_ITALIC) style_.slant = FontStyle::Slant::Italic;
  if (const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2)); os2 != nullptr) {
    if (os2->usWeightClass >= 1 && os2->usWeightClass <= 1000) style_.weight = os2->usWeightClass;
    if (os2->usWidthClass >= 1 && os2->usWidthClass <= 9) style_.width = os2->usWidthClass;
    if (os2->fsSelection & (1u << 9)) {
      style_.slant = FontStyle::Slant::Oblique;
    } else if (os2->fsSelection & 1u) {
      style_.slant = FontStyle::Slant::Italic;
    }
  }
}

Typeface::~Typeface() = default;

// Glyph ids above 0xFFFF cannot fit uint16_t and are reported as 0, the missing glyph.
uint16_t Typeface::glyph_for(char32_t code_point) const {
  const std::lock_guard lock(mutex_);
  const FT_UInt g = FT_Get_Char_Index(face_->face, FT_ULong(code_point));
  return g <= 0xFFFF ? uint16_t(g) : 0;
}

// FT_LOAD_NO_SCALE gives the advance in font units; a failed lookup gives 0.
int Typeface::advance_units(uint16_t glyph) const {
  FT_Fixed advance = 0;
  const std::lock_guard lock(mutex_);
  if (FT_Get_Advance(face_->face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING, &advance) != 0) return 0;
  return int(advance);
}

// Glyphs that fail to load, are not outlines or have no points are cached too, with an empty
// outline and no ink, so they are not loaded again. The returned reference outlives the lock
// because unordered_map nodes never move.
const Typeface::GlyphData& Typeface::glyph_data(uint16_t glyph) const {
  const std::lock_guard lock(mutex_);
  auto found = glyphs_.find(glyph);
  if (found != glyphs_.end()) return found->second;
  GlyphData data;
  FT_Face f = face_->face;
  // Loading without scaling, hinting, bitmaps or the face transform gives the raw outline in font
  // units; a bitmap-only glyph fails the format check and stays blank.
  if (FT_Load_Glyph(f, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP | FT_LOAD_IGNORE_TRANSFORM) ==
          0 &&
      f->glyph->format == FT_GLYPH_FORMAT_OUTLINE && f->glyph->outline.n_points > 0) {
    Decomposer d{&data.outline};
    FT_Outline_Funcs funcs{};
    funcs.move_to = Decomposer::move;
    funcs.line_to = Decomposer::line;
    funcs.conic_to = Decomposer::conic;
    funcs.cubic_to = Decomposer::cubic;
    FT_Outline_Decompose(&f->glyph->outline, &funcs, &d);
    data.outline.close();
    data.outline.set_fill_type(f->glyph->outline.flags & FT_OUTLINE_EVEN_ODD_FILL ? PathFillType::EvenOdd
                                                                                  : PathFillType::Winding);
    FT_BBox box;
    // FT_Outline_Get_BBox gives the exact extent of the curves, not the box of their control
    // points.
    if (FT_Outline_Get_BBox(&f->glyph->outline, &box) == 0) {
      data.ink = Rect::from_ltrb(float(box.xMin), float(box.yMin), float(box.xMax), float(box.yMax));
      data.has_ink = true;
    }
  }
  return glyphs_.emplace(glyph, std::move(data)).first->second;
}

const Path& Typeface::outline_units(uint16_t glyph) const { return glyph_data(glyph).outline; }

bool Typeface::ink_bounds_units(uint16_t glyph, Rect& bounds) const {
  const GlyphData& d = glyph_data(glyph);
  bounds = d.ink;
  return d.has_ink;
}

// Example: size 12 with 2048 units per em gives 12 / 2048 ≈ 0.00586 pixels per unit; with no
// typeface the scale is 0.
float Font::scale() const { return typeface_ ? size_ / float(typeface_->units_per_em()) : 0; }

std::vector<uint16_t> Font::text_to_glyphs(std::string_view utf8) const {
  std::vector<uint16_t> glyphs;
  if (!typeface_) return glyphs;
  // Each code point costs one locked character-map lookup.
  for (size_t i = 0; i < utf8.size();) glyphs.push_back(typeface_->glyph_for(next_code_point(utf8, i)));
  return glyphs;
}

std::vector<float> Font::glyph_advances(const std::vector<uint16_t>& glyphs) const {
  std::vector<float> out;
  out.reserve(glyphs.size());
  const float s = scale() * scale_x_;
  // Without a typeface every advance is 0, but the output still has one entry per glyph.
  for (uint16_t g : glyphs) out.push_back(typeface_ ? float(typeface_->advance_units(g)) * s : 0);
  return out;
}

// typeface_ is not checked inside the loop: when it is null, text_to_glyphs returns no glyphs, so
// the loop never runs and the result is 0 with empty bounds.
float Font::measure_text(std::string_view utf8, Rect* bounds) const {
  const std::vector<uint16_t> glyphs = text_to_glyphs(utf8);
  const float s = scale();
  float pen = 0;
  bool any = false;
  Rect total;
  for (uint16_t g : glyphs) {
    Rect ink;
    if (typeface_->ink_bounds_units(g, ink)) {
      // Font units (y up) to the baseline's frame (y down), through scale and skew.
      const float top = -ink.bottom * s, bottom = -ink.top * s;
      float left = ink.left * s * scale_x_, right = ink.right * s * scale_x_;
      // The skew shifts x by skew_x × y in the y-down frame. Example: with skew -0.25, top -8 and
      // bottom 2, the shifts are 2 and -0.5, so left moves by -0.5 and right by 2.
      left += std::min(skew_x_ * top, skew_x_ * bottom);
      right += std::max(skew_x_ * top, skew_x_ * bottom);
      const Rect r = Rect::from_ltrb(pen + left, top, pen + right, bottom);
      if (!any) {
        total = r;
        any = true;
      } else {
        total = Rect::from_ltrb(std::min(total.left, r.left), std::min(total.top, r.top),
                                std::max(total.right, r.right), std::max(total.bottom, r.bottom));
      }
    }
    pen += float(typeface_->advance_units(g)) * s * scale_x_;
  }
  if (bounds != nullptr) *bounds = any ? total : Rect{};
  return pen;
}

// Each outline is flipped to y down (sy = -s), scaled, skewed and placed at the pen on the
// baseline y. Blank glyphs add nothing but still advance the pen.
Path Font::text_path(std::string_view utf8, float x, float y) const {
  Path path;
  if (!typeface_) return path;
  const float s = scale();
  float pen = x;
  for (uint16_t g : text_to_glyphs(utf8)) {
    const Path& outline = typeface_->outline_units(g);
    if (!outline.is_empty()) {
      Matrix m;
      m.sx = s * scale_x_;
      m.kx = -skew_x_ * s;
      m.sy = -s;
      m.tx = pen;
      m.ty = y;
      path.add_path(outline, &m);
    }
    pen += float(typeface_->advance_units(g)) * s * scale_x_;
  }
  return path;
}

FontMetrics Font::metrics() const {
  if (!typeface_) return {};
  // Negation turns the font's upward ascender and downward (usually negative) descender into the
  // y-down convention. Example: ascender 1900, descender -500, 2048 units per em and size 20 give
  // ascent ≈ -18.55 and descent ≈ 4.88.
  return {-float(typeface_->ascender_units()) * scale(), -float(typeface_->descender_units()) * scale()};
}

}  // namespace gfx
