/*
 * Builds linear and radial gradient shaders. The public functions turn the geometry into a matrix
 * from local points to a gradient parameter t, and make() checks the stops, normalises them and
 * returns either a solid colour, when the geometry is degenerate, or a GradientShader. The
 * shader's key holds only the kind, stop count and tile, so gradients differing in colours,
 * positions or geometry share one program. Those values are uniforms, bound by bind() in the order
 * emit() declares them: matrix, colours, packed positions.
 */
#include "gfx/gradient.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gfx/gpu.hpp"

namespace gfx::shaders {

namespace {

// Ends closer than this make no direction (and a radius this small no circle).
constexpr float DEGENERATE = 1.0f / (1 << 15);

struct Stops {
  std::vector<Color4f> colors;  // unpremultiplied
  std::vector<float> positions; // 0 first, 1 last, never decreasing
};

Stops normalise(std::span<const Color4f> colors, std::span<const float> positions) {
  Stops out;
  const size_t n = colors.size();
  if (positions.empty()) {
    for (size_t i = 0; i < n; ++i) {
      out.colors.push_back(colors[i]);
      out.positions.push_back(n > 1 ? float(i) / float(n - 1) : 0.0f);
    }
    return out;
  }
  const bool needs_first = positions[0] != 0;
  const bool needs_last = positions[n - 1] != 1;
  float prev = 0;
  out.colors.push_back(colors[0]);
  out.positions.push_back(0);
  const size_t count = n + (needs_last ? 1 : 0);
  // Starting at 0 repeats colours[0] at its own position after the forced 0 stop; index n (only
  // when needs_last) adds colours[n-1] at 1.
  for (size_t i = needs_first ? 0 : 1; i < count; ++i) {
    // Pinned into [prev, 1]; NaN keeps prev (max(prev, NaN) is prev).
    float current = 1;
    if (i < n) current = std::max(prev, std::min(positions[i], 1.0f));
    out.colors.push_back(colors[std::min(i, n - 1)]);
    out.positions.push_back(current);
    prev = current;
  }
  return out;
}

// Integrates the piecewise-linear colour over [0, 1] by trapezoids: each segment adds its length
// times the mean of its ends. Stops A@0, B@1 give (A + B) / 2, unpremultiplied.
Color4f average(const Stops& s) {
  Color4f sum{};
  for (size_t i = 0; i + 1 < s.colors.size(); ++i) {
    const float w = (s.positions[i + 1] - s.positions[i]) * 0.5f;
    const Color4f& a = s.colors[i];
    const Color4f& b = s.colors[i + 1];
    sum = {sum.r + (a.r + b.r) * w, sum.g + (a.g + b.g) * w, sum.b + (a.b + b.b) * w, sum.a + (a.a + b.a) * w};
  }
  return sum;
}

// Gradients of at most this many stops pick their segment without indexing
// an array per pixel (the code grows with the stops).
constexpr int MAX_UNROLLED_STOPS = 8;

class GradientShader final : public Shader {
 public:
  GradientShader(bool radial, const Matrix& gradient_from_local, Stops stops, TileMode tile)
      : radial_(radial), gradient_from_local_(gradient_from_local), stops_(std::move(stops)), tile_(tile) {}

  // The generated code depends only on these three; anything else here would make a new program
  // per colour change.
  void append_key(std::string& key, const detail::DevicePoints*) const override {
    key += radial_ ? "radial:" : "linear:";
    key += std::to_string(stops_.colors.size());
    key += ':';
    key += std::to_string(int(tile_));
  }
  std::string emit(detail::ProgramBuilder& b) const override {
    const int n = int(stops_.colors.size());
    const std::string m = b.uniform("mat3", "gradient_from_local");
    const std::string colors = b.function_name("stop_colors");
    const std::string positions = b.function_name("stop_positions");
    // The arrays are written as raw declarations and announced through external_uniform, so
    // UniformSink gives them locations right after the matrix, matching bind's order.
    b.add_function("uniform vec4 " + colors + "[" + std::to_string(n) + "];\n");
    // Positions are packed four to a vec4: n = 5 needs two vec4s, read through pos_at.
    b.add_function("uniform vec4 " + positions + "[" + std::to_string((n + 3) / 4) + "];\n");
    b.external_uniform(colors);
    b.external_uniform(positions);
    const std::string fn = b.function_name("gradient");
    std::string code = "vec4 " + fn + "(vec2 p) {\n  vec2 q = (" + m + " * vec3(p, 1.0)).xy;\n";
    code += radial_ ? "  float t = length(q);\n" : "  float t = q.x;\n";
    code += "  if (isnan(t)) return vec4(0.0);\n";
    switch (tile_) {
      case TileMode::Clamp: code += "  t = clamp(t, 0.0, 1.0);\n"; break;
      case TileMode::Repeat: code += "  t = t - floor(t);\n"; break;
      // Folds t into [0, 1] with period 2: t = 1.5 gives u = 0.5, 0.5 − 0 − 1 = −0.5, so 0.5; t =
      // 0.25 gives u = −0.75, −0.75 + 2 − 1 = 0.25.
      case TileMode::Mirror: code += "  float u = t - 1.0;\n  t = abs(u - 2.0 * floor(u * 0.5) - 1.0);\n"; break;
      case TileMode::Decal: code += "  if (t < 0.0 || t > 1.0) return vec4(0.0);\n"; break;
    }
    // The last colour stands wherever no segment ends past t, e.g. t = 1 with the last stop at 1.
    code += "  vec4 c = " + colors + "[" + std::to_string(n - 1) + "];\n";
    if (n <= MAX_UNROLLED_STOPS) {
      // The segment t lies in is the first whose end lies past t. Each one
      // is blended at constant indices and the right one kept by selects: a
      // software rasteriser reads an array at a per-pixel index lane by
      // lane, and runs every pixel through both sides of a branch anyway.
      // (A segment not taken may divide by its zero length; it is dropped.)
      for (int i = n - 2; i >= 0; --i) {
        const std::string a = pos_at(positions, std::to_string(i)), e = pos_at(positions, std::to_string(i + 1));
        // Lower segments are written later and so win: c ends as the first segment whose end
        // exceeds t. With two stops both at 0.5, t = 0.5 fails both comparisons ending at 0.5, so
        // the segment starting at the later colour is taken: the hard edge.
        code += "  c = t < " + e + " ? mix(" + colors + "[" + std::to_string(i) + "], " + colors + "[" +
                std::to_string(i + 1) + "], (t - " + a + ") / (" + e + " - " + a + ")) : c;\n";
      }
    } else {
      code += "  int k = 0;\n";
      // Positions never decrease, so k counts the stops at or below t and is the index of t's
      // segment; k = n − 1 keeps the last colour.
      code += "  for (int i = 1; i < " + std::to_string(n) + "; ++i) k += t >= " + pos_at(positions, "i") + " ? 1 : 0;\n";
      code += "  if (k < " + std::to_string(n - 1) + ") {\n";
      code += "    float a = " + pos_at(positions, "k") + ", e = " + pos_at(positions, "k + 1") + ";\n";
      code += "    c = mix(" + colors + "[k], " + colors + "[k + 1], (t - a) / (e - a));\n  }\n";
    }
    code += "  return vec4(c.rgb * c.a, c.a);\n}\n";
    b.add_function(code);
    return fn;
  }
  bool bind(detail::UniformSink& sink) const override {
    sink.mat(gradient_from_local_);
    const size_t n = stops_.colors.size();
    // Padding slots of the last vec4 hold 1; the shader only reads indices below n.
    std::vector<float> colors(n * 4), positions((n + 3) / 4 * 4, 1.0f);
    for (size_t i = 0; i < n; ++i) {
      const Color4f& c = stops_.colors[i];
      colors[i * 4] = c.r;
      colors[i * 4 + 1] = c.g;
      colors[i * 4 + 2] = c.b;
      colors[i * 4 + 3] = c.a;
      positions[i] = stops_.positions[i];
    }
    sink.f4_array(colors.data(), int(n));
    sink.f4_array(positions.data(), int((n + 3) / 4));
    return true;
  }

 private:
  // Emits a read of element `index` of the packed vec4 array, e.g. i = 5 reads [1][1].
  static std::string pos_at(const std::string& array, const std::string& index) {
    return array + "[(" + index + ") / 4][(" + index + ") % 4]";
  }

  bool radial_;
  Matrix gradient_from_local_;
  Stops stops_;
  TileMode tile_;
};

// The largest stop count a program takes (uniform arrays stay within what
// every GL 4.5 driver offers).
constexpr size_t MAX_STOPS = 128;

ShaderPtr make(bool radial, bool degenerate, const Matrix& gradient_from_device, std::span<const Color4f> colors,
               std::span<const float> positions, TileMode tile, const Matrix* local) {
  // Order matters: too few or mismatched stops fail before a single colour is accepted, and a
  // non-invertible local matrix fails even for degenerate geometry.
  if (colors.empty()) return nullptr;
  if (!positions.empty() && positions.size() != colors.size()) return nullptr;
  if (colors.size() == 1) return color(colors[0]);
  Matrix gradient_from_local = gradient_from_device;
  if (local != nullptr) {
    const auto inverse = local->invert();
    if (!inverse) return nullptr;
    gradient_from_local = Matrix::concat(gradient_from_device, *inverse);
  }
  Stops stops = normalise(colors, positions);
  // Decided before the stop limit, so a degenerate gradient with too many stops still gives a
  // solid colour.
  if (degenerate) {
    switch (tile) {
      case TileMode::Clamp: return color(stops.colors.back());
      case TileMode::Repeat:
      case TileMode::Mirror: return color(average(stops));
      case TileMode::Decal: return color(Color4f{0, 0, 0, 0});
    }
  }
  // The limit applies to the normalised stops, which may be up to two more than the colours given.
  if (stops.colors.size() > MAX_STOPS) return nullptr;
  return std::make_shared<GradientShader>(radial, gradient_from_local, std::move(stops), tile);
}

std::vector<Color4f> to_float(std::span<const Color> colors) {
  std::vector<Color4f> out;
  out.reserve(colors.size());
  for (Color c : colors) out.push_back(Color4f::from_color(c));
  return out;
}

}  // namespace

ShaderPtr linear_gradient(Point p0, Point p1, std::span<const Color4f> colors, std::span<const float> positions,
                          TileMode tile, const Matrix* local) {
  const float dx = p1.x - p0.x, dy = p1.y - p0.y;
  const float length = std::sqrt(dx * dx + dy * dy);
  // A non-finite p1 or an overflowing dx*dx makes length non-finite, so p1 needs no check of its
  // own.
  if (!std::isfinite(length) || !std::isfinite(p0.x) || !std::isfinite(p0.y)) return nullptr;
  Matrix g;
  const bool degenerate = length <= DEGENERATE;
  if (!degenerate) {
    // t = ((p − p0) · d) / |d|². Example: p0 = (10, 0), p1 = (30, 0) give sx = 20/400 = 0.05, tx =
    // −0.5, so x = 20 maps to 0.5. The second row is zero because only q.x is read.
    const float l2 = dx * dx + dy * dy;
    g.sx = dx / l2;
    g.kx = dy / l2;
    g.tx = -(dx * p0.x + dy * p0.y) / l2;
    g.ky = 0;
    g.sy = 0;
    g.ty = 0;
  }
  return make(false, degenerate, g, colors, positions, tile, local);
}

ShaderPtr linear_gradient(Point p0, Point p1, std::span<const Color> colors, std::span<const float> positions,
                          TileMode tile, const Matrix* local) {
  const std::vector<Color4f> c = to_float(colors);
  return linear_gradient(p0, p1, c, positions, tile, local);
}

ShaderPtr radial_gradient(Point center, float radius, std::span<const Color4f> colors,
                          std::span<const float> positions, TileMode tile, const Matrix* local) {
  if (!std::isfinite(radius) || radius < 0 || !std::isfinite(center.x) || !std::isfinite(center.y)) return nullptr;
  Matrix g;
  const bool degenerate = radius <= DEGENERATE;
  if (!degenerate) {
    // q = (p − centre) / radius, so length(q) is 1 on the circle; radius 4 at centre (2, 2) maps
    // (6, 2) to t = 1.
    g.sx = 1 / radius;
    g.sy = 1 / radius;
    g.tx = -center.x / radius;
    g.ty = -center.y / radius;
  }
  return make(true, degenerate, g, colors, positions, tile, local);
}

ShaderPtr radial_gradient(Point center, float radius, std::span<const Color> colors, std::span<const float> positions,
                          TileMode tile, const Matrix* local) {
  const std::vector<Color4f> c = to_float(colors);
  return radial_gradient(center, radius, c, positions, tile, local);
}

}  // namespace gfx::shaders
