// The draw pipeline: program generation (cached by structure), uniform
// binding and GL state for one draw.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "gfx/gpu.hpp"
#include "gfx/runtime_effect.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace gfx::detail {

namespace {

// Fixed-function form of a blend mode: GL source factor, and the share of the
// destination that the draw removes, as a GLSL expression of src and cov. The
// destination factor is always 1 − (second output), so with coverage cov the
// result is exactly lerp(dst, blend(src, dst), cov).
struct FixedBlend {
  GLenum src_factor;
  const char* removed;  // second (dual-source) output
};

// Returns false for Plus and Multiply, which need the destination read in the shader. SrcOver with
// cov 0.5, src (1,0,0,1) and dst (0,0,1,1): output src·cov = (0.5,0,0,0.5), destination factor 1 −
// 0.5 = 0.5, sum (0.5,0,0.5,1), halfway between dst and src.
bool fixed_blend(BlendMode mode, FixedBlend& out) {
  switch (mode) {
    case BlendMode::Clear: out = {GL_ZERO, "vec4(cov)"}; return true;
    case BlendMode::Src: out = {GL_ONE, "vec4(cov)"}; return true;
    case BlendMode::Dst: out = {GL_ZERO, "vec4(0.0)"}; return true;
    case BlendMode::SrcOver: out = {GL_ONE, "vec4(cov * src.a)"}; return true;
    case BlendMode::DstOver: out = {GL_ONE_MINUS_DST_ALPHA, "vec4(0.0)"}; return true;
    case BlendMode::SrcIn: out = {GL_DST_ALPHA, "vec4(cov)"}; return true;
    case BlendMode::DstIn: out = {GL_ZERO, "vec4(cov * (1.0 - src.a))"}; return true;
    case BlendMode::SrcOut: out = {GL_ONE_MINUS_DST_ALPHA, "vec4(cov)"}; return true;
    case BlendMode::DstOut: out = {GL_ZERO, "vec4(cov * src.a)"}; return true;
    case BlendMode::SrcATop: out = {GL_DST_ALPHA, "vec4(cov * src.a)"}; return true;
    case BlendMode::DstATop: out = {GL_ONE_MINUS_DST_ALPHA, "vec4(cov * (1.0 - src.a))"}; return true;
    case BlendMode::Xor: out = {GL_ONE_MINUS_DST_ALPHA, "vec4(cov * src.a)"}; return true;
    case BlendMode::Modulate: out = {GL_DST_COLOR, "vec4(cov)"}; return true;
    // Destination factor 1 − cov·src gives dst + cov·(src + dst − src·dst − dst), the
    // coverage-weighted screen.
    case BlendMode::Screen: out = {GL_ONE, "cov * src"}; return true;
    case BlendMode::Plus:
    case BlendMode::Multiply: return false;
  }
  // Reached only for values outside the enumerators listed.
  return false;
}

// Modes that need the destination in the shader: blend(src, dst) in GLSL.
const char* dst_read_blend(BlendMode mode) {
  switch (mode) {
    case BlendMode::Plus: return "min(src + dst, vec4(1.0))";
    case BlendMode::Multiply: return "src * (1.0 - dst.a) + dst * (1.0 - src.a) + src * dst";
    // Callers use it only for modes that fixed_blend rejects; Plus gets its own expression in
    // program_for.
    default: return nullptr;
  }
}

// Draws op.quad as a four-vertex strip indexed by gl_VertexID, with no vertex attributes. Pixel
// coordinates map to clip space: with width 200, x = 50 gives 50/200·2 − 1 = −0.5.
const char* const VERTEX_SHADER = R"(#version 450 core
uniform vec2 u_quad[4];
uniform vec2 u_target_size;
void main() {
  // Device pixels map to the target's texels without a flip: device row y is texture row y.
  gl_Position = vec4(u_quad[gl_VertexID] / u_target_size * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Rectangles drawn in one call: two triangles each (six vertices), the
// rectangle (left, top, right, bottom) read from a storage buffer.
static_assert(sizeof(IRect) == 4 * sizeof(int32_t), "a rectangle is read as an ivec4");
// Vertex c of a rectangle: 0 top-left, 1 and 3 top-right, 2 and 5 bottom-left, 4 bottom-right,
// giving triangles (top-left, top-right, bottom-left) and (top-right, bottom-right, bottom-left).
const char* const RECTS_VERTEX_SHADER = R"(#version 450 core
layout(std430, binding = 0) readonly buffer Rects { ivec4 u_rects[]; };
uniform vec2 u_target_size;
void main() {
  ivec4 r = u_rects[gl_VertexID / 6];
  int c = gl_VertexID % 6;
  vec2 p = vec2(c == 1 || c == 3 || c == 4 ? r.z : r.x, c == 2 || c == 4 || c == 5 ? r.w : r.y);
  gl_Position = vec4(p / u_target_size * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Shaders of a draw are evaluated at its local points: the device pixel
// centres under the inverse canvas transform.
DevicePoints device_points(const DrawOp& op) {
  const int64_t w = op.target != nullptr ? op.target->width() : 0;
  const int64_t h = op.target != nullptr ? op.target->height() : 0;
  // The largest absolute device coordinate the draw can reach: origin (−10, 5) with a 100×50
  // target gives max(110, 55) = 110. Without a target only the origin counts.
  const float extent = float(std::max(std::abs(int64_t(op.origin.x)) + w, std::abs(int64_t(op.origin.y)) + h));
  return {op.local_from_device, extent};
}

// A shader's colour scaled by 1 needs no multiply.
bool unscaled_shader(const DrawOp& op) {
  const Color4f& c = op.color_premul;
  return op.shader != nullptr && c.r == 1 && c.g == 1 && c.b == 1 && c.a == 1;
}

// Whether the draw's colour can never be NaN, so needs no scrubbing.
bool finite_source(const DrawOp& op) {
  const Color4f& c = op.color_premul;
  const bool finite_colour = std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b) && std::isfinite(c.a);
  return finite_colour && (op.shader == nullptr || op.shader->finite_colours());
}

// The key records every choice that changes the generated source, so draws with the same structure
// share a program; values passed as uniforms stay out of it.
void append_key(std::string& key, const DrawOp& op) {
  const DevicePoints points = device_points(op);
  // Marks programs built without the NaN scrub of the source colour.
  if (finite_source(op)) key += "f|";
  key += 'b';
  key += std::to_string(int(op.blend));
  // R is an analytic ring, r an analytic rectangle, - no analytic coverage.
  key += op.coverage.analytic_rect ? (op.coverage.analytic_hole ? "|R" : "|r") : "|-";
  key += op.coverage.mask != nullptr ? (op.coverage.mask_inverted ? "M" : "m") : "-";
  if (op.coverage.blur != nullptr) {
    // Selects the bilinear scaled lookup or the per-texel one.
    const bool scaled = op.coverage.blur_scale_x != 1 || op.coverage.blur_scale_y != 1;
    key += scaled ? "B" : "b";
  }
  key += op.coverage.clip != nullptr ? "c" : "-";
  if (op.coverage.mask_shader != nullptr) {
    key += "|m(";
    // Shaders may emit different code depending on the device points' extent, so they add it to
    // their key.
    op.coverage.mask_shader->append_key(key, &points);
    key += ')';
  }
  if (op.shader != nullptr) {
    key += "|s(";
    op.shader->append_key(key, &points);
    if (unscaled_shader(op)) key += "|1";
    key += ')';
  } else {
    key += "|solid";
  }
  if (op.blender != nullptr) {
    key += "|B(";
    op.blender->append_key(key);
    key += ')';
  }
  // Selects the storage-buffer vertex shader.
  if (!op.rects.empty()) key += "|rects";
}

}  // namespace

// GLSL added to every fragment shader. gfx_tile: mode 0 clamps, 1 repeats (i = −1, n = 4 gives 3),
// 2 mirrors (i = 5, n = 4 gives 2), anything else is decal. gfx_index maps NaN to 0 and clamps
// before converting to int. The cubic kernel is the two-parameter B, C family.
const char* const GLSL_SAMPLING_HELPERS = R"(
// A blurred coverage at this pixel: place.xy is its top-left pixel in the
// target, place.zw its texture size; scale holds scale x, y and shift x, y.
// Unscaled it is read by its texel; scaled, bilinearly at its working size
// with clamped edges.
float gfx_blur_texel(sampler2D t, ivec4 bp) {
  ivec2 p = ivec2(gl_FragCoord.xy) - bp.xy;
  return texelFetch(t, clamp(p, ivec2(0), bp.zw - 1), 0).r;
}
float gfx_blur_scaled(sampler2D t, ivec4 bp, vec4 bs) {
  ivec2 p = ivec2(gl_FragCoord.xy) - bp.xy;
  vec2 c = (vec2(p) + 0.5 + bs.zw) / bs.xy - 0.5;
  vec2 f = floor(c);
  vec2 w = c - f;
  ivec2 i0 = clamp(ivec2(f), ivec2(0), bp.zw - 1), i1 = clamp(ivec2(f) + 1, ivec2(0), bp.zw - 1);
  float a = texelFetch(t, i0, 0).r, b = texelFetch(t, ivec2(i1.x, i0.y), 0).r;
  float d = texelFetch(t, ivec2(i0.x, i1.y), 0).r, e = texelFetch(t, i1, 0).r;
  return mix(mix(a, b, w.x), mix(d, e, w.x), w.y);
}
// Tiling of an integer texel index; -1 means transparent (decal).
int gfx_tile(int i, int n, int mode) {
  if (mode == 0) return clamp(i, 0, n - 1);
  if (mode == 1) return i >= 0 ? i % n : n - 1 - ((-i - 1) % n);
  if (mode == 2) {
    int p = 2 * n;
    int r = i >= 0 ? i % p : p - 1 - ((-i - 1) % p);
    return r < n ? r : p - 1 - r;
  }
  return (i < 0 || i >= n) ? -1 : i;
}
// mode: x tiling, y tiling, alpha-only flag.
vec4 gfx_fetch(sampler2D t, ivec2 i, ivec2 size, ivec4 mode) {
  int x = gfx_tile(i.x, size.x, mode.x);
  int y = gfx_tile(i.y, size.y, mode.y);
  if (x < 0 || y < 0) return vec4(0.0);
  vec4 c = texelFetch(t, ivec2(x, y), 0);
  return mode.z != 0 ? vec4(0.0, 0.0, 0.0, c.r) : c;
}
ivec2 gfx_index(vec2 q) {
  if (any(isnan(q))) q = vec2(0.0);
  return ivec2(floor(clamp(q, vec2(-16777216.0), vec2(16777216.0))));
}
vec4 gfx_sample_nearest(sampler2D t, vec2 q, ivec2 size, ivec4 mode) {
  return gfx_fetch(t, gfx_index(q), size, mode);
}
vec4 gfx_sample_linear(sampler2D t, vec2 q, ivec2 size, ivec4 mode) {
  vec2 c = q - 0.5;
  vec2 f = floor(c);
  vec2 w = c - f;
  ivec2 i = gfx_index(f);
  vec4 a = gfx_fetch(t, i, size, mode);
  vec4 b = gfx_fetch(t, i + ivec2(1, 0), size, mode);
  vec4 d = gfx_fetch(t, i + ivec2(0, 1), size, mode);
  vec4 e = gfx_fetch(t, i + ivec2(1, 1), size, mode);
  return mix(mix(a, b, w.x), mix(d, e, w.x), w.y);
}
float gfx_cubic_kernel(float x, vec2 bc) {
  float B = bc.x, C = bc.y;
  x = abs(x);
  if (x < 1.0) return ((12.0 - 9.0 * B - 6.0 * C) * x * x * x + (-18.0 + 12.0 * B + 6.0 * C) * x * x + (6.0 - 2.0 * B)) / 6.0;
  if (x < 2.0) return ((-B - 6.0 * C) * x * x * x + (6.0 * B + 30.0 * C) * x * x + (-12.0 * B - 48.0 * C) * x + (8.0 * B + 24.0 * C)) / 6.0;
  return 0.0;
}
vec4 gfx_cubic_weights(float t, vec2 bc) {
  return vec4(gfx_cubic_kernel(1.0 + t, bc), gfx_cubic_kernel(t, bc), gfx_cubic_kernel(1.0 - t, bc), gfx_cubic_kernel(2.0 - t, bc));
}
vec4 gfx_sample_cubic(sampler2D t, vec2 q, ivec2 size, ivec4 mode, vec2 bc) {
  vec2 c = q - 0.5;
  vec2 f = floor(c);
  vec2 w = c - f;
  ivec2 i = gfx_index(f);
  vec4 wx = gfx_cubic_weights(w.x, bc);
  vec4 wy = gfx_cubic_weights(w.y, bc);
  vec4 sum = vec4(0.0);
  for (int y = 0; y < 4; ++y) {
    vec4 row = vec4(0.0);
    for (int x = 0; x < 4; ++x) row += wx[x] * gfx_fetch(t, i + ivec2(x - 1, y - 1), size, mode);
    sum += wy[y] * row;
  }
  // Overshooting kernels must still give a valid premultiplied colour.
  sum = clamp(sum, 0.0, 1.0);
  return vec4(min(sum.rgb, vec3(sum.a)), sum.a);
}
)";

// Names are u<N>_<hint>, N from the counter shared with function_name, so no two generated names
// collide: program_for's first three give u0_local_from_device, u1_color, u2_origin. names_ keeps
// declaration order, which fixes both the order of program locations and the order a draw must
// bind values in.
std::string ProgramBuilder::uniform(const char* type, const char* hint) {
  std::string name = "u";
  name += std::to_string(next_++);
  name += '_';
  name += hint;
  declarations_ += "uniform ";
  declarations_ += type;
  declarations_ += ' ';
  declarations_ += name;
  declarations_ += ";\n";
  names_.push_back(name);
  return name;
}

std::string ProgramBuilder::function_name(const char* hint) {
  std::string name = "f";
  name += std::to_string(next_++);
  name += '_';
  name += hint;
  return name;
}

// Locations are consumed in declaration order; past the end it returns −1, which GL ignores for
// uniform updates.
GLint UniformSink::next_location() { return next_ < program_.locations.size() ? program_.locations[next_++] : -1; }
void UniformSink::f1(float v) { glProgramUniform1f(program_.id, next_location(), v); }
void UniformSink::f2(float a, float b) { glProgramUniform2f(program_.id, next_location(), a, b); }
void UniformSink::f4(const Color4f& c) { f4(c.r, c.g, c.b, c.a); }
void UniformSink::f4(float a, float b, float c, float d) { glProgramUniform4f(program_.id, next_location(), a, b, c, d); }
// n of 1 to 3 selects that vector size; any other n binds a vec4.
void UniformSink::floats(const float* v, int n) {
  const GLint at = next_location();
  switch (n) {
    case 1: glProgramUniform1fv(program_.id, at, 1, v); break;
    case 2: glProgramUniform2fv(program_.id, at, 1, v); break;
    case 3: glProgramUniform3fv(program_.id, at, 1, v); break;
    default: glProgramUniform4fv(program_.id, at, 1, v); break;
  }
}
void UniformSink::ints(const int32_t* v, int n) {
  const GLint at = next_location();
  switch (n) {
    case 1: glProgramUniform1iv(program_.id, at, 1, v); break;
    case 2: glProgramUniform2iv(program_.id, at, 1, v); break;
    case 3: glProgramUniform3iv(program_.id, at, 1, v); break;
    default: glProgramUniform4iv(program_.id, at, 1, v); break;
  }
}
// Column-major input (GL_FALSE); column counts other than 2 or 3 bind a mat4.
void UniformSink::matrix(const float* v, int columns) {
  const GLint at = next_location();
  switch (columns) {
    case 2: glProgramUniformMatrix2fv(program_.id, at, 1, GL_FALSE, v); break;
    case 3: glProgramUniformMatrix3fv(program_.id, at, 1, GL_FALSE, v); break;
    default: glProgramUniformMatrix4fv(program_.id, at, 1, GL_FALSE, v); break;
  }
}
void UniformSink::f4_array(const float* v, int count) {
  glProgramUniform4fv(program_.id, next_location(), count, v);
}
void UniformSink::i1(int v) { glProgramUniform1i(program_.id, next_location(), v); }
void UniformSink::i2(int a, int b) { glProgramUniform2i(program_.id, next_location(), a, b); }
void UniformSink::i4(int a, int b, int c, int d) { glProgramUniform4i(program_.id, next_location(), a, b, c, d); }
// A translation by (5,7) gives {1,0,0, 0,1,0, 5,7,1}.
void UniformSink::mat(const Matrix& m) {
  // Column-major mat3 of the affine transform.
  const float v[9] = {m.sx, m.ky, 0, m.kx, m.sy, 0, m.tx, m.ty, 1};
  glProgramUniformMatrix3fv(program_.id, next_location(), 1, GL_FALSE, v);
}
// Each texture takes the next unit, bound with the core's shared sampler, and the sampler uniform
// receives that unit number. Textures must be bound in the same order their sampler uniforms were
// declared.
void UniformSink::texture(GLuint id) {
  glBindTextureUnit(GLuint(unit_), id);
  glBindSampler(GLuint(unit_), core_.sampler);
  glProgramUniform1i(program_.id, next_location(), unit_);
  ++unit_;
}

// The key is rebuilt into the caller's string; a failed build is cached as id 0 too, so a broken
// structure is not recompiled on every draw, and callers get nullptr for it.
const Program* ContextCore::program_for(const DrawOp& op, std::string& key) {
  key.clear();
  append_key(key, op);
  auto found = programs.find(key);
  if (found != programs.end()) return found->second.id != 0 ? &found->second : nullptr;

  FixedBlend fixed{};
  // A custom blender always takes the shader path, whatever the blend mode.
  const bool is_fixed = op.blender == nullptr && fixed_blend(op.blend, fixed);
  ProgramBuilder b;
  b.core = this;
  // These three come first, so uniform_names()[0] is the matrix and [1] the colour, the indices
  // the body below relies on.
  b.uniform("mat3", "local_from_device");
  b.uniform("vec4", "color");
  const std::string origin_name = b.uniform("vec2", "origin");
  std::string rect_name, dst_name, mask_name, mask_origin, clip_name, clip_origin, clip_outside;
  std::string hole_name;
  if (op.coverage.analytic_rect) rect_name = b.uniform("vec4", "cover_rect");
  if (op.coverage.analytic_rect && op.coverage.analytic_hole) hole_name = b.uniform("vec4", "cover_hole");
  std::string dst_offset;
  // Modes that are not fixed read the destination through a sampler.
  if (!is_fixed) dst_name = b.uniform("sampler2D", "dst");
  // Where the blender's destination copy sits in the target, subtracted from the fragment
  // position.
  if (op.blender != nullptr) dst_offset = b.uniform("ivec2", "dst_offset");
  if (op.coverage.mask != nullptr) {
    mask_name = b.uniform("sampler2D", "mask");
    mask_origin = b.uniform("ivec4", "mask_place");
  }
  std::string blur_name, blur_place, blur_scale;
  if (op.coverage.blur != nullptr) {
    blur_name = b.uniform("sampler2D", "blur");
    blur_place = b.uniform("ivec4", "blur_place");
    blur_scale = b.uniform("vec4", "blur_scale");
  }
  if (op.coverage.clip != nullptr) {
    clip_name = b.uniform("sampler2D", "clip");
    clip_origin = b.uniform("ivec4", "clip_place");
    clip_outside = b.uniform("float", "clip_outside");
  }
  std::string mask_fn, colour_fn;
  const DevicePoints points = device_points(op);
  // Device points are provided only while the colour and mask shaders emit; the blender emits
  // without them, matching the binding in draw.
  b.points = &points;
  if (op.coverage.mask_shader != nullptr) mask_fn = op.coverage.mask_shader->emit(b);
  if (op.shader != nullptr) colour_fn = op.shader->emit(b);
  b.points = nullptr;
  std::string blender_fn;
  if (op.blender != nullptr) blender_fn = op.blender->emit(b);

  std::string fs = "#version 450 core\n";
  fs += "layout(location = 0, index = 0) out vec4 o_color;\n";
  // The second output of location 0 is the dual-source colour read by GL_ONE_MINUS_SRC1_COLOR.
  if (is_fixed) fs += "layout(location = 0, index = 1) out vec4 o_removed;\n";
  fs += b.declarations();
  fs += GLSL_SAMPLING_HELPERS;
  fs += b.functions();
  // A mask's texel for this pixel: place.xy is the mask's top-left pixel in
  // the target, place.zw its size; pixels beyond it read `outside`.
  fs += "float gfx_mask(sampler2D m, ivec4 place, float outside) {\n";
  fs += "  ivec2 p = ivec2(gl_FragCoord.xy) - place.xy;\n";
  // Casting to uint turns negative offsets into huge values, so one comparison per axis checks
  // both bounds.
  fs += "  return uint(p.x) < uint(place.z) && uint(p.y) < uint(place.w) ? texelFetch(m, p, 0).r : outside;\n}\n";
  // Target pixels are offset from device space by op.origin: fragment (0.5, 0.5) with origin (100,
  // 40) is device point (100.5, 40.5).
  fs += "void main() {\n  vec2 dev = gl_FragCoord.xy + " + origin_name + ";\n";
  fs += "  vec2 local = (" + b.uniform_names()[0] + " * vec3(dev, 1.0)).xy;\n";
  if (unscaled_shader(op)) {
    fs += "  vec4 src = " + colour_fn + "(local);\n";
  } else if (op.shader != nullptr) {
    fs += "  vec4 src = " + colour_fn + "(local) * " + b.uniform_names()[1] + ";\n";
  } else {
    fs += "  vec4 src = " + b.uniform_names()[1] + ";\n";
  }
  // Replaces NaN components with 0.
  if (!finite_source(op)) fs += "  src = mix(src, vec4(0.0), isnan(src));\n";
  fs += "  float cov = 1.0;\n";
  if (op.coverage.analytic_rect) {
    fs += "  vec4 r = " + rect_name + ";\n";
    // Coverage is the overlap of the pixel's unit box with the rectangle: left edge 10.25 and
    // pixel centre 10.5 give lo.x = 10.25, hi.x = 11, so 0.75 across.
    fs += "  vec2 lo = max(dev - 0.5, r.xy), hi = min(dev + 0.5, r.zw);\n";
    if (op.coverage.analytic_hole) {
      // A ring: the outer rectangle's area in the pixel less the hole's.
      fs += "  vec4 q = " + hole_name + ";\n";
      fs += "  vec2 qlo = max(dev - 0.5, q.xy), qhi = min(dev + 0.5, q.zw);\n";
      fs += "  cov *= max(clamp(hi.x - lo.x, 0.0, 1.0) * clamp(hi.y - lo.y, 0.0, 1.0) -\n";
      fs += "             clamp(qhi.x - qlo.x, 0.0, 1.0) * clamp(qhi.y - qlo.y, 0.0, 1.0), 0.0);\n";
    } else {
      fs += "  cov *= clamp(hi.x - lo.x, 0.0, 1.0) * clamp(hi.y - lo.y, 0.0, 1.0);\n";
    }
  }
  // Only the mask shader's alpha counts, clamped to 0–1.
  if (op.coverage.mask_shader != nullptr) fs += "  cov *= clamp(" + mask_fn + "(local).a, 0.0, 1.0);\n";
  if (op.coverage.mask != nullptr) {
    if (op.coverage.mask_inverted) {
      fs += "  cov *= 1.0 - gfx_mask(" + mask_name + ", " + mask_origin + ", 0.0);\n";
    } else {
      fs += "  cov *= gfx_mask(" + mask_name + ", " + mask_origin + ", 0.0);\n";
    }
  }
  if (op.coverage.blur != nullptr) {
    if (op.coverage.blur_scale_x != 1 || op.coverage.blur_scale_y != 1) {
      fs += "  cov *= gfx_blur_scaled(" + blur_name + ", " + blur_place + ", " + blur_scale + ");\n";
    } else {
      fs += "  cov *= gfx_blur_texel(" + blur_name + ", " + blur_place + ");\n";
    }
  }
  if (op.coverage.clip != nullptr) {
    // Pixels beyond the clip texture take the clip_outside value.
    fs += "  cov *= gfx_mask(" + clip_name + ", " + clip_origin + ", " + clip_outside + ");\n";
  }
  if (is_fixed) {
    // The source is premultiplied by coverage; the blend unit forms lerp(dst, blend, cov) from
    // this and o_removed.
    fs += "  o_color = src * cov;\n";
    fs += std::string("  o_removed = ") + fixed.removed + ";\n";
  } else {
    if (op.blender != nullptr) {
      // The blender reads a copy of the draw's area, never the target it writes.
      fs += "  vec4 dst = texelFetch(" + dst_name + ", ivec2(gl_FragCoord.xy) - " + dst_offset + ", 0);\n";
      fs += "  vec4 blended = " + blender_fn + "(src, dst);\n";
      fs += "  vec4 result = dst + (blended - dst) * cov;\n";
    } else if (op.blend == BlendMode::Plus) {
      // Coverage scales the source before the sum: a partly covered pixel adds
      // its share, so clearing a shape and adding the same pixels back through
      // the same soft edge restores them exactly.
      fs += "  vec4 dst = texelFetch(" + dst_name + ", ivec2(gl_FragCoord.xy), 0);\n";
      fs += "  vec4 result = min(src * cov + dst, vec4(1.0));\n";
    } else {
      fs += "  vec4 dst = texelFetch(" + dst_name + ", ivec2(gl_FragCoord.xy), 0);\n";
      fs += std::string("  vec4 blended = ") + dst_read_blend(op.blend) + ";\n";
      fs += "  vec4 result = dst + (blended - dst) * cov;\n";
    }
    // NaN components of the result are written as 0.
    fs += "  o_color = mix(result, vec4(0.0), isnan(result));\n";
  }
  fs += "}\n";

  Program program;
  std::string log;
  // The vertex shader that reads rectangles is used only when the draw carries rectangles.
  GLuint vs = compile_shader(GL_VERTEX_SHADER, op.rects.empty() ? VERTEX_SHADER : RECTS_VERTEX_SHADER, log);
  GLuint fsh = vs != 0 ? compile_shader(GL_FRAGMENT_SHADER, fs, log) : 0;
  if (vs != 0 && fsh != 0) {
    GLuint id = glCreateProgram();
    glAttachShader(id, vs);
    glAttachShader(id, fsh);
    // Extra shader objects the emitters request are linked in too.
    for (GLuint object : b.attached()) glAttachShader(id, object);
    glLinkProgram(id);
    GLint linked = 0;
    glGetProgramiv(id, GL_LINK_STATUS, &linked);
    if (linked) {
      program.id = id;
      // Locations are stored as u_quad, u_target_size, then builder uniforms in declaration order,
      // matching locations[0], locations[1] and sink.skip(2) in draw.
      program.locations.push_back(glGetUniformLocation(id, "u_quad"));
      program.locations.push_back(glGetUniformLocation(id, "u_target_size"));
      for (const std::string& name : b.uniform_names()) program.locations.push_back(glGetUniformLocation(id, name.c_str()));
    } else {
      char buffer[4096];
      GLsizei n = 0;
      // The link log is truncated to the buffer's size.
      glGetProgramInfoLog(id, sizeof buffer, &n, buffer);
      log.assign(buffer, size_t(n));
      glDeleteProgram(id);
    }
  }
  // Deleting after the link only flags attached shaders; they live until their program is deleted.
  if (vs != 0) glDeleteShader(vs);
  if (fsh != 0) glDeleteShader(fsh);
  if (program.id == 0) {
    // Keeps the compiler or linker log together with the full fragment source.
    last_program_error = log + "\n" + fs;
    QV_ERROR("quenvara::gfx", "Renderer program failed to build: {}", last_program_error);
  }
  // Inserted even on failure, so the next draw with this key finds the cached failure.
  auto inserted = programs.emplace(key, std::move(program));
  return inserted.first->second.id != 0 ? &inserted.first->second : nullptr;
}

void ContextCore::draw(const DrawOp& op) {
  if (!alive || op.target == nullptr || op.target->fbo() == 0) return;
  // Dst without a blender leaves every pixel unchanged, so nothing is drawn.
  if (op.blend == BlendMode::Dst && op.blender == nullptr) return;
  make_current_if_needed();
  std::string key;
  const Program* program = program_for(op, key);
  if (program == nullptr) quenvara::panic("Renderer program failed to build: " + last_program_error);

  const float quad[8] = {op.quad[0].x, op.quad[0].y, op.quad[1].x, op.quad[1].y,
                         op.quad[2].x, op.quad[2].y, op.quad[3].x, op.quad[3].y};
  // Location 0 is u_quad and 1 is u_target_size, set directly.
  glProgramUniform2fv(program->id, program->locations[0], 4, quad);
  glProgramUniform2f(program->id, program->locations[1], float(op.target->width()), float(op.target->height()));
  UniformSink sink(*this, *program);
  // The sink then follows the builder uniforms, in the order program_for declared them.
  sink.skip(2);
  sink.mat(op.local_from_device);
  sink.f4(op.color_premul);
  sink.f2(float(op.origin.x), float(op.origin.y));
  // Rectangle, then hole, the same order and conditions as their declarations.
  if (op.coverage.analytic_rect) {
    const Rect& r = op.coverage.rect;
    sink.f4(r.left, r.top, r.right, r.bottom);
    if (op.coverage.analytic_hole) {
      const Rect& q = op.coverage.hole;
      sink.f4(q.left, q.top, q.right, q.bottom);
    }
  }
  FixedBlend fixed{};
  const bool is_fixed = op.blender == nullptr && fixed_blend(op.blend, fixed);
  IRect scissor = op.scissor;
  // A scissor outside the target draws nothing.
  if (!scissor.intersect(IRect::from_wh(op.target->width(), op.target->height()))) return;
  TexturePtr dst_copy;
  if (op.blender != nullptr) {
    // Fragments come only from pixel centres inside the quad, so the copy a
    // blender reads need not reach past the quad's bounds: a small draw under
    // a frame-sized clip copies only its own pixels.
    bool finite = true;
    Rect bounds{op.quad[0].x, op.quad[0].y, op.quad[0].x, op.quad[0].y};
    for (const auto& p : op.quad) {
      finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
      bounds.left = std::min(bounds.left, p.x);
      bounds.top = std::min(bounds.top, p.y);
      bounds.right = std::max(bounds.right, p.x);
      bounds.bottom = std::max(bounds.bottom, p.y);
    }
    // A quad with a non-finite corner keeps the whole scissor; otherwise a scissor missing the
    // quad's pixels draws nothing.
    if (finite && !scissor.intersect(bounds.round_out())) return;
    // The caller's copy, placed in target coordinates, or an empty rectangle when there is none.
    const IRect given = op.dst_copy == nullptr ? IRect{}
                                               : IRect::from_xywh(op.dst_copy_origin.x, op.dst_copy_origin.y,
                                                                  op.dst_copy->width(), op.dst_copy->height());
    IRect inside = scissor;
    // The caller's copy is used only when it covers the whole scissor: intersecting leaves
    // `inside` unchanged just when the scissor lies within it.
    if (op.dst_copy != nullptr && finite && inside.intersect(given) && inside == scissor) {
      sink.texture(op.dst_copy->id());
      sink.i2(given.left, given.top);
    } else {
      // Otherwise the scissor's pixels are copied, and the shader subtracts the scissor's corner:
      // with scissor left 40, top 10, pixel (45, 12) reads texel (5, 2).
      dst_copy = create_texture(int(scissor.width()), int(scissor.height()), GL_RGBA8, true);
      // A failed allocation drops the draw.
      if (!dst_copy) return;
      glCopyImageSubData(op.target->texture()->id(), GL_TEXTURE_2D, 0, scissor.left, scissor.top, 0,
                         dst_copy->id(), GL_TEXTURE_2D, 0, 0, 0, 0, GLsizei(scissor.width()),
                         GLsizei(scissor.height()), 1);
      sink.texture(dst_copy->id());
      sink.i2(scissor.left, scissor.top);
    }
  } else if (!is_fixed) {
    // Other non-fixed modes sample the target itself, kept coherent by the texture barrier below.
    sink.texture(op.target->texture()->id());
  }
  if (op.coverage.mask != nullptr) {
    const Texture& mask = *op.coverage.mask;
    if (mask.id() == 0) return;
    sink.texture(mask.id());
    // Origins are made relative to the target because the shader compares them with gl_FragCoord.
    sink.i4(op.coverage.mask_origin.x - op.origin.x, op.coverage.mask_origin.y - op.origin.y, mask.width(),
            mask.height());
  }
  if (op.coverage.blur != nullptr) {
    const Texture& blur = *op.coverage.blur;
    if (blur.id() == 0) return;
    sink.texture(blur.id());
    sink.i4(op.coverage.blur_origin.x - op.origin.x, op.coverage.blur_origin.y - op.origin.y, blur.width(),
            blur.height());
    sink.f4(float(op.coverage.blur_scale_x), float(op.coverage.blur_scale_y), float(op.coverage.blur_shift_x),
            float(op.coverage.blur_shift_y));
  }
  if (op.coverage.clip != nullptr) {
    const Texture& clip = *op.coverage.clip;
    if (clip.id() == 0) return;
    sink.texture(clip.id());
    sink.i4(op.coverage.clip_origin.x - op.origin.x, op.coverage.clip_origin.y - op.origin.y, clip.width(),
            clip.height());
    sink.f1(op.coverage.clip_outside);
  }
  const DevicePoints points = device_points(op);
  sink.points = &points;
  sink.origin = op.origin;
  // A shader that fails to bind drops the draw.
  if (op.coverage.mask_shader != nullptr && !op.coverage.mask_shader->bind(sink)) return;
  if (op.shader != nullptr && !op.shader->bind(sink)) return;
  // Cleared before the blender binds, as in program_for.
  sink.points = nullptr;
  if (op.blender != nullptr && !op.blender->bind(sink)) return;

  // The scissor confines writes to the clipped region.
  bind_draw_target(op.target->fbo(), op.target->width(), op.target->height(), scissor);
  glUseProgram(program->id);
  glBindVertexArray(vao);
  if (is_fixed) {
    glEnablei(GL_BLEND, 0);
    glBlendEquation(GL_FUNC_ADD);
    // GL_ONE_MINUS_SRC1_COLOR takes the destination factor from o_removed.
    glBlendFunc(fixed.src_factor, GL_ONE_MINUS_SRC1_COLOR);
  } else {
    glDisablei(GL_BLEND, 0);
    // The shader reads the pixel it writes: earlier draws must have landed.
    glTextureBarrier();
  }
  if (op.rects.empty()) {
    // One quad: four vertices of op.quad as a strip.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    return;
  }
  // Many rectangles in one call: the pipeline's fixed cost per draw is paid
  // once, and only their pixels are shaded.
  clear_gl_errors();
  GLuint buffer = 0;
  glCreateBuffers(1, &buffer);
  glNamedBufferStorage(buffer, GLsizeiptr(op.rects.size_bytes()), op.rects.data(), 0);
  // Errors were cleared just before, so glGetError reports only this buffer's creation and
  // storage.
  if (buffer == 0 || glGetError() != GL_NO_ERROR) {
    // The draw is dropped: counted, so the painter that asked for it fails.
    ++failed_allocations;
    if (buffer != 0) glDeleteBuffers(1, &buffer);
    return;
  }
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
  // Six vertices per rectangle, read by the storage-buffer vertex shader.
  glDrawArrays(GL_TRIANGLES, 0, GLsizei(op.rects.size() * 6));
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, 0);
  // Deleting right after the draw is allowed; GL keeps the buffer until the queued draw no longer
  // uses it.
  glDeleteBuffers(1, &buffer);
}

// Returns 0 and fills `log` on failure; otherwise the caller owns the shader.
GLuint compile_shader(GLenum type, const std::string& text, std::string& log) {
  GLuint shader = glCreateShader(type);
  const char* src = text.c_str();
  glShaderSource(shader, 1, &src, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char buffer[4096];
    GLsizei n = 0;
    glGetShaderInfoLog(shader, sizeof buffer, &n, buffer);
    log.assign(buffer, size_t(n));
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// Both shaders are released whether or not linking succeeds; a failed link returns 0.
GLuint link_program(GLuint vertex, GLuint fragment) {
  const GLuint id = glCreateProgram();
  glAttachShader(id, vertex);
  glAttachShader(id, fragment);
  glLinkProgram(id);
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  GLint linked = 0;
  glGetProgramiv(id, GL_LINK_STATUS, &linked);
  if (linked) return id;
  glDeleteProgram(id);
  return 0;
}

// Resets state that earlier GL users may have left, so only scissor and blending vary between
// draws. The viewport covers the whole target, matching the vertex shaders' division by the target
// size.
void bind_draw_target(GLuint fbo, int width, int height, const IRect& scissor) {
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
  glEnable(GL_SCISSOR_TEST);
  glScissor(scissor.left, scissor.top, GLsizei(scissor.width()), GLsizei(scissor.height()));
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_FRAMEBUFFER_SRGB);
  glDisable(GL_RASTERIZER_DISCARD);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glViewport(0, 0, width, height);
  glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

}  // namespace gfx::detail
