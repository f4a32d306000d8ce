// Separable Gaussian blur on the GPU, with halving for large sigmas, and the
// per-pixel passes (inversion, tint, colour matrix) that filters chain after it.
#include "gfx/blur.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gfx/coverage_blur.hpp"
#include "gfx/mask_filter.hpp"
#include "util/error.hpp"

namespace gfx::detail {

namespace {

// Above this sigma the image is halved first: the kernel stays at most 25
// taps wide whatever the sigma.
constexpr float MAX_DIRECT_SIGMA = 4.0f;
constexpr int MAX_RADIUS = 12;  // ceil(3 × MAX_DIRECT_SIGMA)

const char* const PASS_VERTEX = R"(#version 450 core
void main() {
  vec2 v = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1)) * 2.0 - 1.0;
  gl_Position = vec4(v, 0.0, 1.0);
}
)";

// Shared by every pass: the source region (x, y, w, h) and its clamped
// fetch. T is the pixel type: vec4, or float for single-channel coverage,
// whose passes then do a quarter of the arithmetic.
const char* const PASS_COMMON = R"(
uniform sampler2D u_src;
uniform ivec4 u_rect;
out vec4 o_color;
T fetch(ivec2 i) { return texelFetch(u_src, u_rect.xy + clamp(i, ivec2(0), u_rect.zw - 1), 0) CHANNELS; }
)";

// RADIUS is defined per program: a fixed count of taps unrolls, where a loop
// bounded by a uniform costs the software rasteriser about twice as much.
const char* const BLUR_FS = R"(
uniform ivec2 u_dir;
uniform float u_weights[13];
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  T sum = u_weights[0] * fetch(p);
  for (int k = 1; k <= RADIUS; ++k) sum += u_weights[k] * (fetch(p + u_dir * k) + fetch(p - u_dir * k));
  o_color = vec4(sum);
}
)";

// FX and FY (1, 2 or 4) are defined per program, so the means unroll.
const char* const DOWN_FS = R"(
uniform ivec2 u_shift;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) * ivec2(FX, FY) + u_shift;
  T sum = T(0.0);
  for (int y = 0; y < FY; ++y)
    for (int x = 0; x < FX; ++x) sum += fetch(p + ivec2(x, y));
  o_color = vec4(sum / float(FX * FY));
}
)";

const char* const UP_FS = R"(
uniform vec2 u_scale;
uniform ivec2 u_shift;
void main() {
  vec2 c = (gl_FragCoord.xy + vec2(u_shift)) / u_scale - 0.5;
  vec2 f = floor(c);
  vec2 w = c - f;
  ivec2 i = ivec2(f);
  T top = mix(fetch(i), fetch(i + ivec2(1, 0)), w.x);
  T bottom = mix(fetch(i + ivec2(0, 1)), fetch(i + ivec2(1, 1)), w.x);
  o_color = vec4(mix(top, bottom, w.y));
}
)";

// The small picture read at a window position: texel coordinate = (window
// position + map.zw) × map.xy, bilinear between the four texels around it,
// clamped to the picture.
const char* const SCALED_READ = R"(
uniform sampler2D u_src;
uniform ivec2 u_size;
uniform vec4 u_map;
vec4 scaled_read() {
  vec2 c = (gl_FragCoord.xy + u_map.zw) * u_map.xy - 0.5;
  vec2 f = floor(c);
  vec2 w = c - f;
  ivec2 i = ivec2(f);
  ivec2 i0 = clamp(i, ivec2(0), u_size - 1), i1 = clamp(i + 1, ivec2(0), u_size - 1);
  vec4 top = mix(texelFetch(u_src, i0, 0), texelFetch(u_src, ivec2(i1.x, i0.y), 0), w.x);
  vec4 bottom = mix(texelFetch(u_src, ivec2(i0.x, i1.y), 0), texelFetch(u_src, i1, 0), w.x);
  return mix(top, bottom, w.y);
}
)";

// The upsampling pass drawn straight onto a target, from the window
// position (exact in floats: the scale is a power of two), with nothing
// blended but plain source-over (no tiling choices, no coverage, no general
// blend): about two thirds of the work of the same pixels through the
// general image shader. (The GPU's own bilinear filter is cheaper still but
// rounds differently: beyond the blur's tolerance.) On the software
// rasteriser this pass costs about four texel fetches a pixel, most of a
// blurred frame's work. Ways to fetch less were no faster there: the rows
// first into a float texture and then the columns (slower), the four texels
// packed into one integer texel (slower), and a compute pass writing a
// block of pixels from one fetch of four (its image stores cost what the
// fetches saved).
const char* const SCALED_FS = R"(
out vec4 o_color;
void main() { o_color = scaled_read(); }
)";

// The same picture read (and clamped) the same way, made opaque (its
// colours over black), times a blurred coverage read as the general draw
// reads it, replacing the target in proportion to the coverage: the general
// draw's fixed blend for an opaque source, whether replacing or source-over.
// No matrices, tiling choices or general blend: a feathered shape's blurred
// picture, drawn through its soft edge for the price of little more than
// the upsampling itself.
const char* const SCALED_COVERED_FS = R"(
layout(location = 0, index = 0) out vec4 o_color;
layout(location = 0, index = 1) out vec4 o_removed;
uniform sampler2D u_cover;
uniform ivec4 u_cover_place;
uniform vec4 u_cover_scale;
void main() {
  vec4 src = vec4(scaled_read().rgb, 1.0);
  float cov = COVER;
  o_color = src * cov;
  o_removed = vec4(cov);
}
)";

const char* const CUT_FS = R"(
uniform sampler2D u_shape;
uniform int u_inverse;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  float b = texelFetch(u_src, p, 0).r, s = texelFetch(u_shape, p, 0).r;
  o_color = vec4(u_inverse != 0 ? (1.0 - b) * s : b * (1.0 - s));
}
)";

const char* const POINT_FS = R"(
uniform int u_mode;
uniform mat4 u_matrix;
uniform vec4 u_vector;
uniform ivec2 u_shift;
void main() {
  vec4 c = fetch(ivec2(gl_FragCoord.xy) + u_shift);
  if (u_mode == 1) {
    o_color = vec4(1.0 - c.r);
  } else if (u_mode == 2) {
    o_color = u_vector * c.a;
  } else if (u_mode == 3) {
    vec3 rgb = c.a > 0.0 ? c.rgb / c.a : vec3(0.0);
    vec4 u = clamp(u_matrix * vec4(rgb, c.a) + u_vector, 0.0, 1.0);
    o_color = vec4(u.rgb * u.a, u.a);
  } else {
    o_color = c;
  }
}
)";

GLuint compile_stage(GLenum type, const std::string& text) {
  std::string log;
  const GLuint shader = compile_shader(type, text, log);
  if (shader == 0) quenvara::panic("Renderer filter program failed to build: " + log);
  return shader;
}

// The pass programs live in the context's program cache under keys no draw
// structure can make; locations: u_src, u_rect, then `names` in order.
// `single`: the pass reads and writes one channel (red).
const Program& pass_program(ContextCore& core, const std::string& name, const std::string& body,
                            std::initializer_list<const char*> names, bool single = false) {
  const std::string key = name + (single ? ":r" : ":rgba");
  auto found = core.programs.find(key);
  if (found != core.programs.end()) return found->second;
  const GLuint vs = compile_stage(GL_VERTEX_SHADER, PASS_VERTEX);
  const std::string types = single ? "#define T float\n#define CHANNELS .r\n" : "#define T vec4\n#define CHANNELS\n";
  const GLuint fs = compile_stage(GL_FRAGMENT_SHADER, "#version 450 core\n" + types + PASS_COMMON + body);
  Program program;
  program.id = link_program(vs, fs);
  if (program.id == 0) quenvara::panic("Renderer filter program failed to link: " + key);
  program.locations.push_back(glGetUniformLocation(program.id, "u_src"));
  program.locations.push_back(glGetUniformLocation(program.id, "u_rect"));
  for (const char* name : names) program.locations.push_back(glGetUniformLocation(program.id, name));
  return core.programs.emplace(key, std::move(program)).first->second;
}

// Runs `program` over each of dst_rects of dst (one target, so one scene
// of the software rasteriser's), reading `src` through the clamped region `rect`.
void run(ContextCore& core, const Program& program, const Texture& src, const IRect& rect, const Texture& dst,
         std::span<const IRect> dst_rects) {
  glBindTextureUnit(0, src.id());
  glBindSampler(0, core.sampler);
  glProgramUniform1i(program.id, program.locations[0], 0);
  glProgramUniform4i(program.id, program.locations[1], rect.left, rect.top, int(rect.width()), int(rect.height()));
  GLuint fbo = 0;
  glCreateFramebuffers(1, &fbo);
  glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, dst.id(), 0);
  glUseProgram(program.id);
  glBindVertexArray(core.vao);
  for (const IRect& dst_rect : dst_rects) {
    bind_draw_target(fbo, dst.width(), dst.height(), dst_rect);
    glDisablei(GL_BLEND, 0);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
}

void run(ContextCore& core, const Program& program, const Texture& src, const IRect& rect, const Texture& dst,
         const IRect& dst_rect) {
  run(core, program, src, rect, dst, std::span<const IRect>(&dst_rect, 1));
}

int radius_of(float sigma) {
  sigma = usable_blur_sigma(sigma);
  return sigma > 0 ? int(std::ceil(3.0f * sigma)) : 0;
}

// Colour blurs above the direct kernel's reach (a blurred frame, all four
// channels) halve until at most MAX_COLOUR_RESIDUAL remains: a quarter of
// the pixels and half the taps per halving, within 4/255 of the Gaussian.
// Coverage keeps the direct kernel's limit: its edges are seen sharply.
constexpr float MAX_COLOUR_RESIDUAL = 3.0f;

int halvings(float sigma, bool colour) {
  if (!(sigma > MAX_DIRECT_SIGMA)) return 0;
  const float limit = colour ? MAX_COLOUR_RESIDUAL : MAX_DIRECT_SIGMA;
  int n = 0;
  while (sigma > limit && n < 12) {
    sigma *= 0.5f;
    ++n;
  }
  return n;
}

// The halving (box means) and the bilinear way back up blur a little of
// their own: the kernel at the small size makes up only the rest.
float residual_sigma(float sigma, int n) {
  if (n == 0) return sigma;
  const float f = float(1 << n);
  const float added = (f * f - 1) / 12 + f * f / 6;
  return std::sqrt(std::max(sigma * sigma - added, 0.25f * f * f)) / f;
}

// A blur's last picture when only some of it is worked: the rest holds no
// picture (transparent black: a read that strays there covers rather than
// shows), not whatever the texture held before.
void clear_texture(const Texture& texture) {
  const GLuint zero[4] = {0, 0, 0, 0};
  glClearTexImage(texture.id(), 0, GL_RGBA, GL_UNSIGNED_BYTE, zero);
}

// One axis: a pass of the normalised Gaussian sampled at whole pixels,
// over `worked` of its result (all of it when empty; `clear`: the rest cleared).
TexturePtr blur_pass(ContextCore& core, const Texture& src, const IRect& rect, float sigma, bool vertical,
                     GLenum format, bool single, std::span<const IRect> worked = {}, bool clear = false) {
  const int radius = std::min(radius_of(sigma), MAX_RADIUS);
  float weights[MAX_RADIUS + 1] = {};
  float total = 0;
  for (int k = 0; k <= radius; ++k) {
    weights[k] = std::exp(-float(k * k) / (2 * sigma * sigma));
    total += k == 0 ? weights[k] : 2 * weights[k];
  }
  for (int k = 0; k <= radius; ++k) weights[k] /= total;
  TexturePtr out = core.create_texture(int(rect.width()), int(rect.height()), format, true);
  if (!out) return nullptr;
  const std::string key = "#blur" + std::to_string(radius);
  const std::string body = "\n#define RADIUS " + std::to_string(radius) + BLUR_FS;
  const Program& p = pass_program(core, key, body, {"u_dir", "u_weights"}, single);
  glProgramUniform2i(p.id, p.locations[2], vertical ? 0 : 1, vertical ? 1 : 0);
  glProgramUniform1fv(p.id, p.locations[3], MAX_RADIUS + 1, weights);
  if (clear) clear_texture(*out);
  if (worked.empty()) {
    run(core, p, src, rect, *out, IRect::from_wh(out->width(), out->height()));
  } else {
    run(core, p, src, rect, *out, worked);
  }
  return out;
}

}  // namespace

namespace {
thread_local float frame_sigma_cap = kMaxBlurSigma;
thread_local bool blurs_where_read_here = true;
}  // namespace

void set_blurs_where_read(bool enabled) { blurs_where_read_here = enabled; }
bool blurs_where_read() { return blurs_where_read_here; }

FrameSigmaCap::FrameSigmaCap(int width, int height) : previous_(frame_sigma_cap) {
  const float cap = std::max(float(int64_t(width) + height) / 16.0f, kMinFrameSigmaCap);
  frame_sigma_cap = std::min(previous_, cap);
}

FrameSigmaCap::~FrameSigmaCap() { frame_sigma_cap = previous_; }

float usable_blur_sigma(float sigma) {
  if (!(sigma >= kMinBlurSigma)) return 0;
  return std::min(sigma, frame_sigma_cap);
}

int blur_halvings(float sigma, bool colour) { return halvings(usable_blur_sigma(sigma), colour); }

namespace {

// The kernel of a blur_pass of the sigma left after n halvings (weights
// hold 13, zero past the radius), as blur_pass works it out.
int kernel_after(float sigma, int n, float& residual, float* weights) {
  residual = residual_sigma(sigma, n);
  const int radius = residual > 0 ? std::min(radius_of(residual), MAX_RADIUS) : 0;
  float total = 0;
  for (int k = 0; k <= MAX_RADIUS; ++k) weights[k] = 0;
  for (int k = 0; k <= radius; ++k) {
    weights[k] = std::exp(-float(k * k) / (2 * residual * residual));
    total += k == 0 ? weights[k] : 2 * weights[k];
  }
  for (int k = 0; k <= radius; ++k) weights[k] /= total;
  return radius;
}

}  // namespace

int coverage_blur_kernel(float sigma, float& residual, float* weights) {
  sigma = usable_blur_sigma(sigma);
  return kernel_after(sigma, halvings(sigma, false), residual, weights);
}

int colour_blur_kernel(float sigma, float& residual, float* weights) {
  sigma = usable_blur_sigma(sigma);
  return kernel_after(sigma, halvings(sigma, true), residual, weights);
}

int blur_reach(float sigma, bool colour) {
  sigma = usable_blur_sigma(sigma);
  const int n = halvings(sigma, colour);
  return radius_of(sigma) + (n > 0 ? 2 << n : 0);
}

}  // namespace gfx::detail

namespace gfx {

int MaskFilter::reach() const {
  // Unhalved, a pixel reads the kernel's taps around it. Halved n times
  // (f = 2^n), pixel q reads the small picture's texels i0 - taps to
  // i0 + 1 + taps, i0 = floor((q + 1/2) / f - 1/2), each the mean of f
  // pixels: at most f * taps + 3f/2 - 1 pixels either side of q.
  const float sigma = detail::usable_blur_sigma(sigma_);
  const int n = detail::blur_halvings(sigma, false);
  const int taps = std::min(detail::radius_of(detail::residual_sigma(sigma, n)), detail::MAX_RADIUS);
  if (n == 0) return taps;
  const int f = 1 << n;
  return f * taps + f + f / 2 - 1;
}

}  // namespace gfx

namespace gfx::detail {

namespace {

// floor(a / b) for b > 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && a < 0 ? 1 : 0); }

// A halving step: its factors and the size of what it makes.
struct HalvingStep {
  int fx, fy, w, h;
};

// The texels of a `size` picture within `reach` of `r` (clamped to the picture).
IRect grown_within(const IRect& r, int reach_x, int reach_y, const IRect& size) {
  IRect out{r.left - reach_x, r.top - reach_y, r.right + reach_x, r.bottom + reach_y};
  if (!out.intersect(size)) return {};
  return out;
}

// At most this many areas read: past it (or when they reach most of the
// picture anyway) every texel is worked.
constexpr size_t MAX_WANTED = 16;

// How blur_scaled goes about a blur: its halving steps, the kernel passes
// after them, and (asked for some reads only) what each pass works.
struct BlurPlan {
  std::vector<HalvingStep> steps;
  int nx = 0, ny = 0;
  int pad_x = 0, pad_y = 0;
  float lx = 0, ly = 0;  // the kernels' sigmas (0: no pass)
  int rx = 0, ry = 0;    // and their reach
  // Per area read, the texels each pass works: each halving step's
  // picture, then the pass across, then down. Empty: all of them.
  std::vector<std::vector<IRect>> chains;
};

// Sigmas as usable_blur_sigma leaves them. `all_past_most`: where the reads
// reach most of the last picture, one chain over every texel of each pass
// rather than none (the band threads' blur takes that; the passes then run
// over all of it as they would without reads).
BlurPlan plan_blur(const IRect& rect, float sigma_x, float sigma_y, bool single, std::span<const IRect> wanted,
                   bool all_past_most = false) {
  BlurPlan plan;
  plan.nx = halvings(sigma_x, !single);
  plan.ny = halvings(sigma_y, !single);
  const int nx = plan.nx, ny = plan.ny;
  const bool scaled = nx > 0 || ny > 0;
  if (scaled) {
    // The halved copies would blur the clamped edge with what lies inside:
    // the first halving reads the edge pixels repeated out to the blur's
    // reach, so the edge stays where it is at every size.
    plan.pad_x = nx > 0 ? blur_reach(sigma_x, !single) : 0;
    plan.pad_y = ny > 0 ? blur_reach(sigma_y, !single) : 0;
  }
  // Halve (2×2 means) until each sigma fits the direct kernel. Colour takes
  // two halvings of an axis at once where it can (4×4 means, the same
  // average without the rounded picture between): each pass costs a wait
  // for the rasteriser's threads, and the RGBA8 copy between is not needed.
  // Coverage keeps its 2×2 steps.
  std::vector<HalvingStep>& steps = plan.steps;
  {
    int64_t in_w = rect.width() + 2 * int64_t(plan.pad_x), in_h = rect.height() + 2 * int64_t(plan.pad_y);
    for (int done_x = 0, done_y = 0; done_x < nx || done_y < ny;) {
      const auto factor = [single](int left) { return left >= 2 && !single ? 4 : left >= 1 ? 2 : 1; };
      const int fx = factor(nx - done_x), fy = factor(ny - done_y);
      done_x += fx / 2;
      done_y += fy / 2;
      in_w = (in_w + fx - 1) / fx;
      in_h = (in_h + fy - 1) / fy;
      steps.push_back({fx, fy, int(in_w), int(in_h)});
    }
  }
  plan.lx = residual_sigma(sigma_x, nx);
  plan.ly = residual_sigma(sigma_y, ny);
  // The kernel passes' reach, as blur_pass takes it.
  plan.rx = plan.lx > 0 ? std::min(radius_of(plan.lx), MAX_RADIUS) : 0;
  plan.ry = plan.ly > 0 ? std::min(radius_of(plan.ly), MAX_RADIUS) : 0;

  // Read only within `wanted`: the small picture's texels those reads reach
  // (draw_scaled's bilinear sample), then back through each pass the texels
  // the next one reads. The passes work those alone, over the same texels
  // (the same bytes there); the rest of the last picture is cleared.
  if (!scaled || wanted.empty() || wanted.size() > MAX_WANTED || !blurs_where_read_here) return plan;
  const int fx = 1 << nx, fy = 1 << ny;
  const IRect small = IRect::from_wh(steps.back().w, steps.back().h);
  std::vector<std::vector<IRect>> chains;
  int64_t area = 0;
  for (const IRect& r : wanted) {
    if (r.is_empty()) continue;
    // Pixel x reads texels floor((x + shift + ½) / f − ½) and the one after.
    const auto first = [](int64_t x, int shift, int f) { return floor_div(2 * (x + shift) + 1 - f, 2 * int64_t(f)); };
    const int64_t left = first(r.left, plan.pad_x, fx), right = first(int64_t(r.right) - 1, plan.pad_x, fx) + 2;
    const int64_t top = first(r.top, plan.pad_y, fy), bottom = first(int64_t(r.bottom) - 1, plan.pad_y, fy) + 2;
    const auto clamp = [](int64_t v, int n) { return int32_t(std::clamp<int64_t>(v, 0, n)); };
    IRect texels{clamp(left, small.right), clamp(top, small.bottom), clamp(right, small.right),
                 clamp(bottom, small.bottom)};
    if (texels.is_empty()) continue;
    std::vector<IRect> chain(steps.size() + 2);
    chain[steps.size() + 1] = texels;
    chain[steps.size()] = grown_within(texels, 0, plan.ry, small);
    chain[steps.size() - 1] = grown_within(chain[steps.size()], plan.rx, 0, small);
    area += chain[steps.size() - 1].width() * chain[steps.size() - 1].height();
    for (size_t k = steps.size() - 1; k > 0; --k) {
      // Step k reads texels x·f to x·f + f − 1 of step k − 1's picture.
      const IRect before = IRect::from_wh(steps[k - 1].w, steps[k - 1].h);
      const IRect& r_k = chain[k];
      IRect read{r_k.left * steps[k].fx, r_k.top * steps[k].fy, r_k.right * steps[k].fx, r_k.bottom * steps[k].fy};
      if (!read.intersect(before)) read = {};
      chain[k - 1] = read;
    }
    chains.push_back(std::move(chain));
  }
  // Worth it only when the last halving's texels fall well short of all of them.
  if (chains.empty()) return plan;
  if (area * 10 < small.width() * small.height() * 9) {
    plan.chains = std::move(chains);
  } else if (all_past_most) {
    std::vector<IRect> all;
    for (const HalvingStep& step : steps) all.push_back(IRect::from_wh(step.w, step.h));
    all.push_back(small);
    all.push_back(small);
    plan.chains.push_back(std::move(all));
  }
  return plan;
}

// The texels pass `k` works over every chain (none empty).
std::vector<IRect> worked_by(const BlurPlan& plan, size_t k) {
  std::vector<IRect> out;
  for (const std::vector<IRect>& chain : plan.chains) {
    if (!chain[k].is_empty()) out.push_back(chain[k]);
  }
  return out;
}

thread_local bool read_blurs_on_cpu_here = true;

}  // namespace

void set_read_blurs_on_cpu(bool enabled) { read_blurs_on_cpu_here = enabled; }
bool read_blurs_on_cpu() { return read_blurs_on_cpu_here; }

std::optional<ColourBlurWork> colour_blur_work(int width, int height, float sigma, std::span<const IRect> wanted) {
  if (width <= 0 || height <= 0) return std::nullopt;
  sigma = usable_blur_sigma(sigma);
  const BlurPlan plan = plan_blur(IRect::from_wh(width, height), sigma, sigma, false, wanted, true);
  if (plan.chains.empty() || !(plan.lx > 0) || !(plan.ly > 0)) return std::nullopt;
  ColourBlurWork work;
  work.width = width;
  work.height = height;
  work.pad = plan.pad_x;
  for (const HalvingStep& step : plan.steps) work.factors.push_back(step.fx);
  float residual = 0;
  work.radius = kernel_after(sigma, plan.nx, residual, work.weights);
  work.out_width = plan.steps.back().w;
  work.out_height = plan.steps.back().h;
  for (const std::vector<IRect>& chain : plan.chains) {
    // A pass a chain would skip: the passes' own texels then.
    if (std::any_of(chain.begin(), chain.end(), [](const IRect& r) { return r.is_empty(); })) return std::nullopt;
  }
  work.chains = plan.chains;
  return work;
}

namespace {

// The small picture of a colour blur that `work` describes, worked out on
// the band threads (blur_colour_worked) from the region's pixels read back,
// and uploaded: on a software GL the halving and both kernel passes each
// wait for the rasteriser's threads, which costs more than reading back and
// blurring the few texels the reads reach. Null where it cannot be had (the
// passes then run).
TexturePtr colour_blur_on_cpu(ContextCore& core, const Texture& src, const IRect& rect, const ColourBlurWork& work) {
  if (src.format() != GL_RGBA8 || src.is_alpha()) return nullptr;
  const std::optional<std::vector<uint8_t>> small =
      blur_colour_worked(work, [&](const IRect& area, uint8_t* pixels) {
        const int w = int(area.width()), h = int(area.height());
        return read_texture_pixels(src, AlphaType::Premul, ImageInfo::make_rgba_premul(w, h), pixels, size_t(w) * 4,
                                   rect.left + area.left, rect.top + area.top);
      });
  if (!small) return nullptr;
  TexturePtr texture = core.create_upload_texture(work.out_width, work.out_height, GL_RGBA8);
  if (!texture) return nullptr;
  clear_gl_errors();
  reset_pixel_store();
  glTextureSubImage2D(texture->id(), 0, 0, 0, work.out_width, work.out_height, GL_RGBA, GL_UNSIGNED_BYTE,
                      small->data());
  if (glGetError() != GL_NO_ERROR) return nullptr;
  return texture;
}

}  // namespace

BlurredImage blur_scaled(ContextCore& core, const Texture& src, const IRect& rect, float sigma_x, float sigma_y,
                         GLenum out_format, std::span<const IRect> wanted) {
  if (!core.alive || rect.is_empty()) return {};
  core.make_current_if_needed();
  sigma_x = usable_blur_sigma(sigma_x);
  sigma_y = usable_blur_sigma(sigma_y);
  // Coverage (an R8 result) is blurred as one channel throughout. The
  // working copies are RGBA8 whatever the channels: the software rasteriser
  // reads that format several times faster than any other, and the rounding
  // of each stage stays within the blur's tolerance.
  const bool single = out_format == GL_R8;
  const GLenum wide = GL_RGBA8;
  const BlurPlan plan = plan_blur(rect, sigma_x, sigma_y, single, wanted);
  const std::vector<HalvingStep>& steps = plan.steps;
  const int nx = plan.nx, ny = plan.ny, pad_x = plan.pad_x, pad_y = plan.pad_y;
  const float lx = plan.lx, ly = plan.ly;
  const bool scaled = nx > 0 || ny > 0;
  const bool within = !plan.chains.empty();

  // Reads reaching most of the picture have the band threads blur all of it:
  // on the software rasteriser that still beats the passes' three waits.
  if (scaled && !wanted.empty() && !single && sigma_x == sigma_y && read_blurs_on_cpu_here) {
    const std::optional<ColourBlurWork> work =
        colour_blur_work(int(rect.width()), int(rect.height()), sigma_x, wanted);
    if (work) {
      TexturePtr texture = colour_blur_on_cpu(core, src, rect, *work);
      if (texture) return {std::move(texture), 1 << nx, 1 << ny, pad_x, pad_y};
    }
  }

  TexturePtr level;
  const Texture* current = &src;
  IRect region = rect;
  for (size_t step = 0; step < steps.size(); ++step) {
    const HalvingStep& k = steps[step];
    TexturePtr next = core.create_texture(k.w, k.h, wide, true);
    if (!next) return {};
    if (within && step + 1 == steps.size() && !(lx > 0) && !(ly > 0)) clear_texture(*next);
    const std::string factors = "#define FX " + std::to_string(k.fx) + "\n#define FY " + std::to_string(k.fy) + "\n";
    const Program& p = pass_program(core, "#down" + std::to_string(k.fx) + std::to_string(k.fy), factors + DOWN_FS,
                                    {"u_shift"}, single);
    glProgramUniform2i(p.id, p.locations[2], step == 0 ? -pad_x : 0, step == 0 ? -pad_y : 0);
    if (within) {
      run(core, p, *current, region, *next, worked_by(plan, step));
    } else {
      run(core, p, *current, region, *next, IRect::from_wh(k.w, k.h));
    }
    level = std::move(next);
    current = level.get();
    region = IRect::from_wh(k.w, k.h);
  }

  const GLenum pass_format = scaled ? wide : out_format;
  const std::span<const IRect> none;
  const std::vector<IRect> across = within ? worked_by(plan, steps.size()) : std::vector<IRect>();
  const std::vector<IRect> down = within ? worked_by(plan, steps.size() + 1) : std::vector<IRect>();
  TexturePtr result;
  if (lx > 0) {
    result = blur_pass(core, *current, region, lx, false, ly > 0 ? wide : pass_format, single,
                       within ? std::span<const IRect>(across) : none, within && !(ly > 0));
    if (!result) return {};
    current = result.get();
    region = IRect::from_wh(result->width(), result->height());
  }
  if (ly > 0) {
    TexturePtr v = blur_pass(core, *current, region, ly, true, pass_format, single,
                             within ? std::span<const IRect>(down) : none, within);
    if (!v) return {};
    result = std::move(v);
    current = result.get();
    region = IRect::from_wh(result->width(), result->height());
  }
  if (scaled) {
    return {result ? result : level, 1 << nx, 1 << ny, pad_x, pad_y};
  }
  if (!result) {
    // No blur at all: a plain copy in the asked format.
    result = core.create_texture(int(rect.width()), int(rect.height()), out_format, true);
    if (!result) return {};
    point_pass(core, src, {rect.left, rect.top}, *result, IRect::from_wh(result->width(), result->height()),
               PointOp::Copy);
  }
  return {result, 1, 1, 0, 0};
}

TexturePtr upsample(ContextCore& core, const BlurredImage& image, int width, int height, GLenum out_format) {
  if (!image.texture) return nullptr;
  if (image.scale_x == 1 && image.scale_y == 1) return image.texture;
  TexturePtr out = core.create_texture(width, height, out_format, true);
  if (!out) return nullptr;
  const bool single = out_format == GL_R8;
  const Program& p = pass_program(core, "#up", UP_FS, {"u_scale", "u_shift"}, single);
  glProgramUniform2f(p.id, p.locations[2], float(image.scale_x), float(image.scale_y));
  glProgramUniform2i(p.id, p.locations[3], image.shift_x, image.shift_y);
  run(core, p, *image.texture, IRect::from_wh(image.texture->width(), image.texture->height()), *out,
      IRect::from_wh(width, height));
  return out;
}

namespace {

// The program drawing a small picture scaled onto the target (its first
// uniforms u_src, u_map, u_size, then `more`), made once per key.
const Program& scaled_program(ContextCore& core, const std::string& key, const std::string& fragment,
                              std::initializer_list<const char*> more) {
  auto found = core.programs.find(key);
  if (found == core.programs.end()) {
    Program program;
    program.id =
        link_program(compile_stage(GL_VERTEX_SHADER, PASS_VERTEX), compile_stage(GL_FRAGMENT_SHADER, fragment));
    if (program.id == 0) quenvara::panic("Renderer filter program failed to link: " + key);
    for (const char* name : {"u_src", "u_map", "u_size"}) {
      program.locations.push_back(glGetUniformLocation(program.id, name));
    }
    for (const char* name : more) program.locations.push_back(glGetUniformLocation(program.id, name));
    found = core.programs.emplace(key, std::move(program)).first;
  }
  return found->second;
}

// Binds the small picture to unit 0 and sets where it lands: target pixel x
// (its centre at x + ½ in window coordinates) is picture pixel x − at.x,
// which reads texel coordinate (x − at.x + shift + ½) / scale.
void bind_scaled_picture(ContextCore& core, const Program& p, const BlurredImage& image, IPoint at) {
  const Texture& small = *image.texture;
  const float sx = float(image.scale_x), sy = float(image.scale_y);
  glProgramUniform1i(p.id, p.locations[0], 0);
  glProgramUniform4f(p.id, p.locations[1], 1.0f / sx, 1.0f / sy, float(image.shift_x - at.x),
                     float(image.shift_y - at.y));
  glProgramUniform2i(p.id, p.locations[2], small.width(), small.height());
  glBindTextureUnit(0, small.id());
  glBindSampler(0, core.sampler);
}

}  // namespace

bool draw_scaled(ContextCore& core, const BlurredImage& image, IPoint at, const RenderTarget& target,
                 const IRect& rect, bool source_over) {
  if (!core.alive || !image.texture || image.texture->id() == 0 || target.fbo() == 0) return false;
  IRect drawn = rect;
  if (!drawn.intersect(IRect::from_wh(target.width(), target.height()))) return true;
  core.make_current_if_needed();
  const Program& p =
      scaled_program(core, "#scaled", std::string("#version 450 core\n") + SCALED_READ + SCALED_FS, {});
  bind_scaled_picture(core, p, image, at);
  bind_draw_target(target.fbo(), target.width(), target.height(), drawn);
  if (source_over) {
    glEnablei(GL_BLEND, 0);
    glBlendEquation(GL_FUNC_ADD);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  } else {
    glDisablei(GL_BLEND, 0);
  }
  glUseProgram(p.id);
  glBindVertexArray(core.vao);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glDisablei(GL_BLEND, 0);
  return true;
}

bool draw_scaled_covered(ContextCore& core, const BlurredImage& image, IPoint at, const RenderTarget& target,
                         const IRect& rect, const BlurredImage& cover, IPoint cover_at) {
  const bool covered = cover.texture != nullptr;
  if (!core.alive || !image.texture || image.texture->id() == 0 || (covered && cover.texture->id() == 0) ||
      target.fbo() == 0) {
    return false;
  }
  IRect drawn = rect;
  if (!drawn.intersect(IRect::from_wh(target.width(), target.height()))) return true;
  core.make_current_if_needed();
  const bool cover_scaled = cover.scale_x != 1 || cover.scale_y != 1;
  const std::string key = !covered ? "#scaled_covered:1" : cover_scaled ? "#scaled_covered:B" : "#scaled_covered:b";
  const std::string read = !covered       ? "1.0"
                           : cover_scaled ? "gfx_blur_scaled(u_cover, u_cover_place, u_cover_scale)"
                                          : "gfx_blur_texel(u_cover, u_cover_place)";
  const Program& p = scaled_program(
      core, key,
      std::string("#version 450 core\n#define COVER ") + read + "\n" + GLSL_SAMPLING_HELPERS + SCALED_READ +
          SCALED_COVERED_FS,
      {"u_cover", "u_cover_place", "u_cover_scale"});
  bind_scaled_picture(core, p, image, at);
  if (covered) {
    const Texture& coverage = *cover.texture;
    glProgramUniform1i(p.id, p.locations[3], 1);
    glProgramUniform4i(p.id, p.locations[4], cover_at.x, cover_at.y, coverage.width(), coverage.height());
    glProgramUniform4f(p.id, p.locations[5], float(cover.scale_x), float(cover.scale_y), float(cover.shift_x),
                       float(cover.shift_y));
    glBindTextureUnit(1, coverage.id());
    glBindSampler(1, core.sampler);
  }
  bind_draw_target(target.fbo(), target.width(), target.height(), drawn);
  glEnablei(GL_BLEND, 0);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC1_COLOR);
  glUseProgram(p.id);
  glBindVertexArray(core.vao);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glDisablei(GL_BLEND, 0);
  return true;
}

TexturePtr blur_clamped(ContextCore& core, const Texture& src, const IRect& rect, float sigma_x, float sigma_y,
                        GLenum out_format) {
  return upsample(core, blur_scaled(core, src, rect, sigma_x, sigma_y, out_format), int(rect.width()),
                  int(rect.height()), out_format);
}

TexturePtr outer_cut(ContextCore& core, const Texture& blurred, const Texture& shape, bool inverse) {
  if (!core.alive) return nullptr;
  core.make_current_if_needed();
  TexturePtr out = core.create_texture(blurred.width(), blurred.height(), GL_R8, true);
  if (!out) return nullptr;
  const Program& p = pass_program(core, "#cut", CUT_FS, {"u_shape", "u_inverse"}, true);
  glBindTextureUnit(1, shape.id());
  glBindSampler(1, core.sampler);
  glProgramUniform1i(p.id, p.locations[2], 1);
  glProgramUniform1i(p.id, p.locations[3], inverse ? 1 : 0);
  run(core, p, blurred, IRect::from_wh(blurred.width(), blurred.height()), *out, IRect::from_wh(out->width(), out->height()));
  return out;
}

void point_pass(ContextCore& core, const Texture& src, IPoint src_offset, const Texture& dst, const IRect& dst_rect,
                PointOp op, const float* params) {
  if (!core.alive || dst_rect.is_empty()) return;
  core.make_current_if_needed();
  const Program& p = pass_program(core, "#point", POINT_FS, {"u_mode", "u_matrix", "u_vector", "u_shift"});
  glProgramUniform1i(p.id, p.locations[2], int(op));
  float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float vector[4] = {0, 0, 0, 0};
  if (op == PointOp::Tint) {
    for (int i = 0; i < 4; ++i) vector[i] = params[i];
  } else if (op == PointOp::ColorMatrix) {
    for (int row = 0; row < 4; ++row) {
      for (int col = 0; col < 4; ++col) matrix[col * 4 + row] = params[row * 5 + col];
      vector[row] = params[row * 5 + 4];
    }
  }
  glProgramUniformMatrix4fv(p.id, p.locations[3], 1, GL_FALSE, matrix);
  glProgramUniform4fv(p.id, p.locations[4], 1, vector);
  glProgramUniform2i(p.id, p.locations[5], src_offset.x, src_offset.y);
  run(core, p, src, IRect::from_wh(src.width(), src.height()), dst, dst_rect);
}

}  // namespace gfx::detail
