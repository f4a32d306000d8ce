#include "gfx/letters_sprite.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "gfx/blur.hpp"
#include "gfx/gpu.hpp"
#include "gfx/image.hpp"
#include "gfx/instanced.hpp"
#include "gfx/mask_filter.hpp"
#include "gfx/raster.hpp"
#include "gfx/surface.hpp"

namespace gfx {
namespace {

// Working surfaces past this side are not made: the letters are drawn the usual way.
constexpr int kMaxSpriteSide = 4096;

bool plain_colour_over(const Paint& paint) {
  return paint.style() == Paint::Style::Fill && !paint.shader() && !paint.image_filter() && !paint.blender() &&
         paint.blend_mode() == BlendMode::SrcOver;
}

template <class T>
void append_bytes(std::vector<uint8_t>& key, const T* data, size_t count) {
  const auto* b = reinterpret_cast<const uint8_t*>(data);
  key.insert(key.end(), b, b + count * sizeof(T));
}

uint64_t hash_bytes(const std::vector<uint8_t>& key) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (uint8_t b : key) h = (h ^ b) * 1099511628211ull;
  return h;
}

bool whole(float v) { return std::floor(v) == v && std::fabs(v) < 16777216.0f; }

detail::LettersSprite* find_sprite(detail::LettersSpriteCache& cache, uint64_t hash, const std::vector<uint8_t>& key) {
  for (size_t i = 0; i < cache.kept.size(); ++i) {
    detail::LettersSprite& s = cache.kept[i];
    if (s.hash != hash || s.key != key) continue;
    if (!s.texture || !s.texture->alive()) {
      cache.bytes -= s.bytes;
      cache.kept.erase(cache.kept.begin() + std::ptrdiff_t(i));
      return nullptr;
    }
    std::rotate(cache.kept.begin(), cache.kept.begin() + std::ptrdiff_t(i), cache.kept.begin() + std::ptrdiff_t(i) + 1);
    return &cache.kept.front();
  }
  return nullptr;
}

// Whether the key came before (and notes that it has now).
bool seen_before(detail::LettersSpriteCache& cache, uint64_t hash) {
  const auto found = std::find(cache.seen.begin(), cache.seen.end(), hash);
  if (found != cache.seen.end()) {
    cache.seen.erase(found);
    return true;
  }
  cache.seen.insert(cache.seen.begin(), hash);
  if (cache.seen.size() > detail::kMaxSeenLettersSprites) cache.seen.pop_back();
  return false;
}

void keep_sprite(detail::LettersSpriteCache& cache, detail::LettersSprite sprite) {
  cache.bytes += sprite.bytes;
  cache.kept.insert(cache.kept.begin(), std::move(sprite));
  while (!cache.kept.empty() &&
         (cache.bytes > detail::kMaxLettersSpriteBytes || cache.kept.size() > detail::kMaxLettersSprites)) {
    cache.bytes -= cache.kept.back().bytes;
    cache.kept.pop_back();
  }
}

// The device pixels of a band of sprite texels drawn at the canvas pixel
// (x, y) on a canvas moved by whole pixels at most.
IRect device_band(const Canvas& canvas, const IRect& band, int x, int y) {
  const int dx = x + int(canvas.total_matrix().tx), dy = y + int(canvas.total_matrix().ty);
  return IRect{band.left + dx, band.top + dy, band.right + dx, band.bottom + dy};
}

// The sprite's bands composed source-over onto the pixels under them here
// and written back in place of a draw: a software GL shades every texel of
// a drawn image, while most of a caption's are transparent and cost nothing
// here. The bands from the first one not written on (all of them when
// nothing was) are left to the caller.
size_t put_sprite_bands(Canvas& canvas, const detail::LettersSprite& sprite, std::span<const IRect> bands, int x,
                        int y) {
  if (sprite.pixels.empty()) return 0;
  const size_t sprite_row = size_t(sprite.bounds.width()) * 4;
  // Kept between draws on the painting thread.
  thread_local std::vector<uint8_t> under;
  size_t done = 0;
  for (const IRect& band : bands) {
    const int32_t w = int32_t(band.width()), h = int32_t(band.height());
    const size_t row_bytes = size_t(w) * 4;
    try {
      under.resize(row_bytes * size_t(h));
    } catch (const std::bad_alloc&) {
      return done;
    }
    const float bx = float(x + band.left), by = float(y + band.top);
    if (!canvas.get_pixels(under.data(), w, h, row_bytes, bx, by)) return done;
    const uint8_t* from = sprite.pixels.data() + size_t(band.top) * sprite_row + size_t(band.left) * 4;
    for (int32_t row = 0; row < h; ++row) {
      compose_premul_over(under.data() + size_t(row) * row_bytes, from + size_t(row) * sprite_row, w);
    }
    if (!canvas.put_pixels(under.data(), w, h, row_bytes, bx, by)) return done;
    ++done;
  }
  return done;
}

// Source-over at the canvas pixel `at`, on a canvas moved by whole pixels
// at most: only the bands are composed or shaded (beyond them the pixels
// are transparent and the draw would leave what lies there).
void draw_sprite(Canvas& canvas, const detail::LettersSprite& sprite, IPoint at) {
  const int x = at.x + sprite.bounds.left, y = at.y + sprite.bounds.top;
  const IRect all = IRect::from_wh(sprite.bounds.width(), sprite.bounds.height());
  const std::span<const IRect> bands = sprite.bands.empty() ? std::span<const IRect>(&all, 1) : sprite.bands;
  const size_t put = put_sprite_bands(canvas, sprite, bands, x, y);
  if (put == bands.size()) return;
  const ImagePtr image = Image::make_from_texture(sprite.texture, AlphaType::Premul);
  const auto draw = [&] { canvas.draw_image(image, float(x), float(y)); };
  if (put == 0 && sprite.bands.empty()) return draw();
  const std::span<const IRect> left = bands.subspan(put);
  std::vector<IRect> device;
  try {
    device.reserve(left.size());
  } catch (const std::bad_alloc&) {
    // Short of memory: the whole image where nothing was written yet (the
    // bands written would be composed twice), else band by band.
    if (put == 0) return draw();
    for (const IRect& band : left) {
      const IRect placed = device_band(canvas, band, x, y);
      canvas.draw_within(std::span<const IRect>(&placed, 1), draw);
    }
    return;
  }
  for (const IRect& band : left) device.push_back(device_band(canvas, band, x, y));
  canvas.draw_within(device, draw);
}

// Bands of rows of the w × h texels that hold every pixel within `reach`
// of the outline's contours; empty (all of them) when they cannot be had.
std::vector<IRect> ink_bands(const Path& path, int reach, int w, int h) {
  constexpr size_t kMaxContours = 4096;
  constexpr int64_t kBandGain = 2048;  // pixels a draw of its own costs to set up
  constexpr size_t kMaxBands = 32;
  try {
    const std::optional<std::vector<Rect>> contours = detail::contour_bounds(path, kMaxContours);
    if (!contours || contours->empty()) return {};
    std::vector<IRect> reached;
    reached.reserve(contours->size());
    for (const Rect& c : *contours) {
      const Rect grown = Rect::from_ltrb(c.left - float(reach), c.top - float(reach), c.right + float(reach),
                                         c.bottom + float(reach));
      if (!grown.is_finite()) return {};
      reached.push_back(grown.round_out());
    }
    return detail::row_bands(reached, IRect{0, 0, w, h}, kBandGain, kMaxBands);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace

void compose_premul_over(uint8_t* under, const uint8_t* over, int32_t n) {
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i full = _mm_set1_epi16(255), half = _mm_set1_epi16(128);
  // Each pixel's d × (255 − a) as target_mul_255 rounds it, plus s; the
  // sum cut at 255 when packed.
  const auto two = [&](__m128i s, __m128i d) {
    const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, 0xFF), 0xFF);
    const __m128i p = _mm_mullo_epi16(d, _mm_sub_epi16(full, a));
    return _mm_add_epi16(s, _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(p, _mm_srli_epi16(p, 8)), half), 8));
  };
  for (; i + 4 <= n; i += 4) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(over + size_t(i) * 4));
    // Transparent texels leave what lies under them.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(s, zero)) == 0xFFFF) continue;
    __m128i* d = reinterpret_cast<__m128i*>(under + size_t(i) * 4);
    const __m128i u = _mm_loadu_si128(d);
    const __m128i low = two(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(u, zero));
    const __m128i high = two(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(u, zero));
    _mm_storeu_si128(d, _mm_packus_epi16(low, high));
  }
#endif
  for (; i < n; ++i) {
    uint8_t* d = under + size_t(i) * 4;
    const uint8_t* s = over + size_t(i) * 4;
    for (int c = 0; c < 4; ++c) d[c] = uint8_t(std::min<uint32_t>(255, s[c] + target_mul_255(d[c], 255u - s[3])));
  }
}

bool letters_with_shadow_keepable(const Canvas& canvas, const Paint& letters_paint, const Paint& shadow_paint) {
  const MaskFilterPtr& shadow = shadow_paint.mask_filter();
  if (!plain_colour_over(letters_paint) || letters_paint.mask_filter() || !plain_colour_over(shadow_paint) ||
      !shadow || shadow->style() != BlurStyle::Outer ||
      letters_paint.is_anti_alias() != shadow_paint.is_anti_alias() || canvas.clips_to_shape()) {
    return false;
  }
  const Matrix& m = canvas.total_matrix();
  return m.is_translate() && whole(m.tx) && whole(m.ty);
}

bool draw_kept_letters_with_shadow(Canvas& canvas, std::span<const uint8_t> key,
                                   const std::shared_ptr<const void>& hold, IPoint at,
                                   const std::function<std::optional<Path>()>& letters, const Paint& letters_paint,
                                   const Paint& shadow_paint) {
  if (!letters_with_shadow_keepable(canvas, letters_paint, shadow_paint)) return false;
  const float sigma = shadow_paint.mask_filter()->sigma();
  const Color4f l = letters_paint.color4f().premul(), s = shadow_paint.color4f().premul();
  const float numbers[9] = {l.r, l.g, l.b, l.a, s.r, s.g, s.b, s.a, sigma};
  for (float v : numbers) {
    if (!std::isfinite(v)) return false;
  }
  detail::ContextCore* core = canvas.surface().render_target().core();
  if (core == nullptr || !core->alive) return false;

  std::vector<uint8_t> full;
  uint64_t hash = 0;
  try {
    full.assign(key.begin(), key.end());
    append_bytes(full, numbers, 9);
    full.push_back(uint8_t(letters_paint.is_anti_alias()));
    hash = hash_bytes(full);
  } catch (const std::bad_alloc&) {
    return false;
  }
  detail::LettersSpriteCache& cache = core->letters_sprites;
  if (const detail::LettersSprite* sprite = find_sprite(cache, hash, full)) {
    draw_sprite(canvas, *sprite, at);
    return true;
  }

  const std::optional<Path> path = letters();
  if (!path) return false;
  // Drawn where it goes, the letters' outline moved by whole pixels.
  const auto draw_here = [&] {
    const int saved = canvas.save();
    canvas.translate(float(at.x), float(at.y));
    canvas.draw_letters_with_shadow(*path, letters_paint, shadow_paint);
    canvas.restore_to_count(saved);
    return true;
  };
  bool again = false;
  try {
    again = seen_before(cache, hash);
  } catch (const std::bad_alloc&) {
    again = false;
  }
  if (!again) return draw_here();

  // Everything the letters and their shadow can touch: the outline's bounds
  // (and a pixel of anti-aliasing) grown by the blur's reach.
  const Rect b = path->bounds();
  if (!b.is_finite() || !(std::fabs(b.left) < 1e6f && std::fabs(b.top) < 1e6f && std::fabs(b.right) < 1e6f &&
                          std::fabs(b.bottom) < 1e6f)) {
    return draw_here();
  }
  const int reach = detail::blur_reach(sigma, false) + 2;
  IRect bounds = b.round_out();
  bounds = IRect{bounds.left - reach, bounds.top - reach, bounds.right + reach, bounds.bottom + reach};
  if (bounds.width() <= 0 || bounds.height() <= 0 || bounds.width() > kMaxSpriteSide ||
      bounds.height() > kMaxSpriteSide) {
    return draw_here();
  }
  // The texture and its texels in memory.
  const size_t bytes = size_t(bounds.width()) * size_t(bounds.height()) * 8 + full.size();
  if (bytes > detail::kMaxLettersSpriteBytes / 4) return draw_here();

  const uint64_t failed = core->failed_allocations;
  quenvara::Result<SurfacePtr> made =
      create_render_surface(canvas, int32_t(bounds.width()), int32_t(bounds.height()), ColorType::RGBA_8888);
  if (!made.ok() || !*made) return draw_here();
  Surface& sprite_surface = **made;
  Canvas& sprite_canvas = sprite_surface.canvas();
  sprite_canvas.translate(float(-bounds.left), float(-bounds.top));
  sprite_canvas.draw_letters_with_shadow(*path, letters_paint, shadow_paint);
  const detail::TexturePtr texture = sprite_surface.render_target().texture();
  if (core->failed_allocations != failed || !texture || !texture->alive()) return draw_here();
  try {
    // The ink of a glyph lies within its contour's bounds and a pixel of
    // anti-aliasing; the shadow reads no farther than the blur's reach.
    Path placed = *path;
    placed.transform(Matrix::translate(float(-bounds.left), float(-bounds.top)));
    std::vector<IRect> bands = ink_bands(placed, detail::blur_reach(sigma, false) + 1, bounds.width(),
                                         bounds.height());
    // The texels in memory too, so that the sprite can be composed where
    // it goes without a draw; read once, when it is kept. Without them it
    // is drawn from the texture.
    std::vector<uint8_t> pixels(size_t(bounds.width()) * size_t(bounds.height()) * 4);
    if (!sprite_surface.read_pixels(ImageInfo::make_rgba_premul(int32_t(bounds.width()), int32_t(bounds.height())),
                                    pixels.data(), size_t(bounds.width()) * 4, 0, 0)) {
      pixels = {};
    }
    const size_t total = bytes + bands.size() * sizeof(IRect);
    keep_sprite(cache, detail::LettersSprite{hash, std::move(full), hold, texture, bounds, std::move(bands),
                                             std::move(pixels), total});
  } catch (const std::bad_alloc&) {
    return draw_here();
  }
  draw_sprite(canvas, cache.kept.front(), at);
  return true;
}

}  // namespace gfx
