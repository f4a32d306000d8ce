#pragma once
// Paint: how a draw colours, covers and blends.
//
// Defaults: opaque black, anti-aliasing off, fill style, stroke width 0
// (hairline), miter limit 4, butt cap, miter join, source-over, no shader,
// blender, mask filter or image filter.

#include <memory>

#include "gfx/types.hpp"

namespace gfx {

class Shader;
using ShaderPtr = std::shared_ptr<const Shader>;
class Blender;
using BlenderPtr = std::shared_ptr<const Blender>;
class MaskFilter;
using MaskFilterPtr = std::shared_ptr<const MaskFilter>;
class ImageFilter;
using ImageFilterPtr = std::shared_ptr<const ImageFilter>;

// Every mode composites premultiplied colours and applies the draw's coverage
// c as dst' = lerp(dst, blend(src, dst), c).
enum class BlendMode : uint8_t {
  Clear,     // 0
  Src,       // s
  Dst,       // d
  SrcOver,   // s + d(1 - sa)
  DstOver,   // s(1 - da) + d
  SrcIn,     // s·da
  DstIn,     // d·sa
  SrcOut,    // s(1 - da)
  DstOut,    // d(1 - sa)
  SrcATop,   // s·da + d(1 - sa)
  DstATop,   // d·sa + s(1 - da)
  Xor,       // s(1 - da) + d(1 - sa)
  Plus,      // min(s + d, 1)
  Modulate,  // s·d
  Screen,    // s + d - s·d
  Multiply,  // s(1 - da) + d(1 - sa) + s·d
};
inline constexpr int BLEND_MODE_COUNT = 16;
const char* blend_mode_name(BlendMode mode);

class Paint {
 public:
  enum class Style : uint8_t { Fill, Stroke, StrokeAndFill };
  enum class Cap : uint8_t { Butt, Round, Square };
  enum class Join : uint8_t { Miter, Round, Bevel };

  Paint() = default;
  explicit Paint(Color color) { set_color(color); }

  // Back to the defaults above.
  void reset() { *this = Paint(); }

  // Unpremultiplied colour in; the paint keeps it unpremultiplied and the
  // draw premultiplies it.
  Color color() const { return color_.to_color(); }
  const Color4f& color4f() const { return color_; }
  void set_color(Color color) { color_ = Color4f::from_color(color); }
  void set_color4f(const Color4f& color) { color_ = color; }
  void set_argb(unsigned a, unsigned r, unsigned g, unsigned b) { set_color(color_set_argb(a, r, g, b)); }

  uint8_t alpha() const { return uint8_t(color_get_a(color())); }
  float alpha_f() const { return color_.a; }
  void set_alpha(unsigned a) { color_.a = (a > 255 ? 255 : a) / 255.0f; }
  // Clamped to [0, 1]; NaN gives 0.
  void set_alpha_f(float a);

  bool is_anti_alias() const { return anti_alias_; }
  void set_anti_alias(bool aa) { anti_alias_ = aa; }

  Style style() const { return style_; }
  void set_style(Style style) { style_ = style; }
  float stroke_width() const { return stroke_width_; }
  // Negative or NaN widths are ignored.
  void set_stroke_width(float width) {
    if (width >= 0) stroke_width_ = width;
  }
  float stroke_miter() const { return stroke_miter_; }
  void set_stroke_miter(float limit) {
    if (limit >= 0) stroke_miter_ = limit;
  }
  Cap stroke_cap() const { return cap_; }
  void set_stroke_cap(Cap cap) { cap_ = cap; }
  Join stroke_join() const { return join_; }
  void set_stroke_join(Join join) { join_ = join; }

  BlendMode blend_mode() const { return blend_mode_; }
  // Also drops a blender set earlier.
  void set_blend_mode(BlendMode mode) {
    blend_mode_ = mode;
    blender_.reset();
  }
  // A blender (a runtime effect reading the destination) replaces the blend mode while set.
  const BlenderPtr& blender() const { return blender_; }
  void set_blender(BlenderPtr blender) { blender_ = std::move(blender); }

  // Softens the coverage of shapes (see mask_filter.hpp).
  const MaskFilterPtr& mask_filter() const { return mask_filter_; }
  void set_mask_filter(MaskFilterPtr filter) { mask_filter_ = std::move(filter); }
  // Draws go through the filter (see image_filter.hpp).
  const ImageFilterPtr& image_filter() const { return image_filter_; }
  void set_image_filter(ImageFilterPtr filter) { image_filter_ = std::move(filter); }

  // With a shader, the shader gives the colour and the paint's alpha scales it.
  const ShaderPtr& shader() const { return shader_; }
  void set_shader(ShaderPtr shader) { shader_ = std::move(shader); }

 private:
  Color4f color_{0, 0, 0, 1};
  bool anti_alias_ = false;
  Style style_ = Style::Fill;
  float stroke_width_ = 0;
  float stroke_miter_ = 4;
  Cap cap_ = Cap::Butt;
  Join join_ = Join::Miter;
  BlendMode blend_mode_ = BlendMode::SrcOver;
  ShaderPtr shader_;
  BlenderPtr blender_;
  MaskFilterPtr mask_filter_;
  ImageFilterPtr image_filter_;
};

}  // namespace gfx
