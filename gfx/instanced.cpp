// Canvas::draw_circles and draw_triangles: all shapes of a call in one draw
// (triangles and outlines instanced, circles six vertices each reading their
// shape by vertex index), their coverage worked out per pixel in the shader.
#include "gfx/instanced.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "gfx/canvas.hpp"
#include "gfx/canvas_internal.hpp"
#include "gfx/gpu.hpp"
#include "gfx/mesh_raster.hpp"
#include "gfx/raster.hpp"
#include "util/error.hpp"

namespace gfx {

namespace {

// One shape as the shaders read it (std430: four 16-byte members).
struct GpuShape {
  float geometry[8];  // circle: device centre x, y, radius; triangle: a, b, c (counter-clockwise)
  float color[4];     // premultiplied
  int32_t box[4];     // target pixels left, top, right, bottom
};
static_assert(sizeof(GpuShape) == 64);

// One triangle's outline as the outline shader reads it (std430). Each
// plane is (nx, ny, c, on): a point q lies inside where nx·qx + ny·qy + c
// >= 0, the normal of unit length, so the value is q's distance from the
// line. Planes 0..2 are the sides moved out by half the width, 3..5 the cuts
// of bevelled corners, 6..8 the sides moved in (the hole inside the
// outline; off when the hole is empty).
struct GpuOutline {
  float planes[9][4];
  float corners[4];  // a.x, a.y, b.x, b.y
  float corner_c[4]; // c.x, c.y, half width, 1 for round joins
  float color[4];    // premultiplied
  int32_t box[4];    // target pixels left, top, right, bottom
  // What is drawn: the band between the triangle grown and shrunk (about
  // its inscribed circle's centre) by half the width and a pixel, outer
  // corners 0..2 then inner 0..2 (device pixels); or, when `use_box` is
  // set (sharp corners reach far), the box.
  float ring[12];
  float use_box[4];
};
static_assert(sizeof(GpuOutline) == 272);

// Shapes per draw: bounds the buffer made for one draw (4 MB).
constexpr size_t kShapesPerDraw = 65536;

// Blend modes drawn with fixed-function blending, as the main pipeline
// does: GL source factor, and the share of the destination removed.
struct ShapeBlend {
  GLenum src_factor;
  const char* removed;
};

bool shape_blend(BlendMode mode, ShapeBlend& out) {
  switch (mode) {
    case BlendMode::SrcOver: out = {GL_ONE, "vec4(cov * src.a)"}; return true;
    case BlendMode::Src: out = {GL_ONE, "vec4(cov)"}; return true;
    case BlendMode::DstOut: out = {GL_ZERO, "vec4(cov * src.a)"}; return true;
    case BlendMode::Clear: out = {GL_ZERO, "vec4(cov)"}; return true;
    default: return false;
  }
}

const char* const SHAPES_VERTEX = R"(#version 450 core
struct Shape { vec4 geometry; vec4 geometry2; vec4 color; ivec4 box; };
layout(std430, binding = 0) readonly buffer Shapes { Shape shapes[]; };
uniform vec2 u_target_size;
uniform vec2 u_origin;
flat out vec4 v_geometry;
flat out vec4 v_geometry2;
flat out vec4 v_color;
#ifdef TRIANGLES
// Per side (a to b, b to c, c to a): its direction, the larger and smaller
// of its components' sizes and the reciprocals half_plane divides by; and
// how far each pair of sides faces each other. Worked out once a triangle
// instead of once a pixel.
flat out vec4 v_dirs;   // a to b, b to c
flat out vec4 v_dir_c;  // c to a, 0, 0
flat out vec3 v_large, v_small, v_inv_2ls, v_inv_large, v_facing;
#endif
void main() {
#ifdef TRIANGLES
  Shape c = shapes[gl_InstanceID];
#else
  // Circles are drawn without instancing, six vertices each (a CPU
  // renderer runs its whole vertex pipeline once per instance).
  Shape c = shapes[gl_VertexID / 6];
#endif
  vec2 corner;
#ifdef TRIANGLES
  {
    vec2 na = normalize(c.geometry.zw - c.geometry.xy), nb = normalize(c.geometry2.xy - c.geometry.zw);
    vec2 nc = normalize(c.geometry.xy - c.geometry2.xy);
    v_dirs = vec4(na, nb);
    v_dir_c = vec4(nc, 0.0, 0.0);
    vec3 ax = abs(vec3(na.x, nb.x, nc.x)), ay = abs(vec3(na.y, nb.y, nc.y));
    v_large = max(ax, ay);
    v_small = min(ax, ay);
    v_inv_2ls = 1.0 / (2.0 * v_large * v_small);
    v_inv_large = 1.0 / v_large;
    v_facing = vec3(-dot(na, nb), -dot(nb, nc), -dot(nc, na));
  }
  // Six vertices an instance. Mostly the triangle grown by a pixel on every
  // side, its corners moved out along both sides' normals, and an empty
  // second triangle: the grown triangle holds every pixel the triangle
  // touches, and the fragment works out how much it does. A triangle with a
  // sharp corner (whose grown corner would lie far out) takes its box
  // instead, as two triangles.
  vec2 p[3] = vec2[3](c.geometry.xy, c.geometry.zw, c.geometry2.xy);
  float sharpest = 2.0;
  vec2 grown[3];
  for (int i = 0; i < 3; ++i) {
    vec2 v = p[i], before = p[(i + 2) % 3], after = p[(i + 1) % 3];
    vec2 d1 = normalize(v - before), d2 = normalize(after - v);
    vec2 n1 = vec2(d1.y, -d1.x), n2 = vec2(d2.y, -d2.x);
    float turn = 1.0 + dot(n1, n2);
    sharpest = min(sharpest, turn);
    grown[i] = v - u_origin + (n1 + n2) / max(turn, 1e-6);
  }
  int k = gl_VertexID;
  if (sharpest >= 0.125) {
    corner = k < 3 ? grown[k] : grown[0];
  } else {
    const int xs[6] = int[6](0, 1, 0, 1, 1, 0);
    const int ys[6] = int[6](0, 0, 1, 0, 1, 1);
    corner = vec2(xs[k] != 0 ? c.box.z : c.box.x, ys[k] != 0 ? c.box.w : c.box.y);
  }
#else
  // The box as two triangles: corners 0 1 2 and 2 1 3 (bit 0 right, bit 1 bottom).
  const int corners[6] = int[6](0, 1, 2, 2, 1, 3);
  int v = corners[gl_VertexID % 6];
  corner = vec2((v & 1) != 0 ? c.box.z : c.box.x, (v & 2) != 0 ? c.box.w : c.box.y);
#endif
  gl_Position = vec4(corner / u_target_size * 2.0 - 1.0, 0.0, 1.0);
  v_geometry = c.geometry;
  v_geometry2 = c.geometry2;
  v_color = c.color;
}
)";

// An outline is drawn as the band between its outer and inner triangles
// (a strip of eight vertices), or as its box.
const char* const OUTLINES_VERTEX = R"(#version 450 core
struct Outline { vec4 planes[9]; vec4 corners; vec4 corner_c; vec4 color; ivec4 box; vec4 ring[3]; vec4 use_box; };
layout(std430, binding = 0) readonly buffer Outlines { Outline outlines[]; };
uniform vec2 u_target_size;
uniform vec2 u_origin;
flat out vec4 v_planes[9];
flat out vec4 v_corners;
flat out vec4 v_corner_c;
flat out vec4 v_color;
void main() {
  int k = gl_VertexID;
  // Handed to the fragments once per primitive: reading the buffer per
  // pixel costs far more on a CPU renderer.
  for (int i = 0; i < 9; ++i) v_planes[i] = outlines[gl_InstanceID].planes[i];
  v_corners = outlines[gl_InstanceID].corners;
  v_corner_c = outlines[gl_InstanceID].corner_c;
  v_color = outlines[gl_InstanceID].color;
  vec2 corner;
  if (outlines[gl_InstanceID].use_box.x != 0.0) {
    ivec4 box = outlines[gl_InstanceID].box;
    int c = min(k, 3);
    corner = vec2((c & 1) != 0 ? box.z : box.x, (c & 2) != 0 ? box.w : box.y);
  } else {
    // outer 0, inner 0, outer 1, inner 1, outer 2, inner 2, outer 0, inner 0
    int at = ((k >> 1) % 3) + ((k & 1) != 0 ? 3 : 0);
    vec4 r = outlines[gl_InstanceID].ring[at >> 1];
    corner = ((at & 1) != 0 ? r.zw : r.xy) - u_origin;
  }
  gl_Position = vec4(corner / u_target_size * 2.0 - 1.0, 0.0, 1.0);
}
)";

// The area of the pixel [p0, p1] (relative to the centre) inside the circle.
// Pixels wholly inside or outside answer at once. At the edge the circle is
// met as a function of one axis, the one along which its edge runs flatter
// through the pixel (slope at most about 1), and integrated over eight
// columns, each with its exact height: within 3/255 of the true area.
const char* const CIRCLE_COVERAGE = R"(
float circle_coverage(vec2 p0, vec2 p1, float r) {
  vec2 c = (p0 + p1) * 0.5;
  float d = length(c);
  if (d + 0.7072 <= r) return 1.0;
  if (d - 0.7072 >= r) return 0.0;
  if (abs(c.x) > abs(c.y)) { p0 = p0.yx; p1 = p1.yx; }
  float a = max(p0.x, -r), b = min(p1.x, r);
  if (!(b > a)) return 0.0;
  float w = (b - a) / 8.0;
  float s = 0.0;
  for (int i = 0; i < 8; ++i) {
    float x = a + (float(i) + 0.5) * w;
    float h = sqrt(max((r - x) * (r + x), 0.0));
    s += max(min(h, p1.y) - max(-h, p0.y), 0.0);
  }
  return clamp(s * w, 0.0, 1.0);
}
)";

// circle_coverage without its early answers, for the circles' own program: a
// CPU renderer runs every instruction whatever the branches, so there the
// checks were only more work. A pixel wholly inside or outside comes out of
// the columns as its whole area or none (within float rounding, far below
// the 8-bit step the coverage is rounded to).
const char* const CIRCLE_COVERAGE_STRAIGHT = R"(
float circle_area(vec2 p0, vec2 p1, float r) {
  vec2 c = p0 + p1;
  bool turn = abs(c.x) > abs(c.y);
  p0 = turn ? p0.yx : p0;
  p1 = turn ? p1.yx : p1;
  float a = max(p0.x, -r), b = min(p1.x, r);
  float w = (b - a) * 0.125;
  float s = 0.0;
  for (int i = 0; i < 8; ++i) {
    float x = a + (float(i) + 0.5) * w;
    float h = sqrt(max((r - x) * (r + x), 0.0));
    s += max(min(h, p1.y) - max(-h, p0.y), 0.0);
  }
  return clamp(s * w, 0.0, 1.0);
}
)";

// The area of the pixel with corner p0 inside the counter-clockwise triangle
// a, b, c, as the product of what each side leaves of it. Where one side
// crosses the pixel that is exact: a closed form of the side's distance
// from the pixel's centre and its slope (two triangles sharing the side add
// up to the whole pixel). Where two sides cross it (at a corner, or across a
// sliver) the area is estimated from the two shares, within about a quarter
// of the pixel; cutting the square by the sides there cost five times the
// whole mesh on a CPU renderer. Corners are taken relative to the pixel, so float
// rounding stays far below a level.
const char* const TRIANGLE_COVERAGE = R"(
float side(vec2 u, vec2 v, vec2 p) { vec2 d = v - u; return d.x * (p.y - u.y) - d.y * (p.x - u.x); }
// The share of the unit square on the inner side of a line at distance d
// from its centre, n the line's unit direction.
float half_plane(float d, vec2 n) {
  float a = max(abs(n.x), abs(n.y)), b = min(abs(n.x), abs(n.y));
  float u = d + (a + b) * 0.5;
  if (u <= 0.0) return 0.0;
  if (u >= a + b) return 1.0;
  if (u < b) return u * u / (2.0 * a * b);
  if (u <= a) return (u - 0.5 * b) / a;
  float v = a + b - u;
  return 1.0 - v * v / (2.0 * a * b);
}
float triangle_coverage(vec2 p0, vec2 a, vec2 b, vec2 c) {
  a -= p0; b -= p0; c -= p0;
  vec2 m = vec2(0.5);
  vec2 na = normalize(b - a), nb = normalize(c - b), nc = normalize(a - c);
  float ca = half_plane(side(a, a + na, m), na);
  float cb = half_plane(side(b, b + nb, m), nb);
  float cc = half_plane(side(c, c + nc, m), nc);
  // Two sides across one pixel: the product for sides at right angles, the
  // overlap of two strips (ca + cb - 1) for sides facing each other, as
  // along a sliver; in between, between the two (the true area lies in
  // [ca + cb - 1, min(ca, cb)], and so does every such mix).
  float pair = 0.0;
  float lowest = 1.0;
  if (ca < 1.0 && cb < 1.0) { pair = max(-dot(na, nb), pair); lowest = max(ca + cb - 1.0, 0.0); }
  if (cb < 1.0 && cc < 1.0) { pair = max(-dot(nb, nc), pair); lowest = max(cb + cc - 1.0, 0.0); }
  if (cc < 1.0 && ca < 1.0) { pair = max(-dot(nc, na), pair); lowest = max(cc + ca - 1.0, 0.0); }
  float product = ca * cb * cc;
  return mix(product, min(product, lowest), pair);
}
)";

// triangle_coverage with what depends only on the triangle worked out in
// the vertex stage (the sides' directions, their half_plane constants and
// facing): the same arithmetic per pixel less three normalisations, and
// multiplying by reciprocals where it divided (equal up to float rounding).
const char* const TRIANGLE_COVERAGE_PER_SIDE = R"(
flat in vec4 v_dirs;
flat in vec4 v_dir_c;
flat in vec3 v_large, v_small, v_inv_2ls, v_inv_large, v_facing;
float half_plane_of(float d, float a, float b, float inv_2ab, float inv_a) {
  float u = d + (a + b) * 0.5;
  if (u <= 0.0) return 0.0;
  if (u >= a + b) return 1.0;
  if (u < b) return u * u * inv_2ab;
  if (u <= a) return (u - 0.5 * b) * inv_a;
  float v = a + b - u;
  return 1.0 - v * v * inv_2ab;
}
float triangle_coverage_per_side(vec2 p0, vec2 a, vec2 b, vec2 c) {
  a -= p0; b -= p0; c -= p0;
  vec2 m = vec2(0.5);
  vec2 na = v_dirs.xy, nb = v_dirs.zw, nc = v_dir_c.xy;
  float ca = half_plane_of(side(a, a + na, m), v_large.x, v_small.x, v_inv_2ls.x, v_inv_large.x);
  float cb = half_plane_of(side(b, b + nb, m), v_large.y, v_small.y, v_inv_2ls.y, v_inv_large.y);
  float cc = half_plane_of(side(c, c + nc, m), v_large.z, v_small.z, v_inv_2ls.z, v_inv_large.z);
  float pair = 0.0;
  float lowest = 1.0;
  if (ca < 1.0 && cb < 1.0) { pair = max(v_facing.x, pair); lowest = max(ca + cb - 1.0, 0.0); }
  if (cb < 1.0 && cc < 1.0) { pair = max(v_facing.y, pair); lowest = max(cb + cc - 1.0, 0.0); }
  if (cc < 1.0 && ca < 1.0) { pair = max(v_facing.z, pair); lowest = max(cc + ca - 1.0, 0.0); }
  float product = ca * cb * cc;
  return mix(product, min(product, lowest), pair);
}
)";

// The outline's coverage: what the outer shape (the triangle grown by half
// the width, corners mitred, bevelled or round) covers of the pixel less
// what the hole covers. Both are convex: each plane's share of the pixel
// (exact where one line crosses it), multiplied, with two lines across one
// pixel estimated (see shares_coverage). A round corner (the pixel's centre
// nearer to the corner than to either side) is the disc about the corner.
// One shape per outline, so no seams show between its pieces; outlines
// blend one after another, as stroking them one by one does.
const char* const OUTLINE_COVERAGE = R"(
flat in vec4 v_planes[9];
flat in vec4 v_corners;
flat in vec4 v_corner_c;
// Coverage of a convex shape, plane by plane: the product of each plane's
// share, and the two smallest shares with their normals. Two lines across
// one pixel are then estimated between the product (lines at right angles)
// and the overlap of two strips (lines facing each other, as at a sharp
// tip) or the smaller share (lines turned alike). Scalars only: arrays
// indexed per pixel cost a CPU renderer dearly.
struct Shares { float product; float c1; vec2 n1; float c2; vec2 n2; };
Shares no_shares() { return Shares(1.0, 1.0, vec2(0.0), 1.0, vec2(0.0)); }
void add_plane(inout Shares s, vec4 pl, vec2 q) {
  if (pl.w == 0.0) return;
  float c = half_plane(dot(pl.xy, q) + pl.z, pl.xy);
  s.product *= c;
  if (c < s.c1) { s.c2 = s.c1; s.n2 = s.n1; s.c1 = c; s.n1 = pl.xy; }
  else if (c < s.c2) { s.c2 = c; s.n2 = pl.xy; }
}
float shares_coverage(Shares s) {
  if (s.product <= 0.0 || s.c2 >= 1.0) return s.product;
  float facing = dot(s.n1, s.n2);
  // Lines turned the same way (a blunt corner, a bevel) keep about the
  // smaller share; lines facing each other about the strips' overlap.
  return facing >= 0.0 ? mix(s.product, min(s.c1, s.c2), facing)
                       : mix(s.product, min(s.product, max(s.c1 + s.c2 - 1.0, 0.0)), -facing);
}
float hole_coverage(vec2 q) {
  Shares s = no_shares();
  add_plane(s, v_planes[6], q); add_plane(s, v_planes[7], q); add_plane(s, v_planes[8], q);
  return shares_coverage(s);
}
float outer_coverage(vec2 q) {
  Shares s = no_shares();
  add_plane(s, v_planes[0], q); add_plane(s, v_planes[1], q); add_plane(s, v_planes[2], q);
  add_plane(s, v_planes[3], q); add_plane(s, v_planes[4], q); add_plane(s, v_planes[5], q);
  return shares_coverage(s);
}
float outline_coverage(vec2 q) {
  float hole = 0.0;
  if (v_planes[6].w != 0.0) {
    hole = hole_coverage(q);
    if (hole >= 1.0) return 0.0;
  }
  vec4 corner_c = v_corner_c;
  float outer = -1.0;
  if (corner_c.w != 0.0) {
    vec4 corners = v_corners;
    vec2 v[3] = vec2[3](corners.xy, corners.zw, corner_c.xy);
    for (int i = 0; i < 3; ++i) {
      vec2 before = v[(i + 2) % 3], after = v[(i + 1) % 3];
      if (dot(q - v[i], v[i] - before) > 0.0 && dot(q - v[i], after - v[i]) < 0.0) {
        vec2 p0 = floor(q) - v[i];
        outer = circle_coverage(p0, p0 + 1.0, corner_c.z);
      }
    }
  }
  if (outer < 0.0) outer = outer_coverage(q);
  return clamp(outer - hole, 0.0, 1.0);
}
)";

enum class Shape { Circle, Triangle, Outline };

const detail::Program& shapes_program(detail::ContextCore& core, Shape shape, BlendMode mode, bool clip) {
  std::string key = std::string(shape == Shape::Circle     ? "instanced-circles|b"
                                : shape == Shape::Triangle ? "instanced-triangles|b"
                                                           : "instanced-outlines|b") +
                    std::to_string(int(mode)) + (clip ? "|c" : "|-");
  auto found = core.programs.find(key);
  if (found != core.programs.end()) return found->second;
  ShapeBlend blend{};
  shape_blend(mode, blend);
  std::string fs = "#version 450 core\n";
  fs += "layout(location = 0, index = 0) out vec4 o_color;\n";
  fs += "layout(location = 0, index = 1) out vec4 o_removed;\n";
  fs += "uniform vec2 u_origin;\nuniform int u_anti_alias;\n";
  if (clip) fs += "uniform sampler2D u_clip;\nuniform ivec2 u_clip_origin;\n";
  if (shape == Shape::Outline) {
    fs += "flat in vec4 v_color;\n";
  } else {
    fs += "flat in vec4 v_geometry;\nflat in vec4 v_geometry2;\nflat in vec4 v_color;\n";
  }
  if (shape == Shape::Outline) {
    fs += CIRCLE_COVERAGE;
    fs += TRIANGLE_COVERAGE;
    fs += OUTLINE_COVERAGE;
    fs += "void main() {\n";
    fs += "  vec2 q = floor(gl_FragCoord.xy) + u_origin + 0.5;\n";
    fs += "  float cov = outline_coverage(q);\n";
  } else if (shape == Shape::Circle) {
    fs += CIRCLE_COVERAGE_STRAIGHT;
    fs += "void main() {\n";
    fs += "  vec2 p0 = floor(gl_FragCoord.xy) + u_origin - v_geometry.xy;\n";
    fs += "  float r = v_geometry.z;\n";
    fs += "  float cov = u_anti_alias != 0 ? circle_area(p0, p0 + 1.0, r) : (length(p0 + 0.5) < r ? 1.0 : 0.0);\n";
  } else {
    fs += TRIANGLE_COVERAGE;
    fs += TRIANGLE_COVERAGE_PER_SIDE;
    fs += "void main() {\n";
    fs += "  vec2 p0 = floor(gl_FragCoord.xy) + u_origin;\n";
    fs += "  vec2 a = v_geometry.xy, b = v_geometry.zw, c = v_geometry2.xy;\n";
    fs += "  vec2 q = p0 + 0.5;\n";
    // Without anti-aliasing a pixel is covered when its centre is inside
    // (on a side counts, so triangles that share it leave no gap).
    fs += "  float cov = u_anti_alias != 0 ? triangle_coverage_per_side(p0, a, b, c)\n";
    fs += "      : (side(a, b, q) >= 0.0 && side(b, c, q) >= 0.0 && side(c, a, q) >= 0.0 ? 1.0 : 0.0);\n";
  }
  if (clip) {
    fs += "  ivec2 m = ivec2(floor(gl_FragCoord.xy + u_origin)) - u_clip_origin;\n";
    fs += "  ivec2 size = textureSize(u_clip, 0);\n";
    fs += "  cov *= all(greaterThanEqual(m, ivec2(0))) && all(lessThan(m, size)) ? texelFetch(u_clip, m, 0).r : 0.0;\n";
  }
  // Coverage in 8-bit steps, as a coverage mask holds it: blending then
  // rounds as it does for every other draw (a colour over itself stays put).
  fs += "  cov = round(cov * 255.0) / 255.0;\n";
  fs += "  vec4 src = v_color;\n";
  fs += "  o_color = src * cov;\n";
  fs += std::string("  o_removed = ") + blend.removed + ";\n}\n";

  const auto compile = [](GLenum type, const std::string& text) {
    std::string log;
    const GLuint shader = detail::compile_shader(type, text, log);
    if (shader == 0) quenvara::panic("Renderer shape program failed to build: " + log);
    return shader;
  };
  const std::string vs_text =
      shape == Shape::Outline
          ? std::string(OUTLINES_VERTEX)
          : std::string(SHAPES_VERTEX).replace(std::string(SHAPES_VERTEX).find('\n') + 1, 0,
                                               shape == Shape::Triangle ? "#define TRIANGLES 1\n" : "");
  const GLuint vs = compile(GL_VERTEX_SHADER, vs_text);
  const GLuint fsh = compile(GL_FRAGMENT_SHADER, fs);
  detail::Program program;
  program.id = detail::link_program(vs, fsh);
  if (program.id == 0) quenvara::panic("Renderer shape program failed to link: " + key);
  for (const char* name : {"u_target_size", "u_origin", "u_anti_alias", "u_clip", "u_clip_origin"}) {
    program.locations.push_back(glGetUniformLocation(program.id, name));
  }
  return core.programs.emplace(key, std::move(program)).first->second;
}

// Submits the shapes in instanced draws of at most 4 MB of shapes each.
template <class Gpu>
void draw_shapes(const detail::DrawOp& op, std::span<const Gpu> all, const detail::Program& program,
                 const ShapeBlend& blend, bool anti_alias, bool triangles) {
  detail::ContextCore& core = *op.target->core();
  constexpr size_t per_draw = kShapesPerDraw * sizeof(GpuShape) / sizeof(Gpu);
  for (size_t begin = 0; begin < all.size(); begin += per_draw) {
    const std::span<const Gpu> batch = all.subspan(begin, std::min(per_draw, all.size() - begin));
    core.make_current_if_needed();
    detail::clear_gl_errors();
    GLuint buffer = 0;
    glCreateBuffers(1, &buffer);
    glNamedBufferStorage(buffer, GLsizeiptr(batch.size_bytes()), batch.data(), 0);
    if (buffer == 0 || glGetError() != GL_NO_ERROR) {
      // The draw is dropped: counted, so the painter that asked for it fails.
      ++core.failed_allocations;
      if (buffer != 0) glDeleteBuffers(1, &buffer);
      return;
    }
    glProgramUniform2f(program.id, program.locations[0], float(op.target->width()), float(op.target->height()));
    glProgramUniform2f(program.id, program.locations[1], float(op.origin.x), float(op.origin.y));
    glProgramUniform1i(program.id, program.locations[2], anti_alias ? 1 : 0);
    if (op.coverage.clip != nullptr) {
      glBindTextureUnit(0, op.coverage.clip->id());
      glBindSampler(0, core.sampler);
      glProgramUniform1i(program.id, program.locations[3], 0);
      glProgramUniform2i(program.id, program.locations[4], op.coverage.clip_origin.x, op.coverage.clip_origin.y);
    }
    detail::bind_draw_target(op.target->fbo(), op.target->width(), op.target->height(), op.scissor);
    glUseProgram(program.id);
    glBindVertexArray(core.vao);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
    glEnablei(GL_BLEND, 0);
    glBlendEquation(GL_FUNC_ADD);
    glBlendFunc(blend.src_factor, GL_ONE_MINUS_SRC1_COLOR);
    // Primitives blend in the order they are given: shape by shape.
    if constexpr (std::is_same_v<Gpu, GpuOutline>) {
      glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 8, GLsizei(batch.size()));
    } else if (triangles) {
      glDrawArraysInstanced(GL_TRIANGLES, 0, 6, GLsizei(batch.size()));
    } else {
      glDrawArrays(GL_TRIANGLES, 0, GLsizei(6 * batch.size()));
    }
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, 0);
    glDeleteBuffers(1, &buffer);
  }
}

// Whether one instanced draw can paint under this transform with this paint:
// the canvas is only moved, no filters or blenders, and the blend is one the
// shapes program has (then in `blend`).
bool one_draw_can_paint(const Matrix& m, const Paint& paint, ShapeBlend& blend) {
  return m.sx == 1 && m.sy == 1 && m.kx == 0 && m.ky == 0 && std::isfinite(m.tx) && std::isfinite(m.ty) &&
         !paint.mask_filter() && !paint.image_filter() && !paint.blender() && shape_blend(paint.blend_mode(), blend);
}

}  // namespace

void Canvas::draw_circles(std::span<const CircleInstance> circles, const Paint& paint) {
  const Matrix& m = total_matrix();
  ShapeBlend blend{};
  const bool plain = one_draw_can_paint(m, paint, blend);
  if (!plain) {
    // What the one draw cannot do (a turned or scaled canvas, filters,
    // blenders, other blend modes) takes the general path, circle by circle.
    Paint each = paint;
    for (const CircleInstance& c : circles) {
      if (c.box.is_empty()) continue;
      save();
      // The box is in device pixels, whatever the transform.
      const Matrix local = total_matrix();
      reset_matrix();
      clip_rect(Rect::from_irect(c.box), ClipOp::Intersect, false);
      set_matrix(local);
      each.set_color(c.color);
      each.set_alpha_f(paint.alpha_f() * float(color_get_a(c.color)) / 255.0f);
      draw_circle(c.x, c.y, c.radius, each);
      restore();
    }
    return;
  }
  detail::DrawOp op;
  IRect area;
  if (!prepare(op, area)) return;
  const float alpha = std::isnan(paint.alpha_f()) ? 0.0f : std::clamp(paint.alpha_f(), 0.0f, 1.0f);
  std::vector<GpuShape> shapes;
  shapes.reserve(std::min(circles.size(), kShapesPerDraw));
  for (const CircleInstance& c : circles) {
    const float x = c.x + m.tx, y = c.y + m.ty, r = c.radius;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(r) || !(r > 0)) continue;
    // The pixels the circle can touch, cut to its box and the clip.
    IRect box = Rect::from_ltrb(x - r, y - r, x + r, y + r).round_out();
    if (!box.intersect(c.box) || !box.intersect(area)) continue;
    const Color4f colour = Color4f::from_color(c.color);
    const float a = colour.a * alpha;
    shapes.push_back({{x, y, r, 0, 0, 0, 0, 0},
                      {colour.r * a, colour.g * a, colour.b * a, a},
                      {box.left - op.origin.x, box.top - op.origin.y, box.right - op.origin.x, box.bottom - op.origin.y}});
  }
  draw_shapes<GpuShape>(op, shapes,
                        shapes_program(*op.target->core(), Shape::Circle, paint.blend_mode(), op.coverage.clip != nullptr),
                        blend, paint.is_anti_alias(), false);
}

namespace {

// The general path for shapes one draw can't paint: each triangle as its own
// path, in order, in its own colour.
void draw_each_triangle(Canvas& canvas, std::span<const TriangleInstance> triangles, float alpha, Paint each) {
  for (const TriangleInstance& t : triangles) {
    Path path;
    path.move_to(t.a.x, t.a.y).line_to(t.b.x, t.b.y).line_to(t.c.x, t.c.y).close();
    each.set_color(t.color);
    each.set_alpha_f(alpha * float(color_get_a(t.color)) / 255.0f);
    canvas.draw_path(path, each);
  }
}

}  // namespace

void Canvas::draw_triangles(std::span<const TriangleInstance> triangles, const Paint& paint) {
  const Matrix& m = total_matrix();
  ShapeBlend blend{};
  const bool plain = one_draw_can_paint(m, paint, blend);
  if (!plain) {
    draw_each_triangle(*this, triangles, paint.alpha_f(), paint);
    return;
  }
  detail::DrawOp op;
  IRect area;
  if (!prepare(op, area)) return;
  const float alpha = std::isnan(paint.alpha_f()) ? 0.0f : std::clamp(paint.alpha_f(), 0.0f, 1.0f);
  std::vector<GpuShape> shapes;
  shapes.reserve(std::min(triangles.size(), kShapesPerDraw));
  for (const TriangleInstance& t : triangles) {
    Point a{t.a.x + m.tx, t.a.y + m.ty}, b{t.b.x + m.tx, t.b.y + m.ty}, c{t.c.x + m.tx, t.c.y + m.ty};
    if (!Rect::from_ltrb(std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::max({a.x, b.x, c.x}),
                         std::max({a.y, b.y, c.y}))
             .is_finite()) {
      continue;
    }
    // Counter-clockwise as the shader reckons; a triangle without area covers nothing.
    const double turn = (double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x);
    if (!(turn != 0)) continue;
    if (turn < 0) std::swap(b, c);
    IRect box = Rect::from_ltrb(std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::max({a.x, b.x, c.x}),
                                std::max({a.y, b.y, c.y}))
                    .round_out();
    if (!box.intersect(area)) continue;
    const Color4f colour = Color4f::from_color(t.color);
    const float k = colour.a * alpha;
    shapes.push_back({{a.x, a.y, b.x, b.y, c.x, c.y, 0, 0},
                      {colour.r * k, colour.g * k, colour.b * k, k},
                      {box.left - op.origin.x, box.top - op.origin.y, box.right - op.origin.x, box.bottom - op.origin.y}});
  }
  draw_shapes<GpuShape>(op, shapes,
                        shapes_program(*op.target->core(), Shape::Triangle, paint.blend_mode(), op.coverage.clip != nullptr),
                        blend, paint.is_anti_alias(), true);
}

namespace {

// The outline of the counter-clockwise (as the shader reckons) triangle a,
// b, c with half width `half`, as the outline shader reads it. False when
// the triangle has no area.
bool outline_shape(const Point& pa, const Point& pb, const Point& pc, double half, Paint::Join join,
                   double miter_limit, GpuOutline& out) {
  const double v[3][2] = {{pa.x, pa.y}, {pb.x, pb.y}, {pc.x, pc.y}};
  const double twice_area = (v[1][0] - v[0][0]) * (v[2][1] - v[0][1]) - (v[1][1] - v[0][1]) * (v[2][0] - v[0][0]);
  if (!(twice_area > 0) || !std::isfinite(twice_area)) return false;
  out = GpuOutline{};
  double n[3][2], c[3], len[3];
  double perimeter = 0;
  for (int i = 0; i < 3; ++i) {
    const double* u = v[i];
    const double* w = v[(i + 1) % 3];
    len[i] = std::hypot(w[0] - u[0], w[1] - u[1]);
    if (!(len[i] > 0)) return false;
    perimeter += len[i];
    // Inward: for this winding, the left of u -> w in the shader's terms.
    n[i][0] = -(w[1] - u[1]) / len[i];
    n[i][1] = (w[0] - u[0]) / len[i];
    c[i] = -(n[i][0] * u[0] + n[i][1] * u[1]);
  }
  const auto plane = [](float* p, double nx, double ny, double cc) {
    p[0] = float(nx), p[1] = float(ny), p[2] = float(cc), p[3] = 1;
  };
  for (int i = 0; i < 3; ++i) plane(out.planes[i], n[i][0], n[i][1], c[i] + half);
  // The hole: the sides moved in by half the width, empty when the
  // triangle's inscribed circle is no wider than that.
  if (twice_area / perimeter > half) {
    for (int i = 0; i < 3; ++i) plane(out.planes[6 + i], n[i][0], n[i][1], c[i] - half);
  }
  double reach = half;  // how far the outline reaches past the triangle
  for (int k = 0; k < 3 && join != Paint::Join::Round; ++k) {
    // Corner k joins side k - 1 (ending there) and side k (starting there).
    const int before = (k + 2) % 3;
    const double* at = v[k];
    const double dux = (v[before][0] - at[0]) / len[before], duy = (v[before][1] - at[1]) / len[before];
    const double dwx = (v[(k + 1) % 3][0] - at[0]) / len[k], dwy = (v[(k + 1) % 3][1] - at[1]) / len[k];
    // The mitre's length over the width is 1 / sin(corner / 2).
    const double sin_half = std::sqrt(std::max(0.0, (1 - (dux * dwx + duy * dwy)) / 2));
    const bool mitred = join == Paint::Join::Miter && sin_half * miter_limit >= 1;
    if (mitred) {
      reach = std::max(reach, half / sin_half);
      continue;
    }
    // Bevelled: cut along the line through both sides' outer corners.
    const double ox = -(n[before][0] + n[k][0]), oy = -(n[before][1] + n[k][1]);
    const double ol = std::hypot(ox, oy);
    if (!(ol > 0)) continue;
    const double ux = ox / ol, uy = oy / ol;
    plane(out.planes[3 + k], -ux, -uy, ux * at[0] + uy * at[1] + half * ol / 2);
  }
  const float m = float(reach) + 1;
  const IRect box = Rect::from_ltrb(std::min({pa.x, pb.x, pc.x}) - m, std::min({pa.y, pb.y, pc.y}) - m,
                                    std::max({pa.x, pb.x, pc.x}) + m, std::max({pa.y, pb.y, pc.y}) + m)
                        .round_out();
  out.box[0] = box.left, out.box[1] = box.top, out.box[2] = box.right, out.box[3] = box.bottom;
  // The band drawn: the triangle grown and shrunk by half the width and a
  // pixel (scaled about the inscribed circle's centre, which moves every
  // side by the same distance); the inner triangle is a point when the
  // band fills the triangle.
  const double r = twice_area / perimeter;
  const double ix = (len[1] * v[0][0] + len[2] * v[1][0] + len[0] * v[2][0]) / perimeter;
  const double iy = (len[1] * v[0][1] + len[2] * v[1][1] + len[0] * v[2][1]) / perimeter;
  const double grow = (r + half + 1) / r, shrink = std::max(0.0, (r - half - 1) / r);
  double gx0 = ix, gy0 = iy, gx1 = ix, gy1 = iy;
  for (int k = 0; k < 3; ++k) {
    const double ox = ix + (v[k][0] - ix) * grow, oy = iy + (v[k][1] - iy) * grow;
    gx0 = std::min(gx0, ox), gy0 = std::min(gy0, oy), gx1 = std::max(gx1, ox), gy1 = std::max(gy1, oy);
    out.ring[2 * k] = float(ox), out.ring[2 * k + 1] = float(oy);
    out.ring[6 + 2 * k] = float(ix + (v[k][0] - ix) * shrink);
    out.ring[6 + 2 * k + 1] = float(iy + (v[k][1] - iy) * shrink);
  }
  // Sharp corners take the grown triangle far past the box (or out of
  // floats, for slivers): the box then.
  bool ring_finite = true;
  for (const float f : out.ring) ring_finite = ring_finite && std::isfinite(f);
  out.use_box[0] =
      !ring_finite || !((gx1 - gx0) * (gy1 - gy0) <= 2.0 * double(box.width()) * double(box.height())) ? 1.0f : 0.0f;
  out.corners[0] = pa.x, out.corners[1] = pa.y, out.corners[2] = pb.x, out.corners[3] = pb.y;
  out.corner_c[0] = pc.x, out.corner_c[1] = pc.y, out.corner_c[2] = float(half);
  out.corner_c[3] = join == Paint::Join::Round ? 1.0f : 0.0f;
  return true;
}

// The outlines of `triangles` under the move `m` (a canvas only moved), cut
// to `area` (device pixels), with boxes relative to `origin`, each in its
// colour times the paint's alpha.
std::vector<GpuOutline> outline_shapes(std::span<const TriangleInstance> triangles, const Matrix& m,
                                       const Paint& paint, const IRect& area, IPoint origin) {
  const float alpha = std::isnan(paint.alpha_f()) ? 0.0f : std::clamp(paint.alpha_f(), 0.0f, 1.0f);
  const double miter_limit = paint.stroke_miter();
  std::vector<GpuOutline> outlines;
  outlines.reserve(std::min(triangles.size(), kShapesPerDraw));
  GpuOutline shape;
  for (const TriangleInstance& t : triangles) {
    Point a{t.a.x + m.tx, t.a.y + m.ty}, b{t.b.x + m.tx, t.b.y + m.ty}, c{t.c.x + m.tx, t.c.y + m.ty};
    if (!Rect::from_ltrb(std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::max({a.x, b.x, c.x}),
                         std::max({a.y, b.y, c.y}))
             .is_finite()) {
      continue;
    }
    const double turn = (double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x);
    if (turn < 0) std::swap(b, c);
    if (!outline_shape(a, b, c, double(paint.stroke_width()) / 2, paint.stroke_join(), miter_limit, shape)) continue;
    IRect box{shape.box[0], shape.box[1], shape.box[2], shape.box[3]};
    if (!box.intersect(area)) continue;
    const Color4f colour = Color4f::from_color(t.color);
    const float k = colour.a * alpha;
    const float premul[4] = {colour.r * k, colour.g * k, colour.b * k, k};
    std::copy(premul, premul + 4, shape.color);
    shape.box[0] = box.left - origin.x, shape.box[1] = box.top - origin.y;
    shape.box[2] = box.right - origin.x, shape.box[3] = box.bottom - origin.y;
    outlines.push_back(shape);
  }
  return outlines;
}

// Widths the outline shapes draw: not hairlines, and boxes that stay far
// within integer pixels.
bool outline_width_drawable(const Paint& paint) {
  return paint.stroke_width() > 0 && paint.stroke_width() < 65536 && paint.is_anti_alias();
}

}  // namespace

void Canvas::draw_triangle_outlines(std::span<const TriangleInstance> triangles, const Paint& paint) {
  const Matrix& m = total_matrix();
  ShapeBlend blend{};
  if (!one_draw_can_paint(m, paint, blend) || !outline_width_drawable(paint)) {
    // The general path: each outline stroked on its own, in order.
    Paint each = paint;
    each.set_style(Paint::Style::Stroke);
    each.set_shader(nullptr);
    draw_each_triangle(*this, triangles, paint.alpha_f(), each);
    return;
  }
  detail::DrawOp op;
  IRect area;
  if (!prepare(op, area)) return;
  const std::vector<GpuOutline> outlines = outline_shapes(triangles, m, paint, area, op.origin);
  draw_shapes<GpuOutline>(
      op, outlines, shapes_program(*op.target->core(), Shape::Outline, paint.blend_mode(), op.coverage.clip != nullptr),
      blend, true, false);
}

}  // namespace gfx

namespace gfx {

namespace {

// Rounds to the nearest of 0..255 (NaN to 0).
inline uint8_t circle_byte(float v) { return v > 0.0f ? uint8_t(std::min(v, 255.0f) + 0.5f) : uint8_t(0); }

inline uint8_t circle_mul_255(uint32_t a, uint32_t b) { return uint8_t((a * b + 127) / 255); }

// One circle with what its rows need worked out once.
struct RasterCircle {
  float x, y, r;
  float colour[4];  // premultiplied, 0..1
  uint32_t packed;  // the colour as stored, for opaque pixels wholly inside
  bool opaque;
  IRect box;  // pixels it may touch, within the buffer
};

// circle_area of the circles' program, in the same float steps: the area of
// the pixel with corner p0 (relative to the centre) inside the circle. The
// eight slices' heights are worked out four at a time (the same operations
// in the same order on each, so the same bits: the vector min and max are
// taken with their operands so that they pick as std::min and std::max do,
// signed zeros included), then added up one after another as before.
[[gnu::always_inline]] inline float circle_area(float p0x, float p0y, float r) {
  float p1x = p0x + 1.0f, p1y = p0y + 1.0f;
  if (std::abs(p0x + p1x) > std::abs(p0y + p1y)) {
    std::swap(p0x, p0y);
    std::swap(p1x, p1y);
  }
  const float a = std::max(p0x, -r), b = std::min(p1x, r);
  const float w = (b - a) * 0.125f;
  const __m128 va = _mm_set1_ps(a), vw = _mm_set1_ps(w), vr = _mm_set1_ps(r), zero = _mm_setzero_ps();
  const __m128 top = _mm_set1_ps(p1y), bottom = _mm_set1_ps(p0y), sign = _mm_set1_ps(-0.0f);
  alignas(16) float slices[8];
  for (int half = 0; half < 2; ++half) {
    const __m128 at = half == 0 ? _mm_setr_ps(0.5f, 1.5f, 2.5f, 3.5f) : _mm_setr_ps(4.5f, 5.5f, 6.5f, 7.5f);
    const __m128 x = _mm_add_ps(va, _mm_mul_ps(at, vw));
    // std::max(v, 0) is _mm_max_ps(0, v); std::min(h, t) is _mm_min_ps(t, h).
    const __m128 h = _mm_sqrt_ps(_mm_max_ps(zero, _mm_mul_ps(_mm_sub_ps(vr, x), _mm_add_ps(vr, x))));
    const __m128 d = _mm_sub_ps(_mm_min_ps(top, h), _mm_max_ps(bottom, _mm_xor_ps(h, sign)));
    _mm_store_ps(slices + 4 * half, _mm_max_ps(zero, d));
  }
  float s = 0.0f;
  for (const float slice : slices) s += slice;
  return std::clamp(s * w, 0.0f, 1.0f);
}

// dst = src × cov + dst × (1 − cov × src alpha), cov in 8-bit steps (k), as
// an 8-bit target blends it: the shader's two outputs rounded to 8 bits
// each, the destination's share rounded again, the sum saturated.
[[gnu::always_inline]] inline void blend_circle(const RasterCircle& c, uint8_t* dst, uint32_t k) {
  if (c.opaque) {
    if (k == 255) {
      std::memcpy(dst, &c.packed, 4);
      return;
    }
    for (int i = 0; i < 4; ++i) {
      dst[i] = uint8_t(std::min<uint32_t>(
          255, uint32_t(circle_mul_255((c.packed >> (8 * i)) & 255, k)) + target_mul_255(dst[i], 255 - k)));
    }
    return;
  }
  const float cov = float(k) / 255.0f;
  const uint32_t keep = 255 - circle_byte(cov * c.colour[3] * 255.0f);
  for (int i = 0; i < 4; ++i) {
    dst[i] = uint8_t(
        std::min<uint32_t>(255, uint32_t(circle_byte(c.colour[i] * cov * 255.0f)) + target_mul_255(dst[i], keep)));
  }
}

// The pixels circle `c` reaches in row y ([x0, x1), within its box) and
// those wholly inside it ([i0, i1), within those); false when it reaches
// none.
struct CircleRowSpan {
  int32_t x0, x1, i0, i1;
};
inline bool circle_row_span(const RasterCircle& c, int32_t y, CircleRowSpan& span) {
  const double cx = c.x, r = c.r;
  const double top = double(y) - c.y, bottom = top + 1;
  const double far = std::max(std::abs(top), std::abs(bottom));
  // Pixels the circle reaches in this row (by a margin past which the area
  // comes out as none) ...
  const double near = top <= 0 && bottom >= 0 ? 0.0 : std::min(std::abs(top), std::abs(bottom));
  const double outer = r + 0.05;
  if (near >= outer) return false;
  const double reach = std::sqrt(outer * outer - near * near);
  span.x0 = int32_t(std::clamp<double>(std::floor(cx - reach), c.box.left, c.box.right));
  span.x1 = int32_t(std::clamp<double>(std::ceil(cx + reach), span.x0, c.box.right));
  // ... and those wholly inside it by the same margin (they come out of the
  // area as whole).
  const double inner = r - 0.05;
  span.i0 = span.i1 = span.x0;
  if (inner > 0 && far < inner) {
    const double half = std::sqrt(inner * inner - far * far);
    span.i0 = int32_t(std::clamp<double>(std::ceil(cx - half), span.x0, span.x1));
    span.i1 = int32_t(std::clamp<double>(std::floor(cx + half), span.i0, span.x1));
  }
  return true;
}

// Whether every row of the circle's box lies wholly inside it, as
// circle_row_span reckons each row: true only when each row's span is the
// box's width, all of it inside. The box's first and last rows are reckoned
// as that function does; rows between lie no farther from the centre (the
// rounded differences grow with the row), so their inside runs are no
// narrower.
inline bool box_wholly_inside(const RasterCircle& c) {
  if (c.box.top >= c.box.bottom || c.box.left >= c.box.right) return false;
  const double cx = c.x, r = c.r;
  double far = 0;
  for (const int32_t y : {c.box.top, c.box.bottom - 1}) {
    const double top = double(y) - c.y, bottom = top + 1;
    far = std::max({far, std::abs(top), std::abs(bottom)});
  }
  const double inner = r - 0.05;
  if (!(inner > 0 && far < inner)) return false;
  const double half = std::sqrt(inner * inner - far * far);
  return std::ceil(cx - half) <= double(c.box.left) && std::floor(cx + half) >= double(c.box.right);
}

// The span of row y of circle c, or false when it reaches no pixel there:
// the box's width, all inside, when `whole` (box_wholly_inside).
inline bool row_span(const RasterCircle& c, bool whole, int32_t y, CircleRowSpan& span) {
  if (whole) {
    span = {c.box.left, c.box.right, c.box.left, c.box.right};
    return true;
  }
  return circle_row_span(c, y, span);
}

void paint_circle_rows(std::span<const RasterCircle> circles, uint8_t* pixels, size_t row_bytes, int32_t y0,
                       int32_t y1) {
  for (const RasterCircle& c : circles) {
    const int32_t from = std::max(c.box.top, y0), to = std::min(c.box.bottom, y1);
    if (from >= to) continue;
    const bool whole = box_wholly_inside(c);
    for (int32_t y = from; y < to; ++y) {
      uint8_t* row = pixels + size_t(y) * row_bytes;
      CircleRowSpan span;
      if (!row_span(c, whole, y, span)) continue;
      const auto edge = [&](int32_t x) {
        const float area = circle_area(float(x) - c.x, float(y) - c.y, c.r);
        const uint32_t k = circle_byte(area * 255.0f);
        if (k != 0) blend_circle(c, row + size_t(x) * 4, k);
      };
      for (int32_t x = span.x0; x < span.i0; ++x) edge(x);
      if (c.opaque) {
        // Sixteen pixels a copy: pixel by pixel the compiler leaves 4-byte stores.
        uint32_t block[16];
        std::fill_n(block, 16, c.packed);
        int32_t x = span.i0;
        for (; x + 16 <= span.i1; x += 16) std::memcpy(row + size_t(x) * 4, block, sizeof block);
        for (; x < span.i1; ++x) std::memcpy(row + size_t(x) * 4, &c.packed, 4);
      } else {
        for (int32_t x = span.i0; x < span.i1; ++x) blend_circle(c, row + size_t(x) * 4, 255);
      }
      for (int32_t x = span.i1; x < span.x1; ++x) edge(x);
    }
  }
}

// dst = dst × (1 − cov × src alpha), cov the circle's area times the clip's
// coverage (`clip` of 0..255) in 8-bit steps, as an 8-bit target blends the
// circles' program's second output under a clip.
inline void cut_circle(const RasterCircle& c, uint8_t* dst, float area, uint32_t clip) {
  const float cov = float(circle_byte(area * (float(clip) / 255.0f) * 255.0f)) / 255.0f;
  const uint32_t keep = 255 - circle_byte(cov * c.colour[3] * 255.0f);
  if (keep == 255) return;
  for (int i = 0; i < 4; ++i) dst[i] = target_mul_255(dst[i], keep);
}

void cut_circle_rows(std::span<const RasterCircle> circles, const uint8_t* clip, const IRect& clip_area,
                     size_t clip_stride, uint8_t* pixels, size_t row_bytes, int32_t y0, int32_t y1) {
  for (const RasterCircle& c : circles) {
    const int32_t from = std::max(c.box.top, y0), to = std::min(c.box.bottom, y1);
    if (from >= to) continue;
    const bool whole = box_wholly_inside(c);
    for (int32_t y = from; y < to; ++y) {
      uint8_t* row = pixels + size_t(y) * row_bytes;
      // The circle's box lies within the clip's area.
      const uint8_t* cover_row = clip + size_t(y - clip_area.top) * clip_stride;
      const auto cover = [&](int32_t x) { return uint32_t(cover_row[x - clip_area.left]); };
      CircleRowSpan span;
      if (!row_span(c, whole, y, span)) continue;
      const auto edge = [&](int32_t x) {
        uint8_t* dst = row + size_t(x) * 4;
        // A pixel cut away already stays so (most edges of overlapping cuts).
        uint32_t held;
        std::memcpy(&held, dst, 4);
        if (held != 0) cut_circle(c, dst, circle_area(float(x) - c.x, float(y) - c.y, c.r), cover(x));
      };
      for (int32_t x = span.x0; x < span.i0; ++x) edge(x);
      for (int32_t x = span.i0; x < span.i1; ++x) {
        if (c.opaque && cover(x) == 255) {
          std::memset(row + size_t(x) * 4, 0, 4);
        } else {
          cut_circle(c, row + size_t(x) * 4, 1.0f, cover(x));
        }
      }
      for (int32_t x = span.i1; x < span.x1; ++x) edge(x);
    }
  }
}

// The circles worked out once for painting, each cut to its box, the
// buffer and `within`; answers the pixels of their boxes.
int64_t prepare_circles(std::span<const CircleInstance> circles, const IRect& within,
                        std::vector<RasterCircle>& prepared) {
  prepared.reserve(circles.size());
  int64_t area = 0;
  for (const CircleInstance& c : circles) {
    const float r = c.radius;
    if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(r) || !(r > 0)) continue;
    IRect box = Rect::from_ltrb(c.x - r, c.y - r, c.x + r, c.y + r).round_out();
    if (!box.intersect(c.box) || !box.intersect(within)) continue;
    const Color4f colour = Color4f::from_color(c.color);
    RasterCircle p{c.x, c.y, r, {colour.r * colour.a, colour.g * colour.a, colour.b * colour.a, colour.a}, 0,
                   colour.a >= 1.0f, box};
    for (int i = 0; i < 4; ++i) p.packed |= uint32_t(circle_byte(p.colour[i] * 255.0f)) << (8 * i);
    prepared.push_back(p);
    area += box.width() * box.height();
  }
  return area;
}

// The bytes of `from` where it meets `to` (both masks of their own bounds).
void copy_coverage(const detail::Mask& from, detail::Mask& to) {
  IRect meet = to.bounds;
  if (!meet.intersect(from.bounds)) return;
  for (int64_t y = meet.top; y < meet.bottom; ++y) {
    std::memcpy(to.pixels.data() + size_t(y - to.bounds.top) * size_t(to.stride) + size_t(meet.left - to.bounds.left),
                from.pixels.data() + size_t(y - from.bounds.top) * size_t(from.stride) +
                    size_t(meet.left - from.bounds.left),
                size_t(meet.width()));
  }
}

bool raster_buffer_usable(const uint8_t* pixels, int32_t w, int32_t h, size_t row_bytes) {
  return w > 0 && h > 0 && pixels != nullptr && row_bytes >= size_t(w) * 4 && row_bytes % 4 == 0 &&
         reinterpret_cast<uintptr_t>(pixels) % alignof(uint32_t) == 0;
}

}  // namespace

void raster_circles(std::span<const CircleInstance> circles, const uint8_t* under, uint8_t* pixels, int32_t w,
                    int32_t h, size_t row_bytes) {
  if (!raster_buffer_usable(pixels, w, h, row_bytes)) return;
  std::vector<RasterCircle> prepared;
  const int64_t area = int64_t(w) * h + prepare_circles(circles, IRect::from_wh(w, h), prepared);
  for_row_bands(h, area, [&](int32_t y0, int32_t y1) {
    if (under != nullptr) {
      for (int32_t y = y0; y < y1; ++y) std::memcpy(pixels + size_t(y) * row_bytes, under + size_t(y) * row_bytes, size_t(w) * 4);
    }
    paint_circle_rows(prepared, pixels, row_bytes, y0, y1);
  });
}

namespace {

// The cuts of raster_circle_cuts worked out once: the circles (within the
// clip's bounds and the buffer) and the clip's coverage over their boxes
// (`reach`). False when nothing is cut.
bool prepare_cuts(std::span<const CircleInstance> circles, const Path& clip, int32_t w, int32_t h,
                  std::vector<RasterCircle>& prepared, detail::Mask& cover, IRect& reach, int64_t& area) {
  // A clip that is no number clips everything away, as Canvas::clip_path does.
  if (w <= 0 || h <= 0 || !clip.is_finite() || clip.is_inverse_fill_type()) return false;
  IRect within = clip.bounds().round_out();
  if (!within.intersect(IRect::from_wh(w, h))) return false;
  area = prepare_circles(circles, within, prepared);
  if (prepared.empty()) return false;
  // The clip's coverage over the circles' boxes only.
  reach = prepared.front().box;
  for (const RasterCircle& c : prepared) {
    reach = IRect{std::min(reach.left, c.box.left), std::min(reach.top, c.box.top), std::max(reach.right, c.box.right),
                  std::max(reach.bottom, c.box.bottom)};
  }
  // Worked out as a canvas clip's: shapes far apart each over their own
  // area (so each gets the same coverage it gets there).
  cover = detail::make_mask(reach, 0);
  if (cover.pixels.size() < size_t(reach.width()) * size_t(reach.height())) return false;
  const std::vector<detail::PathPiece> pieces = detail::split_far_apart_within(clip, within);
  if (pieces.empty()) {
    detail::Mask whole = detail::make_mask(within, 0);
    detail::add_fill(whole, clip, true);
    copy_coverage(whole, cover);
  }
  for (const detail::PathPiece& piece : pieces) {
    IRect meets = piece.area;
    if (!meets.intersect(reach)) continue;
    detail::Mask part = detail::make_mask(piece.area, 0);
    detail::add_fill(part, piece.path, true);
    copy_coverage(part, cover);
  }
  return true;
}

}  // namespace

void raster_circle_cuts(std::span<const CircleInstance> circles, const Path& clip, uint8_t* pixels, int32_t w,
                        int32_t h, size_t row_bytes) {
  if (!raster_buffer_usable(pixels, w, h, row_bytes)) return;
  std::vector<RasterCircle> prepared;
  detail::Mask cover;
  IRect reach;
  int64_t area = 0;
  if (!prepare_cuts(circles, clip, w, h, prepared, cover, reach, area)) return;
  for_row_bands(int32_t(reach.height()), area, [&](int32_t y0, int32_t y1) {
    cut_circle_rows(prepared, cover.pixels.data(), reach, size_t(cover.stride), pixels, row_bytes, reach.top + y0,
                    reach.top + y1);
  });
}

struct CircleRaster::Prepared {
  std::vector<RasterCircle> circles;
  std::vector<RasterCircle> cuts;
  detail::Mask cover;  // the clip's coverage over `reach`
  IRect reach;
  bool cutting = false;
};

CircleRaster::CircleRaster(std::span<const CircleInstance> circles, std::span<const CircleInstance> cuts,
                           const Path& clip, int32_t w, int32_t h)
    : prepared_(std::make_unique<Prepared>()), w_(w), h_(h) {
  if (w <= 0 || h <= 0) return;
  prepare_circles(circles, IRect::from_wh(w, h), prepared_->circles);
  int64_t area = 0;
  prepared_->cutting = !cuts.empty() &&
                       prepare_cuts(cuts, clip, w, h, prepared_->cuts, prepared_->cover, prepared_->reach, area);
}

CircleRaster::~CircleRaster() = default;

void CircleRaster::paint_rows(uint8_t* pixels, size_t row_bytes, int32_t y0, int32_t y1) const {
  if (!raster_buffer_usable(pixels, w_, h_, row_bytes)) return;
  y0 = std::max(y0, 0);
  y1 = std::min(y1, h_);
  if (y0 >= y1) return;
  paint_circle_rows(prepared_->circles, pixels, row_bytes, y0, y1);
  if (!prepared_->cutting) return;
  const IRect& reach = prepared_->reach;
  const int32_t from = std::max<int32_t>(y0, int32_t(reach.top)), to = std::min<int32_t>(y1, int32_t(reach.bottom));
  if (from < to) {
    cut_circle_rows(prepared_->cuts, prepared_->cover.pixels.data(), reach, size_t(prepared_->cover.stride), pixels,
                    row_bytes, from, to);
  }
}

}  // namespace gfx
