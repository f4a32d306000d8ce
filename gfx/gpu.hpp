#pragma once
// Renderer internals: GL objects, their registry in the context, the program
// builder and uniform binding, and the one draw pipeline every canvas draw
// goes through. Not for effect code.

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gfx/paint.hpp"
#include "gfx/shader.hpp"
#include "gfx/types.hpp"

namespace gfx::detail {

struct ContextCore;

// A GL object the context deletes when it goes, should its holder outlive it.
class Resource {
 public:
  explicit Resource(std::shared_ptr<ContextCore> core);
  virtual ~Resource();
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
  // True while the context that made it exists.
  bool alive() const;
  ContextCore* core() const { return core_.get(); }
  // Deletes the GL object(s); called once, by the holder or by the dying context.
  virtual void release_gl(bool context_dying) = 0;

 protected:
  void unregister();
  std::shared_ptr<ContextCore> core_;
  bool registered_ = true;
};

// A 2D texture: RGBA8 (colour) or GL_R8 (one channel: alpha or coverage,
// read and written as red; see ContextCore::create_texture). Row 0 is the
// top row.
class Texture final : public Resource {
 public:
  Texture(std::shared_ptr<ContextCore> core, GLuint id, int width, int height, GLenum format, bool owned,
          bool budgeted);
  ~Texture() override;
  GLuint id() const { return id_; }
  int width() const { return width_; }
  int height() const { return height_; }
  GLenum format() const { return format_; }
  bool is_alpha() const { return format_ == GL_R8; }
  void release_gl(bool context_dying) override;

 private:
  GLuint id_;
  int width_, height_;
  GLenum format_;
  bool owned_, budgeted_;
};
using TexturePtr = std::shared_ptr<Texture>;

// A framebuffer over one colour texture.
class RenderTarget final : public Resource {
 public:
  RenderTarget(std::shared_ptr<ContextCore> core, TexturePtr texture, GLuint fbo);
  ~RenderTarget() override;
  GLuint fbo() const { return fbo_; }
  const TexturePtr& texture() const { return texture_; }
  int width() const { return texture_->width(); }
  int height() const { return texture_->height(); }
  void release_gl(bool context_dying) override;

 private:
  TexturePtr texture_;
  GLuint fbo_;
};

// Where a shader's points come from: each is the image of a device pixel
// centre under `from_device`, for device coordinates within ±extent. A shader
// that then lands on whole texels reads them directly.
struct DevicePoints {
  Matrix from_device;
  float extent = 0;
};

struct Program {
  GLuint id = 0;
  std::vector<GLint> locations;  // uniforms in declaration order
};

// Where coverage comes from, multiplied together.
struct CoverageDesc {
  bool analytic_rect = false;          // exact area of an axis-aligned device rectangle
  Rect rect;                           // its device coordinates
  bool analytic_hole = false;          // with analytic_rect: less the exact area of `hole`, inside it
  Rect hole;                           // its device coordinates
  const Shader* mask_shader = nullptr; // alpha of a shader evaluated at local points
  const Texture* mask = nullptr;       // A8 coverage (a path, stroke or text), zero outside
  IPoint mask_origin;                  // device position of its top-left texel
  bool mask_inverted = false;          // 1 − the mask (so one outside it)
  // A blurred coverage at its working size (one channel): device pixel
  // blur_origin + (x, y) reads the bilinear sample, edges clamped, at
  // ((x + shift + ½) / scale). Scale 1 and shift 0 read texels one to one.
  const Texture* blur = nullptr;
  IPoint blur_origin;
  int blur_scale_x = 1, blur_scale_y = 1, blur_shift_x = 0, blur_shift_y = 0;
  const Texture* clip = nullptr;       // A8 coverage of the clip
  IPoint clip_origin;
  float clip_outside = 0;              // the clip's coverage beyond its texture
};

// One draw: a device-space quad (triangle-strip order) over the target; colour
// from a shader or a solid colour; coverage; blend mode.
struct DrawOp {
  RenderTarget* target = nullptr;
  IPoint origin;                      // device position of the target's top-left pixel (layers)
  IRect scissor;                      // target pixels the draw may touch
  Point quad[4];                      // target coordinates
  Matrix local_from_device;           // inverse of the canvas transform
  const Shader* shader = nullptr;     // null: solid colour
  Color4f color_premul;               // the solid colour, or (a, a, a, a) that scales the shader
  CoverageDesc coverage;
  BlendMode blend = BlendMode::SrcOver;
  const Blender* blender = nullptr;   // replaces `blend`; reads a copy of the destination
  // A copy of the destination taken for this draw beforehand (target pixels
  // from dst_copy_origin): the blender reads it where it holds every pixel
  // the draw touches, instead of a copy made now.
  const Texture* dst_copy = nullptr;
  IPoint dst_copy_origin;
  // When not empty: whole-pixel rectangles of target coordinates, apart from
  // each other and inside the quad, drawn in one call in place of the quad
  // (the pixels between them are left as they are).
  std::span<const IRect> rects;
};

struct PooledTexture {
  GLuint id;
  int width, height;
  GLenum format;
  uint64_t returned_at;  // ContextCore::submits when it came back
};

// A fence placed at a submit: once it has signalled, every draw queued
// before that submit has run.
struct SubmitFence {
  uint64_t submit;  // ContextCore::submits once it was placed
  GLsync sync;
};

// One draw of a blurred shape's coverage (see Canvas::draw_path_blurred):
// device pixel origin + (x, y) reads the blur at its working size, and an
// outer blur the shape's own coverage, inverted, at the same offset.
struct BlurPieceDraw {
  TexturePtr blur;
  int scale_x = 1, scale_y = 1, shift_x = 0, shift_y = 0;
  TexturePtr coverage;  // null: not an outer blur
  IPoint origin;
  IRect area;  // device pixels drawn
  // Letters over their outer shadow already composed (RGBA, premultiplied,
  // as the one-pass draw's shader gives them), read by device pixel from
  // `origin` on; blur and coverage are then not needed.
  TexturePtr composed;
};

// The draws of one blurred fill, kept between frames by everything it was
// made from (the key's bytes: path, transform, blur, visible area).
// At most this many bytes of kept textures per context (no one fill over a
// quarter of it) and this many fills.
inline constexpr size_t kMaxKeptBlurBytes = size_t(32) << 20;
inline constexpr size_t kMaxKeptBlurs = 64;
struct KeptBlur {
  uint64_t hash = 0;
  std::vector<uint8_t> key;
  std::vector<BlurPieceDraw> draws;
  size_t bytes = 0;  // textures and key
};

// An alpha-only image drawn turned or scaled, resampled once into device
// pixels (see Canvas::draw_image_rect): kept by the draw's image, rectangles,
// sampling, transform and device area.
struct TurnedCoverageKey {
  // Not held (a word wall's rows can be large): an image that has gone
  // matches nothing, even a new one at its address.
  std::weak_ptr<const Image> image;
  Rect src, dst;
  SamplingOptions sampling;
  Matrix matrix;
  IRect device;
  bool same(const TurnedCoverageKey& o) const {
    const std::shared_ptr<const Image> a = image.lock();
    return a && a == o.image.lock() && std::memcmp(&src, &o.src, sizeof src) == 0 &&
           std::memcmp(&dst, &o.dst, sizeof dst) == 0 && sampling == o.sampling &&
           std::memcmp(&matrix, &o.matrix, sizeof matrix) == 0 && device == o.device;
  }
};
struct KeptCoverage {
  TurnedCoverageKey key;
  TexturePtr texture;  // one channel over key.device
};
inline constexpr size_t kMaxKeptCoverageBytes = size_t(64) << 20;
inline constexpr size_t kMaxKeptCoverages = 8;

// What a composed piece was made from: the piece's blur and coverage (not
// held: a texture that has gone matches nothing, even a new one at its
// address), where they lie, the device pixels composed and both colours.
struct KeptLettersKey {
  std::weak_ptr<const Texture> blur, coverage;
  IPoint origin;
  int scale_x = 1, scale_y = 1, shift_x = 0, shift_y = 0;
  IRect device;
  Color4f shadow, letters;
  bool same(const KeptLettersKey& o) const;
  bool gone() const { return blur.expired() || coverage.expired(); }
};

struct KeptLetters {
  KeptLettersKey key;
  TexturePtr texture;  // RGBA8 over key.device
};

// A piece is composed once it has come in this many frames (submits), each
// within kMaxLettersSeenSubmits of the last: still text, or text that jumps
// between a few places, not text that pauses for a frame or two or comes
// back to where it was long ago.
inline constexpr int kLettersSeenBeforeComposed = 4;
inline constexpr uint64_t kMaxLettersSeenSubmits = 2;
// At most this many bytes of composed pieces per context (none over a
// quarter of it), this many pieces, and this many pieces seen once.
inline constexpr size_t kMaxKeptLettersBytes = size_t(32) << 20;
inline constexpr size_t kMaxKeptLetters = 256;
inline constexpr size_t kMaxSeenLetters = 256;

struct SeenLetters {
  KeptLettersKey key;
  uint64_t submit = 0;  // ContextCore::submits when it was last drawn
  int times = 0;        // frames it was drawn in
};
// Letters over their shadow that stay where they are, composed once (see
// kept_letters.hpp).
struct KeptLettersCache {
  std::vector<KeptLetters> kept;  // most recent first
  size_t bytes = 0;
  std::vector<SeenLetters> seen;  // drawn once, not composed
};

// Letters over their shadow kept as pixels by what they were drawn from but
// not where (see letters_sprite.hpp): drawn again at any whole-pixel offset.
struct LettersSprite {
  uint64_t hash = 0;
  std::vector<uint8_t> key;
  std::shared_ptr<const void> hold;  // what the key names by address
  TexturePtr texture;                // RGBA8, premultiplied, over `bounds`
  IRect bounds;                      // relative to the draw's position
  // The texels within the blur's reach of the letters (bands of rows, in
  // the texture's own pixels): beyond them the pixels are transparent.
  // Empty: all of them.
  std::vector<IRect> bands;
  // The texture's texels in memory (premultiplied RGBA, rows of
  // bounds.width() pixels), for composing them where they go without a
  // draw. Empty: drawn from the texture.
  std::vector<uint8_t> pixels;
  size_t bytes = 0;  // texture, pixels, bands and key
};
inline constexpr size_t kMaxLettersSpriteBytes = size_t(32) << 20;
inline constexpr size_t kMaxLettersSprites = 256;
inline constexpr size_t kMaxSeenLettersSprites = 512;
struct LettersSpriteCache {
  std::vector<LettersSprite> kept;  // most recent first
  size_t bytes = 0;
  std::vector<uint64_t> seen;  // hashes drawn once, most recent first
};

// Coverage masks uploaded in recent frames (a clip's shapes, a fill's
// pieces), by everything they were made from (the key's bytes: what kind of
// mask, its device area, the device paths and how they are filled). Shapes
// that stay where they are (a still screen) are neither rasterised nor
// uploaded again, and a kept texture is only ever read, so drawing through it
// never waits for earlier draws as rewriting a pooled texture does. At most
// this many bytes (no one mask over a quarter of it: one over a whole full-HD
// frame or more is made anew) and this many masks.
struct KeptMask {
  uint64_t hash = 0;
  std::vector<uint8_t> key;
  TexturePtr texture;
  size_t bytes = 0;  // texture and key
};
inline constexpr size_t kMaxKeptMaskBytes = size_t(32) << 20;
inline constexpr size_t kMaxKeptMasks = 128;

struct ContextCore {
  bool alive = true;
  int max_texture_size = 0;
  std::unordered_set<Resource*> resources;
  std::vector<PooledTexture> pool;  // newest last
  size_t pool_bytes = 0;
  std::unordered_map<std::string, Program> programs;
  GLuint vao = 0;
  // Bound with every texture the shaders read: its nearest filtering makes a
  // texture with one level complete whatever its own filter says (a wrapped
  // texture may ask for mipmaps it does not have).
  GLuint sampler = 0;
  std::weak_ptr<ContextCore> self;
  std::string last_program_error;
  // Runtime effects compiled on this context: effect id → fragment shader object.
  std::unordered_map<uint64_t, GLuint> effect_objects;
  size_t effect_compiles = 0;
  // Blurred fills of recent frames, most recent first (canvas_filter.cpp):
  // the shadows of text that stays where it is are not blurred again.
  std::vector<KeptBlur> kept_blurs;
  size_t kept_blur_bytes = 0;
  // Turned coverage images (a word wall's rows) of recent frames, most
  // recent first, and the last such draw seen: a draw is resampled into
  // device pixels and kept the second time it comes.
  std::vector<KeptCoverage> kept_coverages;
  size_t kept_coverage_bytes = 0;
  std::optional<TurnedCoverageKey> last_turned;
  // Coverage masks of recent frames, most recent first (see KeptMask).
  std::vector<KeptMask> kept_masks;
  size_t kept_mask_bytes = 0;
  KeptLettersCache kept_letters;
  LettersSpriteCache letters_sprites;
  // Allocations that could not be made (textures, offscreen layers): each
  // dropped the draw that needed it. Painters compare it before and after.
  uint64_t failed_allocations = 0;
  // Submits of queued GL work (DirectContext::flush_and_submit), and the
  // last of them every draw before which is known to have run (its fence
  // signalled, or a wait for all GL work): a texture pooled before a
  // completed submit is read by no queued draw.
  uint64_t submits = 0;
  uint64_t completed_submits = 0;
  std::vector<SubmitFence> submit_fences;  // oldest first
  void* egl_display = nullptr;
  void* egl_context = nullptr;

  // Other GL code on this thread may have made its own context current: GL
  // calls of the renderer must reach this one.
  void make_current_if_needed();

  // A new texture (from the pool when one of the size is there), contents
  // undefined; null when GL refuses (too large, out of memory). GL_R8 gives
  // a one-channel texture kept in RGBA8 storage (faster to read for the
  // software rasteriser): uploads, reads and clears name GL_RED, shaders
  // read and write red, and it never takes part in a texture copy.
  TexturePtr create_texture(int width, int height, GLenum format, bool budgeted);
  // The kept mask of the key, made the most recent; null when there is none
  // (or its texture has gone).
  TexturePtr find_kept_mask(uint64_t hash, const std::vector<uint8_t>& key);
  // Keeps a mask, dropping the least recently used past the bounds.
  void keep_mask(uint64_t hash, std::vector<uint8_t> key, TexturePtr texture);
  // A texture for pixels about to be uploaded: from the pool only when no
  // queued draw can read it (pooled before a completed submit); overwriting
  // one that queued draws read makes the software rasteriser finish them
  // first, one stall per upload. Null as create_texture.
  TexturePtr create_upload_texture(int width, int height, GLenum format);
  void return_to_pool(GLuint id, int width, int height, GLenum format);
  void purge_pool();
  // A submit of the queued work: `finished` after a wait for all of it,
  // otherwise a fence is placed (before the flush that sends it).
  void submitted(bool finished);
  // Advances completed_submits past every fence that has signalled, without
  // waiting.
  void poll_submit_fences();
  void drop_submit_fences();
  // Deletes every GL object; later releases do nothing.
  void destroy();
  TexturePtr new_texture(int width, int height, GLenum format, bool budgeted, bool any_pooled);

  const Program* program_for(const DrawOp& op, std::string& key_scratch);
  void draw(const DrawOp& op);
};

class ProgramBuilder {
 public:
  ContextCore* core = nullptr;  // the context the program is built for
  // What the shader being emitted is evaluated at (see Shader::append_key).
  const DevicePoints* points = nullptr;
  // Declares `uniform <type> <name>;` and returns the unique name.
  std::string uniform(const char* type, const char* hint);
  std::string function_name(const char* hint);
  void add_function(const std::string& code) { functions_ += code; }
  // A uniform declared by an attached shader object (bound in order like the others).
  void external_uniform(const std::string& name) { names_.push_back(name); }
  // A separately compiled fragment shader object linked into the program.
  void attach(GLuint shader_object) { objects_.push_back(shader_object); }
  const std::string& declarations() const { return declarations_; }
  const std::string& functions() const { return functions_; }
  const std::vector<std::string>& uniform_names() const { return names_; }
  const std::vector<GLuint>& attached() const { return objects_; }

 private:
  std::string declarations_, functions_;
  std::vector<std::string> names_;
  std::vector<GLuint> objects_;
  int next_ = 0;
};

// Sets a program's uniforms in declaration order; textures go to successive units.
class UniformSink {
 public:
  UniformSink(ContextCore& core, const Program& program) : core_(core), program_(program) {}
  ContextCore& core() { return core_; }
  // What the shader being bound is evaluated at (see Shader::append_key),
  // and the device position of the target's top-left pixel.
  const DevicePoints* points = nullptr;
  IPoint origin;
  void f1(float v);
  void f2(float a, float b);
  void f4(const Color4f& c);
  void f4(float a, float b, float c, float d);
  // `components` floats or ints as one float/vec/int/ivec uniform; columns × columns floats as a matrix.
  void floats(const float* v, int components);
  void ints(const int32_t* v, int components);
  void matrix(const float* column_major, int columns);
  // A vec4 array uniform of `count` elements.
  void f4_array(const float* v, int count);
  void i1(int v);
  void i2(int a, int b);
  void i4(int a, int b, int c, int d);
  // The 2×3 affine matrix as a GLSL mat3.
  void mat(const Matrix& m);
  void texture(GLuint id);
  void skip(size_t n) { next_ += n; }

 private:
  GLint next_location();
  ContextCore& core_;
  const Program& program_;
  size_t next_ = 0;
  int unit_ = 0;
};

// GLSL helpers every program includes: tiling and sampling of textures by
// integer texel fetches, so results match a CPU computation in float.
extern const char* const GLSL_SAMPLING_HELPERS;

// The whole-texel offset t when `image_from_local` after `points` maps every
// device pixel centre c to c + t (to within 1/1024 of a pixel): sampling
// there reads texel (pixel + t) exactly, whatever the filter that is
// interpolating (nearest, linear, cubic with B = 0).
std::optional<IPoint> whole_texel_offset(const Matrix& image_from_local, const DevicePoints* points);

// Texture that stands for an image on the given context (uploaded on first use).
TexturePtr texture_of(const Image& image, ContextCore& core);

GLenum gl_internal_format(ColorType type);

// Reads a sub-rectangle of a texture into `dst` (converted to dst_info), after
// trimming (x, y, dst size) to the texture. False when nothing could be read.
bool read_texture_pixels(const Texture& texture, AlphaType src_alpha, const ImageInfo& dst_info, void* dst,
                         size_t dst_row_bytes, int src_x, int src_y);

// Drops pending GL errors so that the next check sees only its own call's
// (bounded: a lost context may report errors forever).
// Compiles one shader stage; 0 with the compiler's log in `log` on failure.
GLuint compile_shader(GLenum type, const std::string& text, std::string& log);

// Links a program from two compiled stages, which it deletes; 0 on failure.
GLuint link_program(GLuint vertex, GLuint fragment);

// Binds `fbo` for drawing with everything a plain 2D draw depends on set
// (other GL code may share the context): the scissor, no depth, stencil,
// culling, sRGB or discard, filled polygons, every channel written.
void bind_draw_target(GLuint fbo, int width, int height, const IRect& scissor);

void clear_gl_errors();
// Pixel-store state for tight, unskipped rows, whatever other GL code set.
void reset_pixel_store();
// Writes one-channel coverage (rows of `stride` bytes) into the texels
// (x, y, w, h) of a GL_R8 texture. Its storage is RGBA8: the rows are widened
// here, so GL copies them as they are rather than converting texel by texel.
void upload_coverage(const Texture& texture, int x, int y, int w, int h, const uint8_t* pixels, int stride);

// Converts pixels between the supported formats (same size).
void convert_pixels(const ImageInfo& src_info, const void* src, size_t src_row_bytes, const ImageInfo& dst_info,
                    void* dst, size_t dst_row_bytes);

}  // namespace gfx::detail
