#include "censoring_module/censoring/glitch.hpp"

#include <emmintrin.h>  // SSE2, which every x86-64 processor has
#include <immintrin.h>  // AVX2, where the processor has it (checked at run time)

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "censoring_module/censoring/splat_cover.hpp"
#include "gfx/bitmap.hpp"
#include "gfx/gradient.hpp"
#include "gfx/path.hpp"
#include "gfx/surface.hpp"
#include "util/log.hpp"
#include "util/numeric.hpp"

namespace quenvara::censoring {
namespace {

constexpr std::string_view kGreenBlender = R"(
uniform float intensity;
half4 main(half4 src, half4 dst) {
  return half4(dst.r, src.g * intensity + dst.g * (1.0 - intensity), dst.b, src.a);
}
)";

constexpr std::string_view kRedBlender = R"(
uniform float intensity;
half4 main(half4 src, half4 dst) {
  return half4(src.r * intensity + dst.r * (1.0 - intensity), dst.g, dst.b, src.a);
}
)";

constexpr std::array<std::string_view, 1> kIntensity = {"intensity"};
constexpr RuntimeEffectSlot kGreenSlot(gfx::RuntimeEffect::Kind::Blender, kGreenBlender, kIntensity);
constexpr RuntimeEffectSlot kRedSlot(gfx::RuntimeEffect::Kind::Blender, kRedBlender, kIntensity);

// Both channel shifts of one region in one draw: the green blend of the row
// band a pixel lies in, then the red blend of its column band (each touches
// only its own channel and the alpha, which the second sets, so nothing of
// the first needs storing in between). With `fill` the bands' pixels first
// take the picture (source over), as the region's own first fill does. A
// control picture over the region's bands says, per pixel, how far each band
// there moves the picture: 12 bits each (row, then column), the move plus
// 2048, 0 where no band is. The picture is read at whole pixels, edge pixels
// drawn out.
constexpr std::string_view kShiftsBlender = R"(
uniform shader picture;
uniform shader control;
uniform float intensity;
uniform float fill;
uniform vec2 control_origin;
half4 main(half4 src, half4 dst) {
  vec2 at = floor(gl_FragCoord.xy);
  ivec3 c = ivec3(control.eval(at - control_origin + 0.5).rgb * 255.0 + 0.5);
  int bits = c.r | (c.g << 8) | (c.b << 16);
  int row_move = bits & 4095, column_move = bits >> 12;
  if (bits == 0) return dst;
  vec4 d = dst;
  if (fill > 0.5) {
    vec4 p = picture.eval(at + 0.5);
    d = p + dst * (1.0 - p.a);
  }
  if (row_move != 0) {
    vec4 m = picture.eval(at + vec2(float(row_move - 2048) + 0.5, 0.5));
    d = vec4(d.r, m.g * intensity + d.g * (1.0 - intensity), d.b, m.a);
  }
  if (column_move != 0) {
    vec4 m = picture.eval(at + vec2(0.5, float(column_move - 2048) + 0.5));
    d = vec4(m.r * intensity + d.r * (1.0 - intensity), d.g, d.b, m.a);
  }
  return d;
}
)";
constexpr std::array<std::string_view, 3> kShiftsUniforms = {"intensity", "fill", "control_origin"};
constexpr RuntimeEffectSlot kShiftsSlot(gfx::RuntimeEffect::Kind::Blender, kShiftsBlender, kShiftsUniforms);

constexpr const char* kDrawsNothing = "Glitch preset draws nothing over a region";
constexpr const char* kLeavesPart = "Glitch preset leaves part of a region as it is";
constexpr const char* kTarget = "quenvara::censoring_module";
// Largest shift intensity: shifts of up to 1.2 mean region sides.
constexpr float kMaxShiftIntensity = 4;

// A band moves its pixels when its shift is a pixel or more.
bool moves(const GlitchBand& b) { return std::isfinite(b.shift) && std::fabs(b.shift) >= 1 && std::isfinite(b.size); }

// Where a band is drawn: its rows (columns) of the region moved by the shift,
// together with the part of the region the move leaves behind, which takes
// the pixels shifted in from beside the region. So every pixel of the rows
// (columns) a band stands for changes, not only those the moved copy reaches.
gfx::Rect row_band_area(const Rect& r, float y, const GlitchBand& b) {
  return {std::fmin(r.left, r.left + b.shift), y, std::fmax(r.right, r.right + b.shift), y + b.size};
}
gfx::Rect column_band_area(const Rect& r, float x, const GlitchBand& b) {
  return {x, std::fmin(r.top, r.top + b.shift), x + b.size, std::fmax(r.bottom, r.bottom + b.shift)};
}

// A stretch [lo, hi) along one axis.
struct Span {
  float lo, hi;
};

// The stretches of the region's axis whose bands move, from `start` on, merged.
// Bands below a pixel count like any other: each pixel row (column) whose
// centre lies in a moving band is drawn by it.
std::vector<Span> moving_spans(float start, const std::vector<GlitchBand>& bands) {
  std::vector<Span> out;
  float at = start;
  for (const GlitchBand& b : bands) {
    const float next = at + b.size;
    if (moves(b) && next > at) {
      if (!out.empty() && out.back().hi >= at) {
        out.back().hi = std::fmax(out.back().hi, next);
      } else {
        out.push_back({at, next});
      }
    }
    at = next;
  }
  return out;
}

float covered_length(const std::vector<Span>& spans, float lo, float hi) {
  float sum = 0;
  for (const Span& s : spans) sum += std::fmax(std::fmin(s.hi, hi) - std::fmax(s.lo, lo), 0.0f);
  return sum;
}

float area(const gfx::Rect& r) { return r.is_empty() ? 0.0f : r.width() * r.height(); }

gfx::Rect cut(gfx::Rect r, const gfx::Rect& to) {
  if (!r.is_finite() || !r.intersect(to)) return {};
  return r;
}

// The detections of an entry that reach the frame, each cut to it.
std::vector<gfx::Rect> detections_on_frame(const CensoringParamsEntry& entry, const gfx::Rect& frame) {
  std::vector<gfx::Rect> out;
  for (const SimpleEntry& d : entry.orig_entries()) {
    const gfx::Rect r = cut(gfx::Rect{d.rect.left, d.rect.top, d.rect.right, d.rect.bottom}, frame);
    if (!r.is_empty()) out.push_back(r);
  }
  return out;
}

// The share of `d` that no rectangle of `rects` covers (the union's area by
// slabs between the rectangles' left and right edges).
float bare_share(const gfx::Rect& d, const std::vector<gfx::Rect>& rects) {
  std::vector<gfx::Rect> inside;
  std::vector<float> xs = {d.left, d.right};
  for (const gfx::Rect& r : rects) {
    const gfx::Rect c = cut(r, d);
    if (c.is_empty()) continue;
    inside.push_back(c);
    xs.push_back(c.left);
    xs.push_back(c.right);
  }
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  double covered = 0;
  std::vector<Span> ys;
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    ys.clear();
    for (const gfx::Rect& c : inside) {
      if (c.left <= xs[i] && c.right >= xs[i + 1]) ys.push_back({c.top, c.bottom});
    }
    std::sort(ys.begin(), ys.end(), [](const Span& a, const Span& b) { return a.lo < b.lo; });
    double length = 0;
    float lo = 0, hi = 0;
    bool open = false;
    for (const Span& y : ys) {
      if (open && y.lo <= hi) {
        hi = std::fmax(hi, y.hi);
        continue;
      }
      if (open) length += hi - lo;
      lo = y.lo;
      hi = y.hi;
      open = true;
    }
    if (open) length += hi - lo;
    covered += length * (double(xs[i + 1]) - xs[i]);
  }
  return float(1 - covered / area(d));
}

// Whether the rectangles leave a patch of `d` bare that a kGlitchBarePatch
// square fits in: the corners such a square could have, less those that
// would put it over a rectangle, leave some area.
bool leaves_bare_patch(const gfx::Rect& d, const std::vector<gfx::Rect>& rects) {
  const float side = kGlitchBarePatch;
  const gfx::Rect corners{d.left, d.top, d.right - side, d.bottom - side};
  if (!(corners.width() > 0 && corners.height() > 0)) return false;
  std::vector<gfx::Rect> reach;
  reach.reserve(rects.size());
  for (const gfx::Rect& r : rects) reach.push_back({r.left - side, r.top - side, r.right, r.bottom});
  return double(bare_share(corners, reach)) * area(corners) > 0.5;
}

// Whether every detection of the entry is covered but for kMaxGlitchBareShare
// by the changing area; the error says how it is not.
Result<void> check_covered(const std::vector<float>& shares) {
  for (const float share : shares) {
    // (Float sums leave a region with nothing on it a hair short of all bare.)
    if (!(share <= kMaxGlitchBareShare)) return Error(share > 0.999f ? kDrawsNothing : kLeavesPart);
  }
  return ok();
}

// The pixels of a detection a paint is judged by: those whose centres lie in
// its box less a one-pixel rim, cut to the frame. Empty for a box that is
// not finite.
gfx::IRect judged_pixels(const Rect& d, std::int32_t width, std::int32_t height) {
  if (!std::isfinite(d.left) || !std::isfinite(d.top) || !std::isfinite(d.right) || !std::isfinite(d.bottom)) return {};
  gfx::IRect r{saturating_cast<std::int32_t>(std::ceil(d.left + 0.5f)),
               saturating_cast<std::int32_t>(std::ceil(d.top + 0.5f)),
               saturating_cast<std::int32_t>(std::ceil(d.right - 1.5f)),
               saturating_cast<std::int32_t>(std::ceil(d.bottom - 1.5f))};
  if (r.is_empty() || !r.intersect(gfx::IRect::from_wh(width, height))) return {};
  return r;
}

// Whether a pixel still looks as it did: every colour channel within one
// 8-bit step.
bool looks_the_same(const std::uint8_t* a, const std::uint8_t* b) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(int(a[c]) - int(b[c])) > 1) return false;
  }
  return true;
}

// How many of `n` pixels look as they were (looks_the_same), four at a time.
std::int64_t count_looking_the_same(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  const __m128i colour = _mm_set1_epi32(0x00FFFFFF), one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
  __m128i same = zero;  // minus the count, per lane
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i * 4));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i * 4));
    const __m128i apart = _mm_and_si128(_mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x)), colour);
    same = _mm_add_epi32(same, _mm_cmpeq_epi32(_mm_subs_epu8(apart, one), zero));
  }
  alignas(16) std::int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), same);
  std::int64_t count = -(std::int64_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3]);
  for (; i < n; ++i) count += looks_the_same(a + i * 4, b + i * 4) ? 1 : 0;
  return count;
}

// Whether the source's patch of kGlitchShownPatch pixels square from `at`
// shows anything: a colour channel spans more than kGlitchFlatPatchSpan
// 8-bit steps over it. (A flat patch, shown or not, shows nothing.)
bool has_detail(const std::uint8_t* at, std::size_t stride) {
  std::uint8_t lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
  for (std::int32_t y = 0; y < kGlitchShownPatch; ++y) {
    const std::uint8_t* row = at + std::size_t(y) * stride;
    for (std::int32_t x = 0; x < kGlitchShownPatch; ++x) {
      for (int c = 0; c < 3; ++c) {
        lo[c] = std::min(lo[c], row[x * 4 + c]);
        hi[c] = std::max(hi[c], row[x * 4 + c]);
      }
    }
  }
  for (int c = 0; c < 3; ++c) {
    if (hi[c] - lo[c] > kGlitchFlatPatchSpan) return true;
  }
  return false;
}

// Source pixels a paint read to work regions out, kept for its check: each
// window's rows are tight, in premultiplied RGBA.
struct SourceWindow {
  gfx::IRect area;
  gfx::PixelBuffer pixels;
};
using SourceWindows = std::vector<SourceWindow>;

// paint_glitch_aberration and paint_glitch_channel_shifts, keeping in `kept`
// the source pixels they read.
Result<void> draw_aberration(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::ImagePtr& source,
                             const std::vector<CensoringParamsEntry>& entries,
                             const std::vector<GlitchAberrationBands>& bands, const GlitchPresetConfig& preset,
                             SourceWindows* kept);
Result<void> draw_channel_shifts(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::ImagePtr& source,
                                 const std::vector<CensoringParamsEntry>& entries,
                                 const std::vector<GlitchAberrationBands>& bands, const GlitchPresetConfig& preset,
                                 const std::vector<bool>& fill, SourceWindows* kept);

// Patches found looking as they were, at most this many per check.
constexpr std::size_t kMaxShownPatches = 256;

// How much a band or panel changes depends on the picture (a band moved onto
// pixels of nearly the same colour changes nothing), so the painted regions
// are read back and compared with the source: a paint that leaves more than
// kMaxGlitchShownShare of a detection looking as it was fails. Each judged
// box is read on its own (detections far apart would otherwise read the
// whole frame between them), and the first that fails ends the check. The
// source's pixels come from `kept` where a window there holds the box.
// With `shown` the patch check goes on past a patch looking as it was,
// gathering them there (up to kMaxShownPatches), and fails at the end.
Result<void> check_hidden(gfx::Canvas& canvas, const gfx::ImagePtr& source,
                          const std::vector<CensoringParamsEntry>& entries, const SourceWindows& kept = {},
                          bool patches = false, std::vector<gfx::IRect>* shown = nullptr) {
  constexpr const char* kShowsPatch = "Glitch leaves a patch of a region looking as it was";
  const std::int32_t width = source->width(), height = source->height();
  const bool rgba = source->color_type() == gfx::ColorType::RGBA_8888;
  gfx::PixelBuffer painted, before;
  for (const auto& entry : entries) {
    for (const SimpleEntry& d : entry.orig_entries()) {
      const gfx::IRect box = judged_pixels(d.rect, width, height);
      if (box.is_empty()) continue;
      const auto w = std::int32_t(box.width()), h = std::int32_t(box.height());
      const gfx::ImageInfo info = gfx::ImageInfo::make(w, h, source->color_type(), gfx::AlphaType::Premul);
      const std::size_t row_bytes = std::size_t(w) * 4, bytes = row_bytes * std::size_t(h);
      if (painted.size() < bytes) painted = gfx::PixelBuffer::allocate(bytes);
      if (!painted.data() || !canvas.surface().read_pixels(info, painted.data(), row_bytes, box.left, box.top)) {
        return Error("Failed to read back the glitch to check it");
      }
      const auto window = std::find_if(kept.begin(), kept.end(), [&](const SourceWindow& k) {
        return rgba && k.area.left <= box.left && k.area.top <= box.top && k.area.right >= box.right &&
               k.area.bottom >= box.bottom;
      });
      const std::uint8_t* first = nullptr;
      std::size_t stride = row_bytes;
      if (window != kept.end()) {
        stride = std::size_t(window->area.width()) * 4;
        first = window->pixels.data() + std::size_t(box.top - window->area.top) * stride +
                std::size_t(box.left - window->area.left) * 4;
      } else {
        if (before.size() < bytes) before = gfx::PixelBuffer::allocate(bytes);
        if (!before.data() || !source->read_pixels(info, before.data(), row_bytes, box.left, box.top)) {
          return Error("Failed to read back the glitch to check it");
        }
        first = before.data();
      }
      std::int64_t same = 0;
      if (!patches) {
        for (std::int32_t y = 0; y < h; ++y) {
          same += count_looking_the_same(painted.data() + std::size_t(y) * row_bytes,
                                         first + std::size_t(y) * stride, std::size_t(w));
        }
      } else {
        // Counted by patches on the frame's grid, those wholly inside the
        // box; the pixels of no whole patch only in the sum.
        constexpr std::int32_t p = kGlitchShownPatch;
        constexpr std::int64_t most = std::int64_t(p) * p - kGlitchShownPatchSlack;
        const auto grid_up = [](std::int32_t v) { return (v + p - 1) / p * p; };  // v >= 0
        const std::int32_t px = grid_up(box.left) - box.left, py = grid_up(box.top) - box.top;
        const std::int32_t across = std::max(0, (w - px) / p), down = std::max(0, (h - py) / p);
        const std::int32_t past = px + across * p;  // the first column past the last whole patch
        std::vector<std::int64_t> patch(static_cast<std::size_t>(across), 0);
        for (std::int32_t y = 0; y < h; ++y) {
          const std::uint8_t* a = painted.data() + std::size_t(y) * row_bytes;
          const std::uint8_t* b = first + std::size_t(y) * stride;
          const bool gridded = y >= py && y < py + down * p;
          if (!gridded || across == 0) {
            same += count_looking_the_same(a, b, std::size_t(w));
            continue;
          }
          same += count_looking_the_same(a, b, std::size_t(px));
          for (std::int32_t i = 0; i < across; ++i) {
            const std::size_t at = std::size_t(px + i * p) * 4;
            const std::int64_t n = count_looking_the_same(a + at, b + at, p);
            patch[std::size_t(i)] += n;
            same += n;
          }
          same += count_looking_the_same(a + std::size_t(past) * 4, b + std::size_t(past) * 4, std::size_t(w - past));
          if ((y + 1 - py) % p != 0) continue;
          for (std::int32_t i = 0; i < across; ++i) {
            if (patch[std::size_t(i)] >= most &&
                has_detail(first + std::size_t(y + 1 - p) * stride + std::size_t(px + i * p) * 4, stride)) {
              if (!shown) return Error(kShowsPatch);
              const std::int32_t left = box.left + px + i * p, top = box.top + y + 1 - p;
              if (shown->size() < kMaxShownPatches) shown->push_back({left, top, left + p, top + p});
            }
          }
          std::fill(patch.begin(), patch.end(), 0);
        }
      }
      if (double(same) > double(kMaxGlitchShownShare) * double(box.width() * box.height())) {
        return Error("Glitch leaves more than a tenth of a region looking as it was");
      }
    }
  }
  if (shown && !shown->empty()) return Error(kShowsPatch);
  return ok();
}

// The pixels whose centres lie in `r` (what a draw without anti-aliasing covers).
gfx::IRect centre_pixels(const gfx::Rect& r) {
  const auto edge = [](float v) { return saturating_cast<std::int32_t>(std::ceil(double(v) - 0.5)); };
  return {edge(r.left), edge(r.top), edge(r.right), edge(r.bottom)};
}

// Rounds half away from zero.
float rnd(float v) { return std::round(v); }

gfx::BlenderPtr make_blender(const RuntimeEffectSlot& slot, float intensity) {
  gfx::RuntimeEffectBuilder builder(slot.get());
  builder.set_uniform("intensity", intensity);
  return builder.make_blender();
}

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

bool chance(RandomSource& rng, float p) { return rng.chance(p); }

// The panel size factor range [lo, hi).
struct SizeRange {
  float lo, hi;
};
SizeRange panel_size_range(const GlitchPresetConfig& p) {
  const float lo = p.multiple_panels_min_size;
  // fmax: a NaN second operand gives min_size + 1.
  return {lo, std::fmax(lo + 1, p.multiple_panels_max_size - 1 + p.scale)};
}

float scatter_draw(RandomSource& rng, float scatter, float extent) {
  const float a = -scatter * extent;
  return glitch_uniform(rng, a, std::fmax(a + 1, scatter * extent));
}

gfx::Rect grown(const gfx::Rect& r, float gx, float gy, float w, float h, float dx, float dy) {
  const float ex = (gx - 1) * w / 2;
  const float ey = (gy - 1) * h / 2;
  return gfx::Rect{rnd(r.left - ex) + dx, rnd(r.top - ey) + dy, rnd(r.right + ex) + dx, rnd(r.bottom + ey) + dy};
}

// One band of a list: where it is drawn and how far it moves the source.
struct MovedBand {
  gfx::Rect area;
  float dx = 0, dy = 0;
};

// Each band shows the source moved by its shift; where the move reaches
// past the frame's edge, the edge's pixels are drawn out.
gfx::ShaderPtr moved_source(const gfx::ImagePtr& source, float dx, float dy) {
  const gfx::Matrix move = gfx::Matrix::translate(dx, dy);
  return source->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                             gfx::SamplingOptions(gfx::FilterMode::Nearest), &move);
}

// The pixels of `boxes` over `all` as coverage: drawn as an alpha-only
// image, the paint's shader fills exactly them. Cheaper than rasterising a
// path of the same rectangles; null when it cannot be made.
gfx::ImagePtr box_mask(const std::vector<gfx::IRect>& boxes, const gfx::IRect& all) {
  const auto w = std::int32_t(all.width()), h = std::int32_t(all.height());
  std::vector<std::uint8_t> mask(std::size_t(w) * std::size_t(h), 0);
  for (gfx::IRect box : boxes) {
    if (!box.intersect(all)) continue;
    for (std::int32_t y = box.top; y < box.bottom; ++y) {
      std::uint8_t* row = &mask[std::size_t(y - all.top) * std::size_t(w)];
      std::fill(row + (box.left - all.left), row + (box.right - all.left), std::uint8_t(255));
    }
  }
  auto image = gfx::Image::make_raster_copy(gfx::ImageInfo::make_a8(w, h), mask.data(), std::size_t(w));
  return image.ok() ? *image : nullptr;
}

// Fills the pixels of `boxes` (within `all`) with the paint in one draw.
Result<void> fill_boxes(gfx::Canvas& canvas, const gfx::Paint& paint, const std::vector<gfx::IRect>& boxes,
                        const gfx::IRect& all) {
  const gfx::ImagePtr mask = box_mask(boxes, all);
  if (!mask) return Error("Failed to make the glitch bands' mask");
  canvas.draw_image_rect(mask, gfx::Rect::from_irect(all), gfx::SamplingOptions(gfx::FilterMode::Nearest), &paint);
  return ok();
}

// A band list of one region: the bands' pixel boxes (cut to the frame) and
// their union.
struct BandList {
  std::vector<std::pair<MovedBand, gfx::IRect>> bands;
  gfx::IRect all;
  gfx::BlenderPtr blender;
  bool apart = true;  // no two bands share a pixel
};

gfx::IRect join(const gfx::IRect& a, const gfx::IRect& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

BandList band_list(const gfx::IRect& frame, const std::vector<MovedBand>& list, gfx::BlenderPtr blender, bool rows) {
  BandList out;
  out.blender = std::move(blender);
  for (const MovedBand& b : list) {
    if (!b.area.is_finite() || !std::isfinite(b.dx) || !std::isfinite(b.dy)) continue;
    // A band of negative size covers its rows (columns) as drawing it would.
    gfx::IRect box = centre_pixels(b.area.sorted());
    if (!box.intersect(frame)) continue;
    out.all = out.bands.empty() ? box : join(out.all, box);
    out.bands.emplace_back(b, box);
  }
  std::vector<std::pair<std::int32_t, std::int32_t>> spans;
  for (const auto& [b, box] : out.bands) spans.emplace_back(rows ? box.top : box.left, rows ? box.bottom : box.right);
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) out.apart = out.apart && spans[i].first >= spans[i - 1].second;
  return out;
}

bool overlaps(const gfx::IRect& a, const gfx::IRect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Draws band lists, in order, through their blenders. A blender draw reads
// a copy of the destination, and each copy waits for all drawing before it;
// so the bands are first laid, moved, on a working surface over their
// union, and that goes through the blender in one draw, with one copy. The
// same pixels as band after band: the bands laid out together cover pixels
// of their own, so none reads what another wrote. Lists go together while
// they share a blender, lie apart from each other and their union stays
// mostly theirs (a few small regions far apart are not worth a working
// surface the size of the frame); a list whose bands share pixels (sizes
// below zero) is drawn band by band.
Result<void> draw_band_lists(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::ImagePtr& source,
                             const std::vector<BandList>& lists) {
  const auto one_by_one = [&](const BandList& list) {
    paint.reset();
    paint.set_blender(list.blender);
    for (const auto& [b, box] : list.bands) {
      paint.set_shader(moved_source(source, b.dx, b.dy));
      // Clipped to the band's own pixels, only those are copied for the
      // blender, not the whole frame.
      canvas.save();
      canvas.clip_rect(gfx::Rect::from_irect(box), gfx::ClipOp::Intersect, false);
      canvas.draw_rect(b.area, paint);
      canvas.restore();
    }
  };
  const auto together = [&](std::span<const BandList* const> group, const gfx::IRect& all) -> Result<void> {
    auto made = gfx::create_render_surface(canvas, std::int32_t(all.width()), std::int32_t(all.height()),
                                           gfx::ColorType::RGBA_8888);
    if (!made.ok()) return std::move(made).error().context("While laying out glitch bands");
    gfx::Canvas& work = (*made)->canvas();
    work.translate(-float(all.left), -float(all.top));
    gfx::Paint lay;
    lay.set_blend_mode(gfx::BlendMode::Src);
    std::vector<gfx::IRect> covered;
    for (const BandList* list : group) {
      for (const auto& [b, box] : list->bands) {
        lay.set_shader(moved_source(source, b.dx, b.dy));
        work.draw_rect(gfx::Rect::from_irect(box), lay);
        covered.push_back(box);
      }
    }
    const gfx::ImagePtr moved = (*made)->make_image_snapshot();
    if (!moved) return Error("Failed to copy the laid-out glitch bands");
    const gfx::Matrix place = gfx::Matrix::translate(float(all.left), float(all.top));
    paint.reset();
    paint.set_blender(group.front()->blender);
    paint.set_shader(moved->make_shader(gfx::TileMode::Decal, gfx::TileMode::Decal,
                                        gfx::SamplingOptions(gfx::FilterMode::Nearest), &place));
    canvas.save();
    canvas.clip_rect(gfx::Rect::from_irect(all), gfx::ClipOp::Intersect, false);
    const Result<void> done = fill_boxes(canvas, paint, covered, all);
    canvas.restore();
    return done;
  };

  std::vector<const BandList*> group;
  gfx::IRect all;
  double own = 0;  // the group's lists' own unions, in pixels
  const auto flush = [&]() -> Result<void> {
    if (group.empty()) return ok();
    if (group.size() == 1 && group.front()->bands.size() == 1) {
      one_by_one(*group.front());
    } else {
      QV_TRY(together(group, all));
    }
    group.clear();
    own = 0;
    return ok();
  };
  for (const BandList& list : lists) {
    if (list.bands.empty()) continue;
    if (!list.apart) {
      QV_TRY(flush());
      one_by_one(list);
      continue;
    }
    const double area = double(list.all.width()) * double(list.all.height());
    bool fits = !group.empty() && group.front()->blender == list.blender;
    if (fits) {
      const gfx::IRect joined = join(all, list.all);
      fits = double(joined.width()) * double(joined.height()) <= 4 * (own + area);
      for (const BandList* g : group) fits = fits && !overlaps(g->all, list.all);
    }
    if (!fits) QV_TRY(flush());
    all = group.empty() ? list.all : join(all, list.all);
    own += area;
    group.push_back(&list);
  }
  return flush();
}

// The source's pixels over `read` (within the source) in premultiplied RGBA,
// rows tight; an empty buffer when they cannot be had.
gfx::PixelBuffer read_window(const gfx::ImagePtr& source, const gfx::IRect& read) {
  const auto rw = std::size_t(read.width()), rh = std::size_t(read.height());
  gfx::PixelBuffer picture = gfx::PixelBuffer::allocate(rw * rh * 4);
  if (!picture.data() || !source->read_pixels(gfx::ImageInfo::make_rgba_premul(std::int32_t(rw), std::int32_t(rh)),
                                              picture.data(), rw * 4, read.left, read.top)) {
    return {};
  }
  return picture;
}

// The whole-pixel move a band's shift makes where the picture is read at
// pixel centres (x + 0.5 - shift, rounded down, worked out exactly), when it
// fits the shifts blender's 12 bits. A shift whose sum lies within a few
// thousandths of a pixel of a whole number reads the texel exact arithmetic
// gives; a band drawn on its own may read its neighbour there (the renderer
// sums in single precision), which no one can tell apart, while leaving such
// a region to its band-by-band draws cost several times the whole glitch.
constexpr std::int32_t kLongestMove = 2047;
std::optional<std::int32_t> whole_move(float shift) {
  if (!std::isfinite(shift) || std::fabs(shift) > float(kLongestMove)) return std::nullopt;
  const auto move = std::int32_t(std::floor(0.5 - double(shift)));
  if (move < -kLongestMove || move > kLongestMove) return std::nullopt;
  return move;
}

// The pixels a region's bands may change: both lists' unions.
std::optional<gfx::IRect> reach(const BandList& rows, const BandList& columns) {
  if (rows.bands.empty() && columns.bands.empty()) return std::nullopt;
  if (rows.bands.empty()) return columns.all;
  if (columns.bands.empty()) return rows.all;
  return join(rows.all, columns.all);
}

// Which regions can take both shifts in one draw: their lists' bands share
// no pixels, every move is a whole-pixel one, and no other region's bands
// reach theirs (so the order of draws between regions cannot matter).
std::vector<bool> shifts_at_once(const std::vector<BandList>& rows, const std::vector<BandList>& columns) {
  std::vector<bool> out(rows.size(), false);
  std::vector<std::optional<gfx::IRect>> reaches;
  for (std::size_t i = 0; i < rows.size(); ++i) reaches.push_back(reach(rows[i], columns[i]));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!reaches[i] || !rows[i].apart || !columns[i].apart) continue;
    bool ok = true;
    for (const auto& [b, box] : rows[i].bands) ok = ok && whole_move(b.dx).has_value();
    for (const auto& [b, box] : columns[i].bands) ok = ok && whole_move(b.dy).has_value();
    for (std::size_t j = 0; j < rows.size() && ok; ++j) {
      ok = j == i || !reaches[j] || !overlaps(*reaches[i], *reaches[j]);
    }
    out[i] = ok;
  }
  return out;
}

// The shifts blender's control picture over `all` (see kShiftsBlender): each
// pixel's codes in its red, green and blue bytes, opaque.
gfx::ImagePtr shift_control(const BandList& rows, const BandList& columns, const gfx::IRect& all) {
  static_assert(std::endian::native == std::endian::little, "texels are written as little-endian words");
  const auto w = std::size_t(all.width()), h = std::size_t(all.height());
  std::vector<std::uint32_t> texels(w * h, 0xFF000000u);
  const auto mark = [&](const BandList& list, bool row) {
    for (const auto& [b, box] : list.bands) {
      const auto code = std::uint32_t(*whole_move(row ? b.dx : b.dy) + 2048) << (row ? 0 : 12);
      for (std::int32_t y = box.top; y < box.bottom; ++y) {
        std::uint32_t* line = &texels[std::size_t(y - all.top) * w];
        for (std::int32_t x = box.left; x < box.right; ++x) line[x - all.left] |= code;
      }
    }
  };
  mark(rows, true);
  mark(columns, false);
  auto image = gfx::Image::make_raster_copy(gfx::ImageInfo::make_rgba_premul(std::int32_t(w), std::int32_t(h)),
                                            texels.data(), w * 4);
  return image.ok() ? *image : nullptr;
}

// Both channel shifts of one region (see shifts_at_once) in one draw over
// its bands' reach (`area`), through the shifts blender (set on `paint`),
// after the source when `fill`; pixels of no band keep what they hold.
Result<void> shifts_at_once_draw(gfx::Rect& area, gfx::Paint& paint, const gfx::ImagePtr& source,
                                 const BandList& rows, const BandList& columns, float intensity, bool fill) {
  const gfx::IRect all = *reach(rows, columns);
  const gfx::ImagePtr control = shift_control(rows, columns, all);
  if (!control) return Error("Failed to make the glitch bands' control picture");
  const auto nearest = [](const gfx::ImagePtr& image) {
    return image->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                              gfx::SamplingOptions(gfx::FilterMode::Nearest));
  };
  gfx::RuntimeEffectBuilder builder(kShiftsSlot.get());
  builder.set_uniform("intensity", intensity);
  builder.set_uniform("fill", fill ? 1.0f : 0.0f);
  builder.set_uniform("control_origin", {float(all.left), float(all.top)});
  builder.set_child("picture", nearest(source));
  builder.set_child("control", nearest(control));
  const gfx::BlenderPtr blender = builder.make_blender();
  if (!blender) return Error("While creating the glitch's channel shifts blender");
  paint.reset();
  paint.set_blender(blender);
  area = gfx::Rect::from_irect(all);
  return ok();
}

}  // namespace

std::uint8_t glitch_shifted_channel(std::uint8_t moved, std::uint8_t own, float intensity) {
  // The renderer reads a texel's channel as its value times 1/255, and
  // rounds what it stores to the nearest step, halves to even. Separate
  // products (no fused multiply-add), as the renderer computes them.
  constexpr float kStep = 1.0f / 255.0f;
  const float from_moved = float(moved) * kStep * intensity;
  const float from_own = float(own) * kStep * (1.0f - intensity);
  const float v = from_moved + from_own;
  if (!(v > 0)) return 0;  // NaN too, as the renderer stores it
  if (v >= 1) return 255;
  return std::uint8_t(std::lrint(v * 255.0f));
}

namespace {

// One channel shift over four pixels: the blended channel (green, or red with
// `Red`) of each under pixel, its other colour channels, the moved pixel's
// alpha. The steps of glitch_shifted_channel, lane by lane: the same single
// precision products and sum, and the store's rounding to the nearest step
// (halves to even, the processor's rounding), clamped to 0..255.
template <bool Red>
__m128i shift_four(__m128i under, __m128i moved, __m128 from_moved, __m128 from_own) {
  constexpr int kAt = Red ? 0 : 8;
  const __m128i byte = _mm_set1_epi32(0xFF);
  const __m128 step = _mm_set1_ps(1.0f / 255.0f), most = _mm_set1_ps(255.0f);
  const __m128 m = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(moved, kAt), byte));
  const __m128 o = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(under, kAt), byte));
  const __m128 v = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(m, step), from_moved), _mm_mul_ps(_mm_mul_ps(o, step), from_own));
  const __m128 stored = _mm_min_ps(_mm_max_ps(_mm_mul_ps(v, most), _mm_setzero_ps()), most);
  const __m128i channel = _mm_slli_epi32(_mm_cvtps_epi32(stored), kAt);
  const __m128i keep = _mm_set1_epi32(Red ? 0x00FFFF00 : 0x00FF00FF);
  return _mm_or_si128(_mm_or_si128(_mm_and_si128(under, keep), channel),
                      _mm_and_si128(moved, _mm_set1_epi32(std::int32_t(0xFF000000u))));
}

template <bool Red>
std::uint32_t shift_run(const std::uint32_t* under, const std::uint32_t* moved, std::uint32_t* out, std::size_t n,
                        float intensity) {
  const __m128 from_moved = _mm_set1_ps(intensity), from_own = _mm_set1_ps(1.0f - intensity);
  __m128i all_under = _mm_set1_epi32(-1);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(under + i));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(moved + i));
    all_under = _mm_and_si128(all_under, u);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), shift_four<Red>(u, m, from_moved, from_own));
  }
  alignas(16) std::uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), all_under);
  std::uint32_t all = lanes[0] & lanes[1] & lanes[2] & lanes[3];
  constexpr int kAt = Red ? 0 : 8;
  for (; i < n; ++i) {
    const std::uint32_t u = under[i], m = moved[i];
    all &= u;
    const std::uint32_t c = glitch_shifted_channel(std::uint8_t(m >> kAt), std::uint8_t(u >> kAt), intensity);
    out[i] = (u & (Red ? 0x00FFFF00u : 0x00FF00FFu)) | c << kAt | (m & 0xFF000000u);
  }
  return all;
}

}  // namespace

std::uint32_t glitch_shift_run(const std::uint32_t* under, const std::uint32_t* moved, std::uint32_t* out,
                               std::size_t n, float intensity, bool red) {
  return red ? shift_run<true>(under, moved, out, n, intensity) : shift_run<false>(under, moved, out, n, intensity);
}

namespace {

// Writes the pixels of `boxes` from `pixels` (tight rows over `all`) into
// the canvas as they are, straight into its texture: no texture of the whole
// area made and filled first. Where the canvas cannot take them so (a clip
// that is not a rectangle), or a write fails, every box is drawn from an
// image of them instead.
Result<bool> write_boxes(gfx::Canvas& canvas, gfx::PixelBuffer pixels, const gfx::IRect& all,
                         const std::vector<gfx::IRect>& boxes) {
  const auto aw = std::size_t(all.width()), ah = std::size_t(all.height());
  // A pixel is written once: each box less the boxes before it (row and
  // column bands cross over most of a region), whole where that leaves more
  // than a few pieces.
  constexpr std::size_t kMostPieces = 4;
  bool put = true;
  std::vector<PixelBox> pieces;
  for (std::size_t k = 0; k < boxes.size() && put; ++k) {
    const PixelBox box{boxes[k].left, boxes[k].top, boxes[k].right, boxes[k].bottom};
    pieces.assign(1, box);
    for (std::size_t j = 0; j < k && !pieces.empty() && pieces.size() <= kMostPieces; ++j) {
      const PixelBox before{boxes[j].left, boxes[j].top, boxes[j].right, boxes[j].bottom};
      if (!box.intersect(before).empty()) pieces = splat_pieces_outside(pieces, std::span(&before, 1));
    }
    if (pieces.size() > kMostPieces) pieces.assign(1, box);
    for (const PixelBox& piece : pieces) {
      const std::uint8_t* first =
          pixels.data() + (std::size_t(piece.top - all.top) * aw + std::size_t(piece.left - all.left)) * 4;
      put = put && canvas.put_pixels(first, piece.right - piece.left, piece.bottom - piece.top, aw * 4,
                                     float(piece.left), float(piece.top));
    }
  }
  if (put) return true;
  auto image = gfx::Image::make_raster(gfx::ImageInfo::make_rgba_premul(std::int32_t(aw), std::int32_t(ah)),
                                       std::move(pixels));
  if (!image.ok()) return std::move(image).error().context("While laying out glitch bands");
  // Each box's pixels as they are (Src, whole texels onto whole pixels):
  // copied rather than shaded where the canvas allows.
  gfx::Paint paint;
  paint.set_blend_mode(gfx::BlendMode::Src);
  for (const gfx::IRect& box : boxes) {
    const gfx::Rect texels = gfx::Rect::from_irect(
        gfx::IRect{box.left - all.left, box.top - all.top, box.right - all.left, box.bottom - all.top});
    canvas.draw_image_rect(*image, texels, gfx::Rect::from_irect(box), gfx::SamplingOptions(gfx::FilterMode::Nearest),
                           &paint);
  }
  return true;
}

// Both channel shifts of one region, drawn after the source (see
// shifts_at_once), worked out on the CPU from the region's source pixels
// and drawn as they are onto its bands' pixels: the same pixels as the
// shifts blender gives where the source under the bands is opaque (the
// canvas below them then plays no part). A CPU renderer pays for each
// pixel the blender shades, the destination copy it reads and a wait for
// the draws before that copy; here the region's pixels are read once and
// the draw is a plain copy of texels. Answers false, drawing nothing, where
// that does not hold (a pixel under a band that is not opaque) or the
// pixels cannot be read: the blender then draws the region.
Result<bool> shifts_on_cpu(gfx::Canvas& canvas, const gfx::ImagePtr& source, const BandList& rows,
                           const BandList& columns, float intensity, SourceWindows* kept) {
  const std::optional<gfx::IRect> reached = reach(rows, columns);
  if (!reached) return true;
  const gfx::IRect all = *reached;
  std::int32_t row_reach = 0, column_reach = 0;
  for (const auto& [b, box] : rows.bands) row_reach = std::max(row_reach, std::abs(*whole_move(b.dx)));
  for (const auto& [b, box] : columns.bands) column_reach = std::max(column_reach, std::abs(*whole_move(b.dy)));
  // The source is read clamped at its edges: every read lies in `read`.
  const std::int32_t sw = source->width(), sh = source->height();
  gfx::IRect read{all.left - row_reach, all.top - column_reach, all.right + row_reach, all.bottom + column_reach};
  if (!read.intersect(gfx::IRect::from_wh(sw, sh))) return false;
  const auto rw = std::size_t(read.width());
  gfx::PixelBuffer picture = read_window(source, read);
  if (!picture.data()) return false;
  // Pixels as little-endian words: red in the low byte, alpha in the high.
  static_assert(std::endian::native == std::endian::little, "pixels are handled as little-endian words");
  const auto source_row = [&](std::int32_t y) {
    const auto at = std::size_t(std::clamp(y, std::int32_t(0), sh - 1) - read.top);
    return reinterpret_cast<const std::uint32_t*>(picture.data()) + at * rw;
  };
  // The source's column read for pixel x, clamped at its edges.
  const auto source_column = [&](std::int32_t x) {
    return std::size_t(std::clamp(x, std::int32_t(0), sw - 1) - read.left);
  };

  const auto aw = std::size_t(all.width()), ah = std::size_t(all.height());
  // Only the bands' pixels are ever written out: the rest is left as it came.
  gfx::PixelBuffer shifted = gfx::PixelBuffer::allocate(aw * ah * 4);
  if (!shifted.data()) return false;
  const auto out_row = [&](std::int32_t y) {
    return reinterpret_cast<std::uint32_t*>(shifted.data()) + std::size_t(y - all.top) * aw;
  };
  // A run of the source's row [x0, x1): straight from the pixels read when
  // it lies inside the source, else drawn out at its edges into `edge`.
  const auto run = [&](const std::uint32_t* row, std::int32_t x0, std::int32_t x1, std::vector<std::uint32_t>& edge) {
    if (x0 >= 0 && x1 <= sw) return row + (x0 - read.left);
    edge.resize(std::size_t(x1 - x0));
    for (std::int32_t x = x0; x < x1; ++x) edge[std::size_t(x - x0)] = row[source_column(x)];
    return static_cast<const std::uint32_t*>(edge.data());
  };
  std::vector<std::uint32_t> own_edge, moved_edge;
  // Per pixel: the source, then the green of its row band's move over it,
  // then the red of its column band's move; each move sets the alpha to the
  // moved pixel's. Row bands first, each pixel from the source; then column
  // bands, over a row band's pixel where one lies, else over the source.
  // Every source pixel under a band must be opaque: the and of them all.
  std::uint32_t opaque = 0xFFFFFFFFu;
  std::vector<std::int32_t> row_left(ah, 0), row_right(ah, 0);  // each row's row band
  std::vector<gfx::IRect> boxes;
  for (const auto& [b, box] : rows.bands) {
    boxes.push_back(box);
    const std::int32_t move = *whole_move(b.dx);
    const auto n = std::size_t(box.width());
    for (std::int32_t y = box.top; y < box.bottom; ++y) {
      row_left[std::size_t(y - all.top)] = box.left;
      row_right[std::size_t(y - all.top)] = box.right;
      const std::uint32_t* own = run(source_row(y), box.left, box.right, own_edge);
      const std::uint32_t* moved = run(source_row(y), box.left + move, box.right + move, moved_edge);
      opaque &= glitch_shift_run(own, moved, out_row(y) + (box.left - all.left), n, intensity, false);
    }
  }
  for (const auto& [b, box] : columns.bands) {
    boxes.push_back(box);
    const std::int32_t move = *whole_move(b.dy);
    const auto n = std::size_t(box.width());
    for (std::int32_t y = box.top; y < box.bottom; ++y) {
      const std::uint32_t* own = run(source_row(y), box.left, box.right, own_edge);
      const std::uint32_t* moved = run(source_row(y + move), box.left, box.right, moved_edge);
      std::uint32_t* o = out_row(y) + (box.left - all.left);
      // Outside the row's row band (left and right of it) the red goes over
      // the source.
      const std::int32_t left = row_left[std::size_t(y - all.top)], right = row_right[std::size_t(y - all.top)];
      const std::int32_t outside[2][2] = {{box.left, std::min(box.right, std::max(box.left, left))},
                                          {std::max(box.left, std::min(box.right, right)), box.right}};
      for (const auto& [x0, x1] : outside) {
        for (std::int32_t x = x0; x < x1; ++x) {
          const std::size_t i = std::size_t(x - box.left);
          opaque &= own[i];
          o[i] = own[i];
        }
      }
      glitch_shift_run(o, moved, o, n, intensity, true);
    }
  }
  if (opaque >> 24 != 255) return false;
  const gfx::IRect read_area = read;
  if (kept) kept->push_back({read_area, std::move(picture)});

  return write_boxes(canvas, std::move(shifted), all, boxes);
}

// How far a band worked out on the CPU moves the picture: the whole-pixel
// move of whole_move, of any length (one past the picture's edge reads the
// edge, as any further one does).
constexpr std::int64_t kFarthestMove = std::int64_t(1) << 24;
std::int64_t cpu_move(float shift) {
  return std::int64_t(std::clamp(std::floor(0.5 - double(shift)), -double(kFarthestMove), double(kFarthestMove)));
}

// Regions whose bands reach one another's (or share pixels within a list),
// worked out on the CPU band after band in the order the renderer draws
// them: every band of every region takes the source, then the row bands of
// each region in turn go through the green shift, then the column bands
// through the red, each over what the ones before left (glitch_shift_run,
// the blenders' own steps). The bands' pixels are then written as they are.
// Answers false, drawing nothing, where the source under a band is not
// opaque (the canvas would show through it) or cannot be read.
Result<bool> bands_on_cpu(gfx::Canvas& canvas, const gfx::ImagePtr& source, const std::vector<const BandList*>& rows,
                          const std::vector<const BandList*>& columns, const std::vector<float>& intensities,
                          SourceWindows* kept) {
  std::optional<gfx::IRect> reached;
  std::int64_t row_reach = 0, column_reach = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const auto r = reach(*rows[i], *columns[i])) reached = reached ? join(*reached, *r) : *r;
    for (const auto& [b, box] : rows[i]->bands) row_reach = std::max(row_reach, std::abs(cpu_move(b.dx)));
    for (const auto& [b, box] : columns[i]->bands) column_reach = std::max(column_reach, std::abs(cpu_move(b.dy)));
  }
  if (!reached) return true;
  const gfx::IRect all = *reached;
  // The source is read clamped at its edges: every read lies in `read`.
  const std::int32_t sw = source->width(), sh = source->height();
  const auto within = [](std::int64_t v, std::int32_t extent) { return std::int32_t(std::clamp<std::int64_t>(v, 0, extent)); };
  gfx::IRect read{within(all.left - row_reach, sw), within(all.top - column_reach, sh),
                  within(std::int64_t(all.right) + row_reach, sw), within(std::int64_t(all.bottom) + column_reach, sh)};
  if (read.is_empty()) return false;
  const auto rw = std::size_t(read.width());
  gfx::PixelBuffer picture = read_window(source, read);
  if (!picture.data()) return false;
  static_assert(std::endian::native == std::endian::little, "pixels are handled as little-endian words");
  const auto source_row = [&](std::int64_t y) {
    const auto at = std::size_t(std::clamp<std::int64_t>(y, 0, sh - 1) - read.top);
    return reinterpret_cast<const std::uint32_t*>(picture.data()) + at * rw;
  };
  // A run of the source's row [x0, x1): straight from the pixels read when
  // it lies inside the source, else drawn out at its edges into `edge`.
  const auto run = [&](const std::uint32_t* row, std::int64_t x0, std::int64_t x1, std::vector<std::uint32_t>& edge) {
    if (x0 >= 0 && x1 <= sw) return row + (x0 - read.left);
    edge.resize(std::size_t(x1 - x0));
    for (std::int64_t x = x0; x < x1; ++x) {
      edge[std::size_t(x - x0)] = row[std::size_t(std::clamp<std::int64_t>(x, 0, sw - 1) - read.left)];
    }
    return static_cast<const std::uint32_t*>(edge.data());
  };
  std::vector<std::uint32_t> own_edge, moved_edge;

  const auto aw = std::size_t(all.width()), ah = std::size_t(all.height());
  // Only the bands' pixels are ever written out: the rest is left as it came.
  gfx::PixelBuffer shifted = gfx::PixelBuffer::allocate(aw * ah * 4);
  if (!shifted.data()) return false;
  const auto out_at = [&](std::int32_t x, std::int32_t y) {
    return reinterpret_cast<std::uint32_t*>(shifted.data()) + std::size_t(y - all.top) * aw + std::size_t(x - all.left);
  };
  // Every band takes the source first; it must be opaque there.
  std::uint32_t opaque = 0xFFFFFFFFu;
  std::vector<gfx::IRect> boxes;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const BandList* list : {rows[i], columns[i]}) {
      for (const auto& [b, box] : list->bands) {
        boxes.push_back(box);
        const auto n = std::size_t(box.width());
        for (std::int32_t y = box.top; y < box.bottom; ++y) {
          const std::uint32_t* own = run(source_row(y), box.left, box.right, own_edge);
          for (std::size_t k = 0; k < n; ++k) opaque &= own[k];
          std::memcpy(out_at(box.left, y), own, n * 4);
        }
      }
    }
  }
  if (opaque >> 24 != 255) return false;
  for (const bool red : {false, true}) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (const auto& [b, box] : (red ? columns[i] : rows[i])->bands) {
        const std::int64_t move = cpu_move(red ? b.dy : b.dx);
        const auto n = std::size_t(box.width());
        for (std::int32_t y = box.top; y < box.bottom; ++y) {
          const std::uint32_t* moved = red ? run(source_row(y + move), box.left, box.right, moved_edge)
                                           : run(source_row(y), box.left + move, box.right + move, moved_edge);
          std::uint32_t* o = out_at(box.left, y);
          glitch_shift_run(o, moved, o, n, intensities[i], red);
        }
      }
    }
  }
  if (kept) kept->push_back({read, std::move(picture)});
  return write_boxes(canvas, std::move(shifted), all, boxes);
}

// The blenders of the band lists: green, green for erotic regions, red, red
// for erotic regions.
struct ShiftBlenders {
  gfx::BlenderPtr green, green_harsh, red, red_harsh;
};

// Each region's row and column band lists, cut to the frame.
void make_band_lists(const gfx::IRect& frame, const std::vector<CensoringParamsEntry>& entries,
                     const std::vector<GlitchAberrationBands>& bands, const ShiftBlenders& blenders,
                     std::vector<BandList>& rows, std::vector<BandList>& columns) {
  std::vector<MovedBand> list;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Rect& r = entries[i].rect;
    const bool harsh = bands[i].erotic;
    list.clear();
    float y = r.top;
    for (const GlitchBand& b : bands[i].rows) {
      list.push_back({row_band_area(r, y, b), b.shift, 0});
      y += b.size;
    }
    rows.push_back(band_list(frame, list, harsh ? blenders.green_harsh : blenders.green, true));
    list.clear();
    float x = r.left;
    for (const GlitchBand& b : bands[i].columns) {
      list.push_back({column_band_area(r, x, b), 0, b.shift});
      x += b.size;
    }
    columns.push_back(band_list(frame, list, harsh ? blenders.red_harsh : blenders.red, false));
  }
}

// The share of each detection of the entry that no moving band covers: the
// row bands' moving stretches span the region's whole width (and more), the
// column bands' its whole height.
std::vector<float> aberration_bare_shares(const CensoringParamsEntry& entry, const GlitchAberrationBands& bands,
                                          const gfx::Rect& frame) {
  const Rect& r = entry.rect;
  const std::vector<Span> rows = moving_spans(r.top, bands.rows);
  const std::vector<Span> columns = moving_spans(r.left, bands.columns);
  std::vector<float> shares;
  for (const gfx::Rect& d : detections_on_frame(entry, frame)) {
    const gfx::Rect in = cut(gfx::Rect{r.left, r.top, r.right, r.bottom}, d);
    const float bare_w = in.width() - covered_length(columns, in.left, in.right);
    const float bare_h = in.height() - covered_length(rows, in.top, in.bottom);
    const float bare = area(d) - area(in) + (in.is_empty() ? 0.0f : bare_w * bare_h);
    shares.push_back(bare / area(d));
  }
  return shares;
}

// Draws are counted against the budgets of one paint.
struct BandBudget {
  std::size_t draws = 0;
  double area = 0;
};

// The band lists of every region, each region covering its detections and
// the paint within its budgets.
Result<std::vector<GlitchAberrationBands>> plan_aberration(const CensoringParams<GlitchPresetConfig>& params,
                                                           const gfx::Rect& frame, RandomSource& rng) {
  std::vector<GlitchAberrationBands> bands;
  bands.reserve(params.entries.size());
  BandBudget budget;
  for (const auto& entry : params.entries) {
    bands.push_back(glitch_aberration_bands(entry, *params.preset_config, rng));
    QV_TRY(check_covered(aberration_bare_shares(entry, bands.back(), frame)));
    const Rect& r = entry.rect;
    float y = r.top;
    for (const GlitchBand& b : bands.back().rows) {
      budget.area += area(cut(row_band_area(r, y, b), frame));
      y += b.size;
    }
    float x = r.left;
    for (const GlitchBand& b : bands.back().columns) {
      budget.area += area(cut(column_band_area(r, x, b), frame));
      x += b.size;
    }
    budget.draws += bands.back().rows.size() + bands.back().columns.size();
  }
  if (budget.draws > kMaxGlitchBandDraws || budget.area > double(kMaxGlitchBandFrames) * area(frame)) {
    return Error("Glitch bands would draw more than a paint allows");
  }
  return bands;
}

// How many pixels further a band at fault may move, at most.
constexpr int kMostFurther = 3;

// Moves further, the way it already moves, each band that leaves its pixels
// looking as they were (looks_the_same, read back against the source): more
// than kMaxGlitchShownShare of those it has in a detection's judged box, or
// any part of one of the `shown` patches. It moves by the 1 to kMostFurther
// pixels that leave the fewest of those pixels (all of them for the first,
// those in the patches for the second) with their own channel (a row band's
// green, a column band's red) within a step of what the move brings, and
// only when that is fewer than its move leaves now: over a picture that no
// move changes (flat, or the same all along the move) no band moves and
// nothing is drawn again. A band whose move changes every one of them from
// the source moves a pixel (what it left lies over another region's bands).
// A band's area only grows, so a redraw covers every pixel the draw before
// it changed. Answers whether a band moved.
Result<bool> move_bands_further(gfx::Canvas& canvas, const gfx::ImagePtr& source,
                                const std::vector<CensoringParamsEntry>& entries,
                                std::vector<GlitchAberrationBands>& bands, const std::vector<gfx::IRect>& shown) {
  const std::int32_t width = source->width(), height = source->height();
  static_assert(std::endian::native == std::endian::little, "pixels are handled as little-endian words");
  // One band of a region: its pixel box, which way and how far it moves,
  // whether it is at fault, and how many of its pixels keep their channel
  // at each length further (0 its present move).
  struct Judged {
    GlitchBand* band = nullptr;
    std::optional<gfx::IRect> box;
    bool column = false;
    bool in_patch = false;  // over one of the `shown` patches
    bool too_many = false;  // leaving more than its share
    std::array<std::int64_t, kMostFurther + 1> kept{}, kept_in_patches{};
  };
  const auto move_of = [](const GlitchBand& b, int further) {
    return cpu_move(b.shift + (std::signbit(b.shift) ? -float(further) : float(further)));
  };
  bool moved = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Rect& r = entries[i].rect;
    std::vector<Judged> judged;
    std::int64_t reach_x = 0, reach_y = 0;
    const auto add = [&](GlitchBand& b, const gfx::Rect& area, bool column) {
      Judged j;
      j.band = &b;
      j.column = column;
      if (area.is_finite() && std::isfinite(b.shift)) j.box = centre_pixels(area.sorted());
      if (j.box) {
        const std::int64_t reach = std::max(std::abs(move_of(b, 0)), std::abs(move_of(b, kMostFurther)));
        (column ? reach_y : reach_x) = std::max(column ? reach_y : reach_x, reach);
        for (const gfx::IRect& p : shown) j.in_patch = j.in_patch || overlaps(*j.box, p);
      }
      judged.push_back(j);
    };
    float y = r.top;
    for (GlitchBand& b : bands[i].rows) {
      add(b, row_band_area(r, y, b), false);
      y += b.size;
    }
    float x = r.left;
    for (GlitchBand& b : bands[i].columns) {
      add(b, column_band_area(r, x, b), true);
      x += b.size;
    }
    for (const SimpleEntry& d : entries[i].orig_entries()) {
      const gfx::IRect box = judged_pixels(d.rect, width, height);
      if (box.is_empty()) continue;
      const auto w = std::size_t(box.width()), h = std::size_t(box.height());
      const auto within = [](std::int64_t v, std::int32_t extent) {
        return std::int32_t(std::clamp<std::int64_t>(v, 0, extent));
      };
      const gfx::IRect read{within(box.left - reach_x, width), within(box.top - reach_y, height),
                            within(std::int64_t(box.right) + reach_x, width),
                            within(std::int64_t(box.bottom) + reach_y, height)};
      gfx::PixelBuffer painted = gfx::PixelBuffer::allocate(w * h * 4);
      gfx::PixelBuffer picture = read_window(source, read);
      const gfx::ImageInfo info = gfx::ImageInfo::make_rgba_premul(std::int32_t(w), std::int32_t(h));
      if (!painted.data() || !picture.data() ||
          !canvas.surface().read_pixels(info, painted.data(), w * 4, box.left, box.top)) {
        return Error("Failed to read back the glitch to check it");
      }
      const auto rw = std::size_t(read.width());
      // The source at (x, y), read clamped at its edges.
      const auto at = [&](std::int64_t px, std::int64_t py) {
        const auto cx = std::size_t(std::clamp<std::int64_t>(px, 0, width - 1) - read.left);
        const auto cy = std::size_t(std::clamp<std::int64_t>(py, 0, height - 1) - read.top);
        return picture.data() + (cy * rw + cx) * 4;
      };
      // How many of `over`'s pixels keep the band's channel at each length further.
      const auto count_kept = [&](const Judged& j, const gfx::IRect& over, auto& kept) {
        const int c = j.column ? 0 : 1;
        for (int further = 0; further <= kMostFurther; ++further) {
          const std::int64_t m = move_of(*j.band, further);
          for (std::int32_t py = over.top; py < over.bottom; ++py) {
            for (std::int32_t px = over.left; px < over.right; ++px) {
              const std::uint8_t* from = j.column ? at(px, py + m) : at(px + m, py);
              kept[std::size_t(further)] += std::abs(int(from[c]) - int(at(px, py)[c])) <= 1 ? 1 : 0;
            }
          }
        }
      };
      for (Judged& j : judged) {
        if (!j.box) continue;
        gfx::IRect in = *j.box;
        if (!in.intersect(box)) continue;
        std::int64_t looks = 0;
        for (std::int32_t py = in.top; py < in.bottom; ++py) {
          const std::uint8_t* p = painted.data() + (std::size_t(py - box.top) * w + std::size_t(in.left - box.left)) * 4;
          looks += count_looking_the_same(p, at(in.left, py), std::size_t(in.width()));
        }
        if (looks == 0) continue;
        const double pixels = double(in.width()) * double(in.height());
        if (double(looks) > double(kMaxGlitchShownShare) * pixels) {
          j.too_many = true;
          count_kept(j, in, j.kept);
        } else if (j.in_patch) {
          for (gfx::IRect p : shown) {
            if (p.intersect(in)) count_kept(j, p, j.kept_in_patches);
          }
        }
      }
    }
    for (Judged& j : judged) {
      if (!j.in_patch && !j.too_many) continue;
      // Judged over all of its pixels where it leaves too many as they
      // were, else over the patches only (a coincidence there).
      const auto& kept = j.too_many ? j.kept : j.kept_in_patches;
      int best = 0;
      for (int further = 1; further <= kMostFurther; ++further) {
        if (kept[std::size_t(further)] < kept[std::size_t(best)]) best = further;
      }
      // A band whose own move changes all of its pixels from the source
      // leaves them as they were only over what bands of other regions
      // drew before it: moved a pixel further it lands on something else.
      if (best == 0 && kept[0] == 0) best = 1;
      if (best == 0) continue;
      j.band->shift += std::signbit(j.band->shift) ? -float(best) : float(best);
      moved = true;
    }
  }
  return moved;
}

// The chromatic aberration, read back and judged (check_hidden). Bands moved
// onto pixels like their own (a picture that repeats along the move) leave
// them as they were, however far they move: where patches of a detection
// show so, the bands over them move a pixel further and the regions are
// drawn again, up to kMaxGlitchBandRedraws times; the paint fails when
// patches still show.
Result<void> draw_chromatic_aberration(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::ImagePtr& source,
                                       const CensoringParams<GlitchPresetConfig>& params, RandomSource& rng) {
  const gfx::Rect frame{0, 0, float(source->width()), float(source->height())};
  QV_TRY_ASSIGN_CTX(std::vector<GlitchAberrationBands> bands, plan_aberration(params, frame, rng),
                    "While drawing chromatic aberration");
  for (int redraws = 0;; ++redraws) {
    SourceWindows kept;
    QV_TRY_CTX(draw_aberration(canvas, paint, source, params.entries, bands, *params.preset_config, &kept),
               "While drawing chromatic aberration");
    std::vector<gfx::IRect> shown;
    Result<void> checked = check_hidden(canvas, source, params.entries, kept, true, &shown);
    if (checked.ok() || redraws == kMaxGlitchBandRedraws) return checked;
    QV_TRY_ASSIGN(const bool moved, move_bands_further(canvas, source, params.entries, bands, shown));
    if (!moved) return checked;
  }
}

}  // namespace

Result<void> paint_glitch_aberration(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::ImagePtr& source,
                                     const std::vector<CensoringParamsEntry>& entries,
                                     const std::vector<GlitchAberrationBands>& bands,
                                     const GlitchPresetConfig& preset) {
  return draw_aberration(canvas, paint, source, entries, bands, preset, nullptr);
}

namespace {

Result<void> draw_aberration(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::ImagePtr& source,
                             const std::vector<CensoringParamsEntry>& entries,
                             const std::vector<GlitchAberrationBands>& bands, const GlitchPresetConfig& preset,
                             SourceWindows* kept) {
  // Each region's bands first show the source, then go through the blenders.
  // A region that takes both shifts in one draw takes the source in it too,
  // when every band of it has a finite shift and size (so the bands it fills
  // are those the shifts draw).
  const gfx::IRect on_frame = canvas.device_clip_bounds();
  std::vector<bool> fill = glitch_shifts_at_once(on_frame, entries, bands);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto finite = [](const GlitchBand& b) { return std::isfinite(b.shift) && std::isfinite(b.size); };
    fill[i] = fill[i] && std::all_of(bands[i].rows.begin(), bands[i].rows.end(), finite) &&
              std::all_of(bands[i].columns.begin(), bands[i].columns.end(), finite);
  }

  // The other regions, in groups whose bands reach one another's, are worked
  // out on the CPU where the canvas draws at device pixels: band after band
  // through the blenders, each band's draw copying what lies under it first,
  // costs a CPU renderer many times that (a region as large as the frame,
  // about a frame per band list and tens of milliseconds).
  std::vector<bool> done(entries.size(), false);
  if (canvas.total_matrix() == gfx::Matrix{}) {
    std::vector<BandList> rows, columns;
    make_band_lists(on_frame, entries, bands, {}, rows, columns);
    std::vector<std::optional<gfx::IRect>> reaches;
    std::vector<std::size_t> group(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      reaches.push_back(fill[i] ? std::nullopt : reach(rows[i], columns[i]));
      group[i] = i;
    }
    const auto root = [&](std::size_t i) {
      while (group[i] != i) i = group[i] = group[group[i]];
      return i;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
      for (std::size_t j = i + 1; j < entries.size(); ++j) {
        if (reaches[i] && reaches[j] && overlaps(*reaches[i], *reaches[j])) group[root(j)] = root(i);
      }
    }
    const GlitchIntensities intensity = glitch_intensities(preset);
    for (std::size_t g = 0; g < entries.size(); ++g) {
      if (!reaches[g] || root(g) != g) continue;
      std::vector<const BandList*> group_rows, group_columns;
      std::vector<float> intensities;
      std::vector<std::size_t> members;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!reaches[i] || root(i) != g) continue;
        members.push_back(i);
        group_rows.push_back(&rows[i]);
        group_columns.push_back(&columns[i]);
        intensities.push_back(bands[i].erotic ? intensity.harsher : intensity.regular);
      }
      QV_TRY_ASSIGN(const bool drawn, bands_on_cpu(canvas, source, group_rows, group_columns, intensities, kept));
      if (!drawn) continue;
      for (const std::size_t i : members) done[i] = true;
    }
  }

  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (fill[i] || done[i]) continue;
    const Rect& r = entries[i].rect;
    std::vector<gfx::IRect> boxes;
    gfx::IRect all;
    const auto add = [&](const gfx::Rect& band) {
      if (!band.is_finite()) return;
      gfx::IRect box = centre_pixels(band.sorted());
      if (!box.intersect(on_frame)) return;
      all = boxes.empty() ? box : join(all, box);
      boxes.push_back(box);
    };
    float y = r.top;
    for (const GlitchBand& b : bands[i].rows) {
      add(row_band_area(r, y, b));
      y += b.size;
    }
    float x = r.left;
    for (const GlitchBand& b : bands[i].columns) {
      add(column_band_area(r, x, b));
      x += b.size;
    }
    if (boxes.empty()) continue;
    paint.reset();
    gfx::ShaderPtr shader = source->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                                gfx::SamplingOptions(gfx::FilterMode::Linear));
    if (!shader) return Error("Failed to create shader from image");
    paint.set_shader(std::move(shader));
    QV_TRY(fill_boxes(canvas, paint, boxes, all));
  }
  if (std::find(done.begin(), done.end(), true) == done.end()) {
    return draw_channel_shifts(canvas, paint, source, entries, bands, preset, fill, kept);
  }
  // The regions left, without those worked out (their bands reach none of these).
  std::vector<CensoringParamsEntry> rest_entries;
  std::vector<GlitchAberrationBands> rest_bands;
  std::vector<bool> rest_fill;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (done[i]) continue;
    rest_entries.push_back(entries[i]);
    rest_bands.push_back(bands[i]);
    rest_fill.push_back(fill[i]);
  }
  return draw_channel_shifts(canvas, paint, source, rest_entries, rest_bands, preset, rest_fill, kept);
}

Result<void> draw_multiple_panels(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::ImagePtr& source,
                                  const CensoringParams<GlitchPresetConfig>& params, RandomSource& rng) {
  const gfx::Rect frame{0, 0, float(source->width()), float(source->height())};
  QV_TRY_ASSIGN(std::vector<GlitchPanel> panels, plan_glitch_panels(params.entries, *params.preset_config, frame, rng));
  const gfx::IRect on_frame = canvas.device_clip_bounds();
  // Worked out on the CPU and copied in where the canvas draws at device
  // pixels; else, or where they cannot be, drawn panel by panel.
  if (canvas.total_matrix() == gfx::Matrix{}) {
    if (std::optional<GlitchPanelPixels> shaded = glitch_panel_pixels(panels, *params.preset_config, on_frame)) {
      QV_TRY(write_boxes(canvas, std::move(shaded->pixels), shaded->area, shaded->boxes));
      return ok();
    }
  }
  const std::vector<bool> hidden = glitch_hidden_panels(panels, *params.preset_config, on_frame);
  // Pieces are pixel boxes: only where the canvas draws at device pixels.
  const auto pieces = canvas.total_matrix() == gfx::Matrix{}
                          ? glitch_panel_pieces(panels, *params.preset_config, on_frame)
                          : std::vector<std::optional<std::vector<gfx::IRect>>>(panels.size());
  for (std::size_t i = 0; i < panels.size(); ++i) {
    if (hidden[i]) continue;
    const GlitchPanel& panel = panels[i];
    Result<void> result =
        paint_glitch_panel(canvas, paint, panel.rect, *params.preset_config, pieces[i] ? &*pieces[i] : nullptr);
    if (result.ok()) continue;
    if (panel.half) {
      return std::move(result).error().context("While drawing panel").context("While drawing split panels");
    }
    return std::move(result).error();
  }
  return ok();
}

}  // namespace

const RuntimeEffectSlot& glitch_blender_effect() { return kGreenSlot; }
const RuntimeEffectSlot& glitch_blender_effect_2() { return kRedSlot; }

namespace {

// Whether every panel's fill is opaque: every gradient stop is.
bool opaque_panels(const GlitchPresetConfig& preset) {
  const auto& stops = preset.multiple_panels_gradient;
  return !stops.empty() && std::all_of(stops.begin(), stops.end(), [](const auto& stop) {
    return stop.color.alpha() == 255 && std::isfinite(stop.offset);
  });
}

// The pixels a panel fills (with an opaque fill, every one of them wholly).
std::optional<gfx::IRect> panel_fills(const gfx::Rect& p) {
  if (!p.is_finite() || !std::isfinite(std::hypot(p.width(), p.height())) || !(p.width() > 0 && p.height() > 0)) {
    return std::nullopt;
  }
  return centre_pixels(p);
}

PixelBox pixel_box(const gfx::IRect& r) { return {r.left, r.top, r.right, r.bottom}; }

}  // namespace

std::vector<std::optional<std::vector<gfx::IRect>>> glitch_panel_pieces(const std::vector<GlitchPanel>& panels,
                                                                        const GlitchPresetConfig& preset,
                                                                        const gfx::IRect& frame) {
  std::vector<std::optional<std::vector<gfx::IRect>>> out(panels.size());
  if (!opaque_panels(preset)) return out;
  std::vector<PixelBox> pieces;
  for (std::size_t i = 0; i < panels.size(); ++i) {
    const std::optional<gfx::IRect> own = panel_fills(panels[i].rect);
    if (!own) continue;
    gfx::IRect on_frame = *own;
    pieces.clear();
    if (on_frame.intersect(frame)) pieces.push_back(pixel_box(on_frame));
    for (std::size_t j = i + 1; j < panels.size() && !pieces.empty() && pieces.size() <= kMaxGlitchPanelPieces;
         ++j) {
      const std::optional<gfx::IRect> later = panel_fills(panels[j].rect);
      if (!later) continue;
      const PixelBox hole = pixel_box(*later);
      pieces = splat_pieces_outside(pieces, std::span(&hole, 1));
    }
    if (pieces.size() > kMaxGlitchPanelPieces) continue;
    std::vector<gfx::IRect>& kept = out[i].emplace();
    for (const PixelBox& b : pieces) kept.push_back({b.left, b.top, b.right, b.bottom});
  }
  return out;
}

std::vector<bool> glitch_hidden_panels(const std::vector<GlitchPanel>& panels, const GlitchPresetConfig& preset,
                                const gfx::IRect& frame) {
  std::vector<bool> hidden(panels.size(), false);
  if (!opaque_panels(preset)) return hidden;
  // The pixels a panel fills, and those it may touch with its borders too.
  const auto fills = panel_fills;
  const auto touches = [&](const gfx::Rect& p) {
    gfx::IRect r = centre_pixels(p);
    if (preset.multiple_panels_border) {
      // The borders lie within two pixels of the panel's sides (a panel
      // under two pixels across has them reach past it).
      r = join(r, centre_pixels(gfx::Rect{p.left - 2, p.top - 2, p.right + 2, p.bottom + 2}));
    }
    return r;
  };
  for (std::size_t i = 0; i + 1 < panels.size(); ++i) {
    if (!fills(panels[i].rect)) continue;
    gfx::IRect mine = touches(panels[i].rect);
    if (!mine.intersect(frame)) {
      hidden[i] = true;
      continue;
    }
    for (std::size_t j = i + 1; j < panels.size() && !hidden[i]; ++j) {
      const std::optional<gfx::IRect> later = fills(panels[j].rect);
      hidden[i] = later && later->left <= mine.left && later->top <= mine.top && later->right >= mine.right &&
                  later->bottom >= mine.bottom;
    }
  }
  return hidden;
}

namespace {

// The two highlight lines of a panel's borders, as the rectangles they cover:
// each a 2-pixel line one pixel in from the panel's side, with butt ends
// (top, then left).
std::array<gfx::Rect, 2> border_lines(const gfx::Rect& p) {
  const auto line = [](float x0, float y0, float x1, float y1) {
    const float across = y0 == y1 ? 0.0f : 1.0f, along = y0 == y1 ? 1.0f : 0.0f;
    return gfx::Rect{std::fmin(x0, x1) - across, std::fmin(y0, y1) - along, std::fmax(x0, x1) + across,
                     std::fmax(y0, y1) + along};
  };
  return {line(p.left + 1, p.top + 1, p.right - 1, p.top + 1), line(p.left + 1, p.bottom - 1, p.left + 1, p.top + 1)};
}

constexpr gfx::Color kEdgeColors[2] = {gfx::color_set_argb(207, 255, 255, 255), gfx::color_set_argb(0, 255, 255, 255)};
constexpr float kEdgePositions[2] = {0.9f, 0.98f};

// A gradient's stops the way the renderer shades them: a first stop at 0 and
// a last at 1 added where missing, positions pinned between the one before
// and 1, colours as floats from 0 to 1, unpremultiplied.
struct ShadedStops {
  std::vector<float> positions;
  std::vector<std::array<float, 4>> colors;
};

ShadedStops shaded_stops(std::span<const gfx::Color> colors, std::span<const float> positions) {
  ShadedStops out;
  const auto of = [&](std::size_t i) {
    const gfx::Color4f c = gfx::Color4f::from_color(colors[std::min(i, colors.size() - 1)]);
    return std::array<float, 4>{c.r, c.g, c.b, c.a};
  };
  const std::size_t n = colors.size();
  const bool needs_first = positions[0] != 0;
  const bool needs_last = positions[n - 1] != 1;
  float prev = 0;
  out.colors.push_back(of(0));
  out.positions.push_back(0);
  for (std::size_t i = needs_first ? 0 : 1; i < n + (needs_last ? 1 : 0); ++i) {
    const float current = i < n ? std::max(prev, std::min(positions[i], 1.0f)) : 1.0f;
    out.colors.push_back(of(i));
    out.positions.push_back(current);
    prev = current;
  }
  return out;
}

// Gradients shorter than this are one colour to the renderer.
constexpr float kDegenerateGradient = 1.0f / (1 << 15);

// The segments of a gradient (stops pairwise), as four lanes each.
struct Segments {
  struct Segment {
    __m128 start, end, length;
    __m128 from[4], step[4];  // a channel at the start, and how far it goes
  };
  std::vector<Segment> segments;
  __m128 last[4];  // past the last stop
};

Segments segments_of(const ShadedStops& s) {
  Segments out;
  for (std::size_t i = 0; i + 1 < s.positions.size(); ++i) {
    Segments::Segment& seg = out.segments.emplace_back();
    seg.start = _mm_set1_ps(s.positions[i]);
    seg.end = _mm_set1_ps(s.positions[i + 1]);
    seg.length = _mm_set1_ps(s.positions[i + 1] - s.positions[i]);
    for (int c = 0; c < 4; ++c) {
      seg.from[c] = _mm_set1_ps(s.colors[i][std::size_t(c)]);
      seg.step[c] = _mm_set1_ps(s.colors[i + 1][std::size_t(c)] - s.colors[i][std::size_t(c)]);
    }
  }
  for (int c = 0; c < 4; ++c) out.last[c] = _mm_set1_ps(s.colors.back()[std::size_t(c)]);
  return out;
}

__m128 select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

// Four pixels of a gradient at the positions `t` (clamped to 0..1 by the
// caller), premultiplied 8-bit RGBA as the renderer shades and stores them:
// the first segment whose end lies past t blends its two colours (start
// colour plus the share of the way times the difference, the share a true
// division), single-precision steps without fused products, the colour
// times its alpha, each channel rounded to the nearest step, halves to even.
// A segment of no length is never the first whose end lies past t.
// Segments are taken from the first on, each for the lanes not yet placed
// whose t lies before its end, until every lane is placed.
inline __m128i shade_four(const Segments& g, __m128 t) {
  __m128 c[4] = {g.last[0], g.last[1], g.last[2], g.last[3]};
  __m128 open = _mm_castsi128_ps(_mm_set1_epi32(-1));  // lanes not yet placed
  for (const Segments::Segment& seg : g.segments) {
    const __m128 here = _mm_and_ps(open, _mm_cmplt_ps(t, seg.end));
    const int lanes = _mm_movemask_ps(here);
    if (lanes == 0) continue;
    const __m128 share = _mm_div_ps(_mm_sub_ps(t, seg.start), seg.length);
    for (int k = 0; k < 4; ++k) c[k] = select(here, _mm_add_ps(seg.from[k], _mm_mul_ps(share, seg.step[k])), c[k]);
    open = _mm_andnot_ps(here, open);
    if (_mm_movemask_ps(open) == 0) break;
  }
  const __m128 most = _mm_set1_ps(255.0f);
  const auto stored = [&](__m128 v) {
    // max first: NaN gives 0.
    return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(_mm_mul_ps(v, most), _mm_setzero_ps()), most));
  };
  const __m128i r = stored(_mm_mul_ps(c[0], c[3])), gr = stored(_mm_mul_ps(c[1], c[3]));
  const __m128i b = stored(_mm_mul_ps(c[2], c[3])), a = stored(c[3]);
  return _mm_or_si128(_mm_or_si128(r, _mm_slli_epi32(gr, 8)),
                      _mm_or_si128(_mm_slli_epi32(b, 16), _mm_slli_epi32(a, 24)));
}

__m128 clamp_unit(__m128 t) { return _mm_min_ps(_mm_max_ps(t, _mm_setzero_ps()), _mm_set1_ps(1.0f)); }

// The x of four pixel centres from `x`.
__m128 centres(std::int32_t x) {
  return _mm_add_ps(_mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x), _mm_setr_epi32(0, 1, 2, 3))), _mm_set1_ps(0.5f));
}

// One panel's radial fill over `box` of `out` (rows `stride` pixels apart,
// `all` the area it covers): centred at the panel's top-left corner, its
// radius the panel's diagonal, with the renderer's steps (its gradient
// parameters, then those of shade_four), eight pixels at a time. For opaque
// stops, and processors with AVX2, only.
__attribute__((target("avx2"))) void fill_radial(std::uint32_t* out, std::size_t stride, const gfx::IRect& all,
                                                 const gfx::IRect& box, const ShadedStops& stops, const gfx::Rect& p,
                                                 float radius) {
  struct Segment {
    __m256 start, end, length, from[4], step[4];
  };
  std::array<Segment, kMaxGlitchCpuStops> segments;
  const std::size_t count = stops.positions.size() - 1;
  for (std::size_t i = 0; i < count; ++i) {
    Segment& seg = segments[i];
    seg.start = _mm256_set1_ps(stops.positions[i]);
    seg.end = _mm256_set1_ps(stops.positions[i + 1]);
    seg.length = _mm256_set1_ps(stops.positions[i + 1] - stops.positions[i]);
    for (std::size_t c = 0; c < 4; ++c) {
      seg.from[c] = _mm256_set1_ps(stops.colors[i][c]);
      seg.step[c] = _mm256_set1_ps(stops.colors[i + 1][c] - stops.colors[i][c]);
    }
  }
  __m256 last[4];
  for (std::size_t c = 0; c < 4; ++c) last[c] = _mm256_set1_ps(stops.colors.back()[c]);
  const float s = 1 / radius, tx = -p.left / radius, ty = -p.top / radius;
  const __m256 vs = _mm256_set1_ps(s), vtx = _mm256_set1_ps(tx), zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f), most = _mm256_set1_ps(255.0f), half = _mm256_set1_ps(0.5f);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i opaque = _mm256_set1_epi32(std::int32_t(0xFF000000u));
  for (std::int32_t y = box.top; y < box.bottom; ++y) {
    const float qy = s * (float(y) + 0.5f) + ty;
    const __m256 qy2 = _mm256_set1_ps(qy * qy);
    std::uint32_t* row = out + std::size_t(y - all.top) * stride + std::size_t(box.left - all.left);
    for (std::int32_t x = box.left; x < box.right; x += 8) {
      const __m256 lx = _mm256_add_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x), lane)), half);
      const __m256 qx = _mm256_add_ps(_mm256_mul_ps(vs, lx), vtx);
      const __m256 t =
          _mm256_min_ps(_mm256_max_ps(_mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(qx, qx), qy2)), zero), one);
      // Every stop is opaque: the alpha stays 1 exactly, each colour channel
      // is its own premultiplied value.
      __m256 c[3] = {last[0], last[1], last[2]};
      __m256 open = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
      for (std::size_t i = 0; i < count; ++i) {
        const Segment& seg = segments[i];
        const __m256 here = _mm256_and_ps(open, _mm256_cmp_ps(t, seg.end, _CMP_LT_OQ));
        if (_mm256_movemask_ps(here) == 0) continue;
        const __m256 share = _mm256_div_ps(_mm256_sub_ps(t, seg.start), seg.length);
        for (int k = 0; k < 3; ++k) {
          c[k] = _mm256_blendv_ps(c[k], _mm256_add_ps(seg.from[k], _mm256_mul_ps(share, seg.step[k])), here);
        }
        open = _mm256_andnot_ps(here, open);
        if (_mm256_movemask_ps(open) == 0) break;
      }
      const auto stored = [&](__m256 v) __attribute__((target("avx2"))) {
        return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(v, most), zero), most));
      };
      const __m256i r = stored(c[0]), g = stored(c[1]), b = stored(c[2]);
      const __m256i px = _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi32(g, 8)),
                                         _mm256_or_si256(_mm256_slli_epi32(b, 16), opaque));
      if (x + 8 <= box.right) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + (x - box.left)), px);
      } else {
        alignas(32) std::uint32_t rest[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(rest), px);
        std::memcpy(row + (x - box.left), rest, std::size_t(box.right - x) * 4);
      }
    }
  }
}

// Whether the processor runs fill_radial.
bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// A highlight line's linear gradient from `from` to `to` blended source over
// onto `box` of `out`: the renderer's gradient parameter (its matrix from
// the two ends, applied without fused products), its colour stored as 8
// bits, then blended in 8 bits (the pixel under it times one less the
// line's alpha, rounded, plus the line).
void blend_linear(std::uint32_t* out, std::size_t stride, const gfx::IRect& all, const gfx::IRect& box,
                  const Segments& g, gfx::Point from, gfx::Point to) {
  const float dx = to.x - from.x, dy = to.y - from.y;
  const float l2 = dx * dx + dy * dy;
  const float sx = dx / l2, kx = dy / l2, tx = -(dx * from.x + dy * from.y) / l2;
  const __m128i zero = _mm_setzero_si128(), rounding = _mm_set1_epi16(128), most = _mm_set1_epi32(255);
  // Each channel of the pixel under times the line's one less alpha, over
  // 255 rounded ((d + 128 + (d + 128) / 256) / 256), plus the line's,
  // saturated: eight channels of 16 bits at a time.
  const auto times = [&](__m128i under, __m128i keep) {
    const __m128i d = _mm_add_epi16(_mm_mullo_epi16(under, keep), rounding);
    return _mm_srli_epi16(_mm_add_epi16(d, _mm_srli_epi16(d, 8)), 8);
  };
  alignas(16) std::uint32_t rest[4];
  for (std::int32_t y = box.top; y < box.bottom; ++y) {
    const __m128 along_y = _mm_set1_ps(kx * (float(y) + 0.5f));
    std::uint32_t* row = out + std::size_t(y - all.top) * stride + std::size_t(box.left - all.left);
    for (std::int32_t x = box.left; x < box.right; x += 4) {
      const __m128 t = clamp_unit(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(sx), centres(x)), along_y),
                                             _mm_set1_ps(tx)));
      const __m128i line = shade_four(g, t);
      const auto n = std::size_t(std::min(4, box.right - x));
      std::uint32_t* at = row + (x - box.left);
      std::uint32_t* under = n == 4 ? at : rest;
      if (n < 4) std::memcpy(rest, at, n * 4);
      const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(under));
      const __m128i keep32 = _mm_sub_epi32(most, _mm_srli_epi32(line, 24));
      const __m128i keep = _mm_or_si128(keep32, _mm_slli_epi32(keep32, 16));
      const __m128i kept = _mm_packus_epi16(times(_mm_unpacklo_epi8(u, zero), _mm_unpacklo_epi32(keep, keep)),
                                            times(_mm_unpackhi_epi8(u, zero), _mm_unpackhi_epi32(keep, keep)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(under), _mm_adds_epu8(kept, line));
      if (n < 4) std::memcpy(at, rest, n * 4);
    }
  }
}

}  // namespace

std::optional<GlitchPanelPixels> glitch_panel_pixels(const std::vector<GlitchPanel>& panels,
                                                     const GlitchPresetConfig& preset, const gfx::IRect& frame) {
  const auto& gradient = preset.multiple_panels_gradient;
  if (!has_avx2() || !opaque_panels(preset) || gradient.size() > kMaxGlitchCpuStops) return std::nullopt;
  const std::vector<bool> hidden = glitch_hidden_panels(panels, preset, frame);
  const auto pieces = glitch_panel_pieces(panels, preset, frame);
  std::vector<gfx::Color> colors;
  std::vector<float> positions;
  for (const auto& stop : gradient) {
    colors.push_back(stop.color.inner);
    positions.push_back(stop.offset);
  }
  // One stop fills with its colour (the renderer's solid colour): a segment
  // of no length from it to itself gives just that.
  if (colors.size() == 1) {
    colors.push_back(colors[0]);
    positions = {0, 1};
  }
  const ShadedStops fill_stops = shaded_stops(colors, positions);
  if (fill_stops.positions.size() > kMaxGlitchCpuStops) return std::nullopt;
  const Segments edge = segments_of(shaded_stops(kEdgeColors, kEdgePositions));
  const bool borders = preset.multiple_panels_border;

  // What each drawn panel fills on the frame.
  std::vector<std::vector<gfx::IRect>> areas(panels.size());
  std::optional<gfx::IRect> all;
  for (std::size_t i = 0; i < panels.size(); ++i) {
    const gfx::Rect& p = panels[i].rect;
    if (hidden[i] || !p.is_finite()) continue;
    const std::optional<gfx::IRect> own = panel_fills(p);
    const float radius = std::hypot(p.width(), p.height());
    if (!own || !(radius > kDegenerateGradient)) return std::nullopt;
    if (borders) {
      for (const gfx::Rect& line : border_lines(p)) {
        const gfx::IRect px = centre_pixels(line);
        if (px.is_empty()) continue;
        if (px.left < own->left || px.top < own->top || px.right > own->right || px.bottom > own->bottom) {
          return std::nullopt;
        }
      }
      if (!(p.width() > kDegenerateGradient && p.height() > kDegenerateGradient)) return std::nullopt;
    }
    if (pieces[i]) {
      areas[i] = *pieces[i];
    } else {
      gfx::IRect on_frame = *own;
      if (on_frame.intersect(frame)) areas[i].push_back(on_frame);
    }
    for (const gfx::IRect& a : areas[i]) all = all ? join(*all, a) : a;
  }
  GlitchPanelPixels shaded;
  if (!all) return shaded;
  const auto aw = std::size_t(all->width()), ah = std::size_t(all->height());
  shaded.area = *all;
  shaded.pixels = gfx::PixelBuffer::allocate(aw * ah * 4);
  if (!shaded.pixels.data()) return std::nullopt;
  auto* out = reinterpret_cast<std::uint32_t*>(shaded.pixels.data());
  std::vector<gfx::IRect>& boxes = shaded.boxes;
  for (std::size_t i = 0; i < panels.size(); ++i) {
    if (areas[i].empty()) continue;
    const gfx::Rect& p = panels[i].rect;
    const float radius = std::hypot(p.width(), p.height());
    for (const gfx::IRect& a : areas[i]) fill_radial(out, aw, *all, a, fill_stops, p, radius);
    if (borders) {
      const std::array<gfx::Rect, 2> lines = border_lines(p);
      const gfx::Point ends[2] = {{p.right, p.top}, {p.left, p.bottom}};
      for (int k = 0; k < 2; ++k) {
        const gfx::IRect px = centre_pixels(lines[std::size_t(k)]);
        for (gfx::IRect a : areas[i]) {
          if (a.intersect(px)) blend_linear(out, aw, *all, a, edge, {p.left, p.top}, ends[k]);
        }
      }
    }
    boxes.insert(boxes.end(), areas[i].begin(), areas[i].end());
  }
  return shaded;
}


float glitch_uniform(RandomSource& rng, float a, float b) {
  const float u = static_cast<float>(rng.next_u32() >> 9) * (1.0f / 8388608.0f);
  if (!(std::isfinite(a) && std::isfinite(b) && a < b && std::isfinite(b - a))) return a;
  return a + (b - a) * u;
}

std::vector<GlitchBand> glitch_band_offsets(float extent, float lo, float hi, float min_shift, float max_shift,
                                            RandomSource& rng) {
  std::vector<GlitchBand> bands;
  float remaining = extent;
  float previous = 0;
  while (remaining > 0 && bands.size() < kMaxGlitchBands) {
    const float size = glitch_uniform(rng, lo, std::fmax(lo + 1, hi));
    float step = min_shift + glitch_uniform(rng, 0, std::fmax(max_shift - min_shift, 1.0f));
    if (chance(rng, 0.5f)) step = -step;
    float shift = previous + step;
    if (shift > max_shift || shift < -max_shift) shift = previous - step;
    bands.push_back({shift, size});
    remaining -= size;
    previous = shift;
  }
  return bands;
}

bool has_erotic_detection(const CensoringParamsEntry& entry) {
  const auto& d = entry.orig_entries();
  return std::any_of(d.begin(), d.end(), [](const SimpleEntry& e) { return e.label.erotic; });
}

namespace {

// A band list whose largest shift is a pixel or more moves every band by at
// least a pixel, the way its shift already points: a band with a smaller
// shift would copy its rows (columns) onto themselves, unchanged.
void shift_at_least_a_pixel(std::vector<GlitchBand>& bands, float max_shift) {
  if (!(max_shift >= 1)) return;
  for (GlitchBand& b : bands) {
    if (std::fabs(b.shift) < 1) b.shift = std::signbit(b.shift) ? -1.0f : 1.0f;
  }
}

}  // namespace

GlitchAberrationBands glitch_aberration_bands(const CensoringParamsEntry& entry, const GlitchPresetConfig& preset,
                                              RandomSource& rng) {
  const Rect& r = entry.rect;
  const float w = r.right - r.left;
  const float h = r.bottom - r.top;
  const float intensity = std::fmin(std::fmax(preset.chromatic_aberration_shift_intensity, 0.0f), kMaxShiftIntensity);
  const float c = finite_or_zero(std::ceil((w + h) / 2 * 0.3f * intensity));
  GlitchAberrationBands out;
  if (preset.chromatic_aberration_horizontal_shift) {
    out.rows = glitch_band_offsets(h, std::floor(h * 0.05f), rnd(h * 0.1f), rnd(c * 0.25f), c, rng);
    shift_at_least_a_pixel(out.rows, c);
  }
  if (preset.chromatic_aberration_vertical_shift) {
    const float max_shift = rnd(c * 0.5f);
    out.columns = glitch_band_offsets(w, std::floor(w * 0.05f), rnd(w * 0.1f), rnd(c / 12), max_shift, rng);
    shift_at_least_a_pixel(out.columns, max_shift);
  }
  out.erotic = has_erotic_detection(entry);
  return out;
}

GlitchIntensities glitch_intensities(const GlitchPresetConfig& preset) {
  const float v = preset.chromatic_aberration_color_intensity;
  float i = std::isnan(v) ? 0.0f : std::clamp(v, -kMaxGlitchColorIntensity, kMaxGlitchColorIntensity);
  if (i != 0 && std::fabs(i) < kMinGlitchColorIntensity) i = std::copysign(kMinGlitchColorIntensity, i);
  return {i, 5 * i};
}

std::vector<bool> glitch_shifts_at_once(const gfx::IRect& frame, const std::vector<CensoringParamsEntry>& entries,
                                        const std::vector<GlitchAberrationBands>& bands) {
  std::vector<BandList> rows, columns;
  make_band_lists(frame, entries, bands, {}, rows, columns);
  return shifts_at_once(rows, columns);
}

Result<void> paint_glitch_channel_shifts(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::ImagePtr& source,
                                         const std::vector<CensoringParamsEntry>& entries,
                                         const std::vector<GlitchAberrationBands>& bands,
                                         const GlitchPresetConfig& preset, const std::vector<bool>& fill) {
  return draw_channel_shifts(canvas, paint, source, entries, bands, preset, fill, nullptr);
}

namespace {

Result<void> draw_channel_shifts(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::ImagePtr& source,
                                 const std::vector<CensoringParamsEntry>& entries,
                                 const std::vector<GlitchAberrationBands>& bands, const GlitchPresetConfig& preset,
                                 const std::vector<bool>& fill, SourceWindows* kept) {
  const GlitchIntensities intensity = glitch_intensities(preset);
  const gfx::BlenderPtr green = make_blender(glitch_blender_effect(), intensity.regular);
  if (!green) return Error("While creating regular blender from green channel adding runtime effect");
  const gfx::BlenderPtr green_harsh = make_blender(glitch_blender_effect(), intensity.harsher);
  if (!green_harsh) return Error("While creating harsher blender from green channel adding runtime effect");
  const gfx::BlenderPtr red = make_blender(glitch_blender_effect_2(), intensity.regular);
  if (!red) return Error("While creating regular blender from red channel adding runtime effect");
  const gfx::BlenderPtr red_harsh = make_blender(glitch_blender_effect_2(), intensity.harsher);
  if (!red_harsh) return Error("While creating harsher blender from red channel adding runtime effect");

  const gfx::IRect frame = canvas.device_clip_bounds();
  std::vector<BandList> rows, columns;
  make_band_lists(frame, entries, bands, {green, green_harsh, red, red_harsh}, rows, columns);

  // Regions whose bands no other region's reach take both shifts in one
  // draw; the others go list by list, rows of all of them, then columns.
  // Their reaches are apart: drawn together, each reads a copy of what
  // lay under it before any of them.
  const std::vector<bool> at_once = shifts_at_once(rows, columns);
  std::vector<BandList> rest;
  std::vector<gfx::Rect> areas;
  std::vector<gfx::Paint> paints;
  // Regions worked out on the CPU are read and copied at device pixels.
  const bool unmoved = canvas.total_matrix() == gfx::Matrix{};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (at_once[i]) {
      const float shift_intensity = bands[i].erotic ? intensity.harsher : intensity.regular;
      const bool filled = i < fill.size() && fill[i];
      if (unmoved && filled) {
        QV_TRY_ASSIGN(const bool drawn, shifts_on_cpu(canvas, source, rows[i], columns[i], shift_intensity, kept));
        if (drawn) continue;
      }
      QV_TRY(shifts_at_once_draw(areas.emplace_back(), paints.emplace_back(), source, rows[i], columns[i],
                                 shift_intensity, filled));
    } else {
      rest.push_back(std::move(rows[i]));
    }
  }
  canvas.draw_rects_apart(areas, paints);
  QV_TRY(draw_band_lists(canvas, paint, source, rest));
  rest.clear();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!at_once[i]) rest.push_back(std::move(columns[i]));
  }
  return draw_band_lists(canvas, paint, source, rest);
}

}  // namespace

std::vector<GlitchPanel> glitch_panels(const CensoringParamsEntry& entry, const GlitchPresetConfig& preset,
                                       RandomSource& rng) {
  const gfx::Rect r{entry.rect.left, entry.rect.top, entry.rect.right, entry.rect.bottom};
  const float w = r.width();
  const float h = r.height();
  const SizeRange size = panel_size_range(preset);
  const float scatter = preset.multiple_panels_scatter;
  const float split_chance = std::fmin(std::fmax(preset.multiple_panels_split_chance, 0.0f), 1.0f);
  const std::int32_t steps = std::min(preset.multiple_panels_amount, kMaxGlitchPanelSteps) +
                             (has_erotic_detection(entry) ? 1 : 0);

  std::vector<GlitchPanel> panels;
  float gx = 1, gy = 1, ox = 0, oy = 0;
  for (std::int32_t step = 0; step < steps; ++step) {
    const bool split = chance(rng, split_chance);
    if (!split) {
      panels.push_back({grown(r, gx, gy, w, h, ox, oy), false});
    } else {
      gfx::Rect base;
      float dx = 0, dy = 0;  // how far each half lies from the base
      if (chance(rng, 0.5f)) {
        base = {rnd(r.left), rnd(r.top + h / 4), rnd(r.right), rnd(r.bottom - h / 4)};
        dy = base.height() / 2;
      } else {
        base = {rnd(r.left + w / 4), rnd(r.top), rnd(r.right - w / 4), rnd(r.bottom)};
        dx = base.width() / 2;
      }
      const gfx::Rect halves[2] = {
          {base.left - dx, base.top - dy, base.right - dx, base.bottom - dy},
          {base.left + dx, base.top + dy, base.right + dx, base.bottom + dy},
      };
      for (const gfx::Rect& half : halves) {
        const float w1 = half.width();
        const float h1 = half.height();
        const float hx = scatter_draw(rng, scatter, w1);
        const float hy = scatter_draw(rng, scatter, h1);
        const float sx = glitch_uniform(rng, size.lo, size.hi);
        const float sy = glitch_uniform(rng, size.lo, size.hi);
        panels.push_back({grown(half, sx, sy, w1, h1, hx, hy), true});
      }
    }
    gx = glitch_uniform(rng, size.lo, size.hi);
    gy = glitch_uniform(rng, size.lo, size.hi);
    ox = scatter_draw(rng, scatter, w);
    oy = scatter_draw(rng, scatter, h);
  }
  return panels;
}

Result<std::vector<GlitchPanel>> plan_glitch_panels(const std::vector<CensoringParamsEntry>& entries,
                                                    const GlitchPresetConfig& preset, const gfx::Rect& frame,
                                                    RandomSource& rng) {
  std::vector<GlitchPanel> plan;
  double planned_area = 0;
  for (const auto& entry : entries) {
    std::vector<GlitchPanel> panels = glitch_panels(entry, preset, rng);
    if (panels.empty()) return Error(kDrawsNothing);
    // Panels past the paint's budget are left out, the first ones stay.
    std::size_t kept = 0;
    for (; kept < panels.size(); ++kept) {
      const double a = area(cut(panels[kept].rect, frame));
      if (plan.size() + kept + 1 > kMaxGlitchPanels || planned_area + a > double(kMaxGlitchPanelFrames) * area(frame)) {
        break;
      }
      planned_area += a;
    }
    panels.resize(kept);
    const auto rects = [&] {
      std::vector<gfx::Rect> out;
      for (const GlitchPanel& p : panels) out.push_back(p.rect);
      return out;
    };
    const auto shares = [&] {
      const std::vector<gfx::Rect> covering = rects();
      std::vector<float> out;
      for (const gfx::Rect& d : detections_on_frame(entry, frame)) out.push_back(bare_share(d, covering));
      return out;
    };
    // A share under the limit can still lie in one piece big enough to show
    // what is there: that too counts as bare.
    const auto bare_patch = [&] {
      const std::vector<gfx::Rect> covering = rects();
      for (const gfx::Rect& d : detections_on_frame(entry, frame)) {
        if (leaves_bare_patch(d, covering)) return true;
      }
      return false;
    };
    // Where the panels would leave a detection partly bare, the region itself
    // is drawn first as a panel of its own, under them (whatever the budget).
    if (!check_covered(shares()).ok() || bare_patch()) {
      const gfx::Rect base{entry.rect.left, entry.rect.top, entry.rect.right, entry.rect.bottom};
      panels.insert(panels.begin(), GlitchPanel{base, false});
      planned_area += area(cut(base, frame));
      QV_TRY(check_covered(shares()));
    }
    plan.insert(plan.end(), panels.begin(), panels.end());
  }
  return plan;
}

Result<void> paint_glitch_panel(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::Rect& p,
                                const GlitchPresetConfig& preset, const std::vector<gfx::IRect>* fill_pieces) {
  if (!p.is_finite()) return ok();
  const float pw = p.width();
  const float ph = p.height();
  std::vector<gfx::Color> colors;
  std::vector<float> positions;
  for (const auto& stop : preset.multiple_panels_gradient) {
    colors.push_back(stop.color.inner);
    positions.push_back(stop.offset);
  }
  // hypot: a panel far larger than the frame keeps a finite radius where the
  // squares alone would overflow.
  gfx::ShaderPtr fill = gfx::shaders::radial_gradient({p.left, p.top}, std::hypot(pw, ph), colors, positions,
                                                      gfx::TileMode::Clamp);
  if (!fill) return Error("While creating fill gradient");
  paint.set_shader(std::move(fill));
  if (fill_pieces) {
    for (const gfx::IRect& piece : *fill_pieces) canvas.draw_rect(gfx::Rect::from_irect(piece), paint);
  } else {
    canvas.draw_rect(p, paint);
  }

  if (preset.multiple_panels_border) {
    // Each line drawn as the rectangle it covers (no path to stroke).
    const std::array<gfx::Rect, 2> lines = border_lines(p);
    gfx::ShaderPtr top = gfx::shaders::linear_gradient({p.left, p.top}, {p.right, p.top}, kEdgeColors, kEdgePositions,
                                                       gfx::TileMode::Clamp);
    if (!top) return Error("While creating edge gradient top");
    paint.set_shader(std::move(top));
    canvas.draw_rect(lines[0], paint);
    gfx::ShaderPtr left = gfx::shaders::linear_gradient({p.left, p.top}, {p.left, p.bottom}, kEdgeColors,
                                                        kEdgePositions, gfx::TileMode::Clamp);
    if (!left) return Error("While creating edge gradient left");
    paint.set_shader(std::move(left));
    canvas.draw_rect(lines[1], paint);
  }
  return ok();
}

Result<void> paint_glitch_with_rng(gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                   const CensoringParams<GlitchPresetConfig>& params, RandomSource& rng) {
  paint.reset();
  if (params.entries.empty()) return ok();
  if (!source) return Error("Failed to create shader from image");
  const GlitchPresetConfig& preset = *params.preset_config;
  if (preset.ty == GlitchType::ChromaticAberration) {
    // Without a band list or without colour the regions would stay as they
    // are while the paint succeeds.
    const bool shifts = preset.chromatic_aberration_horizontal_shift || preset.chromatic_aberration_vertical_shift;
    if (!shifts || glitch_intensities(preset).regular == 0) return Error(kDrawsNothing);
    // Bands move whole strips: one moved onto pixels like its own would show
    // its strip as it was, whatever share of the region that is; so patches
    // are judged too.
    return draw_chromatic_aberration(canvas, paint, source, params, rng);
  }
  QV_TRY_CTX(draw_multiple_panels(canvas, paint, source, params, rng), "While drawing multiple panels");
  // Panels leave their planned bare share in pieces.
  return check_hidden(canvas, source, params.entries);
}

Result<void> paint_glitch(const CensoringGlobal& /*state*/, CensoringContext& /*context*/, gfx::Canvas& canvas,
                          const gfx::ImagePtr& source, gfx::Paint& paint,
                          const CensoringParams<GlitchPresetConfig>& params, std::uint8_t /*forward_flag*/) {
  return paint_glitch_with_rng(canvas, source, paint, params, thread_rng());
}

Result<void> paint_glitch_reverse(const CensoringGlobal& /*state*/, CensoringContext& context, gfx::Canvas& canvas,
                                  const gfx::ImagePtr& source, gfx::Paint& paint,
                                  const CensoringParams<GlitchPresetConfig>& params, std::uint8_t /*forward_flag*/) {
  if (!context.glitch_reverse_noted) {
    QV_WARN(kTarget,
            "Glitch censors have no reverse form: in reverse mode everything outside the detected areas is "
            "covered black");
    context.glitch_reverse_noted = true;
  }
  if (!source) return Error("Failed to create shader from image");
  const gfx::Rect frame{0, 0, float(source->width()), float(source->height())};
  // The spared areas hold the source, whatever lay on the canvas before.
  paint.reset();
  paint.set_blend_mode(gfx::BlendMode::Src);
  canvas.draw_image(source, 0, 0, gfx::SamplingOptions(gfx::FilterMode::Nearest), &paint);

  paint.reset();
  paint.set_color(gfx::color_set_argb(255, 0, 0, 0));
  gfx::Path spared;
  for (const auto& entry : params.entries) {
    const gfx::Rect r{entry.rect.left, entry.rect.top, entry.rect.right, entry.rect.bottom};
    // A rectangle that is not finite spares nothing.
    if (r.is_finite() && !r.is_empty()) spared.add_rect(r);
  }
  canvas.save();
  canvas.clip_path(spared, gfx::ClipOp::Difference, false);
  canvas.draw_rect(frame, paint);
  canvas.restore();
  return ok();
}

}  // namespace quenvara::censoring
