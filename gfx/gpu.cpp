// GL object lifetimes, the texture pool, pixel conversion and read-back.
#include "gfx/gpu.hpp"

#include <EGL/egl.h>

#include <algorithm>
#include <cstring>

#include "gfx/image.hpp"

namespace gfx::detail {

namespace {
constexpr size_t POOL_MAX_BYTES = size_t(256) << 20;
constexpr size_t POOL_MAX_TEXTURES = 32;

// One-channel (GL_R8) textures are stored as RGBA8 with the value in red:
// the software rasteriser reads that format several times faster than R8,
// and masks are read far more often than they are written.
GLenum storage_format(GLenum format) { return format == GL_R8 ? GL_RGBA8 : format; }

// Bytes a texture is counted at in the pool and kept-mask budgets, from its storage format, so
// GL_R8 counts four bytes a texel like RGBA8. RGBA16F counts 8 and RGBA32F 16. For example a 100 ×
// 50 GL_R8 mask counts 100 × 50 × 4 = 20000 bytes.
size_t texture_bytes(int w, int h, GLenum format) {
  const GLenum storage = storage_format(format);
  const size_t texel = storage == GL_RGBA16F ? 8 : storage == GL_RGBA32F ? 16 : 4;
  return size_t(w) * size_t(h) * texel;
}
}  // namespace

// Registering in the core's resources set lets ContextCore::destroy reach every live object and
// release its GL names while the context still exists.
Resource::Resource(std::shared_ptr<ContextCore> core) : core_(std::move(core)) { core_->resources.insert(this); }

Resource::~Resource() { unregister(); }

// After destroy the core is no longer alive, so every resource reports dead even though it stays
// registered until its destructor runs.
bool Resource::alive() const { return core_->alive && registered_; }

void Resource::unregister() {
  if (registered_) {
    core_->resources.erase(this);
    registered_ = false;
  }
}

Texture::Texture(std::shared_ptr<ContextCore> core, GLuint id, int width, int height, GLenum format, bool owned,
                 bool budgeted)
    : Resource(std::move(core)), id_(id), width_(width), height_(height), format_(format), owned_(owned),
      budgeted_(budgeted) {}

// A texture already released by destroy has id_ 0, so this second release_gl call does nothing.
Texture::~Texture() {
  if (registered_) release_gl(false);
  unregister();
}

// Only owned textures give up their name. While the context lives, a budgeted texture goes back to
// the pool for reuse. Otherwise, or while the context is dying, it is deleted without switching
// contexts. id_ is zeroed so a later call is a no-op.
void Texture::release_gl(bool context_dying) {
  if (id_ != 0 && owned_) {
    if (!context_dying) core_->make_current_if_needed();
    if (!context_dying && budgeted_) {
      core_->return_to_pool(id_, width_, height_, format_);
    } else {
      glDeleteTextures(1, &id_);
    }
  }
  id_ = 0;
}

RenderTarget::RenderTarget(std::shared_ptr<ContextCore> core, TexturePtr texture, GLuint fbo)
    : Resource(std::move(core)), texture_(std::move(texture)), fbo_(fbo) {}

RenderTarget::~RenderTarget() {
  if (registered_) release_gl(false);
  unregister();
}

// The framebuffer is deleted in both cases. The context is made current only when it is not dying.
// The texture behind it is held by texture_ and let go with this object.
void RenderTarget::release_gl(bool context_dying) {
  if (fbo_ != 0 && !context_dying) core_->make_current_if_needed();
  if (fbo_ != 0) glDeleteFramebuffers(1, &fbo_);
  fbo_ = 0;
}

// Binds the context with no surface, and only when another context (or none) is current, sparing a
// switch on every call.
void ContextCore::make_current_if_needed() {
  if (egl_context != nullptr && eglGetCurrentContext() != egl_context) {
    eglMakeCurrent(egl_display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl_context);
  }
}

// Any pooled texture of the same size and format may be reused here, whether or not submitted work
// has finished with it.
TexturePtr ContextCore::create_texture(int width, int height, GLenum format, bool budgeted) {
  return new_texture(width, height, format, budgeted, true);
}

// Upload textures are only taken from the pool once the submit they were returned in has
// completed. new_texture checks returned_at < completed_submits for this.
TexturePtr ContextCore::create_upload_texture(int width, int height, GLenum format) {
  return new_texture(width, height, format, true, false);
}

// Null when the context is gone or a side is outside 1 to max_texture_size, the latter counted in
// failed_allocations. The pool is searched newest first. For uploads, fences are polled at most
// once, and only when a match is still pending: returned_at 5 with completed_submits 5 is not
// reusable, and after a poll raises it to 6 it is. The budgeted flag comes from the caller, not
// the pool entry.
TexturePtr ContextCore::new_texture(int width, int height, GLenum format, bool budgeted, bool any_pooled) {
  if (!alive) return nullptr;
  if (width <= 0 || height <= 0 || width > max_texture_size || height > max_texture_size) {
    ++failed_allocations;
    return nullptr;
  }
  make_current_if_needed();
  auto core = self.lock();
  bool polled = any_pooled;
  for (size_t i = pool.size(); i-- > 0;) {
    const PooledTexture& p = pool[i];
    if (p.width != width || p.height != height || p.format != format) continue;
    if (!any_pooled && p.returned_at >= completed_submits && !polled) {
      poll_submit_fences();
      polled = true;
    }
    if (any_pooled || p.returned_at < completed_submits) {
      const GLuint id = p.id;
      // Same count return_to_pool added, so pool_bytes stays the sum over the pool.
      pool_bytes -= texture_bytes(width, height, format);
      pool.erase(pool.begin() + ptrdiff_t(i));
      return std::make_shared<Texture>(core, id, width, height, format, true, budgeted);
    }
  }
  // Drains older errors so the glGetError below reflects only the creation and storage calls.
  clear_gl_errors();
  GLuint id = 0;
  glCreateTextures(GL_TEXTURE_2D, 1, &id);
  glTextureStorage2D(id, 1, storage_format(format), width, height);
  if (id == 0 || glGetError() != GL_NO_ERROR) {
    if (id != 0) glDeleteTextures(1, &id);
    ++failed_allocations;
    return nullptr;
  }
  // Sampling is done by texel fetches; the filters only matter to other users.
  glTextureParameteri(id, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTextureParameteri(id, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTextureParameteri(id, GL_TEXTURE_MAX_LEVEL, 0);
  return std::make_shared<Texture>(core, id, width, height, format, true, budgeted);
}

// Matches on the hash and then the whole key, so a hash collision cannot return another mask. A
// hit is rotated to the front, where keep_mask inserts. An entry whose texture is gone yields null
// but stays until keep_mask replaces or evicts it.
TexturePtr ContextCore::find_kept_mask(uint64_t hash, const std::vector<uint8_t>& key) {
  for (size_t i = 0; i < kept_masks.size(); ++i) {
    if (kept_masks[i].hash != hash || kept_masks[i].key != key) continue;
    if (!kept_masks[i].texture || !kept_masks[i].texture->alive()) return nullptr;
    std::rotate(kept_masks.begin(), kept_masks.begin() + ptrdiff_t(i), kept_masks.begin() + ptrdiff_t(i) + 1);
    return kept_masks.front().texture;
  }
  return nullptr;
}

// A mask costing over a quarter of the budget is not kept. New entries go in front and eviction
// takes from the back (least recently found or kept) until both the byte and count limits hold.
void ContextCore::keep_mask(uint64_t hash, std::vector<uint8_t> key, TexturePtr texture) {
  if (!texture) return;
  const size_t bytes = texture_bytes(texture->width(), texture->height(), texture->format()) + key.size();
  if (bytes > kMaxKeptMaskBytes / 4) return;
  // An entry of the same key (kept before its texture went) gives way.
  for (size_t i = 0; i < kept_masks.size(); ++i) {
    if (kept_masks[i].hash == hash && kept_masks[i].key == key) {
      kept_mask_bytes -= kept_masks[i].bytes;
      kept_masks.erase(kept_masks.begin() + ptrdiff_t(i));
      break;
    }
  }
  kept_masks.insert(kept_masks.begin(), KeptMask{hash, std::move(key), std::move(texture), bytes});
  kept_mask_bytes += bytes;
  while (!kept_masks.empty() && (kept_mask_bytes > kMaxKeptMaskBytes || kept_masks.size() > kMaxKeptMasks)) {
    kept_mask_bytes -= kept_masks.back().bytes;
    kept_masks.pop_back();
  }
}

// returned_at records the current submit count. An upload can then reuse the texture only after a
// submit made after this return has completed. Eviction takes from the front, the oldest returns.
// The size check above means the texture just pushed is never the one evicted.
void ContextCore::return_to_pool(GLuint id, int width, int height, GLenum format) {
  if (!alive) return;
  const size_t bytes = texture_bytes(width, height, format);
  if (bytes > POOL_MAX_BYTES) {
    glDeleteTextures(1, &id);
    return;
  }
  pool.push_back({id, width, height, format, submits});
  pool_bytes += bytes;
  while (pool_bytes > POOL_MAX_BYTES || pool.size() > POOL_MAX_TEXTURES) {
    const PooledTexture& oldest = pool.front();
    pool_bytes -= texture_bytes(oldest.width, oldest.height, oldest.format);
    glDeleteTextures(1, &oldest.id);
    pool.erase(pool.begin());
  }
}

// Outstanding fences beyond this are dropped oldest first: a later fence
// signalling says as much (fences signal in submit order).
constexpr size_t kMaxSubmitFences = 8;

// A finished submit completes everything up to it, so no fence is needed and all outstanding ones
// go. Otherwise fences are polled first and a new one records this submit's number. Past eight,
// the oldest is deleted, since a later one signalling completes it too.
void ContextCore::submitted(bool finished) {
  if (!alive) return;
  ++submits;
  if (finished) {
    completed_submits = submits;
    drop_submit_fences();
    return;
  }
  poll_submit_fences();
  GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  if (sync == nullptr) return;  // no fence: pooled textures wait for a finish
  submit_fences.push_back({submits, sync});
  if (submit_fences.size() > kMaxSubmitFences) {
    glDeleteSync(submit_fences.front().sync);
    submit_fences.erase(submit_fences.begin());
  }
}

// Non-blocking checks (zero timeout). The first signalled fence found from the newest end raises
// completed_submits. It and every older fence are deleted, and the search stops there.
void ContextCore::poll_submit_fences() {
  // Newest first: the newest that has signalled completes every older one.
  for (size_t i = submit_fences.size(); i-- > 0;) {
    const GLenum status = glClientWaitSync(submit_fences[i].sync, 0, 0);
    if (status != GL_ALREADY_SIGNALED && status != GL_CONDITION_SATISFIED) continue;
    completed_submits = std::max(completed_submits, submit_fences[i].submit);
    for (size_t j = 0; j <= i; ++j) glDeleteSync(submit_fences[j].sync);
    submit_fences.erase(submit_fences.begin(), submit_fences.begin() + ptrdiff_t(i) + 1);
    return;
  }
}

void ContextCore::drop_submit_fences() {
  for (const SubmitFence& f : submit_fences) glDeleteSync(f.sync);
  submit_fences.clear();
}

void ContextCore::purge_pool() {
  for (const PooledTexture& p : pool) glDeleteTextures(1, &p.id);
  pool.clear();
  pool_bytes = 0;
}

// The kept caches are cleared while alive is still true, so textures they held alone return
// through the pool path. Each registered resource is then released as dying, which deletes rather
// than pools. alive goes false before the pool is purged, so return_to_pool admits nothing more
// and a second destroy returns at once.
void ContextCore::destroy() {
  if (!alive) return;
  // Kept textures hold the context: let them go first.
  kept_blurs.clear();
  kept_blur_bytes = 0;
  kept_coverages.clear();
  kept_coverage_bytes = 0;
  last_turned.reset();
  kept_masks.clear();
  kept_mask_bytes = 0;
  kept_letters = {};
  letters_sprites = {};
  const std::vector<Resource*> live(resources.begin(), resources.end());
  for (Resource* r : live) r->release_gl(true);
  alive = false;
  purge_pool();
  drop_submit_fences();
  for (auto& [key, program] : programs) {
    if (program.id != 0) glDeleteProgram(program.id);
  }
  programs.clear();
  for (auto& [id, object] : effect_objects) glDeleteShader(object);
  effect_objects.clear();
  if (vao != 0) glDeleteVertexArrays(1, &vao);
  vao = 0;
  if (sampler != 0) glDeleteSamplers(1, &sampler);
  sampler = 0;
}

// At most 16 errors are drained, so the loop ends even if glGetError keeps reporting.
void clear_gl_errors() {
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
}

// Each coverage byte becomes 0xff000000 | v, whose bytes on a little-endian machine are v, 0, 0,
// 255: red v, opaque alpha. Bands are (1 << 18) / w rows, 262144 texels or 1 MiB. For w = 1000 and
// h = 600 that uploads 262, 262 and 76 rows. For w over 262144 the band is one row.
void upload_coverage(const Texture& texture, int x, int y, int w, int h, const uint8_t* pixels, int stride) {
  if (w <= 0 || h <= 0) return;
  reset_pixel_store();
  // Rows widened a band at a time (about a megabyte), as GL's own unpacking
  // would store them: the value in red, opaque alpha.
  const int band = std::max(1, std::min(h, (1 << 18) / w));
  // Kept between calls: a new megabyte each time is a megabyte of fresh pages
  // to fault in. Every texel written is widened first, so what an earlier
  // call left in it is never sent.
  thread_local std::vector<uint32_t> wide;
  // The buffer only grows. Only the first rows × w texels of it are sent, and all of those were
  // just written.
  if (wide.size() < size_t(w) * size_t(band)) wide.resize(size_t(w) * size_t(band));
  for (int top = 0; top < h; top += band) {
    const int rows = std::min(band, h - top);
    for (int j = 0; j < rows; ++j) {
      const uint8_t* src = pixels + size_t(top + j) * size_t(stride);
      uint32_t* dst = wide.data() + size_t(j) * size_t(w);
      for (int i = 0; i < w; ++i) dst[i] = 0xff000000u | src[i];
    }
    glTextureSubImage2D(texture.id(), 0, x, y + top, w, rows, GL_RGBA, GL_UNSIGNED_BYTE, wide.data());
  }
}

// Tight byte-aligned rows, no skips and no pixel buffers bound, so pointers given to reads and
// uploads address client memory laid out as tight rows.
void reset_pixel_store() {
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glPixelStorei(GL_PACK_SKIP_ROWS, 0);
  glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
}

// 0 for Unknown, a value no texture format has.
GLenum gl_internal_format(ColorType type) {
  switch (type) {
    case ColorType::RGBA_8888: return GL_RGBA8;
    case ColorType::Alpha_8: return GL_R8;
    case ColorType::Unknown: break;
  }
  return 0;
}

// The size is taken from the source. Alpha_8 to RGBA gives black carrying the alpha, and RGBA to
// Alpha_8 keeps only alpha. Between RGBA rows, matching alpha types copy, and otherwise each
// colour channel is premultiplied with mul_div_255_round or unpremultiplied with unpremul_channel,
// alpha kept.
void convert_pixels(const ImageInfo& si, const void* src, size_t srb, const ImageInfo& di, void* dst, size_t drb) {
  const int w = si.width, h = si.height;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = static_cast<const uint8_t*>(src) + size_t(y) * srb;
    uint8_t* d = static_cast<uint8_t*>(dst) + size_t(y) * drb;
    if (si.color_type == ColorType::Alpha_8) {
      if (di.color_type == ColorType::Alpha_8) {
        std::memcpy(d, s, size_t(w));
      } else {
        for (int x = 0; x < w; ++x) {
          d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = 0;
          d[4 * x + 3] = s[x];
        }
      }
      continue;
    }
    if (di.color_type == ColorType::Alpha_8) {
      for (int x = 0; x < w; ++x) d[x] = s[4 * x + 3];
      continue;
    }
    const bool src_unpremul = si.alpha_type == AlphaType::Unpremul;
    const bool dst_unpremul = di.alpha_type == AlphaType::Unpremul;
    if (src_unpremul == dst_unpremul) {
      std::memcpy(d, s, size_t(w) * 4);
    } else if (src_unpremul) {
      for (int x = 0; x < w; ++x) {
        const unsigned a = s[4 * x + 3];
        for (int c = 0; c < 3; ++c) d[4 * x + c] = mul_div_255_round(s[4 * x + c], a);
        d[4 * x + 3] = uint8_t(a);
      }
    } else {
      for (int x = 0; x < w; ++x) {
        const unsigned a = s[4 * x + 3];
        for (int c = 0; c < 3; ++c) d[4 * x + c] = unpremul_channel(s[4 * x + c], a);
        d[4 * x + 3] = uint8_t(a);
      }
    }
  }
}

// The requested rectangle is clipped to the texture and only the overlap is written, at its offset
// within dst. For src_x = -10, a destination 50 wide and a texture 30 wide, the area is x 0 to 30
// and lands 10 pixels into each row. False without overlap.
bool read_texture_pixels(const Texture& texture, AlphaType src_alpha, const ImageInfo& dst_info, void* dst,
                         size_t dst_row_bytes, int src_x, int src_y) {
  if (!texture.alive() || texture.id() == 0 || dst == nullptr) return false;
  texture.core()->make_current_if_needed();
  if (dst_info.color_type == ColorType::Unknown || dst_info.is_empty()) return false;
  if (dst_row_bytes < dst_info.min_row_bytes()) return false;
  IRect area = IRect::from_xywh(src_x, src_y, dst_info.width, dst_info.height);
  if (!area.intersect(IRect::from_wh(texture.width(), texture.height()))) return false;
  const int w = int(area.width()), h = int(area.height());
  const ImageInfo src_info =
      ImageInfo::make(w, h, texture.is_alpha() ? ColorType::Alpha_8 : ColorType::RGBA_8888, src_alpha);
  const size_t src_row_bytes = src_info.min_row_bytes();
  clear_gl_errors();
  reset_pixel_store();
  // Rows as tight as the texture's in the same layout (what a copy would
  // leave unchanged): read straight into dst, sparing a buffer and a copy.
  const bool same_layout =
      src_info.color_type == dst_info.color_type &&
      (src_info.color_type == ColorType::Alpha_8 ||
       (src_alpha == AlphaType::Unpremul) == (dst_info.alpha_type == AlphaType::Unpremul));
  // dst_row_bytes is at least dst's tight row width, so it can equal the area's tight rows only
  // when the area spans dst's full width. That is why only the row offset is added here.
  if (same_layout && dst_row_bytes == src_row_bytes) {
    glGetTextureSubImage(texture.id(), 0, area.left, area.top, 0, w, h, 1, texture.is_alpha() ? GL_RED : GL_RGBA,
                         GL_UNSIGNED_BYTE, GLsizei(src_row_bytes * size_t(h)),
                         static_cast<uint8_t*>(dst) + size_t(area.top - src_y) * dst_row_bytes);
    return glGetError() == GL_NO_ERROR;
  }
  // Otherwise the area is read tight into a temporary and convert_pixels writes it at its row and
  // column offset in dst.
  std::vector<uint8_t> tmp(src_row_bytes * size_t(h));
  glGetTextureSubImage(texture.id(), 0, area.left, area.top, 0, w, h, 1, texture.is_alpha() ? GL_RED : GL_RGBA,
                       GL_UNSIGNED_BYTE, GLsizei(tmp.size()), tmp.data());
  if (glGetError() != GL_NO_ERROR) return false;
  uint8_t* out = static_cast<uint8_t*>(dst) + size_t(area.top - src_y) * dst_row_bytes +
                 size_t(area.left - src_x) * size_t(dst_info.bytes_per_pixel());
  convert_pixels(src_info, tmp.data(), src_row_bytes, dst_info.with_size(w, h), out, dst_row_bytes);
  return true;
}

}  // namespace gfx::detail
