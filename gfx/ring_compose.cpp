#include "gfx/ring_compose.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <immintrin.h>
#include <optional>
#include <vector>

#include "gfx/blur.hpp"
#include "gfx/canvas.hpp"
#include "gfx/canvas_internal.hpp"
#include "gfx/gpu.hpp"
#include "gfx/kept_by_key.hpp"
#include "gfx/mesh_raster.hpp"
#include "gfx/paint.hpp"
#include "gfx/surface.hpp"

namespace gfx::detail {
namespace {

struct FetchTable {
  float value[256];
  FetchTable() {
    for (int i = 0; i < 256; ++i) value[i] = float(i) * (1.0f / 255.0f);
  }
};

const float* fetch_table() {
  static const FetchTable table;
  return table.value;
}

// The shader's mix(x, y, t), as the software rasteriser lowers it: the
// step from x towards y, multiplied and added apart (not the
// x * (1 - t) + y * t of the definition, which rounds differently).
inline float mix(float x, float y, float t) { return x + t * (y - x); }

// The two texels along one axis that the bilinear read of pixel i takes
// and the weight of the second, edges clamped (as gfx_blur_scaled).
struct Taps {
  int first, second;
  float weight;
};

Taps taps(int i, int scale, int shift, int size) {
  const float c = (float(i) + 0.5f + float(shift)) / float(scale) - 0.5f;
  const float f = std::floor(c);
  const int at = int(f);
  return {std::clamp(at, 0, size - 1), std::clamp(at + 1, 0, size - 1), c - f};
}

// A pixel's four channels side by side: one vector operation each step.
typedef float Lanes __attribute__((vector_size(16)));
typedef int32_t Ints __attribute__((vector_size(16)));
typedef uint32_t Words __attribute__((vector_size(16)));

inline Lanes splat(float v) { return Lanes{v, v, v, v}; }

// A pixel's bytes as the floats a texel fetch gives (byte × (1 / 255)).
inline Lanes fetched(const uint8_t* p) {
  const Ints bytes{p[0], p[1], p[2], p[3]};
  return __builtin_convertvector(bytes, Lanes) * splat(1.0f / 255.0f);
}

// stored_unorm8 of each lane (a NaN lane fails both compares: 0).
inline Words stored(Lanes v) {
  const Lanes zero = splat(0), one = splat(1), lift = splat(32768.0f);
  v = v > zero ? v : zero;
  v = v < one ? v : one;
  const Lanes lifted = v * splat(255.0f / 256.0f) + lift;
  return __builtin_convertvector(__builtin_convertvector((lifted - lift) * splat(256.0f), Ints), Words);
}

// blend_removed of each lane, into the pixel's bytes.
inline void blend_into(Words source, Words dst, Words removed, uint8_t* out) {
  const Words ab = dst * (Words{255, 255, 255, 255} - removed);
  Words sum = source + ((ab + (ab >> 8) + 128u) >> 8);
  sum = sum > 255u ? Words{255, 255, 255, 255} : sum;
  out[0] = uint8_t(sum[0]);
  out[1] = uint8_t(sum[1]);
  out[2] = uint8_t(sum[2]);
  out[3] = uint8_t(sum[3]);
}

inline Words splat_word(uint32_t v) { return Words{v, v, v, v}; }

// One pixel of the image's Src draw through coverage `cov` over `under`
// (its bytes, and as words in `dst`).
inline void image_pixel(float cov, const uint8_t* texel, const uint8_t under[4], Words dst, uint8_t* out) {
  // No coverage leaves what lay there, full coverage the texel as it is
  // (each byte stored again is itself).
  if (cov == 0.0f) {
    std::copy(under, under + 4, out);
    return;
  }
  if (cov == 1.0f) {
    std::copy(texel, texel + 4, out);
    return;
  }
  const Lanes covs = splat(cov);
  const Words removed = stored(covs);
  blend_into(stored(fetched(texel) * covs), dst, removed, out);
}

thread_local bool ring_avx2_here = true;

bool ring_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && ring_avx2_here;
}

// stored() of eight lanes: the same steps, each rounded alone (AVX2 without
// fused products). max and min give their second operand for a NaN first.
__attribute__((target("avx2"))) inline __m256i stored_avx2(__m256 v) {
  v = _mm256_max_ps(v, _mm256_setzero_ps());
  v = _mm256_min_ps(v, _mm256_set1_ps(1.0f));
  const __m256 lift = _mm256_set1_ps(32768.0f);
  const __m256 lifted = _mm256_add_ps(_mm256_mul_ps(v, _mm256_set1_ps(255.0f / 256.0f)), lift);
  return _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_sub_ps(lifted, lift), _mm256_set1_ps(256.0f)));
}

// image_pixel over a row of w pixels, two a vector where both are soft
// (the others one by one, as image_pixel).
__attribute__((target("avx2"))) void image_row_avx2(const float* coverage, const uint8_t* texels,
                                                    const uint8_t under[4], uint8_t* out, int64_t w) {
  const Words dst{under[0], under[1], under[2], under[3]};
  const __m256i dst8 = _mm256_setr_epi32(under[0], under[1], under[2], under[3], under[0], under[1], under[2],
                                         under[3]);
  const __m256i full = _mm256_set1_epi32(255);
  const __m256 to_float = _mm256_set1_ps(1.0f / 255.0f);
  int64_t x = 0;
  for (; x + 1 < w; x += 2) {
    const float c0 = coverage[x], c1 = coverage[x + 1];
    if (!(c0 > 0.0f && c0 < 1.0f && c1 > 0.0f && c1 < 1.0f)) {
      image_pixel(c0, texels + x * 4, under, dst, out + x * 4);
      image_pixel(c1, texels + x * 4 + 4, under, dst, out + x * 4 + 4);
      continue;
    }
    const __m256 covs = _mm256_setr_ps(c0, c0, c0, c0, c1, c1, c1, c1);
    int64_t pair;
    std::memcpy(&pair, texels + x * 4, 8);
    const __m256 fetched8 =
        _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(pair))), to_float);
    const __m256i source = stored_avx2(_mm256_mul_ps(fetched8, covs));
    const __m256i removed = stored_avx2(covs);
    const __m256i ab = _mm256_mullo_epi32(dst8, _mm256_sub_epi32(full, removed));
    const __m256i scaled = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_add_epi32(ab, _mm256_srli_epi32(ab, 8)), _mm256_set1_epi32(128)), 8);
    const __m256i sum = _mm256_min_epu32(_mm256_add_epi32(source, scaled), full);
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    const int64_t bytes = _mm_cvtsi128_si64(_mm_packus_epi16(words, words));
    std::memcpy(out + x * 4, &bytes, 8);
  }
  for (; x < w; ++x) image_pixel(coverage[x], texels + x * 4, under, dst, out + x * 4);
}

}  // namespace

void set_ring_pixels_avx2(bool enabled) { ring_avx2_here = enabled; }

uint8_t stored_unorm8(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  const float t = v * (255.0f / 256.0f) + 32768.0f;
  return uint8_t((t - 32768.0f) * 256.0f);
}

float fetched_unorm8(uint8_t v) { return fetch_table()[v]; }

bool image_through_blur(const uint8_t* image, size_t image_stride, const IRect& rect, const BlurRead& read,
                        const ClipRead* clip, const uint8_t under[4], uint8_t* out, size_t out_stride) {
  if (read.blur == nullptr || image == nullptr || out == nullptr || rect.is_empty()) return false;
  const CoverageBlur& blur = *read.blur;
  const int64_t w = rect.width(), h = rect.height();
  if (blur.width <= 0 || blur.height <= 0 || blur.scale < 1 ||
      blur.pixels.size() < size_t(blur.width) * size_t(blur.height) || w > 16384 || h > 16384 ||
      image_stride < size_t(w) * 4 || out_stride < size_t(w) * 4) {
    return false;
  }
  if (clip != nullptr && (clip->bytes == nullptr || clip->stride < size_t(std::max<int64_t>(clip->area.width(), 0)))) {
    return false;
  }
  const float* f = fetch_table();
  const bool wide = ring_avx2();
  std::vector<Taps> columns(static_cast<size_t>(w));
  for (int64_t x = 0; x < w; ++x) {
    const int at = int(rect.left + x - read.origin.x);
    columns[size_t(x)] = blur.scale == 1 ? Taps{std::clamp(at, 0, blur.width - 1), 0, 0.0f}
                                         : taps(at, blur.scale, blur.shift, blur.width);
  }
  const Words dst{under[0], under[1], under[2], under[3]};
  std::vector<float> coverage(static_cast<size_t>(w));
  // The bilinear read's inner mixes along a row of the blur, the same for
  // every pixel row that reads it: the last two rows read kept.
  int kept_row[2] = {-1, -1};
  std::vector<float> kept_mixes[2] = {std::vector<float>(size_t(w)), std::vector<float>(size_t(w))};
  const auto mixes = [&](int r, int keep) -> const float* {
    for (int k = 0; k < 2; ++k) {
      if (kept_row[k] == r) return kept_mixes[k].data();
    }
    const int slot = kept_row[0] == keep ? 1 : 0;
    const uint8_t* texels = blur.pixels.data() + size_t(r) * size_t(blur.width);
    float* m = kept_mixes[slot].data();
    for (int64_t x = 0; x < w; ++x) {
      const Taps& col = columns[size_t(x)];
      m[x] = mix(f[texels[col.first]], f[texels[col.second]], col.weight);
    }
    kept_row[slot] = r;
    return m;
  };
  for (int64_t y = 0; y < h; ++y) {
    const int32_t device_y = int32_t(rect.top + y);
    const int at = int(device_y - read.origin.y);
    const Taps row = blur.scale == 1 ? Taps{std::clamp(at, 0, blur.height - 1), 0, 0.0f}
                                     : taps(at, blur.scale, blur.shift, blur.height);
    // The shader's cov: 1, times the blur read, times the clip's texel.
    if (blur.scale == 1) {
      const uint8_t* texels = blur.pixels.data() + size_t(row.first) * size_t(blur.width);
      for (int64_t x = 0; x < w; ++x) coverage[size_t(x)] = 1.0f * f[texels[columns[size_t(x)].first]];
    } else {
      const float* upper = mixes(row.first, -1);
      const float* lower = mixes(row.second, row.first);
      const float weight = row.weight;
      // Four lanes at a time, each the same steps as one alone.
      float* c = coverage.data();
      int64_t x = 0;
      const Lanes weights = splat(weight);
      for (; x + 4 <= w; x += 4) {
        Lanes a, b;
        std::memcpy(&a, upper + x, sizeof a);
        std::memcpy(&b, lower + x, sizeof b);
        const Lanes m = splat(1.0f) * (a + weights * (b - a));
        std::memcpy(c + x, &m, sizeof m);
      }
      for (; x < w; ++x) c[x] = 1.0f * mix(upper[x], lower[x], weight);
    }
    if (clip != nullptr) {
      // The row's columns inside the clip's area read its texels (a byte
      // times 1 / 255, as a fetch gives it); those either side its outside.
      int64_t in_first = 0, in_end = 0;
      if (device_y >= clip->area.top && device_y < clip->area.bottom) {
        in_first = std::clamp<int64_t>(int64_t(clip->area.left) - rect.left, 0, w);
        in_end = std::clamp<int64_t>(int64_t(clip->area.right) - rect.left, in_first, w);
      }
      float* c = coverage.data();
      for (int64_t x = 0; x < in_first; ++x) c[x] *= clip->outside;
      if (in_first < in_end) {
        const uint8_t* texels = clip->bytes + size_t(device_y - clip->area.top) * clip->stride +
                                size_t(rect.left + in_first - clip->area.left);
        float* inside = c + in_first;
        const int64_t n = in_end - in_first;
        int64_t x = 0;
        for (; x + 4 <= n; x += 4) {
          const Ints bytes{texels[x], texels[x + 1], texels[x + 2], texels[x + 3]};
          Lanes v;
          std::memcpy(&v, inside + x, sizeof v);
          v *= __builtin_convertvector(bytes, Lanes) * splat(1.0f / 255.0f);
          std::memcpy(inside + x, &v, sizeof v);
        }
        for (; x < n; ++x) inside[x] *= f[texels[x]];
      }
      for (int64_t x = in_end; x < w; ++x) c[x] *= clip->outside;
    }
    const uint8_t* texels = image + size_t(y) * image_stride;
    uint8_t* o = out + size_t(y) * out_stride;
    if (wide) {
      image_row_avx2(coverage.data(), texels, under, o, w);
      continue;
    }
    for (int64_t x = 0; x < w; ++x) image_pixel(coverage[size_t(x)], texels + x * 4, under, dst, o + x * 4);
  }
  return true;
}

bool colour_over_through_mask(const uint8_t* mask, size_t mask_stride, int w, int h, const Color4f& colour,
                              uint8_t* rgba, size_t rgba_stride) {
  const float src[4] = {colour.r, colour.g, colour.b, colour.a};
  for (float v : src) {
    if (!std::isfinite(v)) return false;
  }
  if (mask == nullptr || rgba == nullptr || w < 0 || h < 0) return false;
  const float* f = fetch_table();
  const Lanes colour_lanes{src[0], src[1], src[2], src[3]};
  // Full coverage of a colour stored opaque removes all that lay there.
  const bool opaque = stored_unorm8(1.0f * src[3]) == 255;
  const Words full = stored(colour_lanes * splat(1.0f));
  const uint8_t full_bytes[4] = {uint8_t(full[0]), uint8_t(full[1]), uint8_t(full[2]), uint8_t(full[3])};
  for (int y = 0; y < h; ++y) {
    const uint8_t* m = mask + size_t(y) * mask_stride;
    uint8_t* p = rgba + size_t(y) * rgba_stride;
    for (int x = 0; x < w; ++x) {
      // Nothing covered leaves the pixel as it is (x × 255 / 255 is x).
      if (m[x] == 0) continue;
      if (m[x] == 255 && opaque) {
        std::copy(full_bytes, full_bytes + 4, p + x * 4);
        continue;
      }
      const float cov = 1.0f * f[m[x]];
      const Words removed = splat_word(stored_unorm8(cov * src[3]));
      const Words dst{p[x * 4], p[x * 4 + 1], p[x * 4 + 2], p[x * 4 + 3]};
      blend_into(stored(colour_lanes * splat(cov)), dst, removed, p + x * 4);
    }
  }
  return true;
}

namespace {

// One group of shapes: its pixels within the visible ones, the image's
// texels there, what its draws read (the shapes' blur, the spared shapes'
// coverage, the border's) and the result.
struct GroupPixels {
  IRect box;
  // Every byte is written before it is read (no clearing first).
  struct Bytes {
    std::unique_ptr<uint8_t[]> bytes;
    void resize(size_t n) { bytes = std::make_unique_for_overwrite<uint8_t[]>(n); }
    uint8_t* data() { return bytes.get(); }
    const uint8_t* data() const { return bytes.get(); }
  };
  Bytes texels, out;
  std::shared_ptr<const CoverageBlur> blur;
  IPoint blur_origin;
  // With a border: the spared shapes' coverage over the box, and the
  // border's (rows box.width() apart).
  std::shared_ptr<const Mask> spared;
  std::shared_ptr<const std::vector<uint8_t>> border;
  // The caller's pixels within the box (when known).
  std::vector<IRect> ring, border_pixels, inside;
  // The largest rectangle of the inside, copied from the image's texels on
  // the GPU (no read-back, no write from here; empty when none is worth it),
  // and the pixels read back, worked out and written: with the caller's
  // pixels, those the draws change less that rectangle (the fill already
  // holds the flat colour everywhere else); without them the whole box.
  IRect copied;
  std::vector<IRect> parts;
  bool ready = false;
};

// A rectangle smaller than this is not worth its own copy and the box's
// extra reads and writes around it.
constexpr int64_t kMinCopiedPixels = 32 * 32;

// The largest rectangle within the union of `inside` (each apart from the
// others; rectangles on a row band share its top and bottom): runs of
// rectangles one below the other, narrowed to what they all span.
IRect largest_inside(std::vector<IRect> inside) {
  std::sort(inside.begin(), inside.end(),
            [](const IRect& a, const IRect& b) { return a.top != b.top ? a.top < b.top : a.left < b.left; });
  IRect best;
  int64_t best_area = 0;
  for (size_t i = 0; i < inside.size(); ++i) {
    IRect run = inside[i];
    size_t next = i + 1;
    for (;;) {
      if (run.width() * run.height() > best_area) {
        best = run;
        best_area = run.width() * run.height();
      }
      // The rectangle just below sharing most of the run's columns.
      IRect below;
      int64_t widest = 0;
      while (next < inside.size() && inside[next].top < run.bottom) ++next;
      for (size_t k = next; k < inside.size() && inside[k].top == run.bottom; ++k) {
        const int64_t shared =
            std::min(inside[k].right, run.right) - int64_t(std::max(inside[k].left, run.left));
        if (shared > widest) {
          widest = shared;
          below = inside[k];
        }
      }
      if (widest <= 0) break;
      run = {std::max(run.left, below.left), run.top, std::min(run.right, below.right), below.bottom};
    }
  }
  return best;
}

// Each read and write has a cost of its own, about that of a few hundred
// pixels more in one: a gap narrower than this between two runs of a row
// band is read and written with them (the flat colour it holds written
// again), and a run that adds fewer pixels than kJoinedWaste that are not
// needed to the rectangle above it joins it.
constexpr int32_t kJoinedGap = 48;
constexpr int64_t kJoinedWaste = 768;

// The pixels of `rects` (rectangles of the same row bands: any two either
// share their rows or meet none of each other's) as runs along each band,
// joined across gaps narrower than kJoinedGap, and runs of consecutive
// bands joined where that adds few pixels: rectangles covering them all
// (and a few pixels more, which hold the flat colour).
std::vector<IRect> banded_runs(std::vector<IRect> rects) {
  std::sort(rects.begin(), rects.end(),
            [](const IRect& a, const IRect& b) { return a.top != b.top ? a.top < b.top : a.left < b.left; });
  std::vector<IRect> runs;
  for (const IRect& r : rects) {
    if (r.is_empty()) continue;
    if (!runs.empty()) {
      IRect& last = runs.back();
      if (last.top == r.top && last.bottom == r.bottom && int64_t(r.left) - last.right < kJoinedGap) {
        last.right = std::max(last.right, r.right);
        continue;
      }
    }
    runs.push_back(r);
  }
  const auto area = [](const IRect& r) { return r.width() * r.height(); };
  struct Joined {
    IRect rect;
    int64_t needed;
  };
  std::vector<Joined> out;
  size_t open = 0;  // out[open...] may still grow downwards
  for (const IRect& r : runs) {
    while (open < out.size() && out[open].rect.bottom < r.top) ++open;
    bool joined = false;
    for (size_t k = open; k < out.size() && !joined; ++k) {
      Joined& j = out[k];
      if (j.rect.bottom != r.top || r.right <= j.rect.left || r.left >= j.rect.right) continue;
      const IRect both{std::min(j.rect.left, r.left), j.rect.top, std::max(j.rect.right, r.right), r.bottom};
      if (area(both) - j.needed - area(r) > kJoinedWaste) continue;
      j.rect = both;
      j.needed += area(r);
      joined = true;
    }
    if (!joined) out.push_back({r, area(r)});
  }
  std::vector<IRect> joined;
  joined.reserve(out.size());
  for (const Joined& j : out) joined.push_back(j.rect);
  return joined;
}

// `box` less `hole` (within it) as up to four rectangles: the rows above,
// the columns either side, the rows below.
std::vector<IRect> box_less(const IRect& box, const IRect& hole) {
  if (hole.is_empty()) return {box};
  const IRect pieces[4] = {{box.left, box.top, box.right, hole.top},
                           {box.left, hole.top, hole.left, hole.bottom},
                           {hole.right, hole.top, box.right, hole.bottom},
                           {box.left, hole.bottom, box.right, box.bottom}};
  std::vector<IRect> out;
  for (const IRect& r : pieces) {
    if (!r.is_empty()) out.push_back(r);
  }
  return out;
}

// The image's texels over `rect` into `dst` (rows `row_bytes` apart): a
// GPU image's read straight into the rows, without a buffer between.
bool read_image(const Image& image, const ContextCore& core, const IRect& rect, uint8_t* dst, size_t row_bytes) {
  const TexturePtr& texture = image.cached_texture();
  if (image.is_texture_backed() && image.alpha_type() != AlphaType::Unpremul && texture && texture->alive() &&
      texture->core() == &core && texture->format() == GL_RGBA8 && row_bytes % 4 == 0 && rect.left >= 0 &&
      rect.top >= 0 && rect.right <= texture->width() && rect.bottom <= texture->height() && !rect.is_empty()) {
    clear_gl_errors();
    reset_pixel_store();
    glPixelStorei(GL_PACK_ROW_LENGTH, GLint(row_bytes / 4));
    const size_t bytes = size_t(rect.height() - 1) * row_bytes + size_t(rect.width()) * 4;
    glGetTextureSubImage(texture->id(), 0, rect.left, rect.top, 0, GLsizei(rect.width()), GLsizei(rect.height()), 1,
                         GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(bytes), dst);
    reset_pixel_store();
    return glGetError() == GL_NO_ERROR;
  }
  return image.read_pixels(ImageInfo::make_rgba_premul(int(rect.width()), int(rect.height())), dst, row_bytes,
                           rect.left, rect.top);
}

// `rects` cut to `box`, each given to `body` with its offset into the box.
template <class Body>
bool each_within(std::span<const IRect> rects, const IRect& box, Body body) {
  for (IRect r : rects) {
    if (!r.intersect(box)) continue;
    if (!body(r, size_t(r.top - box.top), size_t(r.left - box.left))) return false;
  }
  return true;
}

// The coverage a group's draws read: the shapes' mask over the group's
// area blurred (as its draw's blur), and with a border the spared shapes'
// coverage and the border's (the shapes' less the spared shapes').
// A group's coverage kept between frames by everything it comes from (its
// shapes, area and box, the sigma, the spared shapes): shapes that stay
// where they are are not rasterised and blurred again. At most this many
// groups and bytes; the oldest go first.
struct KeptGroup {
  std::shared_ptr<const CoverageBlur> blur;
  std::shared_ptr<const Mask> spared;
  std::shared_ptr<const std::vector<uint8_t>> border;
};
constexpr size_t kMaxKeptGroups = 32;
constexpr size_t kMaxKeptGroupBytes = size_t(32) << 20;
KeptByKey<KeptGroup> kept_groups(kMaxKeptGroups, kMaxKeptGroupBytes);

template <class T>
void append(std::vector<uint8_t>& key, const T* data, size_t count) {
  const auto* b = reinterpret_cast<const uint8_t*>(data);
  key.insert(key.end(), b, b + count * sizeof(T));
}

void append_path(std::vector<uint8_t>& key, const Path& path) {
  const uint64_t counts[4] = {uint64_t(path.fill_type()), path.verbs().size(), path.points().size(),
                              path.conic_weights().size()};
  append(key, counts, 4);
  append(key, path.verbs().data(), path.verbs().size());
  append(key, path.points().data(), path.points().size());
  append(key, path.conic_weights().data(), path.conic_weights().size());
}

bool find_kept_group(uint64_t hash, const std::vector<uint8_t>& key, GroupPixels& group) {
  std::optional<KeptGroup> kept = kept_groups.find(hash, key);
  if (!kept) return false;
  group.blur = std::move(kept->blur);
  group.spared = std::move(kept->spared);
  group.border = std::move(kept->border);
  return true;
}

void keep_group(uint64_t hash, std::vector<uint8_t> key, KeptGroup kept) {
  const size_t bytes = (kept.blur ? kept.blur->pixels.size() : 0) + (kept.spared ? kept.spared->pixels.size() : 0) +
                       (kept.border ? kept.border->size() : 0);
  kept_groups.keep(hash, std::move(key), std::move(kept), bytes);
}

// The coverage a group's draws read: the shapes' mask over the group's
// area blurred (as its draw's blur), and with a border the spared shapes'
// coverage and the border's (the shapes' less the spared shapes').
bool prepare_group(const PathPiece& piece, const GivenBack& given, float sigma, bool alone, bool changed_only,
                   GroupPixels& group) {
  const IRect& box = group.box;
  group.blur_origin = {piece.area.left, piece.area.top};
  if (given.pixels_known) {
    const auto keep = [&](std::span<const IRect> rects, std::vector<IRect>& to) {
      for (IRect r : rects) {
        if (r.intersect(box)) to.push_back(r);
      }
    };
    keep(given.ring, group.ring);
    keep(given.border_pixels, group.border_pixels);
    keep(given.inside, group.inside);
  }
  if (given.pixels_known && changed_only) {
    const IRect copied = largest_inside(group.inside);
    if (copied.width() * copied.height() >= kMinCopiedPixels) group.copied = copied;
    // The caller's rectangles lie on row bands of the visible pixels, cut
    // alike by the box; the copied rectangle's rows are whole bands of them.
    std::vector<IRect> changed = group.ring;
    changed.insert(changed.end(), group.border_pixels.begin(), group.border_pixels.end());
    for (const IRect& r : group.inside) {
      IRect hole = r;
      if (!hole.intersect(group.copied)) hole = {};
      for (const IRect& piece : box_less(r, hole)) changed.push_back(piece);
    }
    group.parts = banded_runs(std::move(changed));
  } else {
    group.parts = {box};
  }
  std::vector<uint8_t> key;
  const uint8_t kind = 'G';
  append(key, &kind, 1);
  const IRect places[2] = {piece.area, box};
  append(key, places, 2);
  append(key, &sigma, 1);
  append_path(key, piece.path);
  const uint8_t bordered = given.spared != nullptr;
  append(key, &bordered, 1);
  if (given.spared != nullptr) append_path(key, *given.spared);
  const uint64_t hash = hash_key_words(key);
  if (find_kept_group(hash, key, group)) {
    return group.blur && (given.spared == nullptr || (group.spared && group.border));
  }

  const int w = int(piece.area.width()), h = int(piece.area.height());
  Mask shapes = make_mask(piece.area, 0);
  add_fill(shapes, piece.path, true);
  if (shapes.stride < w || shapes.pixels.size() < size_t(h) * size_t(shapes.stride)) return false;
  group.blur = kept_or_new_coverage_blur(shapes, sigma, alone);
  if (!group.blur) return false;
  if (given.spared != nullptr) {
    const size_t bw = size_t(box.width()), bh = size_t(box.height());
    auto spared = std::make_shared<Mask>(make_mask(box, 0));
    add_fill(*spared, *given.spared, true);
    if (spared->stride < int64_t(bw) || spared->pixels.size() < bh * size_t(spared->stride)) return false;
    auto border = std::make_shared<std::vector<uint8_t>>(bw * bh);
    for (size_t y = 0; y < bh; ++y) {
      const uint8_t* s = shapes.pixels.data() + size_t(box.top - piece.area.top + int32_t(y)) * size_t(shapes.stride) +
                         size_t(box.left - piece.area.left);
      const uint8_t* hole = spared->pixels.data() + y * size_t(spared->stride);
      uint8_t* b = border->data() + y * bw;
      for (size_t x = 0; x < bw; ++x) b[x] = mul_div_255_round(s[x], 255u - hole[x]);
    }
    group.spared = std::move(spared);
    group.border = std::move(border);
  }
  keep_group(hash, std::move(key), {group.blur, group.spared, group.border});
  return true;
}

// The group's result over its rows [y0, y1) (box rows), in the draws'
// order: the flat colour, the image through its soft edge, the border,
// then the insides copied.
bool compose_rows(const GivenBack& given, GroupPixels& group, int32_t y0, int32_t y1) {
  const IRect& box = group.box;
  const IRect rows{box.left, box.top + y0, box.right, box.top + y1};
  const size_t bw = size_t(box.width()), row_bytes = bw * 4;
  GroupPixels::Bytes& out = group.out;
  // The flat colour over the pixels written: each rectangle's first row
  // pixel by pixel, its others copied from it.
  each_within(group.parts, rows, [&](const IRect& r, size_t, size_t column) {
    uint8_t* first = out.data() + size_t(r.top - box.top) * row_bytes + column * 4;
    const size_t bytes = size_t(r.width()) * 4;
    for (size_t i = 0; i < bytes; i += 4) std::memcpy(first + i, given.under, 4);
    for (int64_t y = 1; y < r.height(); ++y) std::memcpy(first + size_t(y) * row_bytes, first, bytes);
    return true;
  });
  const IRect& copied = group.copied;
  const ClipRead clip =
      group.spared ? ClipRead{group.spared->pixels.data(), size_t(group.spared->stride), box, 0.0f} : ClipRead{};
  const BlurRead read{group.blur.get(), group.blur_origin};
  const auto ring = [&](const IRect& r, size_t row, size_t column) {
    return image_through_blur(group.texels.data() + row * row_bytes + column * 4, row_bytes, r, read,
                              group.spared ? &clip : nullptr, given.under,
                              out.data() + row * row_bytes + column * 4, row_bytes);
  };
  const auto edge = [&](const IRect& r, size_t row, size_t column) {
    return colour_over_through_mask(group.border->data() + row * bw + column, bw, int(r.width()), int(r.height()),
                                    given.border, out.data() + row * row_bytes + column * 4, row_bytes);
  };
  const IRect all[1] = {rows};
  const auto cut = [&](std::span<const IRect> rects) {
    return given.pixels_known ? rects : std::span<const IRect>(all);
  };
  if (!each_within(cut(group.ring), rows, [&](const IRect& r, size_t, size_t column) {
        return ring(r, size_t(r.top - box.top), column);
      })) {
    return false;
  }
  if (group.spared && !each_within(cut(group.border_pixels), rows, [&](const IRect& r, size_t, size_t column) {
        return edge(r, size_t(r.top - box.top), column);
      })) {
    return false;
  }
  if (given.pixels_known) {
    each_within(group.inside, rows, [&](const IRect& r, size_t, size_t) {
      IRect hole = r;
      if (!hole.intersect(copied)) hole = {};
      for (const IRect& piece : box_less(r, hole)) {
        for (int64_t y = 0; y < piece.height(); ++y) {
          const size_t at = (size_t(piece.top - box.top) + size_t(y)) * row_bytes + size_t(piece.left - box.left) * 4;
          std::copy(group.texels.data() + at, group.texels.data() + at + size_t(piece.width()) * 4, out.data() + at);
        }
      }
      return true;
    });
  }
  return true;
}

thread_local bool cpu_given_back = true;
thread_local bool changed_pixels_only = true;

}  // namespace

void set_given_back_on_cpu(bool enabled) { cpu_given_back = enabled; }
bool given_back_on_cpu() { return cpu_given_back; }
void set_given_back_changed_only(bool enabled) { changed_pixels_only = enabled; }

bool give_back_on_cpu(Canvas& canvas, const ImagePtr& image, const GivenBack& given) {
  if (!cpu_given_back || !image || image->is_alpha_only() || given.path == nullptr ||
      !canvas.total_matrix().is_identity() || canvas.clips_to_shape()) {
    return false;
  }
  const ImageInfo& info = canvas.image_info();
  IRect visible = canvas.device_clip_bounds();
  if (!visible.intersect(IRect::from_wh(info.width, info.height))) return false;
  const FrameSigmaCap sigma_cap(canvas.surface().blur_frame_width(), canvas.surface().blur_frame_height());
  const float sigma = usable_blur_sigma(given.sigma);
  if (!(sigma > 0)) return false;
  // Where groups were written when the CPU path gives up, the flat colour
  // goes back first: the draws that follow blend over it.
  std::vector<IRect> written;
  const auto restore_flat = [&] {
    if (written.empty()) return;
    Paint flat;
    flat.set_blend_mode(BlendMode::Src);
    flat.set_color4f(
        {fetched_unorm8(given.under[0]), fetched_unorm8(given.under[1]), fetched_unorm8(given.under[2]), 1.0f});
    for (const IRect& r : written) canvas.draw_rect(Rect::from_irect(r), flat);
  };
  // Read on the band threads: this thread's switch taken along.
  const bool changed_only = changed_pixels_only;
  try {
    const std::vector<PathPiece> pieces = blurred_fill_pieces(*given.path, visible, sigma);
    if (pieces.empty()) return false;
    // What is queued (the flat colour's fill) runs on the rasteriser's
    // threads while the pixels are worked out here; the writes then wait
    // for it no longer than they must.
    ContextCore& core = *canvas.surface().render_target().core();
    if (!core.alive) return false;
    core.make_current_if_needed();
    glFlush();
    std::vector<GroupPixels> groups(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      IRect box = pieces[i].area;
      if (!box.intersect(visible)) continue;
      // Texel (x, y) onto pixel (x, y): the image must hold every pixel.
      if (box.left < 0 || box.top < 0 || box.right > image->width() || box.bottom > image->height()) return false;
      groups[i].box = box;
    }
    // Each group's coverage on the band threads, a group to a thread (a
    // lone group blurs its rows on them), while this thread reads the
    // image's texels under each group as its coverage comes in.
    bool read = true;
    for_row_bands_in_order(
        int32_t(pieces.size()), 1,
        [&](int32_t first, int32_t end) {
          for (int32_t i = first; i < end; ++i) {
            GroupPixels& group = groups[size_t(i)];
            if (group.box.is_empty()) continue;
            group.ready = prepare_group(pieces[size_t(i)], given, sigma, pieces.size() == 1, changed_only, group);
          }
        },
        [&](int32_t first, int32_t end) {
          for (int32_t i = first; i < end && read; ++i) {
            GroupPixels& group = groups[size_t(i)];
            if (group.box.is_empty()) continue;
            const IRect& box = group.box;
            const size_t row_bytes = size_t(box.width()) * 4;
            group.texels.resize(row_bytes * size_t(box.height()));
            for (const IRect& part : group.parts) {
              if (!read) break;
              read = read_image(*image, core, part, group.texels.data() + size_t(part.top - box.top) * row_bytes +
                                                        size_t(part.left - box.left) * 4,
                                row_bytes);
            }
          }
        });
    if (!read) return false;
    // Then the pixels in bands of rows of every group, spread over the band
    // threads, each group written as soon as its bands are done.
    constexpr int32_t kBandRows = 16;
    struct Band {
      size_t group;
      int32_t y0, y1;
    };
    std::vector<Band> bands;
    for (size_t i = 0; i < groups.size(); ++i) {
      GroupPixels& group = groups[i];
      if (group.box.is_empty()) continue;
      if (!group.ready) return false;
      group.out.resize(size_t(group.box.width()) * 4 * size_t(group.box.height()));
      for (int32_t y = 0; y < int32_t(group.box.height()); y += kBandRows) {
        bands.push_back({i, y, std::min(y + kBandRows, int32_t(group.box.height()))});
      }
    }
    std::vector<uint8_t> composed(bands.size(), 0);
    written.reserve(groups.size());
    bool put = true;
    for_row_bands_in_order(
        int32_t(bands.size()), 1,
        [&](int32_t first, int32_t end) {
          for (int32_t k = first; k < end; ++k) {
            const Band& band = bands[size_t(k)];
            composed[size_t(k)] = compose_rows(given, groups[band.group], band.y0, band.y1) ? 1 : 0;
          }
        },
        [&](int32_t first, int32_t end) {
          for (int32_t k = first; k < end && put; ++k) {
            // Bands come in order: a group's last band done, all of it is.
            const Band& band = bands[size_t(k)];
            GroupPixels& group = groups[band.group];
            if (band.y1 != int32_t(group.box.height())) continue;
            const int32_t rows = int32_t((group.box.height() + kBandRows - 1) / kBandRows);
            for (int32_t j = k - rows + 1; j <= k; ++j) put = put && composed[size_t(j)] != 0;
            if (!put) break;
            // Written over the box, in parts or whole: on a failure the flat
            // colour goes back over all of it.
            written.push_back(group.box);
            const size_t row_bytes = size_t(group.box.width()) * 4;
            for (const IRect& part : group.parts) {
              put = put && canvas.put_pixels(group.out.data() + size_t(part.top - group.box.top) * row_bytes +
                                                 size_t(part.left - group.box.left) * 4,
                                             int32_t(part.width()), int32_t(part.height()), row_bytes,
                                             float(part.left), float(part.top));
            }
            const IRect copied[1] = {group.copied};
            if (put && !group.copied.is_empty()) canvas.draw_image_pixels(image, copied);
          }
        });
    if (!put) {
      restore_flat();
      return false;
    }
    return true;
  } catch (const std::exception&) {
    // A band or a write that threw after groups were written.
    try {
      restore_flat();
    } catch (const std::exception&) {
    }
    return false;
  }
}

}  // namespace gfx::detail
