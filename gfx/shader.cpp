/*
 * Implements the built-in shaders: a solid colour, a sampled image with per-axis tiling and a
 * choice of filter, a local-matrix wrapper and an empty shader. Each shader takes part in a draw
 * through three hooks. append_key adds to the program key, emit writes GLSL functions and returns
 * the name to call, and bind sends uniform values in the order emit declared them. The device
 * mapping (DevicePoints) passes down through local-matrix wrappers, so an image under them can
 * tell whether it lands on whole texels. Key, emit and bind must reach the same answer to that.
 */
#include "gfx/shader.hpp"

#include <cmath>

#include "gfx/gpu.hpp"
#include "gfx/image.hpp"

namespace gfx {

namespace detail {

// Joins the image and device mappings into one image-from-device matrix. Returns its rounded
// translation only when that matrix is within 1/1024 texel of a pure integer move anywhere over
// the extent. Example: sx = sy = 1, no skew, tx = 3.0002 gives off = 0.0002 and the offset 3; sx =
// 1.001 over an extent of 100 gives off = 0.1, so nullopt.
std::optional<IPoint> whole_texel_offset(const Matrix& image_from_local, const DevicePoints* points) {
  if (points == nullptr) return std::nullopt;
  const Matrix m = Matrix::concat(image_from_local, points->from_device);
  const double tx = std::round(double(m.tx)), ty = std::round(double(m.ty));
  // The largest distance, over the device extent, between where the matrix
  // puts a pixel centre and the whole-texel move.
  const double off = (std::fabs(double(m.sx) - 1) + std::fabs(double(m.kx)) + std::fabs(double(m.ky)) +
                      std::fabs(double(m.sy) - 1)) * double(points->extent) +
                     std::fabs(double(m.tx) - tx) + std::fabs(double(m.ty) - ty);
  // The negated comparison also rejects NaN. The 2^24 bound keeps the translation within the
  // integers a float holds exactly, and keeps the int32 casts in range.
  if (!(off <= 1.0 / 1024) || !(std::fabs(tx) < 16777216.0) || !(std::fabs(ty) < 16777216.0)) return std::nullopt;
  return IPoint{int32_t(tx), int32_t(ty)};
}

}  // namespace detail

namespace {

class ColorShader final : public Shader {
 public:
  // Premultiplied once here, so bind can send the value the GLSL returns as it is.
  explicit ColorShader(const Color4f& unpremul) : premul_(unpremul.premul()) {}
  // The colour is a uniform, not part of the key, so every colour shader shares one program.
  void append_key(std::string& key, const detail::DevicePoints*) const override { key += "color"; }
  std::string emit(detail::ProgramBuilder& b) const override {
    const std::string u = b.uniform("vec4", "solid");
    const std::string fn = b.function_name("solid");
    b.add_function("vec4 " + fn + "(vec2 p) { return " + u + "; }\n");
    return fn;
  }
  bool bind(detail::UniformSink& sink) const override {
    sink.f4(premul_);
    return true;
  }
  // Reports whether any channel of the premultiplied colour is NaN or infinite.
  bool finite_colours() const override {
    return std::isfinite(premul_.r) && std::isfinite(premul_.g) && std::isfinite(premul_.b) &&
           std::isfinite(premul_.a);
  }

 private:
  Color4f premul_;
};

class ImageShader final : public Shader {
 public:
  ImageShader(ImagePtr image, TileMode tx, TileMode ty, const SamplingOptions& sampling, const Matrix& image_from_local,
              bool over_black = false)
      : image_(std::move(image)), tx_(tx), ty_(ty), sampling_(sampling), image_from_local_(image_from_local),
        over_black_(over_black) {}

  void append_key(std::string& key, const detail::DevicePoints* points) const override {
    // Tiling and the alpha-only flag are constants of the program, so the
    // compiler folds the tiling branches away.
    key += "image:";
    // Must choose exactly as emit and bind do, through the same whole_texels test on the same
    // points.
    if (whole_texels(points)) {
      key += "texel";
    } else {
      key += sampling_.use_cubic ? "cubic" : (sampling_.filter == FilterMode::Linear ? "linear" : "nearest");
    }
    key += mode_literal();
    if (over_black_) key += "|black";
  }
  std::string emit(detail::ProgramBuilder& b) const override {
    const std::string tex = b.uniform("sampler2D", "image");
    // Decided from b.points, the same mapping append_key saw, so the key and the code match.
    const bool texel = whole_texels(b.points).has_value();
    // Drawn at the identity or a whole-pixel move, the pixel's own index
    // plus the move is what every filter reads: one fetch, no arithmetic.
    const std::string place = b.uniform(texel ? "ivec2" : "mat3", texel ? "texel_offset" : "image_from_local");
    const std::string size = b.uniform("ivec2", "size");
    const std::string fn = b.function_name("image");
    std::string code = "vec4 " + fn + "(vec2 p) {\n";
    if (texel) {
      // gl_FragCoord.xy is a pixel centre (for example 10.5). Converting to ivec2 drops the
      // fraction and gives the pixel index.
      code += "  ivec2 i = ivec2(gl_FragCoord.xy) + " + place + ";\n";
      code += fetch_code(tex, size, "i.x", "i.y");
    } else if (sampling_.use_cubic) {
      const std::string bc = b.uniform("vec2", "cubic");
      code += "  vec2 q = (" + place + " * vec3(p, 1.0)).xy;\n";
      code += "  return gfx_sample_cubic(" + tex + ", q, " + size + ", " + mode_literal() + ", " + bc + ");\n";
    } else if (sampling_.filter == FilterMode::Linear) {
      // Subtracting 0.5 puts texel centres at whole numbers. Example: q.x = 2.75 gives c = 2.25, f
      // = 2 and w = 0.25, which blends 75% of texel 2 with 25% of texel 3.
      code += "  vec2 c = (" + place + " * vec3(p, 1.0)).xy - 0.5;\n";
      code += "  vec2 f = floor(c);\n  vec2 w = c - f;\n  ivec2 i = gfx_index(f);\n";
      code += linear_code(tex, size);
    } else {
      code += "  ivec2 i = gfx_index((" + place + " * vec3(p, 1.0)).xy);\n";
      code += fetch_code(tex, size, "i.x", "i.y");
    }
    b.add_function(code + "}\n");
    // Without over_black the raw sampling function is the result; with it, a wrapper replaces
    // alpha by 1.
    if (!over_black_) return fn;
    // Premultiplied over opaque black: the colour as it is, alpha 1.
    const std::string opaque = b.function_name("over_black");
    b.add_function("vec4 " + opaque + "(vec2 p) {\n  return vec4(" + fn + "(p).rgb, 1.0);\n}\n");
    return opaque;
  }
  // Values go in emit's declaration order: the texture, then either the texel offset or the
  // matrix, then the size, then the cubic B and C when cubic. False when the image has no texture
  // on this context.
  bool bind(detail::UniformSink& sink) const override {
    const detail::TexturePtr texture = detail::texture_of(*image_, sink.core());
    if (!texture) return false;
    sink.texture(texture->id());
    if (const std::optional<IPoint> t = whole_texels(sink.points)) {
      // sink.origin is added to the offset so that it applies to the gl_FragCoord index.
      sink.i2(t->x + sink.origin.x, t->y + sink.origin.y);
      sink.i2(image_->width(), image_->height());
      return true;
    }
    sink.mat(image_from_local_);
    sink.i2(image_->width(), image_->height());
    if (sampling_.use_cubic) sink.f2(sampling_.cubic.B, sampling_.cubic.C);
    return true;
  }
  // Texels are bytes, and the cubic blend is clamped.
  bool finite_colours() const override { return true; }

 private:
  // Cubic kernels other than B = 0 blend neighbours even at a texel's centre.
  std::optional<IPoint> whole_texels(const detail::DevicePoints* points) const {
    if (sampling_.use_cubic && sampling_.cubic.B != 0) return std::nullopt;
    return detail::whole_texel_offset(image_from_local_, points);
  }

  // GLSL for one axis of a texel index under the axis's tiling: the index
  // to read, and (decal only) the condition that the texel exists.
  static std::pair<std::string, std::string> tiled(TileMode mode, const std::string& i, const std::string& n) {
    switch (mode) {
      case TileMode::Clamp: return {"clamp(" + i + ", 0, " + n + " - 1)", ""};
      case TileMode::Repeat: return {"gfx_tile(" + i + ", " + n + ", 1)", ""};
      case TileMode::Mirror: return {"gfx_tile(" + i + ", " + n + ", 2)", ""};
      case TileMode::Decal: break;
    }
    // Decal clamps the index so the fetch stays in bounds, then uses the condition to drop the
    // texel. The uint cast makes a negative index huge, so one comparison tests 0 <= i < n; i = -1
    // fails it.
    return {"clamp(" + i + ", 0, " + n + " - 1)", "uint(" + i + ") < uint(" + n + ")"};
  }
  std::string texel_type() const { return image_->is_alpha_only() ? "float" : "vec4"; }
  std::string read(const std::string& tex, const std::string& x, const std::string& y) const {
    return "texelFetch(" + tex + ", ivec2(" + x + ", " + y + "), 0)" + (image_->is_alpha_only() ? ".r" : "");
  }
  std::string result(const std::string& v) const {
    return image_->is_alpha_only() ? "vec4(0.0, 0.0, 0.0, " + v + ")" : v;
  }
  // Statements returning the texel at (x, y), tiled.
  std::string fetch_code(const std::string& tex, const std::string& size, const std::string& x,
                         const std::string& y) const {
    const auto [ix, vx] = tiled(tx_, x, size + ".x");
    const auto [iy, vy] = tiled(ty_, y, size + ".y");
    std::string v = read(tex, ix, iy);
    if (!vx.empty() || !vy.empty()) {
      // Both axes' conditions are joined when both exist. A texel outside the image reads as zero,
      // which is transparent.
      const std::string valid = vx.empty() ? vy : vy.empty() ? vx : vx + " && " + vy;
      v = "(" + valid + ") ? " + v + " : " + texel_type() + "(0.0)";
    }
    return "  return " + result(v) + ";\n";
  }
  // Statements returning the bilinear blend of the four texels from i with
  // weights w, each axis tiled once for both of its indices.
  std::string linear_code(const std::string& tex, const std::string& size) const {
    // Each axis's two indices are tiled once into ints, and the four fetches reuse them.
    const auto [x0, vx0] = tiled(tx_, "i.x", size + ".x");
    const auto [x1, vx1] = tiled(tx_, "(i.x + 1)", size + ".x");
    const auto [y0, vy0] = tiled(ty_, "i.y", size + ".y");
    const auto [y1, vy1] = tiled(ty_, "(i.y + 1)", size + ".y");
    const std::string t = texel_type();
    std::string code = "  int x0 = " + x0 + ", x1 = " + x1 + ", y0 = " + y0 + ", y1 = " + y1 + ";\n";
    const auto texel = [&](const char* name, const std::string& x, const std::string& y, const std::string& vx,
                           const std::string& vy) {
      std::string v = read(tex, x, y);
      if (!vx.empty() || !vy.empty()) {
        const std::string valid = vx.empty() ? vy : vy.empty() ? vx : vx + " && " + vy;
        v = "(" + valid + ") ? " + v + " : " + t + "(0.0)";
      }
      code += "  " + t + " " + name + " = " + v + ";\n";
    };
    texel("a", "x0", "y0", vx0, vy0);
    texel("b", "x1", "y0", vx1, vy0);
    texel("d", "x0", "y1", vx0, vy1);
    texel("e", "x1", "y1", vx1, vy1);
    // Blends along x on both rows, then along y between them; alpha-only images are widened to
    // vec4 after the blend.
    code += "  return " + result("mix(mix(a, b, w.x), mix(d, e, w.x), w.y)") + ";\n";
    return code;
  }

  // Tile modes and the alpha-only flag as a GLSL literal. It goes into the key as well, so
  // programs differ per tiling.
  std::string mode_literal() const {
    return "ivec4(" + std::to_string(int(tx_)) + ", " + std::to_string(int(ty_)) + ", " +
           (image_->is_alpha_only() ? "1" : "0") + ", 0)";
  }

  ImagePtr image_;
  TileMode tx_, ty_;
  SamplingOptions sampling_;
  Matrix image_from_local_;
  bool over_black_;
};

// Evaluates the child at the point mapped through the inverse of a local matrix.
class LocalMatrixShader final : public Shader {
 public:
  LocalMatrixShader(ShaderPtr child, const Matrix& child_from_local)
      : child_(std::move(child)), child_from_local_(child_from_local) {}
  void append_key(std::string& key, const detail::DevicePoints* points) const override {
    key += "local(";
    // The child is keyed with the mapping as seen through this matrix, or with none when the outer
    // mapping is unknown.
    const std::optional<detail::DevicePoints> moved = through(points);
    child_->append_key(key, moved ? &*moved : nullptr);
    key += ')';
  }
  std::string emit(detail::ProgramBuilder& b) const override {
    // Declared before the child emits, so it comes first in the uniform order that bind follows.
    const std::string m = b.uniform("mat3", "child_from_local");
    const detail::DevicePoints* outer = b.points;
    const std::optional<detail::DevicePoints> moved = through(outer);
    // The child emits under the moved mapping, matching append_key and bind. The outer pointer is
    // restored afterwards for siblings.
    b.points = moved ? &*moved : nullptr;
    const std::string child = child_->emit(b);
    b.points = outer;
    const std::string fn = b.function_name("local");
    b.add_function("vec4 " + fn + "(vec2 p) { return " + child + "((" + m + " * vec3(p, 1.0)).xy); }\n");
    return fn;
  }
  bool bind(detail::UniformSink& sink) const override {
    sink.mat(child_from_local_);
    const detail::DevicePoints* outer = sink.points;
    const std::optional<detail::DevicePoints> moved = through(outer);
    // Swapped and restored just as in emit, so the child's bind takes the same texel-or-matrix
    // path its code was written for.
    sink.points = moved ? &*moved : nullptr;
    const bool bound = child_->bind(sink);
    sink.points = outer;
    return bound;
  }
  bool finite_colours() const override { return child_->finite_colours(); }

 private:
  std::optional<detail::DevicePoints> through(const detail::DevicePoints* points) const {
    if (points == nullptr) return std::nullopt;
    // child_from_local times local_from_device gives child_from_device, with the same device
    // extent.
    return detail::DevicePoints{Matrix::concat(child_from_local_, points->from_device), points->extent};
  }

  ShaderPtr child_;
  Matrix child_from_local_;
};

// A local matrix that cannot be inverted makes a shader that draws nothing.
class EmptyShader final : public Shader {
 public:
  void append_key(std::string& key, const detail::DevicePoints*) const override { key += "empty"; }
  std::string emit(detail::ProgramBuilder& b) const override {
    const std::string fn = b.function_name("empty");
    b.add_function("vec4 " + fn + "(vec2 p) { return vec4(0.0); }\n");
    return fn;
  }
  // Nothing to bind, so it reports false.
  bool bind(detail::UniformSink&) const override { return false; }
};

}  // namespace

// Stores the inverse, since the GLSL maps a local point into the child's space. A singular matrix
// gives the empty shader.
ShaderPtr Shader::make_with_local_matrix(const Matrix& local) const {
  const auto inverse = local.invert();
  if (!inverse) return std::make_shared<EmptyShader>();
  return std::make_shared<LocalMatrixShader>(shared_from_this(), *inverse);
}

namespace shaders {

ShaderPtr color(Color c) { return std::make_shared<ColorShader>(Color4f::from_color(c)); }

ShaderPtr color(const Color4f& unpremul) { return std::make_shared<ColorShader>(unpremul); }

ShaderPtr image(ImagePtr image, TileMode tile_x, TileMode tile_y, const SamplingOptions& sampling,
                const Matrix* local) {
  return detail::image_shader(std::move(image), tile_x, tile_y, sampling, local, false);
}

}  // namespace shaders

namespace detail {

// A null image gives a null shader. A singular local matrix gives opaque black when over_black
// (what an empty image over black shows) and otherwise the empty shader.
ShaderPtr image_shader(ImagePtr image, TileMode tile_x, TileMode tile_y, const SamplingOptions& sampling,
                       const Matrix* local, bool over_black) {
  if (!image) return nullptr;
  Matrix image_from_local;
  if (local != nullptr) {
    const auto inverse = local->invert();
    if (!inverse) return over_black ? shaders::color(Color4f{0, 0, 0, 1}) : std::make_shared<EmptyShader>();
    image_from_local = *inverse;
  }
  return std::make_shared<ImageShader>(std::move(image), tile_x, tile_y, sampling, image_from_local, over_black);
}

}  // namespace detail

}  // namespace gfx
