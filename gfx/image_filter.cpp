/*
 * Implements blur, colour-matrix and drop-shadow image filters as GPU passes over
 * detail::FilterImage pictures. Each filter wraps an optional input filter through FilterBase,
 * which runs the input first and then the filter's own stage, and composes needed_input from the
 * outermost request inward. A picture may be the scaled-down result of a large blur; stages that
 * work per device pixel first restore it with full_size, while the drop shadow tints the small
 * picture directly. The factories in image_filters check sigmas, tile modes and offsets and return
 * null for arguments they refuse.
 */
#include "gfx/image_filter.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "gfx/blur.hpp"
#include "gfx/mask_filter.hpp"

namespace gfx {

namespace {

// NaN fails both tests, so it is rejected; zero is allowed and means no blur on that axis.
bool valid_sigma(float s) { return std::isfinite(s) && s >= 0; }

// Grows r by dx on left and right and by dy on top and bottom; negative values shrink it.
IRect outset(const IRect& r, int dx, int dy) { return {r.left - dx, r.top - dy, r.right + dx, r.bottom + dy}; }

class FilterBase : public ImageFilter {
 public:
  explicit FilterBase(ImageFilterPtr input) : input_(std::move(input)) {}
  // Works back from the requested output: this filter's own needs first, then whatever its input
  // needs to produce those pixels.
  IRect needed_input(const IRect& output) const final {
    const IRect mine = needed_own(output);
    return input_ ? input_->needed_input(mine) : mine;
  }
  // Plain apply is apply_read_within with empty reads, meaning the result may be read anywhere.
  detail::FilterImage apply(detail::ContextCore& core, detail::FilterImage source) const final {
    return apply_read_within(core, std::move(source), {});
  }
  detail::FilterImage apply_read_within(detail::ContextCore& core, detail::FilterImage source,
                                        std::span<const IRect> reads) const final {
    // A filter that reads around each pixel reads its input beyond `reads`.
    detail::FilterImage in =
        input_ ? input_->apply_read_within(core, std::move(source), per_pixel() ? reads : std::span<const IRect>())
               : std::move(source);
    // An empty input (no texture or empty bounds) ends the chain with a null texture, which means
    // nothing to draw.
    if (!in.texture || in.bounds.is_empty()) return {};
    return apply_own(core, std::move(in), reads);
  }

 protected:
  // Input pixels this stage reads to produce `output`, in device pixels.
  virtual IRect needed_own(const IRect& output) const = 0;
  // `reads`: where the result will be read (empty: anywhere).
  virtual detail::FilterImage apply_own(detail::ContextCore& core, detail::FilterImage in,
                                        std::span<const IRect> reads) const = 0;
  // Whether each output pixel depends on its own input pixel alone.
  virtual bool per_pixel() const { return false; }

 private:
  ImageFilterPtr input_;
};

// Copies `in` into the middle of a transparent texture grown by (dx, dy) on each side.
detail::FilterImage pad_transparent(detail::ContextCore& core, const detail::FilterImage& in, int dx, int dy) {
  // Example: bounds (10, 10, 50, 30) with dx 6 and dy 4 become (4, 6, 56, 34); the texture is
  // 52×28 and the input lands at texel (6, 4).
  const IRect bounds = outset(in.bounds, dx, dy);
  detail::TexturePtr padded = core.create_texture(int(bounds.width()), int(bounds.height()), GL_RGBA8, true);
  if (!padded) return {};
  const GLuint zero[4] = {0, 0, 0, 0};
  // Cleared first so the border is transparent; the copy below then overwrites only the middle.
  glClearTexImage(padded->id(), 0, GL_RGBA, GL_UNSIGNED_BYTE, zero);
  // Copies from the input's texel origin `at`, so only the input's bounds are taken from a texture
  // that may be larger.
  glCopyImageSubData(in.texture->id(), GL_TEXTURE_2D, 0, in.at.x, in.at.y, 0, padded->id(), GL_TEXTURE_2D, 0, dx, dy,
                     0, int(in.bounds.width()), int(in.bounds.height()), 1);
  return {std::move(padded), bounds};
}

// The picture at full size (filters after a large blur work per device pixel).
detail::FilterImage full_size(detail::ContextCore& core, const detail::FilterImage& in) {
  // Already full size, or empty: returned as is.
  if (!in.texture || in.full_size()) return in;
  // The scaled picture's scale and shift tell upsample how device pixels map onto its texels.
  detail::BlurredImage small{in.texture, in.scale_x, in.scale_y, in.shift_x, in.shift_y};
  detail::TexturePtr out =
      detail::upsample(core, small, int(in.bounds.width()), int(in.bounds.height()), GL_RGBA8);
  if (!out) return {};
  return {std::move(out), in.bounds};
}

detail::FilterImage gaussian(detail::ContextCore& core, const detail::FilterImage& input, float sx, float sy,
                             bool decal, std::span<const IRect> reads = {}) {
  // Sigmas pass through usable_blur_sigma first; when both come out zero the input is returned
  // untouched, possibly still scaled.
  sx = detail::usable_blur_sigma(sx);
  sy = detail::usable_blur_sigma(sy);
  if (sx == 0 && sy == 0) return input;
  // Blurring works on full-size pixels, so a scaled input from an earlier blur is upsampled first.
  const detail::FilterImage in = full_size(core, input);
  if (!in.texture) return {};
  detail::FilterImage src = in;
  if (decal) {
    // Blurring a transparent border of the kernel's reach with clamped edges
    // is the same as reading transparent pixels beyond the input.
    src = pad_transparent(core, in, detail::blur_reach(sx, true), detail::blur_reach(sy, true));
    if (!src.texture) return {};
  }
  // Clamped, the picture lies over the input's bounds: reads there are all
  // it is asked for (a decal blur's padding moves it; it works everything).
  std::vector<IRect> wanted;
  // Example: a read (20, 15, 30, 25) over an input whose bounds start at left 10, top 10 becomes
  // (10, 5, 20, 15), in texels of the picture.
  if (!decal) {
    for (const IRect& r : reads) {
      wanted.push_back({r.left - in.bounds.left, r.top - in.bounds.top, r.right - in.bounds.left,
                        r.bottom - in.bounds.top});
    }
  }
  // The result may be scaled; its scale and shift are returned with it so a later stage can
  // upsample it.
  const detail::BlurredImage out = detail::blur_scaled(core, *src.texture, src.texels(), sx, sy, GL_RGBA8, wanted);
  if (!out.texture) return {};
  // For a decal blur these are the padded bounds, so its output may spread past the input's
  // bounds.
  return {out.texture, src.bounds, out.scale_x, out.scale_y, out.shift_x, out.shift_y};
}

class BlurFilter final : public FilterBase {
 public:
  BlurFilter(float sx, float sy, bool decal, ImageFilterPtr input)
      : FilterBase(std::move(input)), sx_(sx), sy_(sy), decal_(decal) {}

 protected:
  IRect needed_own(const IRect& output) const override {
    // Each output pixel reads the blur's reach around it, so the request grows by that reach on
    // every side.
    return outset(output, detail::blur_reach(sx_, true), detail::blur_reach(sy_, true));
  }
  detail::FilterImage apply_own(detail::ContextCore& core, detail::FilterImage in,
                                std::span<const IRect> reads) const override {
    return gaussian(core, in, sx_, sy_, decal_, reads);
  }

 private:
  float sx_, sy_;
  bool decal_;
};

class ColorMatrixFilter final : public FilterBase {
 public:
  ColorMatrixFilter(const std::array<float, 20>& m, ImageFilterPtr input) : FilterBase(std::move(input)), m_(m) {}

 protected:
  // A colour matrix maps each pixel on its own, so it needs exactly the output's pixels.
  IRect needed_own(const IRect& output) const override { return output; }
  // True lets FilterBase pass this stage's reads on to the input filter.
  bool per_pixel() const override { return true; }
  detail::FilterImage apply_own(detail::ContextCore& core, detail::FilterImage input,
                                std::span<const IRect>) const override {
    const detail::FilterImage in = full_size(core, input);
    if (!in.texture) return {};
    detail::TexturePtr out =
        core.create_texture(int(in.bounds.width()), int(in.bounds.height()), GL_RGBA8, true);
    if (!out) return {};
    // Reads from the input's texel origin `at` and writes the whole output texture, one texel per
    // device pixel of in.bounds.
    detail::point_pass(core, *in.texture, in.at, *out, IRect::from_wh(out->width(), out->height()),
                       detail::PointOp::ColorMatrix, m_.data());
    return {std::move(out), in.bounds};
  }

 private:
  std::array<float, 20> m_;
};

class DropShadowFilter final : public FilterBase {
 public:
  // The colour is converted and premultiplied once, at construction.
  DropShadowFilter(int dx, int dy, float sx, float sy, Color color, ImageFilterPtr input)
      : FilterBase(std::move(input)), dx_(dx), dy_(dy), sx_(sx), sy_(sy),
        color_(Color4f::from_color(color).premul()) {}

 protected:
  IRect needed_own(const IRect& output) const override {
    // Output pixel x shows the shadow of input pixel x − dx, so the request moves back by the
    // offset before growing by the blur's reach: with dx 5, an output starting at 100 needs input
    // from 95 less the reach.
    const IRect moved{output.left - dx_, output.top - dy_, output.right - dx_, output.bottom - dy_};
    return outset(moved, detail::blur_reach(sx_, true), detail::blur_reach(sy_, true));
  }
  detail::FilterImage apply_own(detail::ContextCore& core, detail::FilterImage in,
                                std::span<const IRect>) const override {
    // Always decal, so the shadow may spread past the input's bounds.
    detail::FilterImage blurred = gaussian(core, in, sx_, sy_, true);
    if (!blurred.texture) return {};
    // Tinting is linear in alpha, so it may act before the bilinear way up.
    // A full-size picture (no blur at all) may still be a part of its input's texture.
    const bool full = blurred.full_size();
    // Sized to the bounds when full size, else to the whole small texture, which the tint covers
    // texel for texel.
    detail::TexturePtr out =
        core.create_texture(full ? int(blurred.bounds.width()) : blurred.texture->width(),
                            full ? int(blurred.bounds.height()) : blurred.texture->height(), GL_RGBA8, true);
    if (!out) return {};
    const float colour[4] = {color_.r, color_.g, color_.b, color_.a};
    detail::point_pass(core, *blurred.texture, full ? blurred.at : IPoint{0, 0}, *out,
                       IRect::from_wh(out->width(), out->height()), detail::PointOp::Tint, colour);
    const IRect b = blurred.bounds;
    // Copying `blurred` keeps its scale and shift, so the tinted picture still says how to
    // upsample it when it is small.
    detail::FilterImage shadow = blurred;
    shadow.texture = std::move(out);
    shadow.at = {0, 0};
    // Only the bounds move; the texels stay where they are, since bounds alone place them in
    // device pixels.
    shadow.bounds = {b.left + dx_, b.top + dy_, b.right + dx_, b.bottom + dy_};
    return shadow;
  }

 private:
  int dx_, dy_;
  float sx_, sy_;
  Color4f color_;
};

}  // namespace

MaskFilterPtr MaskFilter::blur(float sigma, BlurStyle style) {
  // Written as !(sigma >= min) so that NaN is rejected as well; sigmas below kMinBlurSigma give
  // null.
  if (!std::isfinite(sigma) || !(sigma >= detail::kMinBlurSigma)) return nullptr;
  return std::make_shared<MaskFilter>(sigma, style);
}

namespace image_filters {

ImageFilterPtr blur(float sigma_x, float sigma_y, TileMode tile, ImageFilterPtr input) {
  if (!valid_sigma(sigma_x) || !valid_sigma(sigma_y)) return nullptr;
  // Only Clamp and Decal are supported; any other tile mode gives null.
  if (tile != TileMode::Clamp && tile != TileMode::Decal) return nullptr;
  return std::make_shared<BlurFilter>(sigma_x, sigma_y, tile == TileMode::Decal, std::move(input));
}

ImageFilterPtr color_matrix(const std::array<float, 20>& row_major, ImageFilterPtr input) {
  return std::make_shared<ColorMatrixFilter>(row_major, std::move(input));
}

ImageFilterPtr drop_shadow_only(float dx, float dy, float sigma_x, float sigma_y, Color color, ImageFilterPtr input) {
  if (!valid_sigma(sigma_x) || !valid_sigma(sigma_y) || !std::isfinite(dx) || !std::isfinite(dy)) return nullptr;
  // Offsets are clamped to ±1e6 and then rounded half away from zero: 2.5 becomes 3, −2.5 becomes
  // −3, and 1e9 becomes 1000000, which keeps the int in range.
  const auto whole = [](float v) { return int(std::lround(std::clamp(v, -1.0e6f, 1.0e6f))); };
  return std::make_shared<DropShadowFilter>(whole(dx), whole(dy), sigma_x, sigma_y, color, std::move(input));
}

}  // namespace image_filters

}  // namespace gfx
