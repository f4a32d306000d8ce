#include "gfx/canvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>

#include "gfx/blur.hpp"
#include "gfx/canvas_internal.hpp"
#include "gfx/gpu.hpp"
#include "gfx/image.hpp"
#include "gfx/image_filter.hpp"
#include "gfx/kept_letters.hpp"
#include "gfx/mask_filter.hpp"
#include "gfx/mesh_raster.hpp"
#include "gfx/raster.hpp"
#include "gfx/surface.hpp"
#include "gfx/text.hpp"

namespace gfx {

namespace {

// Pixels whose centres lie in [left, right) × [top, bottom): from ceil(edge − ½).
int32_t centre_edge(float v) {
  const double e = std::ceil(double(v) - 0.5);
  if (std::isnan(e)) return 0;
  return int32_t(std::clamp(e, -2147483648.0, 2147483647.0));
}

IRect centre_cover(const Rect& r) {
  return {centre_edge(r.left), centre_edge(r.top), centre_edge(r.right), centre_edge(r.bottom)};
}

IRect offset(const IRect& r, IPoint by) { return {r.left - by.x, r.top - by.y, r.right - by.x, r.bottom - by.y}; }

void set_quad(detail::DrawOp& op, const IRect& device, IPoint origin) {
  const IRect r = offset(device, origin);
  const float l = float(r.left), t = float(r.top), rr = float(r.right), b = float(r.bottom);
  op.quad[0] = {l, t};
  op.quad[1] = {rr, t};
  op.quad[2] = {l, b};
  op.quad[3] = {rr, b};
}

detail::TexturePtr upload_mask(detail::ContextCore& core, const detail::Mask& mask) {
  const int w = int(mask.bounds.width()), h = int(mask.bounds.height());
  detail::TexturePtr texture = core.create_upload_texture(w, h, GL_R8);
  if (!texture) return nullptr;
  detail::upload_coverage(*texture, 0, 0, w, h, mask.pixels.data(), mask.stride);
  return texture;
}

// Key bytes of a kept mask (see detail::KeptMask).
void append_key(std::vector<uint8_t>& key, const void* data, size_t n) {
  const auto* b = static_cast<const uint8_t*>(data);
  key.insert(key.end(), b, b + n);
}

void append_key(std::vector<uint8_t>& key, const IRect& r) {
  const int64_t v[4] = {r.left, r.top, r.right, r.bottom};
  append_key(key, v, sizeof v);
}

// A path by every bit of its points, with how it is filled.
void append_key(std::vector<uint8_t>& key, const Path& path, bool anti_alias, bool difference) {
  const uint8_t flags[3] = {uint8_t(anti_alias), uint8_t(difference), uint8_t(path.fill_type())};
  append_key(key, flags, sizeof flags);
  const uint64_t counts[3] = {path.verbs().size(), path.points().size(), path.conic_weights().size()};
  append_key(key, counts, sizeof counts);
  append_key(key, path.verbs().data(), path.verbs().size() * sizeof(PathVerb));
  append_key(key, path.points().data(), path.points().size() * sizeof(Point));
  append_key(key, path.conic_weights().data(), path.conic_weights().size() * sizeof(float));
}

uint64_t key_hash(const std::vector<uint8_t>& key) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (uint8_t b : key) h = (h ^ b) * 1099511628211ull;
  return h;
}

void invert(detail::Mask& mask) {
  for (uint8_t& v : mask.pixels) v = uint8_t(255u - v);
}

// A mask's size and bytes (where it lies is not part of them), as the key
// its texture is kept by, and its hash. Touches no GL: made on the band
// threads beside the rasterising.
struct BytesKey {
  std::vector<uint8_t> key;
  uint64_t hash = 0;
};

BytesKey mask_bytes_key(const detail::Mask& mask) {
  const int w = int(mask.bounds.width()), h = int(mask.bounds.height());
  BytesKey out;
  const uint8_t kind = 'M';
  append_key(out.key, &kind, 1);
  const int32_t size[2] = {w, h};
  append_key(out.key, size, sizeof size);
  out.key.reserve(out.key.size() + size_t(w) * size_t(h));
  for (int j = 0; j < h; ++j) append_key(out.key, mask.pixels.data() + size_t(j) * size_t(mask.stride), size_t(w));
  out.hash = detail::hash_key_words(out.key);
  return out;
}

// The texture of `mask`'s coverage kept by `bytes` (mask_bytes_key of it),
// uploaded and kept when none is: a shape moved by whole pixels whose mask
// comes out the same is not uploaded again. Null when no texture could be
// made.
detail::TexturePtr texture_kept_by_bytes(detail::ContextCore& core, const detail::Mask& mask, BytesKey bytes) {
  if (detail::TexturePtr kept = core.find_kept_mask(bytes.hash, bytes.key)) return kept;
  detail::TexturePtr texture = upload_mask(core, mask);
  if (texture) core.keep_mask(bytes.hash, std::move(bytes.key), texture);
  return texture;
}

detail::TexturePtr mask_kept_by_bytes(detail::ContextCore& core, const detail::Mask& mask) {
  return texture_kept_by_bytes(core, mask, mask_bytes_key(mask));
}

// The coverage of one device path over `area` (inverted for a difference),
// uploaded. Shapes far apart (`pieces`, from split_far_apart_within) are
// rasterised each over its own part of a texture cleared to what lies
// between them, not as one mostly empty mask.
detail::TexturePtr shape_coverage(detail::ContextCore& core, const Path& device_path, const IRect& area,
                                  bool anti_alias, bool difference, const std::vector<detail::PathPiece>& pieces) {
  if (pieces.empty()) {
    detail::Mask mask = detail::make_mask(area, 0);
    detail::add_fill(mask, device_path, anti_alias);
    if (difference) invert(mask);
    return upload_mask(core, mask);
  }
  detail::TexturePtr texture = core.create_upload_texture(int(area.width()), int(area.height()), GL_R8);
  if (!texture) return nullptr;
  const GLubyte between = difference ? 255 : 0;
  glClearTexImage(texture->id(), 0, GL_RED, GL_UNSIGNED_BYTE, &between);
  for (const detail::PathPiece& piece : pieces) {
    detail::Mask mask = detail::make_mask(piece.area, 0);
    detail::add_fill(mask, piece.path, anti_alias);
    if (difference) invert(mask);
    detail::upload_coverage(*texture, int(piece.area.left - area.left), int(piece.area.top - area.top),
                            int(piece.area.width()), int(piece.area.height()), mask.pixels.data(), mask.stride);
  }
  return texture;
}

// Whether `op` (prepared, no coverage of its own yet) writes the paint's
// colour unchanged over every pixel of its quad: a solid, opaque colour
// with nothing mixed in (no shader, coverage mask, clip mask or blender),
// replacing or covering what lies there. A clear of those pixels then does
// the same without shading each one: a CPU renderer shades a full frame in
// several milliseconds and clears it in a fraction of that.
bool writes_solid_colour(const detail::DrawOp& op, const Paint& paint, const Shader* colour_shader,
                         const Shader* mask_shader) {
  if (colour_shader != nullptr || mask_shader != nullptr || paint.blender() || op.coverage.clip != nullptr ||
      op.coverage.mask != nullptr || op.coverage.blur != nullptr) {
    return false;
  }
  if (paint.blend_mode() != BlendMode::Src && paint.blend_mode() != BlendMode::SrcOver) return false;
  const Color4f& c = paint.color4f();
  const auto unit = [](float v) { return v >= 0.0f && v <= 1.0f; };
  return c.a == 1.0f && unit(c.r) && unit(c.g) && unit(c.b);
}

// Clears the device pixels `device` of the op's target (within its scissor)
// to the paint's opaque colour.
void clear_to_colour(const detail::DrawOp& op, const IRect& device, const Paint& paint) {
  detail::ContextCore& core = *op.target->core();
  if (!core.alive || op.target->fbo() == 0) return;
  IRect pixels = offset(device, op.origin);
  if (!pixels.intersect(op.scissor) || !pixels.intersect(IRect::from_wh(op.target->width(), op.target->height()))) {
    return;
  }
  core.make_current_if_needed();
  detail::bind_draw_target(op.target->fbo(), op.target->width(), op.target->height(), pixels);
  const Color4f& c = paint.color4f();
  const GLfloat colour[4] = {c.r, c.g, c.b, 1.0f};
  glClearBufferfv(GL_COLOR, 0, colour);
}

// The key a clip's whole mask over `area` is kept by.
std::vector<uint8_t> whole_clip_key(const IRect& area, const std::vector<detail::ClipElement>& elements) {
  std::vector<uint8_t> key;
  const uint8_t kind = 'C';
  append_key(key, &kind, 1);
  append_key(key, area);
  for (const detail::ClipElement& element : elements) {
    append_key(key, element.device_path, element.anti_alias, element.difference);
  }
  return key;
}

detail::TexturePtr clip_mask(detail::ClipState& clip, detail::ContextCore& core) {
  if (clip.mask && clip.mask->alive()) return clip.mask;
  // Differences take away only around their shapes: with no intersecting
  // shape, the texture spans those and everything beyond keeps full coverage.
  bool intersects = false;
  IRect shapes;
  for (const detail::ClipElement& element : clip.elements) {
    if (!element.difference) {
      intersects = true;
      continue;
    }
    const Rect b = element.device_path.bounds();
    const IRect reach = element.device_path.is_inverse_fill_type() || !b.is_finite()
                            ? clip.bounds
                            : Rect::from_ltrb(b.left - 1, b.top - 1, b.right + 1, b.bottom + 1).round_out();
    if (shapes.is_empty()) {
      shapes = reach;
    } else {
      shapes = IRect{std::min(shapes.left, reach.left), std::min(shapes.top, reach.top),
                     std::max(shapes.right, reach.right), std::max(shapes.bottom, reach.bottom)};
    }
  }
  clip.mask_area = clip.bounds;
  clip.mask_outside = 0;
  if (!intersects) {
    clip.mask_outside = 1;
    // Shapes beyond the bounds take nothing away: one texel of full coverage.
    if (!clip.mask_area.intersect(shapes)) {
      clip.mask_area = IRect::from_xywh(clip.bounds.left, clip.bounds.top, 1, 1);
      clip.mask = upload_mask(core, detail::make_mask(clip.mask_area, 255));
      return clip.mask;
    }
  }
  const std::vector<detail::ClipElement>& elements = clip.elements;
  clip.mask_pieces.clear();
  std::vector<detail::PathPiece> pieces;
  if (elements.size() == 1) {
    pieces = detail::split_far_apart_within(elements[0].device_path, clip.mask_area);
    if (!elements[0].difference) {
      for (const detail::PathPiece& piece : pieces) clip.mask_pieces.push_back(piece.area);
    }
  }
  // Shapes that clip every frame where they are (a still screen) are kept.
  std::vector<uint8_t> key = whole_clip_key(clip.mask_area, elements);
  const uint64_t hash = key_hash(key);
  if (detail::TexturePtr kept = core.find_kept_mask(hash, key)) {
    clip.mask = std::move(kept);
    return clip.mask;
  }
  if (elements.size() == 1) {
    clip.mask = shape_coverage(core, elements[0].device_path, clip.mask_area, elements[0].anti_alias,
                               elements[0].difference, pieces);
    core.keep_mask(hash, std::move(key), clip.mask);
    return clip.mask;
  }
  detail::Mask coverage = detail::make_mask(clip.mask_area, 255);
  for (const detail::ClipElement& element : elements) {
    detail::Mask shape = detail::make_mask(clip.mask_area, 0);
    detail::add_fill(shape, element.device_path, element.anti_alias);
    for (size_t i = 0; i < coverage.pixels.size(); ++i) {
      const unsigned e = element.difference ? 255u - shape.pixels[i] : shape.pixels[i];
      coverage.pixels[i] = mul_div_255_round(coverage.pixels[i], e);
    }
  }
  clip.mask = upload_mask(core, coverage);
  core.keep_mask(hash, std::move(key), clip.mask);
  return clip.mask;
}

// The clip's groups each on a texture of their own (ClipState::piece_masks),
// when the clip is one intersecting shape in groups far apart and they moved
// since they last clipped. False when that is not so, or a texture could not
// be had: the caller then reads the whole mask. Shapes that stay where they
// are clip through their whole mask, kept (one draw rather than one a group).
bool clip_in_pieces(detail::ClipState& clip, detail::ContextCore& core) {
  if (!clip.piece_masks.empty()) {
    bool alive = true;
    for (const detail::TexturePtr& texture : clip.piece_masks) alive = alive && texture && texture->alive();
    if (alive) return true;
    clip.piece_masks.clear();
  }
  if (clip.mask && clip.mask->alive()) return false;
  if (clip.elements.size() != 1 || clip.elements[0].difference) return false;
  // Shapes clipped in pieces the last time that clip again where they were
  // stand still: their whole mask is made and kept from then on (their
  // groups' textures may have given way to others by now).
  static thread_local uint64_t last_in_pieces = 0;
  uint64_t whole_hash = 0;
  {
    const std::vector<uint8_t> whole = whole_clip_key(clip.bounds, clip.elements);
    whole_hash = key_hash(whole);
    if (whole_hash == last_in_pieces || core.find_kept_mask(whole_hash, whole)) return false;
  }
  const detail::ClipElement& element = clip.elements[0];
  const std::vector<detail::PathPiece> pieces = detail::split_far_apart_within(element.device_path, clip.bounds);
  if (pieces.empty()) return false;
  // A group that moved is rasterised, and found by its bytes when it moved
  // by whole pixels; when every group clips where it did before, the whole
  // mask is made once and kept for the frames that follow.
  std::vector<detail::TexturePtr> textures(pieces.size());
  std::vector<std::vector<uint8_t>> keys(pieces.size());
  std::vector<size_t> missing;
  int64_t pixels = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const uint8_t kind = 'P';
    append_key(keys[i], &kind, 1);
    append_key(keys[i], pieces[i].area);
    append_key(keys[i], pieces[i].path, element.anti_alias, false);
    textures[i] = core.find_kept_mask(key_hash(keys[i]), keys[i]);
    if (!textures[i]) {
      missing.push_back(i);
      pixels += pieces[i].area.width() * pieces[i].area.height();
    }
  }
  if (missing.empty()) return false;
  std::vector<detail::Mask> masks(missing.size());
  std::vector<BytesKey> bytes(missing.size());
  for_row_bands(int32_t(missing.size()), pixels, [&](int32_t first, int32_t end) {
    for (int32_t k = first; k < end; ++k) {
      const detail::PathPiece& piece = pieces[missing[size_t(k)]];
      masks[size_t(k)] = detail::make_mask(piece.area, 0);
      detail::add_fill(masks[size_t(k)], piece.path, element.anti_alias);
      bytes[size_t(k)] = mask_bytes_key(masks[size_t(k)]);
    }
  });
  for (size_t k = 0; k < missing.size(); ++k) {
    const size_t i = missing[k];
    textures[i] = texture_kept_by_bytes(core, masks[k], std::move(bytes[k]));
    if (!textures[i]) return false;
    core.keep_mask(key_hash(keys[i]), std::move(keys[i]), textures[i]);
  }
  clip.mask_area = clip.bounds;
  clip.mask_outside = 0;
  clip.mask_pieces.clear();
  for (const detail::PathPiece& piece : pieces) clip.mask_pieces.push_back(piece.area);
  clip.piece_masks = std::move(textures);
  last_in_pieces = whole_hash;
  return true;
}

}  // namespace

Canvas::Canvas(Surface& surface) : surface_(surface) {
  auto clip = std::make_shared<detail::ClipState>();
  clip->bounds = IRect::from_wh(surface.width(), surface.height());
  stack_.push_back({Matrix{}, std::move(clip), 0});
}

Canvas::~Canvas() = default;

const ImageInfo& Canvas::image_info() const { return surface_.image_info(); }

detail::RenderTarget& Canvas::target() {
  return layers_.empty() ? surface_.render_target() : *layers_.back()->target;
}

IPoint Canvas::target_origin() const { return layers_.empty() ? IPoint{0, 0} : layers_.back()->origin; }

int Canvas::save() {
  stack_.push_back(stack_.back());
  return int(stack_.size()) - 1;
}

int Canvas::save_layer(const Rect* bounds, const Paint* paint) {
  const int count = save();
  IRect area = stack_.back().clip->bounds;
  const IPoint origin = target_origin();
  bool visible = area.intersect(IRect::from_xywh(origin.x, origin.y, target().width(), target().height()));
  if (visible && bounds != nullptr) {
    const Rect b = total_matrix().map_rect(bounds->sorted());
    visible = b.is_finite() && area.intersect(b.round_out());
  }
  auto layer = std::make_unique<detail::Layer>();
  if (paint != nullptr) layer->paint = *paint;
  layer->discard = !visible;
  if (!visible) area = IRect::from_xywh(area.left, area.top, 1, 1);
  detail::ContextCore& core = *surface_.render_target().core();
  detail::TexturePtr texture = core.create_texture(int(area.width()), int(area.height()), GL_RGBA8, true);
  if (texture) {
    const GLuint zero[4] = {0, 0, 0, 0};
    glClearTexImage(texture->id(), 0, GL_RGBA, GL_UNSIGNED_BYTE, zero);
    GLuint fbo = 0;
    glCreateFramebuffers(1, &fbo);
    glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, texture->id(), 0);
    layer->target = std::make_unique<detail::RenderTarget>(core.self.lock(), std::move(texture), fbo);
  } else {
    // No memory for the layer: draw into a 1×1 target that is never shown.
    layer->discard = true;
    layer->target = std::make_unique<detail::RenderTarget>(
        core.self.lock(), std::make_shared<detail::Texture>(core.self.lock(), 0, 1, 1, GL_RGBA8, false, false), 0);
  }
  layer->origin = {area.left, area.top};
  layers_.push_back(std::move(layer));
  stack_.back().layer_depth = layers_.size();
  return count;
}

void Canvas::composite_top_layer() {
  std::unique_ptr<detail::Layer> layer = std::move(layers_.back());
  layers_.pop_back();
  if (layer->discard || layer->target->fbo() == 0) return;
  const IRect device =
      IRect::from_xywh(layer->origin.x, layer->origin.y, layer->target->width(), layer->target->height());
  ImagePtr image = Image::make_from_texture(layer->target->texture(), AlphaType::Premul);
  const Matrix place = Matrix::translate(float(layer->origin.x), float(layer->origin.y));
  ShaderPtr shader = image->make_shader(SamplingOptions(), &place);
  detail::DrawOp op;
  IRect area;
  if (!prepare(op, area) || !area.intersect(device)) return;
  set_quad(op, area, op.origin);
  op.local_from_device = Matrix{};
  Paint paint;
  paint.set_alpha_f(layer->paint.alpha_f());
  paint.set_blend_mode(layer->paint.blend_mode());
  submit(op, paint, shader.get());
}

void Canvas::restore() {
  if (stack_.size() <= 1) return;
  stack_.pop_back();
  while (layers_.size() > stack_.back().layer_depth) composite_top_layer();
}

void Canvas::restore_to_count(int count) {
  if (count < 1) count = 1;
  while (int(stack_.size()) > count) restore();
}

void Canvas::translate(float dx, float dy) { stack_.back().matrix.pre_translate(dx, dy); }
void Canvas::scale(float sx, float sy) { stack_.back().matrix.pre_scale(sx, sy); }
void Canvas::rotate(float degrees) { stack_.back().matrix.pre_rotate(degrees); }
void Canvas::rotate(float degrees, float px, float py) {
  stack_.back().matrix.pre_concat(Matrix::rotate_deg(degrees, px, py));
}
void Canvas::concat(const Matrix& matrix) { stack_.back().matrix.pre_concat(matrix); }
void Canvas::set_matrix(const Matrix& matrix) { stack_.back().matrix = matrix; }

IRect Canvas::device_clip_bounds() const { return stack_.back().clip->bounds; }

bool Canvas::clips_to_shape() const { return !stack_.back().clip->elements.empty(); }

void Canvas::push_clip(const Path& device_path, ClipOp op, bool anti_alias, bool pixel_rect) {
  auto next = std::make_shared<detail::ClipState>(*stack_.back().clip);
  next->mask.reset();
  next->mask_pieces.clear();
  next->piece_masks.clear();
  const bool intersect = op == ClipOp::Intersect;
  if (!device_path.is_finite()) {
    if (intersect) next->bounds = {};
    stack_.back().clip = std::move(next);
    return;
  }
  if (intersect && !device_path.is_inverse_fill_type()) {
    const Rect b = device_path.bounds();
    const IRect covered = pixel_rect ? (anti_alias ? b.round_out() : centre_cover(b)) : b.round_out();
    if (!next->bounds.intersect(covered)) next->bounds = {};
  }
  if (!(pixel_rect && intersect)) next->elements.push_back({device_path, !intersect, anti_alias});
  stack_.back().clip = std::move(next);
}

void Canvas::clip_rect(const Rect& rect, ClipOp op, bool anti_alias) {
  const Matrix& m = total_matrix();
  const Rect r = rect.sorted();
  Path path;
  if (m.is_scale_translate() && r.is_finite()) {
    const Rect d = m.map_rect(r);
    // Whole pixels need no mask: a hard-edged rectangle, or a soft one on pixel edges.
    const bool whole = std::floor(d.left) == d.left && std::floor(d.top) == d.top && std::floor(d.right) == d.right &&
                       std::floor(d.bottom) == d.bottom;
    if (!anti_alias || whole) {
      path.add_rect(anti_alias ? d : Rect::from_irect(centre_cover(d)));
      push_clip(path, op, false, true);
      return;
    }
  }
  path.add_rect(r);
  push_clip(path.transformed(m), op, anti_alias, false);
}

void Canvas::clip_path(const Path& path, ClipOp op, bool anti_alias) {
  // A lone rectangle clips as one: on whole pixels it needs no mask at all.
  if (const std::optional<Rect> rect = path.as_rect(); rect && total_matrix().is_scale_translate()) {
    clip_rect(*rect, op, anti_alias);
    return;
  }
  push_clip(path.transformed(total_matrix()), op, anti_alias, false);
}

bool Canvas::prepare(detail::DrawOp& op, IRect& area, bool cut_to_pieces) {
  detail::ClipState& clip = *stack_.back().clip;
  detail::RenderTarget& t = target();
  const IPoint origin = target_origin();
  area = clip.bounds;
  if (!area.intersect(IRect::from_xywh(origin.x, origin.y, t.width(), t.height()))) return false;
  op.target = &t;
  op.origin = origin;
  op.scissor = offset(area, origin);
  if (!clip.elements.empty()) {
    if (cut_to_pieces && clip_in_pieces(clip, *t.core())) {
      // The first group's texture stands for them all: submit cuts the draw
      // to the groups, each through its own.
      op.coverage.clip = clip.piece_masks.front().get();
      op.coverage.clip_origin = {clip.mask_pieces.front().left, clip.mask_pieces.front().top};
      op.coverage.clip_outside = 0;
      return true;
    }
    const detail::TexturePtr mask = clip_mask(clip, *t.core());
    if (!mask) return false;
    // A draw away from a difference clip's shapes needs no clip at all.
    IRect meets = clip.mask_area;
    if (clip.mask_outside == 1 && !meets.intersect(area)) return true;
    op.coverage.clip = mask.get();
    op.coverage.clip_origin = {clip.mask_area.left, clip.mask_area.top};
    op.coverage.clip_outside = clip.mask_outside;
  }
  return true;
}

void Canvas::submit(detail::DrawOp& op, const Paint& paint, const Shader* colour_shader) {
  if (colour_shader != nullptr) {
    const float a = paint.alpha_f();
    op.shader = colour_shader;
    op.color_premul = {a, a, a, a};
  } else {
    op.color_premul = paint.color4f().premul();
  }
  op.blend = paint.blend_mode();
  op.blender = paint.blender().get();
  if (op.blender != nullptr && next_dst_copy_) {
    op.dst_copy = next_dst_copy_.get();
    op.dst_copy_origin = next_dst_copy_origin_;
  }
  detail::ContextCore& core = *target().core();
  // Under a clip of shapes far apart, a rectangle is drawn only where it
  // meets them: its pixels between them have no coverage, so drawing them
  // changes nothing (a CPU renderer still shades each one).
  detail::ClipState& clip = *stack_.back().clip;
  const auto whole = [](float v) { return std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e9f; };
  const bool rectangle = op.quad[0].y == op.quad[1].y && op.quad[2].y == op.quad[3].y && op.quad[0].x == op.quad[2].x &&
                         op.quad[1].x == op.quad[3].x && whole(op.quad[0].x) && whole(op.quad[0].y) &&
                         whole(op.quad[3].x) && whole(op.quad[3].y);
  if (!clip.piece_masks.empty() && op.coverage.clip == clip.piece_masks.front().get() &&
      op.coverage.clip != clip.mask.get()) {
    if (!rectangle || op.blender != nullptr) {
      // Not cut: through the whole mask, or not at all.
      const detail::TexturePtr mask = clip_mask(clip, core);
      if (!mask) return;
      op.coverage.clip = mask.get();
      op.coverage.clip_origin = {clip.mask_area.left, clip.mask_area.top};
      op.coverage.clip_outside = clip.mask_outside;
    } else {
      submit_cut_to_pieces(op, clip);
      return;
    }
  }
  if (!within_.empty() && layers_.size() == within_layers_ && rectangle) {
    // Only the parts inside the pixels the caller keeps draws to, in one call.
    const IRect drawn{int32_t(op.quad[0].x), int32_t(op.quad[0].y), int32_t(op.quad[3].x), int32_t(op.quad[3].y)};
    std::vector<IRect> parts;
    for (const IRect& r : within_) {
      IRect part = offset(r, op.origin);
      if (part.intersect(drawn)) parts.push_back(part);
    }
    if (parts.empty()) return;
    op.rects = parts;
    core.draw(op);
    op.rects = {};
    return;
  }
  if (op.coverage.clip == nullptr || op.coverage.clip != clip.mask.get() || clip.mask_pieces.empty() ||
      op.coverage.clip_outside != 0 || op.blender != nullptr || !rectangle) {
    core.draw(op);
    return;
  }
  const IRect drawn = IRect{int32_t(op.quad[0].x), int32_t(op.quad[0].y), int32_t(op.quad[3].x), int32_t(op.quad[3].y)};
  const IRect device{drawn.left + op.origin.x, drawn.top + op.origin.y, drawn.right + op.origin.x,
                     drawn.bottom + op.origin.y};
  for (const IRect& piece : clip.mask_pieces) {
    IRect part = device;
    if (!part.intersect(piece)) continue;
    set_quad(op, part, op.origin);
    core.draw(op);
  }
}

void Canvas::submit_cut_to_pieces(detail::DrawOp& op, const detail::ClipState& clip) {
  const IRect drawn{int32_t(op.quad[0].x), int32_t(op.quad[0].y), int32_t(op.quad[3].x), int32_t(op.quad[3].y)};
  std::vector<IRect> parts;
  if (!within_.empty() && layers_.size() == within_layers_) {
    for (const IRect& r : within_) {
      IRect part = offset(r, op.origin);
      if (part.intersect(drawn)) parts.push_back(part);
    }
  } else {
    parts.push_back(drawn);
  }
  // Each group's pixels through its own coverage; those between the groups
  // have none, so they are left as they are.
  std::vector<IRect> in_piece;
  for (size_t i = 0; i < clip.piece_masks.size() && i < clip.mask_pieces.size(); ++i) {
    const IRect piece = offset(clip.mask_pieces[i], op.origin);
    in_piece.clear();
    for (const IRect& part : parts) {
      IRect meets = part;
      if (meets.intersect(piece)) in_piece.push_back(meets);
    }
    if (in_piece.empty()) continue;
    op.coverage.clip = clip.piece_masks[i].get();
    op.coverage.clip_origin = {clip.mask_pieces[i].left, clip.mask_pieces[i].top};
    op.coverage.clip_outside = 0;
    op.rects = in_piece;
    op.target->core()->draw(op);
  }
  op.rects = {};
}

void Canvas::fill_rect_with(const Rect& local_rect, const Paint& paint, const Shader* colour_shader,
                            const Shader* mask_shader) {
  const Rect r = local_rect.sorted();
  if (!r.is_finite() || r.is_empty()) return;
  const Matrix& m = total_matrix();
  if (filtered_rect(r, paint, colour_shader, mask_shader)) return;
  const auto inverse = m.invert();
  if (!inverse) return;
  detail::DrawOp op;
  IRect area;
  if (!prepare(op, area)) return;
  op.local_from_device = *inverse;
  op.coverage.mask_shader = mask_shader;
  if (m.is_scale_translate()) {
    const Rect dr = m.map_rect(r);
    IRect ir;
    if (paint.is_anti_alias()) {
      ir = dr.round_out();
      op.coverage.analytic_rect = true;
      op.coverage.rect = dr;
    } else {
      // Without anti-aliasing: the pixels whose centres are inside.
      ir = centre_cover(dr);
    }
    if (!ir.intersect(area)) return;
    // Anti-aliased edges on whole pixels cover the pixels inside fully.
    const bool whole = !paint.is_anti_alias() || (std::floor(dr.left) == dr.left && std::floor(dr.top) == dr.top &&
                                                  std::floor(dr.right) == dr.right && std::floor(dr.bottom) == dr.bottom);
    // A clear would reach past the pixels a draw_within keeps.
    const bool within = !within_.empty() && layers_.size() == within_layers_;
    if (whole && !within && writes_solid_colour(op, paint, colour_shader, mask_shader)) {
      clear_to_colour(op, ir, paint);
      return;
    }
    set_quad(op, ir, op.origin);
  } else {
    // Turned or skewed: the GL rasteriser covers the pixels whose centres are inside.
    const Point corners[4] = {{r.left, r.top}, {r.right, r.top}, {r.left, r.bottom}, {r.right, r.bottom}};
    for (int i = 0; i < 4; ++i) {
      const Point p = m.map_point(corners[i]);
      op.quad[i] = {p.x - float(op.origin.x), p.y - float(op.origin.y)};
    }
    Rect bounds = m.map_rect(r);
    if (!bounds.is_finite() || !bounds.intersect(Rect::from_irect(area))) return;
  }
  submit(op, paint, colour_shader);
}

void Canvas::draw_fill(const Path& device_path, const IRect& area, const Paint& paint) {
  std::vector<uint8_t> key;
  const uint8_t kind = 'F';
  append_key(key, &kind, 1);
  append_key(key, area);
  append_key(key, device_path, paint.is_anti_alias(), false);
  draw_kept_mask(std::move(key), area, paint,
                 [&](detail::Mask& mask) { detail::add_fill(mask, device_path, paint.is_anti_alias()); });
}

void Canvas::draw_kept_mask(std::vector<uint8_t> key, const IRect& area, const Paint& paint,
                            const std::function<void(detail::Mask&)>& rasterise, const IRect& skip,
                            bool by_bytes, std::optional<detail::Mask>* made) {
  detail::DrawOp op;
  IRect visible;
  if (!prepare(op, visible, true)) return;
  IRect covered = area;
  if (!covered.intersect(visible)) return;
  // Shapes drawn again where they were (a still screen) are drawn through
  // the coverage kept from before.
  detail::ContextCore& core = *op.target->core();
  const uint64_t hash = key_hash(key);
  detail::TexturePtr texture = core.find_kept_mask(hash, key);
  if (!texture) {
    detail::Mask mask;
    if (made != nullptr && *made && (*made)->bounds == area) {
      mask = std::move(**made);
    } else {
      mask = detail::make_mask(area, 0);
      rasterise(mask);
    }
    texture = by_bytes ? mask_kept_by_bytes(core, mask) : upload_mask(core, mask);
    if (!texture) return;
    core.keep_mask(hash, std::move(key), texture);
  }
  const auto inverse = total_matrix().invert();
  op.local_from_device = inverse ? *inverse : Matrix{};
  op.coverage.mask = texture.get();
  op.coverage.mask_origin = {area.left, area.top};
  submit_around(op, covered, skip, paint);
}

void Canvas::submit_around(detail::DrawOp& op, const IRect& area, IRect hole, const Paint& paint) {
  if (hole.is_empty() || !hole.intersect(area)) {
    set_quad(op, area, op.origin);
    submit(op, paint, paint.shader().get());
    return;
  }
  // The bands around the hole: above, below, left and right of it.
  const IRect bands[4] = {{area.left, area.top, area.right, hole.top},
                          {area.left, hole.bottom, area.right, area.bottom},
                          {area.left, hole.top, hole.left, hole.bottom},
                          {hole.right, hole.top, area.right, hole.bottom}};
  for (const IRect& band : bands) {
    if (band.is_empty()) continue;
    set_quad(op, band, op.origin);
    submit(op, paint, paint.shader().get());
  }
}

void Canvas::fill_path_less(const Path& path, const Path& hole, std::span<const Rect> hole_inside,
                            const Paint& paint) {
  const Matrix& m = total_matrix();
  if (paint.style() != Paint::Style::Fill || paint.mask_filter() || paint.image_filter() ||
      path.is_inverse_fill_type() || hole.is_inverse_fill_type() || !hole.is_finite()) {
    save();
    clip_path(hole, ClipOp::Difference, true);
    draw_path(path, paint);
    restore();
    return;
  }
  if (!path.is_finite() || path.is_empty()) return;
  IRect visible = device_clip_bounds();
  const IPoint origin = target_origin();
  if (!visible.intersect(IRect::from_xywh(origin.x, origin.y, target().width(), target().height()))) return;
  IRect bounds = visible;
  const Path device = path.transformed(m);
  const Rect b = m.map_rect(path.bounds());
  if (!b.is_finite() || !bounds.intersect(Rect::from_ltrb(b.left - 1, b.top - 1, b.right + 1, b.bottom + 1).round_out())) {
    return;
  }
  const Path device_hole = hole.transformed(m);
  // The whole pixels inside each rectangle the hole covers.
  std::vector<IRect> inside;
  if (m.is_scale_translate()) {
    for (const Rect& r : hole_inside) {
      const Rect d = m.map_rect(r.sorted());
      if (!d.is_finite()) continue;
      const auto whole = [](double v) { return int32_t(std::clamp(v, -1e9, 1e9)); };
      const IRect pixels{whole(std::ceil(d.left)), whole(std::ceil(d.top)), whole(std::floor(d.right)),
                         whole(std::floor(d.bottom))};
      if (!pixels.is_empty()) inside.push_back(pixels);
    }
  }
  // The hole in the groups a difference clip rasterises it in (the same
  // coverage to the byte), split when a piece's coverage is first made.
  std::optional<std::vector<detail::PathPiece>> hole_groups;
  const auto cut_hole = [&](detail::Mask& cut) {
    if (hole_groups->empty()) {
      detail::add_fill(cut, device_hole, true);
      return;
    }
    for (const detail::PathPiece& group : *hole_groups) {
      IRect meets = group.area;
      if (meets.intersect(cut.bounds)) detail::add_fill(cut, group.path, true);
    }
  };
  const auto coverage_less_hole = [&](const detail::PathPiece& piece, detail::Mask& mask) {
    detail::add_fill(mask, piece.path, paint.is_anti_alias());
    detail::Mask cut = detail::make_mask(piece.area, 0);
    cut_hole(cut);
    for (size_t i = 0; i < mask.pixels.size(); ++i) {
      mask.pixels[i] = mul_div_255_round(mask.pixels[i], 255u - cut.pixels[i]);
    }
  };
  // (Neither path is an inverse fill here.)
  std::vector<detail::PathPiece> pieces = detail::split_far_apart_within(device, bounds);
  if (pieces.empty()) pieces.push_back({device, bounds});
  std::vector<std::vector<uint8_t>> keys(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::vector<uint8_t>& key = keys[i];
    const uint8_t kind = 'L';
    append_key(key, &kind, 1);
    append_key(key, pieces[i].area);
    append_key(key, pieces[i].path, paint.is_anti_alias(), false);
    append_key(key, device_hole, true, true);
  }
  // The pieces not kept where they are (shapes that moved) rasterised on the
  // band threads, a piece to a thread, before any is drawn.
  std::vector<std::optional<detail::Mask>> made(pieces.size());
  {
    detail::ContextCore& core = *target().core();
    std::vector<size_t> missing;
    int64_t pixels = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (core.find_kept_mask(key_hash(keys[i]), keys[i])) continue;
      missing.push_back(i);
      pixels += pieces[i].area.width() * pieces[i].area.height();
    }
    if (!missing.empty()) hole_groups = detail::split_far_apart_within(device_hole, visible);
    // Each piece's bytes key is made beside it, so the texture of one that
    // comes out as before is found here without a pass over its bytes.
    std::vector<BytesKey> bytes(missing.size());
    for_row_bands(int32_t(missing.size()), pixels * 2, [&](int32_t first, int32_t end) {
      for (int32_t k = first; k < end; ++k) {
        const size_t i = missing[size_t(k)];
        detail::Mask mask = detail::make_mask(pieces[i].area, 0);
        coverage_less_hole(pieces[i], mask);
        bytes[size_t(k)] = mask_bytes_key(mask);
        made[i] = std::move(mask);
      }
    });
    // Kept under the piece's key too, as draw_kept_mask would keep them: it
    // then finds them there.
    for (size_t k = 0; k < missing.size(); ++k) {
      const size_t i = missing[k];
      if (!made[i] || made[i]->bounds != pieces[i].area) continue;
      detail::TexturePtr texture = texture_kept_by_bytes(core, *made[i], std::move(bytes[k]));
      if (!texture) continue;
      core.keep_mask(key_hash(keys[i]), keys[i], std::move(texture));
      made[i].reset();
    }
  }
  for (size_t n = 0; n < pieces.size(); ++n) {
    const detail::PathPiece& piece = pieces[n];
    std::vector<uint8_t>& key = keys[n];
    // One band of pixels skipped per piece: the largest known inside the hole.
    IRect skip;
    for (const IRect& r : inside) {
      IRect in_piece = r;
      if (in_piece.intersect(piece.area) &&
          int64_t(in_piece.width()) * in_piece.height() > int64_t(skip.width()) * skip.height()) {
        skip = in_piece;
      }
    }
    draw_kept_mask(std::move(key), piece.area, paint, [&](detail::Mask& mask) {
      if (!hole_groups) hole_groups = detail::split_far_apart_within(device_hole, visible);
      coverage_less_hole(piece, mask);
    }, skip, true, &made[n]);
  }
}

namespace {

// The pixels of `rects` as rectangles apart from each other: rows of equal
// spans together, each row's spans merged.
std::vector<IRect> apart(std::span<const IRect> rects) {
  std::vector<IRect> sorted;
  std::vector<int32_t> edges;
  for (const IRect& r : rects) {
    if (r.is_empty()) continue;
    sorted.push_back(r);
    edges.push_back(r.top);
    edges.push_back(r.bottom);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::sort(sorted.begin(), sorted.end(), [](const IRect& a, const IRect& b) { return a.top < b.top; });
  std::vector<IRect> out;
  std::vector<IRect> active;  // rectangles meeting the current rows
  std::vector<std::pair<int32_t, int32_t>> spans, previous;
  size_t next = 0, band_start = 0;
  for (size_t e = 0; e + 1 < edges.size(); ++e) {
    const int32_t top = edges[e], bottom = edges[e + 1];
    std::erase_if(active, [top](const IRect& r) { return r.bottom <= top; });
    while (next < sorted.size() && sorted[next].top <= top) active.push_back(sorted[next++]);
    spans.clear();
    for (const IRect& r : active) spans.emplace_back(r.left, r.right);
    merge_spans(spans);
    // Rows with the same spans as the rows above them lengthen those rectangles.
    if (spans == previous && band_start < out.size() && out.back().bottom == top) {
      for (size_t i = band_start; i < out.size(); ++i) out[i].bottom = bottom;
      continue;
    }
    band_start = out.size();
    for (const auto& s : spans) out.push_back({s.first, top, s.second, bottom});
    previous = spans;
  }
  return out;
}

}  // namespace

void Canvas::draw_within(std::span<const IRect> pixels, const std::function<void()>& draw) {
  std::vector<IRect> kept = apart(pixels);
  if (kept.empty()) return;
  std::swap(within_, kept);
  const size_t layers = within_layers_;
  within_layers_ = layers_.size();
  try {
    draw();
  } catch (...) {
    within_ = std::move(kept);
    within_layers_ = layers;
    throw;
  }
  within_ = std::move(kept);
  within_layers_ = layers;
}

void Canvas::draw_image_pixels(const ImagePtr& image, std::span<const IRect> pixels) {
  if (!image || pixels.empty()) return;
  std::vector<IRect> drawn;
  const detail::ClipState& clip = *stack_.back().clip;
  detail::RenderTarget& t = target();
  detail::ContextCore& core = *t.core();
  const detail::TexturePtr texture =
      clip.elements.empty() && total_matrix().is_identity() && !image->is_alpha_only() && t.texture() &&
              t.texture()->format() == GL_RGBA8 && core.alive
          ? detail::texture_of(*image, core)
          : nullptr;
  if (texture && texture->format() == GL_RGBA8 && texture != t.texture()) {
    // Texel (x, y) onto pixel (x, y): a copy writes what the draw would, without shading.
    const IPoint origin = target_origin();
    IRect reach = clip.bounds;
    if (!reach.intersect(IRect::from_xywh(origin.x, origin.y, t.width(), t.height()))) return;
    const IRect texels = IRect::from_wh(texture->width(), texture->height());
    core.make_current_if_needed();
    for (const IRect& r : apart(pixels)) {
      IRect part = r;
      if (!part.intersect(reach)) continue;
      IRect copied = part;
      if (!copied.intersect(texels)) {
        drawn.push_back(part);
        continue;
      }
      glCopyImageSubData(texture->id(), GL_TEXTURE_2D, 0, copied.left, copied.top, 0, t.texture()->id(),
                         GL_TEXTURE_2D, 0, copied.left - origin.x, copied.top - origin.y, 0,
                         GLsizei(copied.width()), GLsizei(copied.height()), 1);
      // Beyond the image's texels: its edges repeated, drawn.
      if (copied != part) drawn.push_back(part);
    }
    if (drawn.empty()) return;
  } else {
    drawn.assign(pixels.begin(), pixels.end());
  }
  ShaderPtr shader = image->make_shader(TileMode::Clamp, TileMode::Clamp, SamplingOptions(FilterMode::Nearest));
  if (!shader) return;
  Paint paint;
  paint.set_blend_mode(BlendMode::Src);
  paint.set_shader(std::move(shader));
  save();
  set_matrix(Matrix{});
  draw_within(drawn, [&] { draw_rect(Rect::from_irect(device_clip_bounds()), paint); });
  restore();
}

void Canvas::clear(Color color) { draw_color(color, BlendMode::Src); }

void Canvas::draw_color(Color color, BlendMode mode) {
  Paint paint(color);
  paint.set_blend_mode(mode);
  draw_paint(paint);
}

void Canvas::draw_paint(const Paint& paint) {
  if (paint.image_filter()) {
    draw_filtered(nullptr, paint, [&](const Paint& inner) { draw_paint(inner); });
    return;
  }
  const auto inverse = total_matrix().invert();
  if (!inverse) return;
  detail::DrawOp op;
  IRect area;
  if (!prepare(op, area)) return;
  if (writes_solid_colour(op, paint, paint.shader().get(), nullptr)) {
    clear_to_colour(op, area, paint);
    return;
  }
  op.local_from_device = *inverse;
  set_quad(op, area, op.origin);
  submit(op, paint, paint.shader().get());
}

bool Canvas::stroke_rect_exactly(const Rect& rect, const Paint& paint) {
  // Mitred corners of a right angle need a limit of at least √2.
  constexpr float kSquareCornerMiter = 1.4143f;
  const Matrix& m = total_matrix();
  if (paint.style() != Paint::Style::Stroke || !paint.is_anti_alias() || paint.image_filter() ||
      paint.mask_filter() || !m.is_scale_translate() || paint.stroke_join() != Paint::Join::Miter ||
      !(paint.stroke_miter() >= kSquareCornerMiter)) {
    return false;
  }
  const float half = paint.stroke_width() / 2;
  const Rect r = rect.sorted();
  if (!(half > 0) || !r.is_finite() || !std::isfinite(half)) return false;
  const Rect inner = Rect::from_ltrb(r.left + half, r.top + half, r.right - half, r.bottom - half);
  if (!(inner.left < inner.right) || !(inner.top < inner.bottom)) return false;  // no hole: drawn as a path
  const Rect outer = Rect::from_ltrb(r.left - half, r.top - half, r.right + half, r.bottom + half);
  const Rect d_outer = m.map_rect(outer), d_inner = m.map_rect(inner);
  if (!d_outer.is_finite() || !d_inner.is_finite()) return false;
  const auto inverse = m.invert();
  if (!inverse) return true;
  detail::DrawOp op;
  IRect area;
  if (!prepare(op, area)) return true;
  op.local_from_device = *inverse;
  op.coverage.analytic_rect = true;
  op.coverage.rect = d_outer;
  op.coverage.analytic_hole = true;
  op.coverage.hole = d_inner;
  IRect ir = d_outer.round_out();
  if (!ir.intersect(area)) return true;
  // Pixels wholly inside the hole have no coverage: drawing them changes
  // nothing whatever the blend, so only the bands around them are drawn (a
  // thin outline of a large box would shade its whole inside).
  const auto whole = [](double v) { return int32_t(std::clamp(v, -1e9, 1e9)); };
  IRect hole{whole(std::ceil(d_inner.left)), whole(std::ceil(d_inner.top)), whole(std::floor(d_inner.right)),
             whole(std::floor(d_inner.bottom))};
  submit_around(op, ir, hole, paint);
  return true;
}

void Canvas::draw_rect(const Rect& rect, const Paint& paint) {
  if (paint.style() == Paint::Style::Fill && total_matrix().is_scale_translate()) {
    fill_rect_with(rect, paint, paint.shader().get(), nullptr);
    return;
  }
  if (stroke_rect_exactly(rect, paint)) return;
  Path path;
  path.add_rect(rect.sorted());
  draw_path(path, paint);
}

void Canvas::draw_rects_apart(std::span<const Rect> rects, std::span<const Paint> paints) {
  const size_t n = std::min(rects.size(), paints.size());
  const Matrix& m = total_matrix();
  bool apart = m.is_translate();
  for (size_t i = 0; apart && i < n; ++i) {
    const Paint& p = paints[i];
    apart = p.blender() && p.style() == Paint::Style::Fill && !p.image_filter() && !p.mask_filter();
  }
  // The target pixels each draw can touch (what ContextCore::draw copies).
  detail::RenderTarget& t = target();
  const IPoint origin = target_origin();
  std::vector<IRect> boxes(apart ? n : 0);
  for (size_t i = 0; apart && i < n; ++i) {
    const Rect d = m.map_rect(rects[i].sorted());
    IRect box = d.is_finite() ? d.round_out() : IRect{};
    if (!box.intersect(device_clip_bounds()) ||
        !box.intersect(IRect::from_xywh(origin.x, origin.y, t.width(), t.height()))) {
      box = {};
    }
    boxes[i] = IRect::from_xywh(box.left - origin.x, box.top - origin.y, int32_t(box.width()), int32_t(box.height()));
    for (size_t j = 0; j < i; ++j) {
      IRect both = boxes[j];
      apart = apart && (boxes[i].is_empty() || !both.intersect(boxes[i]));
    }
  }
  std::vector<detail::TexturePtr> copies(boxes.size());
  if (apart && t.texture()) {
    detail::ContextCore& core = *t.core();
    core.make_current_if_needed();
    for (size_t i = 0; i < boxes.size(); ++i) {
      const IRect& b = boxes[i];
      if (b.is_empty()) continue;
      copies[i] = core.create_texture(int(b.width()), int(b.height()), GL_RGBA8, true);
      if (!copies[i]) continue;  // that draw makes its own copy
      glCopyImageSubData(t.texture()->id(), GL_TEXTURE_2D, 0, b.left, b.top, 0, copies[i]->id(), GL_TEXTURE_2D, 0, 0,
                         0, 0, GLsizei(b.width()), GLsizei(b.height()), 1);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (i < copies.size() && copies[i]) {
      next_dst_copy_ = copies[i];
      next_dst_copy_origin_ = {boxes[i].left, boxes[i].top};
    }
    draw_rect(rects[i], paints[i]);
    next_dst_copy_.reset();
  }
}

void Canvas::draw_oval(const Rect& oval, const Paint& paint) {
  Path path;
  path.add_oval(oval.sorted());
  draw_path(path, paint);
}

void Canvas::draw_circle(float cx, float cy, float radius, const Paint& paint) {
  Path path;
  path.add_circle(cx, cy, radius);
  draw_path(path, paint);
}

void Canvas::draw_rrect(const Rect& rect, float rx, float ry, const Paint& paint) {
  Path path;
  path.add_rrect(rect, rx, ry);
  draw_path(path, paint);
}

void Canvas::draw_line(float x0, float y0, float x1, float y1, const Paint& paint) {
  Path path;
  path.move_to(x0, y0).line_to(x1, y1);
  Paint stroke = paint;
  stroke.set_style(Paint::Style::Stroke);
  draw_path(path, stroke);
}

void Canvas::draw_path(const Path& path, const Paint& paint) {
  if (!path.is_finite()) return;
  if (filtered_path(path, paint)) return;
  const Matrix& m = total_matrix();
  const bool fill = paint.style() != Paint::Style::Stroke;
  const bool stroke = paint.style() != Paint::Style::Fill;
  IRect area = device_clip_bounds();
  const IPoint origin = target_origin();
  if (!area.intersect(IRect::from_xywh(origin.x, origin.y, target().width(), target().height()))) return;
  IRect bounds = area;
  detail::StrokeStyle style{paint.stroke_width(), paint.stroke_miter(), paint.stroke_cap(), paint.stroke_join()};
  if (!(fill && path.is_inverse_fill_type())) {
    if (path.is_empty()) return;
    Rect b = fill ? m.map_rect(path.bounds()) : Rect{};
    if (stroke) {
      const Rect s = detail::stroke_device_bounds(path, m, style);
      b = fill ? Rect::from_ltrb(std::min(b.left, s.left), std::min(b.top, s.top), std::max(b.right, s.right),
                                 std::max(b.bottom, s.bottom))
               : s;
    }
    if (!b.is_finite()) return;
    const IRect rough = Rect::from_ltrb(b.left - 1, b.top - 1, b.right + 1, b.bottom + 1).round_out();
    if (!bounds.intersect(rough)) return;
  }
  if (fill && !stroke && !path.is_inverse_fill_type()) {
    // Shapes spread over the frame: each group of them is rasterised,
    // uploaded and painted over its own area, not one mostly empty mask over
    // all of them (it would cost its whole area three times).
    const Path device = path.transformed(m);
    const std::vector<detail::PathPiece> pieces = detail::split_far_apart_within(device, bounds);
    if (pieces.empty()) {
      draw_fill(device, bounds, paint);
    } else {
      for (const detail::PathPiece& piece : pieces) draw_fill(piece.path, piece.area, paint);
    }
    return;
  }
  std::vector<uint8_t> key;
  const uint8_t kind[3] = {'S', uint8_t(fill), uint8_t(stroke)};
  append_key(key, kind, sizeof kind);
  append_key(key, bounds);
  append_key(key, path, paint.is_anti_alias(), false);
  const float place[6] = {m.sx, m.kx, m.tx, m.ky, m.sy, m.ty};
  append_key(key, place, sizeof place);
  if (stroke) {
    const float pen[2] = {style.width, style.miter};
    const uint8_t ends[2] = {uint8_t(style.cap), uint8_t(style.join)};
    append_key(key, pen, sizeof pen);
    append_key(key, ends, sizeof ends);
  }
  draw_kept_mask(std::move(key), bounds, paint, [&](detail::Mask& mask) {
    if (fill) detail::add_fill(mask, path.transformed(m), paint.is_anti_alias());
    if (stroke) detail::add_stroke(mask, path, m, style, paint.is_anti_alias());
  });
}

void Canvas::draw_string(std::string_view text, float x, float y, const Font& font, const Paint& paint) {
  draw_path(font.text_path(text, x, y), paint);
}

namespace {

// The colour of one outer-shadow piece with the letters under it, in one
// pass: letters L through their coverage c, then the shadow S through the
// blur b less the letters, each source-over, as one premultiplied colour
// S·b·(1 − c) + (1 − S.a·b·(1 − c))·L·c (drawn source-over, it leaves what
// the two draws one after the other would, before their rounding). Reads
// the textures by device pixel; the local point is not used.
class ShadowOverLettersShader final : public Shader {
 public:
  ShadowOverLettersShader(const detail::BlurPieceDraw& piece, Color4f shadow, Color4f letters)
      : piece_(piece), shadow_(shadow), letters_(letters) {}

  void append_key(std::string& key, const detail::DevicePoints*) const override {
    key += scaled() ? "shadow_over_letters_scaled" : "shadow_over_letters";
  }

  std::string emit(detail::ProgramBuilder& b) const override {
    const std::string blur = b.uniform("sampler2D", "shadow_blur");
    const std::string bp = b.uniform("ivec4", "shadow_blur_place");
    const std::string bs = b.uniform("vec4", "shadow_blur_scale");
    const std::string mask = b.uniform("sampler2D", "letters");
    const std::string mp = b.uniform("ivec4", "letters_place");
    const std::string shadow = b.uniform("vec4", "shadow_colour");
    const std::string letters = b.uniform("vec4", "letters_colour");
    const std::string fn = b.function_name("shadow_over_letters");
    std::string code = "vec4 " + fn + "(vec2 unused) {\n";
    code += "  ivec2 q = ivec2(gl_FragCoord.xy) - " + mp + ".xy;\n";
    code += "  float c = uint(q.x) < uint(" + mp + ".z) && uint(q.y) < uint(" + mp + ".w) ? texelFetch(" + mask +
            ", q, 0).r : 0.0;\n";
    code += scaled() ? "  float s = gfx_blur_scaled(" + blur + ", " + bp + ", " + bs + ");\n"
                     : "  float s = gfx_blur_texel(" + blur + ", " + bp + ");\n";
    code += "  vec4 shade = " + shadow + " * ((1.0 - c) * s);\n";
    code += "  return shade + (1.0 - shade.a) * (" + letters + " * c);\n}\n";
    b.add_function(code);
    return fn;
  }

  bool bind(detail::UniformSink& sink) const override {
    const detail::Texture& blur = *piece_.blur;
    const detail::Texture& mask = *piece_.coverage;
    if (blur.id() == 0 || mask.id() == 0) return false;
    sink.texture(blur.id());
    sink.i4(piece_.origin.x - sink.origin.x, piece_.origin.y - sink.origin.y, blur.width(), blur.height());
    sink.f4(float(piece_.scale_x), float(piece_.scale_y), float(piece_.shift_x), float(piece_.shift_y));
    sink.texture(mask.id());
    sink.i4(piece_.origin.x - sink.origin.x, piece_.origin.y - sink.origin.y, mask.width(), mask.height());
    sink.f4(shadow_);
    sink.f4(letters_);
    return true;
  }

  bool finite_colours() const override {
    for (const Color4f& c : {shadow_, letters_}) {
      if (!std::isfinite(c.r) || !std::isfinite(c.g) || !std::isfinite(c.b) || !std::isfinite(c.a)) return false;
    }
    return true;
  }

 private:
  bool scaled() const { return piece_.scale_x != 1 || piece_.scale_y != 1; }
  const detail::BlurPieceDraw& piece_;
  Color4f shadow_, letters_;
};

// A kept piece of letters over their shadow (kept_letters.hpp): its composed
// pixels read as they are, by device pixel.
class KeptLettersShader final : public Shader {
 public:
  KeptLettersShader(const detail::Texture& texture, IPoint at) : texture_(texture), at_(at) {}

  void append_key(std::string& key, const detail::DevicePoints*) const override { key += "kept_letters"; }

  std::string emit(detail::ProgramBuilder& b) const override {
    const std::string tex = b.uniform("sampler2D", "kept_letters");
    const std::string at = b.uniform("ivec2", "kept_letters_at");
    const std::string fn = b.function_name("kept_letters");
    b.add_function("vec4 " + fn + "(vec2 unused) {\n  return texelFetch(" + tex + ", ivec2(gl_FragCoord.xy) - " + at +
                   ", 0);\n}\n");
    return fn;
  }

  bool bind(detail::UniformSink& sink) const override {
    if (texture_.id() == 0) return false;
    sink.texture(texture_.id());
    sink.i2(at_.x - sink.origin.x, at_.y - sink.origin.y);
    return true;
  }

  bool finite_colours() const override { return true; }

 private:
  const detail::Texture& texture_;
  IPoint at_;
};

// A paint that draws its own colour source-over with nothing else applied.
bool plain_colour_over(const Paint& paint) {
  return paint.style() == Paint::Style::Fill && !paint.shader() && !paint.image_filter() && !paint.blender() &&
         paint.blend_mode() == BlendMode::SrcOver;
}

}  // namespace

void Canvas::draw_letters_with_shadow(const Path& path, const Paint& letters_paint, const Paint& shadow_paint) {
  const bool together = plain_colour_over(letters_paint) && !letters_paint.mask_filter() &&
                        plain_colour_over(shadow_paint) && shadow_paint.mask_filter() &&
                        shadow_paint.mask_filter()->style() == BlurStyle::Outer &&
                        letters_paint.is_anti_alias() == shadow_paint.is_anti_alias() &&
                        !path.is_inverse_fill_type() && stack_.back().clip->elements.empty();
  if (!together) {
    draw_path(path, letters_paint);
    draw_path(path, shadow_paint);
    return;
  }
  struct Letters {
    Canvas& canvas;
    ~Letters() {
      canvas.letters_over_shadow_ = nullptr;
      canvas.letters_ink_.clear();
    }
  } letters{*this};
  // Each glyph's contours: a piece of shadow is drawn only within its reach
  // of them (rows between lines, and beside short lines, are left alone).
  // Past this many contours, or any not finite, pieces are drawn whole.
  constexpr size_t kMaxInkBoxes = 4096;
  try {
    std::optional<std::vector<Rect>> ink = detail::contour_bounds(path.transformed(total_matrix()), kMaxInkBoxes);
    if (ink) letters_ink_ = std::move(*ink);
  } catch (const std::bad_alloc&) {
    letters_ink_.clear();
  }
  letters_over_shadow_ = &letters_paint;
  shadow_pieces_with_letters_ = 0;
  draw_path(path, shadow_paint);
  letters_over_shadow_ = nullptr;
  // No piece of shadow drawn with them (none made, or none visible): the
  // letters on their own, so they are never left out.
  if (shadow_pieces_with_letters_ == 0) draw_path(path, letters_paint);
}

bool Canvas::submit_shadow_over_letters(detail::DrawOp& op, const detail::BlurPieceDraw& piece, const Paint& shadow) {
  if (letters_over_shadow_ == nullptr || op.coverage.clip != nullptr) return false;
  if (!piece.composed && (!piece.coverage || !piece.blur)) return false;
  const ShadowOverLettersShader colour(piece, shadow.color4f().premul(), letters_over_shadow_->color4f().premul());
  op.coverage.blur = nullptr;
  op.coverage.mask = nullptr;
  op.shader = &colour;
  op.color_premul = {1, 1, 1, 1};
  op.blend = BlendMode::SrcOver;
  op.blender = nullptr;
  detail::ContextCore& core = *target().core();
  // The piece's pixels (its quad, placed by whole pixels) that lie within
  // the blur's reach of a glyph's ink: beyond it the shadow and the letters
  // are nil and the draw would leave the pixel as it is. The ink of a glyph
  // is within its contour's bounds grown by a pixel (as the piece's own
  // area is made), and the blur reads nothing farther than its reach.
  const IRect quad{int32_t(op.quad[0].x) + op.origin.x, int32_t(op.quad[0].y) + op.origin.y,
                   int32_t(op.quad[3].x) + op.origin.x, int32_t(op.quad[3].y) + op.origin.y};
  const float reach = float(detail::blur_reach(shadow.mask_filter()->sigma(), false)) + 1;
  // A band costs a draw of its own: bands are merged where splitting would
  // spare fewer pixels than a draw costs to set up. Without the glyphs'
  // bounds (or the memory for the bands) the piece is drawn whole.
  constexpr int64_t kBandGain = 2048;
  constexpr size_t kMaxBands = 32;
  std::vector<IRect> bands;
  try {
    std::vector<IRect> reached;
    reached.reserve(letters_ink_.size());
    for (const Rect& ink : letters_ink_) {
      const Rect grown = Rect::from_ltrb(ink.left - reach, ink.top - reach, ink.right + reach, ink.bottom + reach);
      if (!grown.is_finite() || !(std::fabs(grown.left) < 1e9f && std::fabs(grown.top) < 1e9f &&
                                  std::fabs(grown.right) < 1e9f && std::fabs(grown.bottom) < 1e9f)) {
        reached.clear();
        break;
      }
      reached.push_back(grown.round_out());
    }
    if (!reached.empty()) bands = detail::row_bands(reached, quad, kBandGain, kMaxBands);
  } catch (const std::bad_alloc&) {
    bands.clear();
  }
  // Text that stays where it is: the piece's pixels composed once, as this
  // draw computes them, and read from then on (one read a pixel, not the
  // coverage and four of the blur). The texture holds what the blend takes
  // from the shader (eight bits a channel), so the pixels are the same.
  // A piece composed where its mask was made is read as it is.
  detail::TexturePtr kept = piece.composed;
  if (!kept && colour.finite_colours()) {
    const detail::KeptLettersKey key{piece.blur, piece.coverage, piece.origin, piece.scale_x, piece.scale_y,
                                     piece.shift_x, piece.shift_y, quad, shadow.color4f().premul(),
                                     letters_over_shadow_->color4f().premul()};
    kept = detail::kept_letters(core, key, [&](detail::RenderTarget& composed) {
      detail::DrawOp compose = op;
      compose.target = &composed;
      compose.origin = {quad.left, quad.top};
      compose.scissor = IRect::from_wh(composed.width(), composed.height());
      set_quad(compose, quad, compose.origin);
      compose.blend = BlendMode::Src;
      core.draw(compose);
    });
  }
  std::optional<KeptLettersShader> kept_colour;
  if (kept) {
    kept_colour.emplace(*kept, piece.composed ? piece.origin : IPoint{quad.left, quad.top});
    op.shader = &*kept_colour;
  }
  if (bands.empty()) {
    set_quad(op, quad, op.origin);
    core.draw(op);
  }
  for (const IRect& band : bands) {
    set_quad(op, band, op.origin);
    core.draw(op);
  }
  ++shadow_pieces_with_letters_;
  return true;
}

namespace {

// Whether drawing `src` of an image onto the device rect `d` puts whole
// texels on whole pixels, one to one.
bool moves_whole_texels(const Rect& src, const Rect& d) {
  const auto whole = [](float v) { return std::floor(v) == v && std::fabs(v) < 16777216.0f; };
  return whole(src.left) && whole(src.top) && whole(d.left) && whole(d.top) && src.width() == d.width() &&
         src.height() == d.height() && whole(d.width()) && whole(d.height());
}

}  // namespace

bool Canvas::copy_filtered_image(const ImagePtr& image, const Rect& src, const Rect& dst, const Paint& paint) {
  // Only a filtered draw of whole pixels, moved by whole pixels at full
  // opacity: its offscreen layer then holds exactly the image's texels.
  if (!paint.image_filter() || paint.mask_filter() || paint.alpha_f() != 1 || image->is_alpha_only()) return false;
  const Matrix& m = total_matrix();
  if (!m.is_translate()) return false;
  const Rect d = m.map_rect(dst);
  if (!moves_whole_texels(src, d)) return false;
  detail::ContextCore& core = *surface_.render_target().core();
  const detail::TexturePtr texture = detail::texture_of(*image, core);
  if (!texture || texture->format() != GL_RGBA8) return false;
  const Rect device_bounds = d;
  // The filter reads the image's own texels where the layer would be all of
  // them (not when the image is this canvas's own target: the result is drawn there).
  const int left = int(d.left), top = int(d.top);
  detail::FilterImage in_place{texture,
                               IRect::from_xywh(left, top, int(d.width()), int(d.height())),
                               1, 1, 0, 0, {int(src.left), int(src.top)}};
  const bool own_target = texture == target().texture();
  draw_filtered(&device_bounds, paint, [&](const Paint&) {
    // The layer is the top target: copy the image's texels where they land in it.
    detail::RenderTarget& layer = target();
    const IPoint origin = target_origin();
    IRect copied = d.round_out();
    if (!copied.intersect(IRect::from_xywh(origin.x, origin.y, layer.width(), layer.height()))) return;
    const int sx = int(src.left) + (copied.left - int(d.left)), sy = int(src.top) + (copied.top - int(d.top));
    glCopyImageSubData(texture->id(), GL_TEXTURE_2D, 0, sx, sy, 0, layer.texture()->id(), GL_TEXTURE_2D, 0,
                       copied.left - origin.x, copied.top - origin.y, 0, GLsizei(copied.width()),
                       GLsizei(copied.height()), 1);
  }, own_target ? nullptr : &in_place);
  return true;
}

bool Canvas::copy_exact_image(const ImagePtr& image, const Rect& src, const Rect& dst, const Paint& paint) {
  // A Src draw of whole texels onto whole pixels writes each texel as it is:
  // a copy does the same without shading every pixel (a full frame costs a
  // CPU renderer several milliseconds drawn, a fraction of that copied).
  if (paint.blend_mode() != BlendMode::Src || paint.blender() || paint.image_filter() || paint.mask_filter() ||
      paint.alpha_f() != 1 || image->is_alpha_only()) {
    return false;
  }
  const detail::ClipState& clip = *stack_.back().clip;
  if (!clip.elements.empty()) return false;
  const Matrix& m = total_matrix();
  if (!m.is_translate()) return false;
  const Rect d = m.map_rect(dst);
  if (!moves_whole_texels(src, d)) return false;
  detail::RenderTarget& t = target();
  if (!t.texture() || t.texture()->format() != GL_RGBA8) return false;
  detail::ContextCore& core = *t.core();
  const detail::TexturePtr texture = detail::texture_of(*image, core);
  if (!texture || texture->format() != GL_RGBA8 || texture == t.texture()) return false;
  const IPoint origin = target_origin();
  IRect copied = d.round_out();
  // Nothing lands outside the clip or the target: the draw is done.
  if (!copied.intersect(clip.bounds) ||
      !copied.intersect(IRect::from_xywh(origin.x, origin.y, t.width(), t.height()))) {
    return true;
  }
  const int sx = int(src.left) + (copied.left - int(d.left)), sy = int(src.top) + (copied.top - int(d.top));
  core.make_current_if_needed();
  glCopyImageSubData(texture->id(), GL_TEXTURE_2D, 0, sx, sy, 0, t.texture()->id(), GL_TEXTURE_2D, 0,
                     copied.left - origin.x, copied.top - origin.y, 0, GLsizei(copied.width()),
                     GLsizei(copied.height()), 1);
  return true;
}

bool Canvas::pixel_window(int32_t w, int32_t h, size_t row_bytes, float x, float y, PixelWindow& window) {
  if (w <= 0 || h <= 0 || row_bytes < size_t(w) * 4 || row_bytes % 4 != 0 || row_bytes / 4 > size_t(INT32_MAX)) {
    return false;
  }
  const detail::ClipState& clip = *stack_.back().clip;
  if (!clip.elements.empty()) return false;
  const Matrix& m = total_matrix();
  if (!m.is_translate()) return false;
  const Rect src = Rect::from_wh(float(w), float(h));
  const Rect d = m.map_rect(Rect::from_xywh(x, y, float(w), float(h)));
  if (!moves_whole_texels(src, d)) return false;
  detail::RenderTarget& t = target();
  if (!t.texture() || t.texture()->format() != GL_RGBA8) return false;
  window.target = &t;
  window.origin = target_origin();
  window.rect = d.round_out();
  if (!window.rect.intersect(clip.bounds) ||
      !window.rect.intersect(IRect::from_xywh(window.origin.x, window.origin.y, t.width(), t.height()))) {
    window.rect = {};
    return true;
  }
  window.offset = size_t(window.rect.top - int(d.top)) * row_bytes + size_t(window.rect.left - int(d.left)) * 4;
  return true;
}

bool Canvas::put_pixels(const void* pixels, int32_t w, int32_t h, size_t row_bytes, float x, float y) {
  PixelWindow window;
  if (pixels == nullptr || !pixel_window(w, h, row_bytes, x, y, window)) return false;
  // Nothing lands inside the clip and the target: the draw is done.
  if (window.rect.is_empty()) return true;
  const uint8_t* from = static_cast<const uint8_t*>(pixels) + window.offset;
  detail::RenderTarget& t = *window.target;
  t.core()->make_current_if_needed();
  detail::clear_gl_errors();
  detail::reset_pixel_store();
  glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(row_bytes / 4));
  glTextureSubImage2D(t.texture()->id(), 0, window.rect.left - window.origin.x, window.rect.top - window.origin.y,
                      GLsizei(window.rect.width()), GLsizei(window.rect.height()), GL_RGBA, GL_UNSIGNED_BYTE, from);
  detail::reset_pixel_store();
  return glGetError() == GL_NO_ERROR;
}

bool Canvas::get_pixels(void* pixels, int32_t w, int32_t h, size_t row_bytes, float x, float y) {
  PixelWindow window;
  if (pixels == nullptr || !pixel_window(w, h, row_bytes, x, y, window)) return false;
  if (window.rect.is_empty()) return true;
  uint8_t* into = static_cast<uint8_t*>(pixels) + window.offset;
  return detail::read_texture_pixels(*window.target->texture(), AlphaType::Premul,
                                     ImageInfo::make_rgba_premul(int(window.rect.width()), int(window.rect.height())),
                                     into, row_bytes, window.rect.left - window.origin.x,
                                     window.rect.top - window.origin.y);
}

bool Canvas::draw_kept_coverage(const ImagePtr& image, const Rect& src, const Rect& dst,
                                const SamplingOptions& sampling, const Shader& coverage, const Paint& paint) {
  // Only large coverage turned (a word wall's rows, the same every frame):
  // resampling costs several reads per pixel, a kept copy one.
  constexpr int64_t kMinPixels = 256 * 256;
  const Matrix& m = total_matrix();
  if (paint.image_filter() || paint.mask_filter() || m.is_scale_translate()) return false;
  const auto inverse = m.invert();
  if (!inverse) return false;
  IRect device = device_clip_bounds();
  const IPoint origin = target_origin();
  const Rect turned = m.map_rect(dst);
  if (!turned.is_finite() || !device.intersect(IRect::from_xywh(origin.x, origin.y, target().width(), target().height())) ||
      !device.intersect(turned.round_out()) || device.width() * device.height() < kMinPixels) {
    return false;
  }
  detail::ContextCore& core = *surface_.render_target().core();
  detail::TurnedCoverageKey key{image, src, dst, sampling, m, device};
  detail::TexturePtr kept;
  auto& list = core.kept_coverages;
  // Copies of images that have gone are of no more use.
  for (size_t i = list.size(); i-- > 0;) {
    if (!list[i].key.image.expired()) continue;
    const detail::Texture& t = *list[i].texture;
    core.kept_coverage_bytes -= size_t(t.width()) * size_t(t.height()) * 4;
    list.erase(list.begin() + std::ptrdiff_t(i));
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].key.same(key)) continue;
    if (list[i].texture && list[i].texture->alive()) {
      std::rotate(list.begin(), list.begin() + std::ptrdiff_t(i), list.begin() + std::ptrdiff_t(i) + 1);
      kept = list.front().texture;
    }
    break;
  }
  if (!kept) {
    // Kept the second time a draw comes: one that never comes again costs nothing more.
    const bool again = core.last_turned && core.last_turned->same(key);
    core.last_turned = key;
    if (!again) return false;
    kept = core.create_texture(int(device.width()), int(device.height()), GL_R8, true);
    if (!kept) return false;  // counted as a failed allocation: the draw below still happens
    const GLubyte zero[4] = {0, 0, 0, 0};
    glClearTexImage(kept->id(), 0, GL_RED, GL_UNSIGNED_BYTE, zero);
    GLuint fbo = 0;
    glCreateFramebuffers(1, &fbo);
    glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, kept->id(), 0);
    detail::RenderTarget resampled(core.self.lock(), kept, fbo);
    // The coverage as the plain draw computes it: the pixels whose centres
    // lie in the turned rectangle, the image resampled through the transform.
    detail::DrawOp op;
    op.target = &resampled;
    op.origin = {device.left, device.top};
    op.scissor = IRect::from_wh(int(device.width()), int(device.height()));
    const Point corners[4] = {{dst.left, dst.top}, {dst.right, dst.top}, {dst.left, dst.bottom}, {dst.right, dst.bottom}};
    for (int i = 0; i < 4; ++i) {
      const Point q = m.map_point(corners[i]);
      op.quad[i] = {q.x - float(device.left), q.y - float(device.top)};
    }
    op.local_from_device = *inverse;
    op.coverage.mask_shader = &coverage;
    op.color_premul = {1, 1, 1, 1};
    op.blend = BlendMode::Src;
    core.draw(op);
    core.last_turned.reset();
    const size_t bytes = size_t(device.width()) * size_t(device.height()) * 4;
    if (bytes <= detail::kMaxKeptCoverageBytes / 2) {
      try {
        list.insert(list.begin(), detail::KeptCoverage{key, kept});
        core.kept_coverage_bytes += bytes;
        while (!list.empty() &&
               (core.kept_coverage_bytes > detail::kMaxKeptCoverageBytes || list.size() > detail::kMaxKeptCoverages)) {
          const detail::Texture& t = *list.back().texture;
          core.kept_coverage_bytes -= size_t(t.width()) * size_t(t.height()) * 4;
          list.pop_back();
        }
      } catch (const std::bad_alloc&) {
        // Not kept: resampled again next time.
      }
    }
  }
  detail::DrawOp op;
  IRect area;
  if (!prepare(op, area) || !area.intersect(device)) return true;
  op.local_from_device = *inverse;
  op.coverage.mask = kept.get();
  op.coverage.mask_origin = {device.left, device.top};
  if (coverage_bands_.empty()) {
    set_quad(op, area, op.origin);
    submit(op, paint, paint.shader().get());
    return true;
  }
  // Only the turned bands that hold coverage: the pixels between them
  // would be shaded to leave them as they are.
  for (const Rect& band : coverage_bands_) {
    Rect r = band;
    if (!r.intersect(dst)) continue;
    const Point corners[4] = {{r.left, r.top}, {r.right, r.top}, {r.left, r.bottom}, {r.right, r.bottom}};
    for (int i = 0; i < 4; ++i) {
      const Point q = m.map_point(corners[i]);
      op.quad[i] = {q.x - float(op.origin.x), q.y - float(op.origin.y)};
    }
    submit(op, paint, paint.shader().get());
  }
  return true;
}

void Canvas::draw_coverage_image_within(const ImagePtr& image, const Rect& src, const Rect& dst,
                                        const SamplingOptions& sampling, const Paint& paint,
                                        std::span<const Rect> bands) {
  struct Bands {
    Canvas& canvas;
    ~Bands() { canvas.coverage_bands_ = {}; }
  } reset{*this};
  if (image && image->is_alpha_only()) coverage_bands_ = bands;
  draw_image_rect(image, src, dst, sampling, &paint);
}

void Canvas::draw_image(const ImagePtr& image, float x, float y, const SamplingOptions& sampling,
                        const Paint* paint) {
  if (!image) return;
  draw_image_rect(image, Rect::from_irect(image->bounds()),
                  Rect::from_xywh(x, y, float(image->width()), float(image->height())), sampling, paint);
}

void Canvas::draw_image_rect(const ImagePtr& image, const Rect& dst, const SamplingOptions& sampling,
                             const Paint* paint) {
  if (!image) return;
  draw_image_rect(image, Rect::from_irect(image->bounds()), dst, sampling, paint);
}

void Canvas::draw_image_rect(const ImagePtr& image, const Rect& src, const Rect& dst, const SamplingOptions& sampling,
                             const Paint* paint) {
  if (!image || !src.is_finite() || !dst.is_finite() || src.is_empty() || dst.is_empty()) return;
  const Matrix image_to_dst = Matrix::rect_to_rect(src, dst);
  Rect s = src, d = dst;
  const Rect bounds = Rect::from_irect(image->bounds());
  if (!bounds.contains(s)) {
    if (!s.intersect(bounds)) return;
    d = image_to_dst.map_rect(s);
  }
  const ShaderPtr shader = image->make_shader(TileMode::Clamp, TileMode::Clamp, sampling, &image_to_dst);
  const Paint default_paint;
  const Paint& p = paint != nullptr ? *paint : default_paint;
  if (copy_filtered_image(image, s, d, p)) return;
  if (copy_exact_image(image, s, d, p)) return;
  if (image->is_alpha_only()) {
    if (draw_kept_coverage(image, s, d, sampling, *shader, p)) return;
    fill_rect_with(d, p, p.shader().get(), shader.get());
  } else {
    fill_rect_with(d, p, shader.get(), nullptr);
  }
}

}  // namespace gfx
