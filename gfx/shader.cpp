#include "gfx/shader.hpp"

#include "gfx/gpu.hpp"
#include "gfx/image.hpp"

namespace gfx {

namespace {

class ColorShader final : public Shader {
 public:
  explicit ColorShader(const Color4f& unpremul) : premul_(unpremul.premul()) {}
  void append_key(std::string& key) const override { key += "color"; }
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

 private:
  Color4f premul_;
};

class ImageShader final : public Shader {
 public:
  ImageShader(ImagePtr image, TileMode tx, TileMode ty, const SamplingOptions& sampling, const Matrix& image_from_local)
      : image_(std::move(image)), tx_(tx), ty_(ty), sampling_(sampling), image_from_local_(image_from_local) {}

  void append_key(std::string& key) const override {
    // Tiling and the alpha-only flag are constants of the program, so the
    // compiler folds the tiling branches away.
    key += "image:";
    key += sampling_.use_cubic ? "cubic" : (sampling_.filter == FilterMode::Linear ? "linear" : "nearest");
    key += mode_literal();
  }
  std::string emit(detail::ProgramBuilder& b) const override {
    const std::string tex = b.uniform("sampler2D", "image");
    const std::string m = b.uniform("mat3", "image_from_local");
    const std::string size = b.uniform("ivec2", "size");
    const std::string mode = mode_literal();
    const std::string fn = b.function_name("image");
    std::string call;
    if (sampling_.use_cubic) {
      const std::string bc = b.uniform("vec2", "cubic");
      call = "gfx_sample_cubic(" + tex + ", q, " + size + ", " + mode + ", " + bc + ")";
    } else if (sampling_.filter == FilterMode::Linear) {
      call = "gfx_sample_linear(" + tex + ", q, " + size + ", " + mode + ")";
    } else {
      call = "gfx_sample_nearest(" + tex + ", q, " + size + ", " + mode + ")";
    }
    b.add_function("vec4 " + fn + "(vec2 p) {\n  vec2 q = (" + m + " * vec3(p, 1.0)).xy;\n  return " + call + ";\n}\n");
    return fn;
  }
  bool bind(detail::UniformSink& sink) const override {
    const detail::TexturePtr texture = detail::texture_of(*image_, sink.core());
    if (!texture) return false;
    sink.texture(texture->id());
    sink.mat(image_from_local_);
    sink.i2(image_->width(), image_->height());
    if (sampling_.use_cubic) sink.f2(sampling_.cubic.B, sampling_.cubic.C);
    return true;
  }

 private:
  std::string mode_literal() const {
    return "ivec4(" + std::to_string(int(tx_)) + ", " + std::to_string(int(ty_)) + ", " +
           (image_->is_alpha_only() ? "1" : "0") + ", 0)";
  }

  ImagePtr image_;
  TileMode tx_, ty_;
  SamplingOptions sampling_;
  Matrix image_from_local_;
};

// Evaluates the child at the point mapped through the inverse of a local matrix.
class LocalMatrixShader final : public Shader {
 public:
  LocalMatrixShader(ShaderPtr child, const Matrix& child_from_local)
      : child_(std::move(child)), child_from_local_(child_from_local) {}
  void append_key(std::string& key) const override {
    key += "local(";
    child_->append_key(key);
    key += ')';
  }
  std::string emit(detail::ProgramBuilder& b) const override {
    const std::string m = b.uniform("mat3", "child_from_local");
    const std::string child = child_->emit(b);
    const std::string fn = b.function_name("local");
    b.add_function("vec4 " + fn + "(vec2 p) { return " + child + "((" + m + " * vec3(p, 1.0)).xy); }\n");
    return fn;
  }
  bool bind(detail::UniformSink& sink) const override {
    sink.mat(child_from_local_);
    return child_->bind(sink);
  }

 private:
  ShaderPtr child_;
  Matrix child_from_local_;
};

// A local matrix that cannot be inverted makes a shader that draws nothing.
class EmptyShader final : public Shader {
 public:
  void append_key(std::string& key) const override { key += "empty"; }
  std::string emit(detail::ProgramBuilder& b) const override {
    const std::string fn = b.function_name("empty");
    b.add_function("vec4 " + fn + "(vec2 p) { return vec4(0.0); }\n");
    return fn;
  }
  bool bind(detail::UniformSink&) const override { return false; }
};

}  // namespace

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
  if (!image) return nullptr;
  Matrix image_from_local;
  if (local != nullptr) {
    const auto inverse = local->invert();
    if (!inverse) return std::make_shared<EmptyShader>();
    image_from_local = *inverse;
  }
  return std::make_shared<ImageShader>(std::move(image), tile_x, tile_y, sampling, image_from_local);
}

}  // namespace shaders

}  // namespace gfx
