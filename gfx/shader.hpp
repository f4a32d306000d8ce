#pragma once
// Shaders: where a draw's colour comes from, evaluated per pixel on the GPU in
// the canvas's local coordinates. Results are premultiplied.

#include <memory>
#include <string>

#include "gfx/types.hpp"

namespace gfx {

class Image;
class Shader;
using ShaderPtr = std::shared_ptr<const Shader>;
using ImagePtr = std::shared_ptr<const Image>;

namespace detail {
class ProgramBuilder;
class UniformSink;
struct DevicePoints;
}  // namespace detail

enum class TileMode : uint8_t {
  Clamp,   // edge pixels repeat outward
  Repeat,  // the image repeats
  Mirror,  // the image repeats, every other copy mirrored
  Decal,   // transparent outside the image
};

enum class FilterMode : uint8_t { Nearest, Linear };

// Mitchell–Netravali cubic with parameters B and C. B = 0, C = 0 uses the two
// nearest pixels per axis with a smooth (3t² − 2t³) weight.
struct CubicResampler {
  float B = 0, C = 0;
  static constexpr CubicResampler mitchell() { return {1.0f / 3, 1.0f / 3}; }
  static constexpr CubicResampler catmull_rom() { return {0, 0.5f}; }
  friend constexpr bool operator==(const CubicResampler&, const CubicResampler&) = default;
};

// Pixels are sampled at their centres: the pixel (x, y) of an image covers
// [x, x + 1) × [y, y + 1) and its value sits at (x + 0.5, y + 0.5).
struct SamplingOptions {
  FilterMode filter = FilterMode::Nearest;
  bool use_cubic = false;
  CubicResampler cubic{};

  constexpr SamplingOptions() = default;
  constexpr explicit SamplingOptions(FilterMode f) : filter(f) {}
  constexpr explicit SamplingOptions(CubicResampler c) : use_cubic(true), cubic(c) {}
  friend constexpr bool operator==(const SamplingOptions&, const SamplingOptions&) = default;
};

class Shader : public std::enable_shared_from_this<Shader> {
 public:
  virtual ~Shader() = default;

  // This shader seen through `local` (applied after the shader's own local matrix).
  ShaderPtr make_with_local_matrix(const Matrix& local) const;

  // --- renderer hooks; effect code does not call these ---
  // Appends what decides the generated program's text (never uniform values).
  // `points` says where the points the shader is evaluated at come from
  // (null: anywhere); emit() and bind() see the same in the builder and the
  // sink, so all three agree on the program's form.
  virtual void append_key(std::string& key, const detail::DevicePoints* points) const = 0;
  // Declares uniforms and a GLSL function `vec4 name(vec2 p)` returning the
  // premultiplied colour at local point p; returns the function's name.
  virtual std::string emit(detail::ProgramBuilder& builder) const = 0;
  // Sets the uniforms declared by emit(), in the same order. False when the
  // shader cannot be drawn (for instance its image lost its GPU context).
  virtual bool bind(detail::UniformSink& sink) const = 0;
  // True when every colour the shader gives is finite (no NaN to scrub).
  virtual bool finite_colours() const { return false; }
};

namespace shaders {

// A solid colour (unpremultiplied in).
ShaderPtr color(Color color);
ShaderPtr color(const Color4f& unpremul);

// The image's pixels, tiled, sampled at local point p mapped through the
// inverse of `local` (null: identity). Null when the image is null.
ShaderPtr image(ImagePtr image, TileMode tile_x, TileMode tile_y, const SamplingOptions& sampling,
                const Matrix* local = nullptr);

}  // namespace shaders

namespace detail {
// shaders::image, optionally composited over opaque black (alpha 1) as it
// is read, which spares a pass making an opaque copy.
ShaderPtr image_shader(ImagePtr image, TileMode tile_x, TileMode tile_y, const SamplingOptions& sampling,
                       const Matrix* local, bool over_black);
}  // namespace detail

}  // namespace gfx
