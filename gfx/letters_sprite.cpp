#include "gfx/letters_sprite.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "gfx/blur.hpp"
#include "gfx/gpu.hpp"
#include "gfx/image.hpp"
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

// Source-over at the canvas pixel `at`, on a canvas moved by whole pixels
// at most: only the bands are shaded (beyond them the pixels are
// transparent and the draw would leave what lies there).
void draw_sprite(Canvas& canvas, const detail::LettersSprite& sprite, IPoint at) {
  const ImagePtr image = Image::make_from_texture(sprite.texture, AlphaType::Premul);
  const int x = at.x + sprite.bounds.left, y = at.y + sprite.bounds.top;
  const auto draw = [&] { canvas.draw_image(image, float(x), float(y)); };
  if (sprite.bands.empty()) return draw();
  std::vector<IRect> device;
  try {
    device.reserve(sprite.bands.size());
    const int dx = x + int(canvas.total_matrix().tx), dy = y + int(canvas.total_matrix().ty);
    for (const IRect& band : sprite.bands) {
      device.push_back(IRect{band.left + dx, band.top + dy, band.right + dx, band.bottom + dy});
    }
  } catch (const std::bad_alloc&) {
    return draw();
  }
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
  const size_t bytes = size_t(bounds.width()) * size_t(bounds.height()) * 4 + full.size();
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
    const size_t total = bytes + bands.size() * sizeof(IRect);
    keep_sprite(cache, detail::LettersSprite{hash, std::move(full), hold, texture, bounds, std::move(bands), total});
  } catch (const std::bad_alloc&) {
    return draw_here();
  }
  draw_sprite(canvas, cache.kept.front(), at);
  return true;
}

}  // namespace gfx
