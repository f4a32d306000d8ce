// The canvas side of paint filters: blurred coverage for mask filters, and
// offscreen layers for image filters.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "gfx/blur.hpp"
#include "gfx/canvas.hpp"
#include "gfx/canvas_internal.hpp"
#include "gfx/coverage_blur.hpp"
#include "gfx/image.hpp"
#include "gfx/image_filter.hpp"
#include "gfx/kept_by_key.hpp"
#include "gfx/mask_filter.hpp"
#include "gfx/mesh_raster.hpp"
#include "gfx/raster.hpp"
#include "gfx/ring_compose.hpp"
#include "gfx/surface.hpp"

namespace gfx {

namespace {

IRect outset(const IRect& r, int d) { return {r.left - d, r.top - d, r.right + d, r.bottom + d}; }

// Largest offscreen layer an image filter may take, in frames (the surface's pixels).
constexpr int64_t kMaxFilterLayerFrames = 4;

void place_quad(detail::DrawOp& op, const IRect& device) {
  const float l = float(device.left - op.origin.x), t = float(device.top - op.origin.y);
  const float r = float(device.right - op.origin.x), b = float(device.bottom - op.origin.y);
  op.quad[0] = {l, t};
  op.quad[1] = {r, t};
  op.quad[2] = {l, b};
  op.quad[3] = {r, b};
}

int mask_reach(const Paint& paint) {
  return paint.mask_filter() ? detail::blur_reach(paint.mask_filter()->sigma(), false) : 0;
}

// Device bounds of what a path draw may cover, grown by `margin`, before any
// blur; none when unbounded.
std::optional<Rect> path_device_bounds(const Path& path, const Paint& paint, const Matrix& m, float margin) {
  const bool fill = paint.style() != Paint::Style::Stroke;
  const bool stroke = paint.style() != Paint::Style::Fill;
  if (fill && path.is_inverse_fill_type()) return std::nullopt;
  Rect b = fill ? m.map_rect(path.bounds()) : Rect{};
  if (stroke) {
    const detail::StrokeStyle style{paint.stroke_width(), paint.stroke_miter(), paint.stroke_cap(),
                                    paint.stroke_join()};
    const Rect s = detail::stroke_device_bounds(path, m, style);
    b = fill ? Rect::from_ltrb(std::min(b.left, s.left), std::min(b.top, s.top), std::max(b.right, s.right),
                               std::max(b.bottom, s.bottom))
             : s;
  }
  return Rect::from_ltrb(b.left - margin, b.top - margin, b.right + margin, b.bottom + margin);
}

template <class T>
void append_bytes(std::vector<uint8_t>& key, const T* data, size_t count) {
  const auto* b = reinterpret_cast<const uint8_t*>(data);
  key.insert(key.end(), b, b + count * sizeof(T));
}

// Everything a blurred fill's draws come from, as bytes (floats by their
// bits), and its hash.
uint64_t kept_blur_key(const Path& device, bool anti_alias, float sigma, bool outer, const IRect& area,
                       const IRect& region, std::vector<uint8_t>& key) {
  key.clear();
  const uint8_t flags[3] = {uint8_t(anti_alias), uint8_t(outer), uint8_t(device.fill_type())};
  append_bytes(key, flags, 3);
  append_bytes(key, &sigma, 1);
  const int64_t rects[8] = {area.left, area.top, area.right, area.bottom,
                            region.left, region.top, region.right, region.bottom};
  append_bytes(key, rects, 8);
  const uint64_t counts[3] = {device.verbs().size(), device.points().size(), device.conic_weights().size()};
  append_bytes(key, counts, 3);
  append_bytes(key, device.verbs().data(), device.verbs().size());
  append_bytes(key, device.points().data(), device.points().size());
  append_bytes(key, device.conic_weights().data(), device.conic_weights().size());
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (uint8_t b : key) h = (h ^ b) * 1099511628211ull;
  return h;
}

// The key and hash of a shadow composed with its letters: the colours too,
// 'L' before them.
uint64_t append_colours(uint64_t hash, std::vector<uint8_t>& key, const float shadow[4], const float letters[4]) {
  const size_t from = key.size();
  key.push_back('L');
  append_bytes(key, shadow, 4);
  append_bytes(key, letters, 4);
  for (size_t i = from; i < key.size(); ++i) hash = (hash ^ key[i]) * 1099511628211ull;
  return hash;
}

std::optional<std::vector<detail::BlurPieceDraw>> find_kept_blur(detail::ContextCore& core, uint64_t hash,
                                                                 const std::vector<uint8_t>& key) {
  auto& kept = core.kept_blurs;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].hash != hash || kept[i].key != key) continue;
    bool whole = true;
    for (const detail::BlurPieceDraw& d : kept[i].draws) {
      whole = whole && (d.composed ? d.composed->alive()
                                   : d.blur && d.blur->alive() && (!d.coverage || d.coverage->alive()));
    }
    if (!whole) return std::nullopt;
    std::rotate(kept.begin(), kept.begin() + std::ptrdiff_t(i), kept.begin() + std::ptrdiff_t(i) + 1);
    return kept.front().draws;
  }
  return std::nullopt;
}

void keep_blur(detail::ContextCore& core, uint64_t hash, std::vector<uint8_t> key,
               const std::vector<detail::BlurPieceDraw>& draws) {
  size_t bytes = key.size();
  std::vector<const detail::Texture*> counted;
  for (const detail::BlurPieceDraw& d : draws) {
    for (const detail::Texture* t : {d.blur.get(), d.coverage.get(), d.composed.get()}) {
      if (t == nullptr || std::find(counted.begin(), counted.end(), t) != counted.end()) continue;
      counted.push_back(t);
      bytes += size_t(t->width()) * size_t(t->height()) * 4;  // one-channel textures are stored as RGBA8
    }
  }
  if (bytes > detail::kMaxKeptBlurBytes / 4) return;
  auto& kept = core.kept_blurs;
  // An entry of the same key (kept before its textures went) gives way.
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].hash == hash && kept[i].key == key) {
      core.kept_blur_bytes -= kept[i].bytes;
      kept.erase(kept.begin() + std::ptrdiff_t(i));
      break;
    }
  }
  kept.insert(kept.begin(), detail::KeptBlur{hash, std::move(key), draws, bytes});
  core.kept_blur_bytes += bytes;
  while (!kept.empty() && (core.kept_blur_bytes > detail::kMaxKeptBlurBytes || kept.size() > detail::kMaxKeptBlurs)) {
    core.kept_blur_bytes -= kept.back().bytes;
    kept.pop_back();
  }
}

// The largest rectangle of fully covered pixels about the mask's middle
// (grown a row above and below at a time, each row's run of full pixels
// through the middle column), in device pixels; empty when the middle pixel
// is not full. Every pixel in it is full, whatever the shape.
IRect fully_covered_core(const detail::Mask& mask) {
  const int w = int(mask.bounds.width()), h = int(mask.bounds.height());
  if (w <= 0 || h <= 0 || mask.pixels.size() < size_t(h) * size_t(mask.stride)) return {};
  const int cx = w / 2, cy = h / 2;
  // Row j's run of full pixels through the middle column; false when that pixel is not full.
  const auto run = [&](int j, int& l, int& r) {
    const uint8_t* p = mask.pixels.data() + size_t(j) * size_t(mask.stride);
    if (p[cx] != 255) return false;
    l = cx;
    while (l > 0 && p[l - 1] == 255) --l;
    r = cx + 1;
    while (r < w && p[r] == 255) ++r;
    return true;
  };
  int left = INT_MIN, right = INT_MAX, top = cy, bottom = cy;
  int64_t best_area = 0;
  IRect best;
  for (int k = 0;; ++k) {
    bool grew = false;
    int l, r;
    if (k == 0) {
      if (!run(cy, l, r)) return {};
      left = l;
      right = r;
      bottom = cy + 1;
      grew = true;
    } else {
      if (top > 0 && run(top - 1, l, r) && std::max(left, l) < std::min(right, r)) {
        --top;
        left = std::max(left, l);
        right = std::min(right, r);
        grew = true;
      }
      if (bottom < h && run(bottom, l, r) && std::max(left, l) < std::min(right, r)) {
        ++bottom;
        left = std::max(left, l);
        right = std::min(right, r);
        grew = true;
      }
    }
    if (!grew) break;
    const int64_t area = int64_t(right - left) * (bottom - top);
    if (area > best_area) {
      best_area = area;
      best = {mask.bounds.left + left, mask.bounds.top + top, mask.bounds.left + right, mask.bounds.top + bottom};
    }
  }
  return best;
}

// The pixels whose blurred coverage is exactly full: those of a fully
// covered rectangle farther inside it than the blur reads (its kernel, the
// halving cells and the bilinear read back up, a step more to spare).
IRect surely_full(const IRect& full, float sigma) {
  const int n = detail::blur_halvings(sigma, false);
  const int d = detail::blur_reach(sigma, false) + (1 << n) + 2;
  const IRect inside{full.left + d, full.top + d, full.right - d, full.bottom - d};
  return inside.is_empty() ? IRect{} : inside;
}

// The surely full insides of kept blurred fills' pieces (see surely_full),
// by the kept draws' key: they come from the masks, which are not kept. A
// pure function of the key, so shared by every context. Newest first.
struct KeptInsides {
  uint64_t hash = 0;
  std::vector<uint8_t> key;
  std::vector<IRect> insides;
};
constexpr size_t kMaxKeptInsides = 16;
constexpr size_t kMaxKeptInsidesKeyBytes = size_t(256) << 10;
std::mutex kept_insides_mutex;
std::deque<KeptInsides> kept_insides;

std::vector<IRect> find_kept_insides(uint64_t hash, const std::vector<uint8_t>& key) {
  const std::lock_guard<std::mutex> lock(kept_insides_mutex);
  for (const KeptInsides& k : kept_insides) {
    if (k.hash == hash && k.key == key) return k.insides;
  }
  return {};
}

void keep_insides(uint64_t hash, const std::vector<uint8_t>& key, const std::vector<IRect>& insides) {
  if (key.size() > kMaxKeptInsidesKeyBytes) return;
  const std::lock_guard<std::mutex> lock(kept_insides_mutex);
  std::erase_if(kept_insides, [&](const KeptInsides& k) { return k.hash == hash && k.key == key; });
  kept_insides.push_front({hash, key, insides});
  while (kept_insides.size() > kMaxKeptInsides) kept_insides.pop_back();
}

// Pieces blurred on the CPU, by their coverage: the blur is a function of
// the mask's bytes and the sigma alone, so a shape moved by whole pixels
// (masks are placed on whole pixels, so tracked shapes move so) whose mask
// comes out the same, or another of the same shape and size, is not blurred
// again. A pure function of the key, shared by every context. Newest first.
struct KeptPieceBlur {
  std::shared_ptr<const detail::CoverageBlur> blur;
  IRect inside;  // surely full, relative to the mask's corner (may be empty)
  // Names this blur alone among all kept ever (the texture it is drawn
  // from, once found again, is kept by it).
  uint64_t serial = 0;
};
constexpr size_t kMaxKeptPieceBlurs = 64;
constexpr size_t kMaxKeptPieceBlurBytes = size_t(16) << 20;
detail::KeptByKey<KeptPieceBlur> kept_piece_blurs(kMaxKeptPieceBlurs, kMaxKeptPieceBlurBytes);

// The key of the w × h mask at `pixels` (rows `stride` apart) blurred with
// `sigma`, and its hash.
uint64_t piece_blur_key(const uint8_t* pixels, int w, int h, size_t stride, float sigma, std::vector<uint8_t>& key) {
  key.clear();
  const int32_t head[2] = {w, h};
  append_bytes(key, head, 2);
  append_bytes(key, &sigma, 1);
  key.reserve(key.size() + size_t(w) * size_t(h));
  for (int j = 0; j < h; ++j) append_bytes(key, pixels + size_t(j) * stride, size_t(w));
  return detail::hash_key_words(key);
}

std::optional<KeptPieceBlur> find_kept_piece_blur(uint64_t hash, const std::vector<uint8_t>& key) {
  return kept_piece_blurs.find(hash, key);
}

std::atomic<uint64_t> last_piece_blur_serial{0};

void keep_piece_blur(uint64_t hash, std::vector<uint8_t> key, std::shared_ptr<const detail::CoverageBlur> blur,
                     const IRect& inside) {
  if (!blur) return;
  const size_t bytes = blur->pixels.size();
  kept_piece_blurs.keep(hash, std::move(key), KeptPieceBlur{std::move(blur), inside, ++last_piece_blur_serial}, bytes);
}

// The texels a blur at working size is drawn from, in a cell `rim` texels
// wider on every side, the rim repeating the edge texels beside it (as the
// clamp to a texture of the blur's own size reads there).
void fill_blur_cell(const detail::CoverageBlur& blur, int rim, uint8_t* cell, size_t row_bytes) {
  const int w = blur.width, h = blur.height;
  for (int j = -rim; j < h + rim; ++j) {
    const uint8_t* src = blur.pixels.data() + size_t(std::clamp(j, 0, h - 1)) * size_t(w);
    uint8_t* dst = cell + size_t(j + rim) * row_bytes;
    std::fill(dst, dst + rim, src[0]);
    std::copy(src, src + w, dst + rim);
    std::fill(dst + rim + w, dst + 2 * rim + w, src[w - 1]);
  }
}

// The texture of a kept blur seen again (a shape moved by whole pixels
// comes out with the same coverage), in a cell of its own with a `rim`:
// kept by the blur's serial, so the shape moved again draws from it with no
// upload. Null when no texture could be had.
detail::TexturePtr kept_blur_texture(detail::ContextCore& core, uint64_t serial, const detail::CoverageBlur& blur,
                                     int rim) {
  std::vector<uint8_t> key;
  const uint8_t kind[2] = {'B', 'T'};
  append_bytes(key, kind, 2);
  const int32_t cell[3] = {blur.width, blur.height, rim};
  append_bytes(key, &serial, 1);
  append_bytes(key, cell, 3);
  const uint64_t hash = detail::hash_key_words(key);
  if (detail::TexturePtr kept = core.find_kept_mask(hash, key)) return kept;
  const int64_t w = int64_t(blur.width) + 2 * rim, h = int64_t(blur.height) + 2 * rim;
  if (w > 16384 || h > 16384) return nullptr;
  std::vector<uint8_t> texels(size_t(w) * size_t(h));
  fill_blur_cell(blur, rim, texels.data(), size_t(w));
  detail::TexturePtr texture = core.create_upload_texture(int(w), int(h), GL_R8);
  if (!texture) return nullptr;
  detail::upload_coverage(*texture, 0, 0, int(w), int(h), texels.data(), int(w));
  core.keep_mask(hash, std::move(key), texture);
  return texture;
}

// A large blur's small picture, placed over black at its device pixels:
// drawn as the general bilinear image shader it wraps, and known as such to
// a blurred fill, which can then draw it through its soft edge with the
// upsampling pass's own program.
class ScaledPictureShader final : public Shader {
 public:
  ScaledPictureShader(ShaderPtr general, detail::BlurredImage small, IPoint at)
      : general_(std::move(general)), small_(std::move(small)), at_(at) {}
  void append_key(std::string& key, const detail::DevicePoints* points) const override {
    general_->append_key(key, points);
  }
  std::string emit(detail::ProgramBuilder& builder) const override { return general_->emit(builder); }
  bool bind(detail::UniformSink& sink) const override { return general_->bind(sink); }
  bool finite_colours() const override { return general_->finite_colours(); }

  const detail::BlurredImage& small() const { return small_; }
  // Device pixel on which the full-size picture's pixel (0, 0) lands.
  IPoint at() const { return at_; }

 private:
  ShaderPtr general_;
  detail::BlurredImage small_;
  IPoint at_;
};

// Boxes of the given sizes placed in order on shelves no wider than
// kShelfWidth (or the widest box): each one's corner, and the size of the
// whole.
struct Shelves {
  std::vector<IPoint> at;
  int64_t width = 0, height = 0;
};
Shelves shelve(const std::vector<std::pair<int64_t, int64_t>>& sizes) {
  constexpr int64_t kShelfWidth = 4096;
  int64_t shelf_w = kShelfWidth;
  for (const auto& [w, h] : sizes) shelf_w = std::max(shelf_w, w);
  Shelves out;
  out.at.reserve(sizes.size());
  int64_t x = 0, y = 0, shelf_h = 0;
  for (const auto& [w, h] : sizes) {
    if (x > 0 && x + w > shelf_w) {
      x = 0;
      y += shelf_h;
      shelf_h = 0;
    }
    out.at.push_back({int(x), int(y)});
    x += w;
    out.width = std::max(out.width, x);
    shelf_h = std::max(shelf_h, h);
  }
  out.height = y + shelf_h;
  return out;
}

// The area a blurred fill's group of contours with bounds `b` is
// rasterised and blurred over: its pixels, a pixel to spare, grown by the
// blur's reach, within `region`, its corner on the region's halving grid.
IRect blurred_piece_area(const Rect& b, const IRect& region, int reach, int step) {
  if (!b.is_finite()) return IRect{};
  IRect piece = outset(Rect::from_ltrb(b.left - 1, b.top - 1, b.right + 1, b.bottom + 1).round_out(), reach);
  if (!piece.intersect(region)) return IRect{};
  piece.left = region.left + (piece.left - region.left) / step * step;
  piece.top = region.top + (piece.top - region.top) / step * step;
  return piece;
}

}  // namespace

namespace detail {

std::shared_ptr<const CoverageBlur> kept_or_new_coverage_blur(const Mask& mask, float sigma, bool parallel) {
  const int w = int(mask.bounds.width()), h = int(mask.bounds.height());
  if (w <= 0 || h <= 0 || mask.stride < w || mask.pixels.size() < size_t(h) * size_t(mask.stride)) return nullptr;
  std::vector<uint8_t> key;
  const uint64_t hash = piece_blur_key(mask.pixels.data(), w, h, size_t(mask.stride), sigma, key);
  if (std::optional<KeptPieceBlur> kept = find_kept_piece_blur(hash, key)) return std::move(kept->blur);
  std::optional<CoverageBlur> blur = blur_coverage(mask.pixels.data(), w, h, size_t(mask.stride), sigma, parallel);
  if (!blur) return nullptr;
  auto made = std::make_shared<const CoverageBlur>(std::move(*blur));
  const IRect full = surely_full(fully_covered_core(mask), sigma);
  const IRect inside = full.is_empty() ? IRect{}
                                       : IRect{full.left - mask.bounds.left, full.top - mask.bounds.top,
                                               full.right - mask.bounds.left, full.bottom - mask.bounds.top};
  keep_piece_blur(hash, std::move(key), made, inside);
  return made;
}

std::vector<PathPiece> blurred_fill_pieces(const Path& device_path, const IRect& visible, float sigma) {
  if (device_path.is_inverse_fill_type() || device_path.is_empty() || !(sigma > 0)) return {};
  const int reach = blur_reach(sigma, false);
  const Rect b = device_path.bounds();
  if (!b.is_finite()) return {};
  // As draw_path_blurred: the shape's bounds a pixel to spare, grown by the
  // reach, no further from the visible pixels than the blur reads.
  IRect region = outset(Rect::from_ltrb(b.left - 1, b.top - 1, b.right + 1, b.bottom + 1).round_out(), reach);
  if (!region.intersect(outset(visible, reach))) return {};
  const int step = 1 << blur_halvings(sigma, false);
  std::vector<PathPiece> pieces = split_far_apart(
      device_path, [&](const Rect& bounds) { return blurred_piece_area(bounds, region, reach, step); });
  if (pieces.empty()) pieces.push_back({device_path, region});
  return pieces;
}

}  // namespace detail

bool Canvas::filtered_rect(const Rect& r, const Paint& paint, const Shader* colour_shader, const Shader* mask_shader) {
  const detail::FrameSigmaCap sigma_cap(surface_.blur_frame_width(), surface_.blur_frame_height());
  if (paint.image_filter()) {
    // Tight bounds: a clamping filter repeats the draw's own edge pixels.
    const float reach = float(mask_reach(paint));
    const Rect d = total_matrix().map_rect(r);
    const Rect bounds = Rect::from_ltrb(d.left - reach, d.top - reach, d.right + reach, d.bottom + reach);
    draw_filtered(&bounds, paint, [&](const Paint& inner) { fill_rect_with(r, inner, colour_shader, mask_shader); });
    return true;
  }
  if (paint.mask_filter() && mask_shader == nullptr) {
    // The rectangle's coverage is blurred like any shape's.
    Path path;
    path.add_rect(r);
    Paint shaped = paint;
    shaped.set_shader(colour_shader != nullptr ? colour_shader->shared_from_this() : nullptr);
    draw_path_blurred(path, shaped);
    return true;
  }
  return false;
}

bool Canvas::filtered_path(const Path& path, const Paint& paint) {
  const detail::FrameSigmaCap sigma_cap(surface_.blur_frame_width(), surface_.blur_frame_height());
  if (paint.image_filter()) {
    std::optional<Rect> bounds = path_device_bounds(path, paint, total_matrix(), 0);
    if (bounds) {
      const float reach = float(mask_reach(paint));
      *bounds = Rect::from_ltrb(bounds->left - reach, bounds->top - reach, bounds->right + reach,
                                bounds->bottom + reach);
    }
    draw_filtered(bounds ? &*bounds : nullptr, paint, [&](const Paint& inner) { draw_path(path, inner); });
    return true;
  }
  if (paint.mask_filter()) {
    draw_path_blurred(path, paint);
    return true;
  }
  return false;
}

void Canvas::draw_filtered(const Rect* device_bounds, const Paint& paint,
                           const std::function<void(const Paint&)>& draw, const detail::FilterImage* in_place) {
  const detail::FrameSigmaCap sigma_cap(surface_.blur_frame_width(), surface_.blur_frame_height());
  const ImageFilter& filter = *paint.image_filter();
  IRect visible = device_clip_bounds();
  const IPoint origin = target_origin();
  if (!visible.intersect(IRect::from_xywh(origin.x, origin.y, target().width(), target().height()))) return;
  // The layer holds what the filter reads for the visible pixels, and no more than the draw covers.
  IRect area = filter.needed_input(visible);
  if (device_bounds != nullptr) {
    if (!device_bounds->is_finite() || !area.intersect(device_bounds->round_out())) return;
  }
  detail::ContextCore& core = *surface_.render_target().core();
  // A filter reaching far beyond the frame (a huge blur) would need a layer of
  // many frames' worth: refused and counted as a failed allocation.
  const int64_t frame_pixels = std::max<int64_t>(int64_t(surface_.width()) * surface_.height(), 1 << 16);
  if (int64_t(area.width()) * int64_t(area.height()) > kMaxFilterLayerFrames * frame_pixels) {
    ++core.failed_allocations;
    return;
  }
  detail::FilterImage input;
  if (in_place != nullptr && in_place->full_size() && in_place->bounds.left <= area.left &&
      in_place->bounds.top <= area.top && area.right <= in_place->bounds.right &&
      area.bottom <= in_place->bounds.bottom) {
    // The picture already holds every pixel the layer would: no layer, no clear, no copy.
    input = *in_place;
    input.at = {in_place->at.x + (area.left - in_place->bounds.left), in_place->at.y + (area.top - in_place->bounds.top)};
    input.bounds = area;
  } else {
    input = {layer_filter_input(area, paint, draw), area};
    if (!input.texture) return;
  }
  compose_filtered(filter.apply(core, std::move(input)), paint);
}

detail::TexturePtr Canvas::layer_filter_input(const IRect& area, const Paint& paint,
                                              const std::function<void(const Paint&)>& draw) {
  detail::ContextCore& core = *surface_.render_target().core();
  detail::TexturePtr texture = core.create_texture(int(area.width()), int(area.height()), GL_RGBA8, true);
  if (!texture) return nullptr;
  const GLuint zero[4] = {0, 0, 0, 0};
  glClearTexImage(texture->id(), 0, GL_RGBA, GL_UNSIGNED_BYTE, zero);
  GLuint fbo = 0;
  glCreateFramebuffers(1, &fbo);
  glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, texture->id(), 0);
  auto layer = std::make_unique<detail::Layer>();
  layer->target = std::make_unique<detail::RenderTarget>(core.self.lock(), texture, fbo);
  layer->origin = {area.left, area.top};

  // The draw itself: unclipped inside the layer, source-over, with the paint's alpha.
  Paint inner = paint;
  inner.set_image_filter(nullptr);
  inner.set_blend_mode(BlendMode::SrcOver);
  auto open = std::make_shared<detail::ClipState>();
  open->bounds = area;
  layers_.push_back(std::move(layer));
  stack_.push_back({total_matrix(), std::move(open), layers_.size()});
  draw(inner);
  stack_.pop_back();
  layers_.pop_back();
  return texture;
}

void Canvas::compose_filtered(const detail::FilterImage& out, const Paint& paint) {
  if (!out.texture) return;
  ImagePtr image = Image::make_from_texture(out.texture, AlphaType::Premul);
  ShaderPtr shader;
  if (out.full_size()) {
    // Only the pixels of out.bounds are drawn: texels around them in a shared texture are never read.
    const Matrix place = Matrix::translate(float(out.bounds.left - out.at.x), float(out.bounds.top - out.at.y));
    shader = image->make_shader(TileMode::Decal, TileMode::Decal, SamplingOptions(), &place);
  } else {
    // A large blur's small picture, scaled up bilinearly as it is drawn.
    Matrix place = Matrix::translate(float(out.bounds.left - out.shift_x), float(out.bounds.top - out.shift_y));
    place.pre_scale(float(out.scale_x), float(out.scale_y));
    shader = image->make_shader(TileMode::Clamp, TileMode::Clamp, SamplingOptions(FilterMode::Linear), &place);
  }
  detail::DrawOp op;
  IRect covered;
  if (!prepare(op, covered) || !covered.intersect(out.bounds)) return;
  const bool plain_blend =
      !paint.blender() && (paint.blend_mode() == BlendMode::Src || paint.blend_mode() == BlendMode::SrcOver);
  if (!out.full_size() && plain_blend && op.coverage.clip == nullptr) {
    // Unclipped, replaced or drawn over: the upsampling pass draws straight
    // onto the target (a blurred frame's composite is most of its cost).
    const detail::BlurredImage small{out.texture, out.scale_x, out.scale_y, out.shift_x, out.shift_y};
    for (const IRect& r : rects_less(covered, filtered_skip_)) {
      const IRect rect{r.left - op.origin.x, r.top - op.origin.y, r.right - op.origin.x, r.bottom - op.origin.y};
      detail::draw_scaled(*op.target->core(), small, {out.bounds.left - op.origin.x, out.bounds.top - op.origin.y},
                          *op.target, rect, paint.blend_mode() == BlendMode::SrcOver);
    }
    return;
  }
  place_quad(op, covered);
  op.local_from_device = Matrix{};
  Paint composite;
  composite.set_blend_mode(paint.blend_mode());
  composite.set_blender(paint.blender());
  submit(op, composite, shader.get());
}

std::vector<IRect> pixels_left_before_cover(std::span<const Rect> covered, float later_sigma) {
  std::vector<IRect> left;
  const float sigma = later_sigma > 0 ? later_sigma : 0;
  for (const Rect& r : covered) {
    if (!r.is_finite()) continue;
    // Whole pixels only; holes too small to matter are drawn over anyway.
    const IRect whole{int32_t(std::ceil(std::clamp(r.left, -1e9f, 1e9f))), int32_t(std::ceil(std::clamp(r.top, -1e9f, 1e9f))),
                      int32_t(std::floor(std::clamp(r.right, -1e9f, 1e9f))),
                      int32_t(std::floor(std::clamp(r.bottom, -1e9f, 1e9f)))};
    const IRect full = sigma > 0 ? surely_full(whole, sigma) : (whole.is_empty() ? IRect{} : whole);
    if (full.width() >= 16 && full.height() >= 16) left.push_back(full);
  }
  // At most this many holes (each cuts a few more bands).
  constexpr size_t kMaxSkipped = 32;
  if (left.size() > kMaxSkipped) left.clear();
  return left;
}

std::vector<IRect> rects_less(const IRect& area, std::span<const IRect> holes) {
  std::vector<IRect> cut;
  for (IRect h : holes) {
    if (h.intersect(area)) cut.push_back(h);
  }
  if (cut.empty()) return {area};
  std::vector<int32_t> ys{area.top, area.bottom};
  for (const IRect& h : cut) {
    ys.push_back(h.top);
    ys.push_back(h.bottom);
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  std::vector<IRect> out;
  std::vector<std::pair<int32_t, int32_t>> spans;
  for (size_t k = 0; k + 1 < ys.size(); ++k) {
    const int32_t top = ys[k], bottom = ys[k + 1];
    spans.clear();
    for (const IRect& h : cut) {
      if (h.top <= top && bottom <= h.bottom) spans.emplace_back(h.left, h.right);
    }
    std::sort(spans.begin(), spans.end());
    int32_t x = area.left;
    for (const auto& [l, r] : spans) {
      if (l > x) out.push_back({x, top, l, bottom});
      x = std::max(x, r);
    }
    if (x < area.right) out.push_back({x, top, area.right, bottom});
  }
  return out;
}

void Canvas::draw_image_before_cover(const ImagePtr& image, float x, float y, const SamplingOptions& sampling,
                                     const Paint& paint, std::span<const Rect> covered, float later_sigma) {
  // The rectangles are device pixels; under a transform they are not used.
  filtered_skip_.clear();
  if (total_matrix().is_identity()) filtered_skip_ = pixels_left_before_cover(covered, later_sigma);
  struct Done {
    std::vector<IRect>& skip;
    ~Done() { skip.clear(); }
  } done{filtered_skip_};
  draw_image(image, x, y, sampling, &paint);
}

ShaderPtr Canvas::make_filtered_image_shader(const ImagePtr& image, const IRect& src, const ImageFilter& filter,
                                             bool over_black, std::span<const IRect> read_within) {
  if (!image || image->is_alpha_only()) return nullptr;
  IRect texels = src;
  if (!texels.intersect(image->bounds())) return nullptr;
  detail::ContextCore& core = *surface_.render_target().core();
  if (!core.alive) return nullptr;
  core.make_current_if_needed();
  const detail::TexturePtr texture = detail::texture_of(*image, core);
  if (!texture || texture->format() != GL_RGBA8) return nullptr;
  const detail::FrameSigmaCap sigma_cap(surface_.blur_frame_width(), surface_.blur_frame_height());
  // Reads far beyond the image see only its edge, as they do a long way
  // before: areas are pinned to a range whose offsets fit any sum (one
  // wholly beyond it to the pixels along its edge).
  const int far = 1 << 24;
  const IRect near{texels.left - far, texels.top - far, texels.right + far, texels.bottom + far};
  const auto pin = [](int32_t& lo, int32_t& hi, int32_t min, int32_t max) {
    lo = std::clamp(lo, min, max - 1);
    hi = std::clamp(hi, lo + 1, max);
  };
  std::vector<IRect> reads;
  for (IRect r : read_within) {
    if (r.is_empty()) continue;
    pin(r.left, r.right, near.left, near.right);
    pin(r.top, r.bottom, near.top, near.bottom);
    reads.push_back(r);
  }
  detail::FilterImage out =
      filter.apply_read_within(core, {texture, texels, 1, 1, 0, 0, {texels.left, texels.top}}, reads);
  if (!out.texture || out.bounds.is_empty()) return nullptr;
  const bool full = out.full_size();
  if (full && (out.at.x != 0 || out.at.y != 0 || out.texture->width() != out.bounds.width() ||
               out.texture->height() != out.bounds.height())) {
    // Its own texture (a full-size result may still be a part of the
    // image's), so the edges repeated are the result's. A scaled result is
    // always the last pass's own.
    const int w = int(out.bounds.width()), h = int(out.bounds.height());
    detail::TexturePtr own = core.create_texture(w, h, GL_RGBA8, true);
    if (!own) return nullptr;
    detail::point_pass(core, *out.texture, out.at, *own, IRect::from_wh(w, h), detail::PointOp::Copy);
    out.texture = std::move(own);
    out.at = {0, 0};
  }
  ImagePtr picture = Image::make_from_texture(out.texture, AlphaType::Premul);
  if (!picture) return nullptr;
  Matrix place = Matrix::translate(float(out.bounds.left - out.shift_x), float(out.bounds.top - out.shift_y));
  place.pre_scale(float(out.scale_x), float(out.scale_y));
  // Over black as it is read (the same colours as an opaque copy, as
  // bilinear sampling leaves the colour channels alone): no pass of its own.
  ShaderPtr general = detail::image_shader(std::move(picture), TileMode::Clamp, TileMode::Clamp,
                                           SamplingOptions(FilterMode::Linear), &place, over_black);
  if (full || !over_black || !general) return general;
  return std::make_shared<ScaledPictureShader>(
      std::move(general), detail::BlurredImage{out.texture, out.scale_x, out.scale_y, out.shift_x, out.shift_y},
      IPoint{out.bounds.left, out.bounds.top});
}

void Canvas::draw_path_blurred(const Path& path, const Paint& paint) {
  const Matrix& m = total_matrix();
  IRect area = device_clip_bounds();
  const IPoint origin = target_origin();
  if (!area.intersect(IRect::from_xywh(origin.x, origin.y, target().width(), target().height()))) return;
  const detail::FrameSigmaCap sigma_cap(surface_.blur_frame_width(), surface_.blur_frame_height());
  const float sigma = detail::usable_blur_sigma(paint.mask_filter()->sigma());
  const int reach = detail::blur_reach(sigma, false);
  const bool fill = paint.style() != Paint::Style::Stroke;
  const bool stroke = paint.style() != Paint::Style::Fill;
  const bool inverse = fill && path.is_inverse_fill_type();
  Path shape = path;
  if (inverse) shape.toggle_inverse_fill_type();
  detail::ContextCore& core = *target().core();
  const bool outer = paint.mask_filter()->style() == BlurStyle::Outer;

  const auto upload = [&](const detail::Mask& mask, const IRect& region) -> detail::TexturePtr {
    const int w = int(region.width()), h = int(region.height());
    detail::TexturePtr coverage = core.create_upload_texture(w, h, GL_R8);
    if (!coverage) return nullptr;
    detail::upload_coverage(*coverage, 0, 0, w, h, mask.pixels.data(), mask.stride);
    return coverage;
  };
  // The mask over `region`, blurred to full size (nothing when a texture
  // cannot be had); an outer blur keeps only what lies beyond the shape's
  // own coverage. For inverse fills, which are drawn over the whole area.
  const auto blur_mask = [&](const detail::Mask& mask, const IRect& region) -> detail::TexturePtr {
    const detail::TexturePtr coverage = upload(mask, region);
    if (!coverage) return nullptr;
    const IRect all = IRect::from_wh(int(region.width()), int(region.height()));
    detail::TexturePtr blurred = detail::blur_clamped(core, *coverage, all, sigma, sigma, GL_R8);
    if (!blurred || !outer) return blurred;
    return detail::outer_cut(core, *blurred, *coverage, inverse);
  };
  // Paints through `cover`, the coverage of the device pixels `drawn`.
  const auto draw_covered = [&](const detail::TexturePtr& cover, const IRect& drawn) {
    detail::DrawOp op;
    IRect covered;
    if (!prepare(op, covered) || !covered.intersect(drawn)) return;
    const auto inverse_matrix = m.invert();
    op.local_from_device = inverse_matrix ? *inverse_matrix : Matrix{};
    op.coverage.mask = cover.get();
    op.coverage.mask_origin = {drawn.left, drawn.top};
    place_quad(op, covered);
    submit(op, paint, paint.shader().get());
  };
  // Paints one blurred piece, reading the blur at its working size as it is
  // drawn (no full-size pass); an outer blur reads the shape's own coverage
  // in the same draw.
  // `inside`: device pixels where the piece's blurred coverage is surely
  // full (may be empty).
  const auto draw_piece = [&](const detail::BlurPieceDraw& piece, const IRect& inside) {
    detail::DrawOp op;
    IRect covered;
    if (!prepare(op, covered, true) || !covered.intersect(piece.area)) return;
    const auto inverse_matrix = m.invert();
    op.local_from_device = inverse_matrix ? *inverse_matrix : Matrix{};
    op.coverage.blur = piece.blur.get();
    op.coverage.blur_origin = piece.origin;
    op.coverage.blur_scale_x = piece.scale_x;
    op.coverage.blur_scale_y = piece.scale_y;
    op.coverage.blur_shift_x = piece.shift_x;
    op.coverage.blur_shift_y = piece.shift_y;
    if (piece.coverage) {
      op.coverage.mask = piece.coverage.get();
      op.coverage.mask_origin = piece.origin;
      op.coverage.mask_inverted = true;
    }
    // A blurred picture over black (opaque), at full alpha, replacing or
    // drawn over, unclipped, untransformed and with no letters under it: its
    // own pass, the same pixels.
    const auto* picture = dynamic_cast<const ScaledPictureShader*>(paint.shader().get());
    if (picture != nullptr && !piece.coverage && op.coverage.clip == nullptr && !paint.blender() &&
        letters_over_shadow_ == nullptr &&
        (paint.blend_mode() == BlendMode::Src || paint.blend_mode() == BlendMode::SrcOver) &&
        paint.alpha_f() == 1 && m.is_identity()) {
      const IPoint at{picture->at().x - op.origin.x, picture->at().y - op.origin.y};
      const detail::BlurredImage cover{piece.blur, piece.scale_x, piece.scale_y, piece.shift_x, piece.shift_y};
      const IPoint cover_at{piece.origin.x - op.origin.x, piece.origin.y - op.origin.y};
      const auto target_rect = [&](const IRect& r) {
        return IRect{r.left - op.origin.x, r.top - op.origin.y, r.right - op.origin.x, r.bottom - op.origin.y};
      };
      // Where the coverage is surely full it is not read: the picture alone,
      // then the bands around it through the coverage.
      IRect hole = inside;
      if (hole.is_empty() || !hole.intersect(covered)) hole = {};
      if (hole.is_empty()) {
        if (detail::draw_scaled_covered(core, picture->small(), at, *op.target, target_rect(covered), cover,
                                        cover_at)) {
          return;
        }
      } else if (detail::draw_scaled_covered(core, picture->small(), at, *op.target, target_rect(hole), {}, {})) {
        const IRect bands[4] = {{covered.left, covered.top, covered.right, hole.top},
                                {covered.left, hole.bottom, covered.right, covered.bottom},
                                {covered.left, hole.top, hole.left, hole.bottom},
                                {hole.right, hole.top, covered.right, hole.bottom}};
        for (const IRect& band : bands) {
          if (band.is_empty()) continue;
          if (!detail::draw_scaled_covered(core, picture->small(), at, *op.target, target_rect(band), cover,
                                           cover_at)) {
            // The coverage is gone: the band the general way (which then draws nothing, as it would have).
            place_quad(op, band);
            submit(op, paint, paint.shader().get());
          }
        }
        return;
      }
    }
    place_quad(op, covered);
    if (submit_shadow_over_letters(op, piece, paint)) return;
    // A composed piece is drawn with its letters only (without them the
    // letters are drawn on their own).
    if (piece.composed) return;
    submit(op, paint, paint.shader().get());
  };
  // A shadow drawn with its letters in plain colours: the blur and the
  // letters over it worked out on the CPU, where the mask already is, and
  // uploaded composed. On a software GL each blur pass waits for the one
  // before it, and the one-pass draw reads five texels a pixel where the
  // composed piece is one. Null when that cannot be done: the GPU way then.
  float shadow_colour[4] = {}, letters_colour[4] = {};
  bool compose_on_cpu = outer && letters_over_shadow_ != nullptr && detail::letters_composed_on_cpu();
  if (compose_on_cpu) {
    const Color4f s = paint.color4f().premul(), l = letters_over_shadow_->color4f().premul();
    const float both[8] = {s.r, s.g, s.b, s.a, l.r, l.g, l.b, l.a};
    for (int i = 0; i < 8; ++i) compose_on_cpu = compose_on_cpu && std::isfinite(both[i]);
    std::copy(both, both + 4, shadow_colour);
    std::copy(both + 4, both + 8, letters_colour);
  }
  // Beside each draw compose_pieces, blur_piece and blur_pieces_together
  // add, where its coverage is surely full.
  std::vector<IRect> insides;
  // Each piece rasterised, blurred and composed with its letters on the
  // band threads, a piece to a thread with no wait between the steps, into
  // one picture uploaded once; each piece blurred alone (its edges lie
  // beyond the blur's reach of its glyphs, so that is the blur the pieces
  // get side by side). False when that cannot be done: nothing is added.
  // A piece's coverage over its area; nothing when the mask came out short.
  const auto piece_mask = [&](const detail::PathPiece& piece) -> std::optional<detail::Mask> {
    detail::Mask mask = detail::make_mask(piece.area, 0);
    detail::add_fill(mask, piece.path, paint.is_anti_alias());
    const int64_t w = piece.area.width(), h = piece.area.height();
    if (mask.stride < w || int64_t(mask.pixels.size()) < h * int64_t(mask.stride)) return std::nullopt;
    return mask;
  };
  const auto compose_pieces = [&](const std::vector<detail::PathPiece>& pieces,
                                  std::vector<detail::BlurPieceDraw>& draws) {
    if (!compose_on_cpu || pieces.empty()) return false;
    try {
      int64_t pixels = 0;
      std::vector<std::pair<int64_t, int64_t>> sizes;
      for (const detail::PathPiece& piece : pieces) {
        const int64_t w = piece.area.width(), h = piece.area.height();
        if (w <= 0 || h <= 0) return false;
        sizes.emplace_back(w, h);
        pixels += w * h;
      }
      const Shelves shelves = shelve(sizes);
      const std::vector<IPoint>& at = shelves.at;
      const int64_t atlas_w = shelves.width, atlas_h = shelves.height;
      if (atlas_w > 16384 || atlas_h > 16384) return false;
      const size_t row_bytes = size_t(atlas_w) * 4;
      std::vector<uint8_t> rgba(row_bytes * size_t(atlas_h));
      std::vector<uint8_t> done(pieces.size(), 0);
      // A piece's rasterising, blur and composing cost several times its pixels.
      for_row_bands(int32_t(pieces.size()), pixels * 4, [&](int32_t first, int32_t end) {
        for (std::size_t i = std::size_t(first); i < std::size_t(end); ++i) {
          const std::optional<detail::Mask> made = piece_mask(pieces[i]);
          if (!made) continue;
          const detail::Mask& mask = *made;
          const int w = int(pieces[i].area.width()), h = int(pieces[i].area.height());
          const std::optional<detail::CoverageBlur> blur =
              detail::blur_coverage(mask.pixels.data(), w, h, size_t(mask.stride), sigma, false);
          uint8_t* cell = rgba.data() + size_t(at[i].y) * row_bytes + size_t(at[i].x) * 4;
          done[i] = blur && detail::compose_letters_over_shadow(mask.pixels.data(), w, h, size_t(mask.stride), *blur,
                                                                shadow_colour, letters_colour, cell, row_bytes, false);
        }
      });
      if (std::find(done.begin(), done.end(), 0) != done.end()) return false;
      const detail::TexturePtr composed = core.create_upload_texture(int(atlas_w), int(atlas_h), GL_RGBA8);
      if (!composed) return false;
      detail::clear_gl_errors();
      detail::reset_pixel_store();
      glTextureSubImage2D(composed->id(), 0, 0, 0, GLsizei(atlas_w), GLsizei(atlas_h), GL_RGBA, GL_UNSIGNED_BYTE,
                          rgba.data());
      if (glGetError() != GL_NO_ERROR) return false;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        const IRect& area = pieces[i].area;
        draws.push_back({nullptr, 1, 1, 0, 0, nullptr, {area.left - at[i].x, area.top - at[i].y}, area, composed});
        insides.push_back(IRect{});
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  // Each piece rasterised and blurred on the band threads, a piece to a
  // thread, and the blurs at their working size shelved into one picture
  // uploaded once: no full-size mask goes up and no blur pass runs (on a
  // software GL each pass waits for the one before it and for the upload).
  // Each piece's blur has its edges clamped, as blur_piece's; a piece whose
  // edges are empty reads the same beside its neighbours in
  // blur_pieces_together's atlas, so the bytes are the ones the GPU passes
  // give. The reads stay inside each piece's cell (the blur's pad keeps them
  // off its edges); a rim of its edge texels repeated around it would give
  // one that fell on an edge what the clamp to a texture of its own gives.
  // False when that cannot be done (a sigma that needs no kernel, sizes, no
  // memory, no texture): nothing is added.
  const auto cpu_blur_pieces = [&](const std::vector<detail::PathPiece>& pieces,
                                   std::vector<detail::BlurPieceDraw>& draws) {
    if (outer || pieces.empty() || !detail::fill_blurs_on_cpu()) return false;
    try {
      for (const detail::PathPiece& piece : pieces) {
        if (piece.area.is_empty()) return false;
      }
      std::vector<std::shared_ptr<const detail::CoverageBlur>> blurs(pieces.size());
      std::vector<IRect> full(pieces.size());
      // The serial of each blur found kept (0: blurred now).
      std::vector<uint64_t> seen(pieces.size(), 0);
      int64_t pixels = 0;
      for (const detail::PathPiece& piece : pieces) pixels += piece.area.width() * piece.area.height();
      // A lone piece blurs its own rows on the band threads.
      const bool alone = pieces.size() == 1;
      // A piece's rasterising and blur cost a few times its pixels.
      for_row_bands(int32_t(pieces.size()), pixels * 4, [&](int32_t first, int32_t end) {
        std::vector<uint8_t> key;
        for (std::size_t i = std::size_t(first); i < std::size_t(end); ++i) {
          const detail::PathPiece& piece = pieces[i];
          const std::optional<detail::Mask> made = piece_mask(piece);
          if (!made) continue;
          const detail::Mask& mask = *made;
          const int w = int(piece.area.width()), h = int(piece.area.height());
          const uint64_t hash = piece_blur_key(mask.pixels.data(), w, h, size_t(mask.stride), sigma, key);
          const auto moved = [&](const IRect& r, int x, int y) {
            return r.is_empty() ? IRect{} : IRect{r.left + x, r.top + y, r.right + x, r.bottom + y};
          };
          if (std::optional<KeptPieceBlur> kept = find_kept_piece_blur(hash, key)) {
            blurs[i] = std::move(kept->blur);
            full[i] = moved(kept->inside, piece.area.left, piece.area.top);
            seen[i] = kept->serial;
            continue;
          }
          std::optional<detail::CoverageBlur> blur =
              detail::blur_coverage(mask.pixels.data(), w, h, size_t(mask.stride), sigma, alone);
          if (!blur) continue;
          blurs[i] = std::make_shared<const detail::CoverageBlur>(std::move(*blur));
          full[i] = surely_full(fully_covered_core(mask), sigma);
          keep_piece_blur(hash, std::move(key), blurs[i], moved(full[i], -piece.area.left, -piece.area.top));
        }
      });
      constexpr int kRim = 1;
      for (const std::shared_ptr<const detail::CoverageBlur>& blur : blurs) {
        if (!blur || blur->width <= 0 || blur->height <= 0 ||
            blur->pixels.size() < size_t(blur->width) * size_t(blur->height)) {
          return false;
        }
      }
      // A blur seen before is likely seen again (shapes tracked as they
      // move by whole pixels): drawn from a texture of its own, kept. The
      // others go up together in one picture, each in a cell of it.
      std::vector<detail::TexturePtr> own(pieces.size());
      std::vector<std::size_t> in_atlas;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (seen[i] != 0) own[i] = kept_blur_texture(core, seen[i], *blurs[i], kRim);
        if (!own[i]) in_atlas.push_back(i);
      }
      detail::TexturePtr atlas_texture;
      std::vector<IPoint> cell_at(pieces.size(), IPoint{0, 0});
      if (!in_atlas.empty()) {
        std::vector<std::pair<int64_t, int64_t>> sizes;
        for (std::size_t i : in_atlas) sizes.emplace_back(blurs[i]->width + 2 * kRim, blurs[i]->height + 2 * kRim);
        const Shelves shelves = shelve(sizes);
        const int64_t atlas_w = shelves.width, atlas_h = shelves.height;
        if (atlas_w > 16384 || atlas_h > 16384) return false;
        std::vector<uint8_t> atlas(size_t(atlas_w) * size_t(atlas_h), 0);
        for (std::size_t k = 0; k < in_atlas.size(); ++k) {
          cell_at[in_atlas[k]] = shelves.at[k];
          fill_blur_cell(*blurs[in_atlas[k]], kRim,
                         atlas.data() + size_t(shelves.at[k].y) * size_t(atlas_w) + size_t(shelves.at[k].x),
                         size_t(atlas_w));
        }
        atlas_texture = core.create_upload_texture(int(atlas_w), int(atlas_h), GL_R8);
        if (!atlas_texture) return false;
        detail::upload_coverage(*atlas_texture, 0, 0, int(atlas_w), int(atlas_h), atlas.data(), int(atlas_w));
      }
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        const detail::CoverageBlur& blur = *blurs[i];
        const IRect& area = pieces[i].area;
        // Working texel u of the cell lies at u + cell's corner: the read
        // goes that many full-size pixels further, a whole number of texels.
        const IPoint cell{cell_at[i].x + kRim, cell_at[i].y + kRim};
        draws.push_back({own[i] ? own[i] : atlas_texture, blur.scale, blur.scale, blur.shift, blur.shift, nullptr,
                         {area.left - cell.x * blur.scale, area.top - cell.y * blur.scale}, area, nullptr});
        insides.push_back(full[i]);
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  // Blurs the mask over `region` into a draw for later. False when a
  // texture cannot be had.
  const auto blur_piece = [&](const detail::Mask& mask, const IRect& region,
                              std::vector<detail::BlurPieceDraw>& draws) {
    const detail::TexturePtr coverage = upload(mask, region);
    if (!coverage) return false;
    const IRect all = IRect::from_wh(int(region.width()), int(region.height()));
    const detail::BlurredImage blurred = detail::blur_scaled(core, *coverage, all, sigma, sigma, GL_R8);
    if (!blurred.texture) return false;
    draws.push_back({blurred.texture, blurred.scale_x, blurred.scale_y, blurred.shift_x, blurred.shift_y,
                     outer ? coverage : nullptr, {region.left, region.top}, region, nullptr});
    insides.push_back(outer ? IRect{} : surely_full(fully_covered_core(mask), sigma));
    return true;
  };

  // Pieces far apart, blurred as one: their masks side by side in one
  // texture (each at a multiple of the halving step, so each keeps its own
  // halving grid), blurred once and drawn piece by piece from it. A piece's
  // mask spans its shape grown by the blur's reach, so with empty edges the
  // blur of its neighbours' empty margins reads what its own clamped edge
  // would. Far fewer passes and render-target switches than one blur per
  // piece. Pieces with a covered edge (cut by the visible area's reach) are
  // left in `rest`, rasterised, for their own blur; the others' draws are
  // added to `draws`. False when a texture cannot be had (`rest` empty).
  const auto blur_pieces_together = [&](const std::vector<detail::PathPiece>& pieces, int step,
                                        std::vector<std::pair<detail::Mask, IRect>>& rest,
                                        std::vector<detail::BlurPieceDraw>& draws) {
    const auto align = [step](int64_t v) { return (v + step - 1) / step * step; };
    std::vector<detail::Mask> masks(pieces.size());
    std::vector<std::size_t> together;
    // Each piece rasterised on its own (on the band threads when there are
    // pixels enough to share): the letters of a caption that moves are
    // rasterised every frame.
    std::vector<uint8_t> edges_empty(pieces.size(), 0);
    int64_t pixels = 0;
    for (const detail::PathPiece& piece : pieces) pixels += piece.area.width() * piece.area.height();
    for_row_bands(int32_t(pieces.size()), pixels, [&](int32_t first, int32_t end) {
      for (std::size_t i = std::size_t(first); i < std::size_t(end); ++i) {
        const detail::PathPiece& piece = pieces[i];
        detail::Mask piece_mask = detail::make_mask(piece.area, 0);
        detail::add_fill(piece_mask, piece.path, paint.is_anti_alias());
        const int w = int(piece.area.width()), h = int(piece.area.height());
        bool empty_edges = true;
        for (int j = 0; j < h && empty_edges; ++j) {
          const uint8_t* r = piece_mask.pixels.data() + std::size_t(j) * std::size_t(piece_mask.stride);
          empty_edges = r[0] == 0 && r[w - 1] == 0 &&
                        !((j == 0 || j == h - 1) && std::any_of(r, r + w, [](uint8_t v) { return v != 0; }));
        }
        edges_empty[i] = empty_edges ? 1 : 0;
        masks[i] = std::move(piece_mask);
      }
    });
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (edges_empty[i] != 0) together.push_back(i);
    }
    const auto leave_all = [&] {
      rest.clear();
      for (std::size_t i = 0; i < pieces.size(); ++i) rest.emplace_back(std::move(masks[i]), pieces[i].area);
      return true;
    };
    if (together.size() < 2) return leave_all();
    std::vector<std::pair<int64_t, int64_t>> sizes;
    for (std::size_t i : together) sizes.emplace_back(align(pieces[i].area.width()), align(pieces[i].area.height()));
    const Shelves shelves = shelve(sizes);
    std::vector<IPoint> at(pieces.size());
    for (std::size_t k = 0; k < together.size(); ++k) at[together[k]] = shelves.at[k];
    const int64_t atlas_w = shelves.width, atlas_h = shelves.height;
    if (atlas_w > 16384 || atlas_h > 16384) return leave_all();
    detail::Mask atlas = detail::make_mask(IRect::from_wh(int(atlas_w), int(atlas_h)), 0);
    for (std::size_t i : together) {
      const detail::Mask& piece_mask = masks[i];
      const int w = int(pieces[i].area.width()), h = int(pieces[i].area.height());
      for (int j = 0; j < h; ++j) {
        const uint8_t* r = piece_mask.pixels.data() + std::size_t(j) * std::size_t(piece_mask.stride);
        std::copy(r, r + w,
                  atlas.pixels.data() + std::size_t(at[i].y + j) * std::size_t(atlas.stride) + std::size_t(at[i].x));
      }
    }
    const IRect all = IRect::from_wh(int(atlas_w), int(atlas_h));
    const detail::TexturePtr coverage = upload(atlas, all);
    if (!coverage) return false;
    const detail::BlurredImage blurred = detail::blur_scaled(core, *coverage, all, sigma, sigma, GL_R8);
    if (!blurred.texture) return false;
    for (std::size_t i : together) {
      const IRect& piece_area = pieces[i].area;
      const IPoint origin{piece_area.left - at[i].x, piece_area.top - at[i].y};
      draws.push_back({blurred.texture, blurred.scale_x, blurred.scale_y, blurred.shift_x, blurred.shift_y,
                       outer ? coverage : nullptr, origin, piece_area, nullptr});
      insides.push_back(outer ? IRect{} : surely_full(fully_covered_core(masks[i]), sigma));
    }
    rest.clear();
    std::size_t next = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (next < together.size() && together[next] == i) {
        ++next;
      } else {
        rest.emplace_back(std::move(masks[i]), pieces[i].area);
      }
    }
    return true;
  };

  // The shape's coverage over its bounds grown by the blur's reach (and no
  // further from the visible area than the blur reads).
  IRect region;
  bool has_shape = !shape.is_empty();
  if (has_shape) {
    const std::optional<Rect> b = path_device_bounds(shape, paint, m, 1);
    has_shape = b && b->is_finite();
    if (has_shape) {
      region = outset(b->round_out(), reach);
      has_shape = region.intersect(outset(area, reach));
    }
  }
  detail::TexturePtr blurred;
  if (has_shape) {
    detail::Mask mask;
    if (fill && !stroke && !inverse) {
      // Shapes spread over the frame, far apart for the blur's reach: each
      // group is rasterised, blurred and painted over its own area only, not
      // one mostly empty mask over all of them. The blur at a pixel reads
      // only within its reach, nothing lies within reach of a group's area
      // but the group, and each area starts on the whole region's halving
      // grid, so the pixels come out the same.
      const int step = 1 << detail::blur_halvings(sigma, false);
      const Path device = shape.transformed(m);
      const auto area_of = [&](const Rect& b) { return blurred_piece_area(b, region, reach, step); };
      // Text that stays where it is (a caption's shadow) is blurred once:
      // the draws are kept by everything they come from.
      std::vector<uint8_t> key;
      uint64_t hash = kept_blur_key(device, paint.is_anti_alias(), sigma, outer, area, region, key);
      // Composed pieces hold the colours they were composed in.
      if (compose_on_cpu) hash = append_colours(hash, key, shadow_colour, letters_colour);
      if (const std::optional<std::vector<detail::BlurPieceDraw>> kept = find_kept_blur(core, hash, key)) {
        const std::vector<IRect> kept_insides = find_kept_insides(hash, key);
        for (size_t i = 0; i < kept->size(); ++i) draw_piece((*kept)[i], i < kept_insides.size() ? kept_insides[i] : IRect{});
        return;
      }
      std::vector<detail::BlurPieceDraw> draws;
      const std::vector<detail::PathPiece> pieces = detail::split_far_apart(device, area_of);
      const std::vector<detail::PathPiece> whole =
          pieces.empty() ? std::vector<detail::PathPiece>{{device, region}} : std::vector<detail::PathPiece>{};
      if (compose_pieces(pieces.empty() ? whole : pieces, draws)) {
        // Drawn below with the rest.
      } else if (cpu_blur_pieces(pieces.empty() ? whole : pieces, draws)) {
        // Drawn below with the rest.
      } else if (pieces.size() > 1) {
        std::vector<std::pair<detail::Mask, IRect>> rest;
        if (!blur_pieces_together(pieces, step, rest, draws)) return;
        for (const auto& [piece_mask, piece_area] : rest) {
          if (!blur_piece(piece_mask, piece_area, draws)) return;
        }
      } else if (!pieces.empty()) {
        for (const detail::PathPiece& piece : pieces) {
          detail::Mask piece_mask = detail::make_mask(piece.area, 0);
          detail::add_fill(piece_mask, piece.path, paint.is_anti_alias());
          if (!blur_piece(piece_mask, piece.area, draws)) return;
        }
      } else {
        mask = detail::make_mask(region, 0);
        detail::add_fill(mask, device, paint.is_anti_alias());
        if (!blur_piece(mask, region, draws)) return;
      }
      try {
        keep_insides(hash, key, insides);
        keep_blur(core, hash, std::move(key), draws);
      } catch (const std::bad_alloc&) {
        // Not kept: it is blurred again next time.
      }
      for (size_t i = 0; i < draws.size(); ++i) draw_piece(draws[i], i < insides.size() ? insides[i] : IRect{});
      return;
    } else {
      mask = detail::make_mask(region, 0);
      if (fill) detail::add_fill(mask, shape.transformed(m), paint.is_anti_alias());
      if (stroke) {
        const detail::StrokeStyle style{paint.stroke_width(), paint.stroke_miter(), paint.stroke_cap(),
                                        paint.stroke_join()};
        detail::add_stroke(mask, shape, m, style, paint.is_anti_alias());
      }
    }
    if (!inverse) {
      std::vector<detail::BlurPieceDraw> draws;
      if (blur_piece(mask, region, draws)) draw_piece(draws.front(), insides.back());
      return;
    }
    blurred = blur_mask(mask, region);
    if (!blurred) return;
  }

  // An outer blur of an inverse fill lies within the shape's region: its
  // cut already holds it there.
  detail::TexturePtr cover = blurred;
  IRect drawn = region;
  if (inverse && !outer) {
    // One coverage texture over the whole visible area: full outside the
    // blurred region, the inverted blur inside, so no seam between the two.
    cover = core.create_texture(int(area.width()), int(area.height()), GL_R8, true);
    if (!cover) return;
    const GLubyte full[4] = {255, 255, 255, 255};
    glClearTexImage(cover->id(), 0, GL_RED, GL_UNSIGNED_BYTE, full);
    IRect inside = region;
    if (has_shape && inside.intersect(area)) {
      const IRect target_rect{inside.left - area.left, inside.top - area.top, inside.right - area.left,
                              inside.bottom - area.top};
      detail::point_pass(core, *blurred, {area.left - region.left, area.top - region.top}, *cover, target_rect,
                         detail::PointOp::InvertCoverage);
    }
    drawn = area;
  } else if (!has_shape) {
    return;
  }

  draw_covered(cover, drawn);
}

}  // namespace gfx
