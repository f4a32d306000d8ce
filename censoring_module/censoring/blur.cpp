#include "censoring_module/censoring/blur.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "censoring_module/censoring/painter.hpp"
#include "censoring_module/censoring/shape.hpp"
#include "gfx/blur.hpp"
#include "gfx/coverage_blur.hpp"
#include "gfx/surface.hpp"

namespace quenvara::censoring {
namespace {

constexpr std::string_view kBlurShader = R"(
uniform shader image;
uniform float sigma;
uniform int grayscale;

float random(float2 v) {
  return fract(sin(dot(v, float2(12.9898, 78.233))) * 43758.5453123);
}

half4 main(float2 p) {
  float angle = random(p * image.eval(p).rb) * 6.28318530718;
  float radius = sqrt(random(p)) * sigma;
  half4 color = image.eval(p + float2(cos(angle), sin(angle)) * radius);
  if (grayscale == 1) {
    half l = 0.299 * color.r + 0.587 * color.g + 0.114 * color.b;
    color = half4(l, l, l, 1.0);
  }
  return color;
}
)";

constexpr std::string_view kBlurUniforms[] = {"sigma", "grayscale"};

struct BlurSize {
  float width = 0, height = 0, sigma = 1;
};

BlurSize blur_size(const gfx::ImagePtr& source, float strength) {
  BlurSize size;
  if (!source) return size;
  size.width = static_cast<float>(source->width());
  size.height = static_cast<float>(source->height());
  size.sigma = blur_sigma(strength, (size.width + size.height) / 2 / 1024, size.width, size.height);
  return size;
}

// The whole-frame blur worked out on the CPU and written straight into the
// target: on a software GL the passes over a full frame (the halving, the
// kernel both ways, the way up) cost its threads several times what the
// band threads spend on the same bytes here. Only where the GPU's draw would
// blur exactly the frame (an untransformed canvas, no clip shape, the clip
// and target holding the whole frame, a paint at full alpha with nothing
// more to apply) and only for plain blurs that halve. False when the frame
// is not (all) written this way: the caller draws it on the GPU then, over
// whatever was written.
bool draw_frame_blur_on_cpu(gfx::Canvas& canvas, const gfx::ImagePtr& source, const gfx::Paint& paint, float sigma,
                            std::span<const gfx::Rect> given_back, float given_back_feather) {
  if (!gfx::detail::frame_blurs_on_cpu() || !source || paint.alpha_f() != 1 || paint.blender() ||
      paint.mask_filter()) {
    return false;
  }
  const int w = source->width(), h = source->height();
  gfx::IRect clip = canvas.device_clip_bounds();
  const gfx::IRect frame = gfx::IRect::from_wh(w, h);
  if (!canvas.total_matrix().is_identity() || canvas.clips_to_shape() || !clip.intersect(frame) || clip != frame ||
      canvas.surface().width() < w || canvas.surface().height() < h) {
    return false;
  }
  const std::vector<gfx::IRect> skip = gfx::pixels_left_before_cover(given_back, given_back_feather);
  const gfx::detail::FrameSigmaCap cap(canvas.surface().blur_frame_width(), canvas.surface().blur_frame_height());
  const std::size_t row_bytes = std::size_t(w) * 4;
  return gfx::detail::blur_colour_frame(
      w, h, sigma, skip,
      [&](int y0, int y1, std::uint8_t* rows) {
        return source->read_pixels(gfx::ImageInfo::make_rgba_premul(w, y1 - y0), rows, row_bytes, 0, y0);
      },
      [&](int y0, int y1, const std::uint8_t* rows) {
        // The band less the skipped rectangles.
        for (const gfx::IRect& r : gfx::rects_less(gfx::IRect{0, y0, w, y1}, skip)) {
          if (!canvas.put_pixels(rows + std::size_t(r.top - y0) * row_bytes + std::size_t(r.left) * 4, r.width(),
                                 r.height(), row_bytes, float(r.left), float(r.top))) {
            return false;
          }
        }
        return true;
      });
}

}  // namespace

const RuntimeEffectSlot& blur_shader_effect() {
  static const RuntimeEffectSlot slot(gfx::RuntimeEffect::Kind::Shader, kBlurShader, kBlurUniforms);
  return slot;
}

float blur_sigma(float strength, float s, float width, float height) {
  const float cap = std::fmax(std::fmax(width, height) / 6, 1.0f);
  // A strength that is no number, infinite or negative says nothing a slider
  // can: it blurs as much as any, never as little.
  if (!(strength >= 0) || !std::isfinite(strength)) return cap;
  const float sigma = strength * s;
  if (std::isnan(sigma)) return cap;
  return std::fmin(std::fmax(sigma, 1.0f), cap);
}

gfx::ImageFilterPtr gaussian_blur_filter(float sigma, bool grayscale) {
  gfx::ImageFilterPtr blur = gfx::image_filters::blur(sigma, sigma, gfx::TileMode::Clamp);
  if (!grayscale) return blur;
  return gfx::image_filters::color_matrix({0.21f, 0.72f, 0.0722f, 0, 0,  //
                                           0.21f, 0.72f, 0.0722f, 0, 0,  //
                                           0.21f, 0.72f, 0.0722f, 0, 0,  //
                                           0, 0, 0, 1, 0},
                                          std::move(blur));
}

std::vector<gfx::IRect> feathered_shape_reads(std::span<const ShapedCensoringParamsEntry> entries, Shape shape,
                                              float rounding, const gfx::Paint& paint) {
  const int reach = (paint.mask_filter() ? paint.mask_filter()->reach() : 0) + 2;
  // Far past any frame the offsets would not fit: read anywhere then.
  constexpr float kFar = 1.0e8f;
  std::vector<gfx::IRect> reads;
  for (const ShapedCensoringParamsEntry& entry : entries) {
    gfx::Path one;
    shape_path(one, entry.mask_rect, shape, rounding);
    const gfx::Rect b = one.bounds();
    if (!b.is_finite() || !(std::fabs(b.left) < kFar && std::fabs(b.top) < kFar && std::fabs(b.right) < kFar &&
                            std::fabs(b.bottom) < kFar)) {
      return {};
    }
    reads.push_back(gfx::IRect{int32_t(std::floor(b.left)) - reach, int32_t(std::floor(b.top)) - reach,
                               int32_t(std::ceil(b.right)) + reach, int32_t(std::ceil(b.bottom)) + reach});
  }
  return reads;
}

Result<void> draw_gaussian_blur(gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                const gfx::Path* path, bool unfeathered, const gfx::Rect& rect, float sigma,
                                bool grayscale, std::span<const gfx::Rect> given_back, float given_back_feather,
                                std::span<const gfx::IRect> read_within) {
  gfx::ImageFilterPtr filter = gaussian_blur_filter(sigma, grayscale);
  const gfx::SamplingOptions nearest(gfx::FilterMode::Nearest);
  if (!path) {
    // The whole frame is replaced, as the diffusion blur's is: nothing under
    // it is read or blended.
    paint.set_blend_mode(gfx::BlendMode::Src);
    paint.set_image_filter(std::move(filter));
    if (!grayscale && draw_frame_blur_on_cpu(canvas, source, paint, sigma, given_back, given_back_feather)) return ok();
    canvas.draw_image_before_cover(source, 0, 0, nearest, paint, given_back, given_back_feather);
    return ok();
  }
  if (unfeathered) {
    canvas.save();
    canvas.clip_path(*path, gfx::ClipOp::Intersect, true);
    paint.set_blend_mode(gfx::BlendMode::Src);
    paint.set_image_filter(std::move(filter));
    canvas.draw_image_rect(source, rect, rect, nearest, &paint);
    canvas.restore();
    return ok();
  }
  // A mask filter and an image filter cannot act in one draw: the blurred
  // picture of the whole pixels under `rect` becomes the feathered path's
  // shader. Over black: whatever it leaves see-through covers rather than
  // shows through.
  if (!filter || !source) return Error("Failed to create image filter");
  paint.set_blend_mode(gfx::BlendMode::Src);
  gfx::IRect texels = rect.round_out();
  if (!texels.intersect(source->bounds())) {
    // No pixel to blur: the path is covered black.
    paint.set_shader(nullptr);
    paint.set_color(0xFF000000);
    canvas.draw_path(*path, paint);
    return ok();
  }
  // The reads are device pixels: under a transform they say nothing.
  const gfx::ShaderPtr shader = canvas.make_filtered_image_shader(
      source, texels, *filter, true,
      canvas.total_matrix().is_identity() ? read_within : std::span<const gfx::IRect>());
  if (!shader) return Error("Failed to create image shader");
  paint.set_shader(shader);
  canvas.draw_path(*path, paint);
  return ok();
}

void draw_diffusion_blur(gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint, const gfx::Path* path,
                         float sigma, bool grayscale) {
  gfx::RuntimeEffectBuilder builder(blur_shader_effect().get());
  builder.set_uniform("sigma", sigma);
  builder.set_uniform("grayscale", std::int32_t{grayscale ? 1 : 0});
  gfx::ShaderPtr image = image_child(source);
  if (!image) panic("The diffusion blur has no source image");
  builder.set_child("image", std::move(image));
  gfx::ShaderPtr shader = builder.make_shader();
  if (!shader) panic("The diffusion blur shader cannot be made");
  paint.set_shader(std::move(shader));
  paint.set_blend_mode(gfx::BlendMode::Src);
  if (path) {
    canvas.draw_path(*path, paint);
  } else {
    canvas.draw_paint(paint);
  }
}

Result<void> paint_blur(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                        const gfx::ImagePtr& source, gfx::Paint& paint,
                        const ShapedCensoringParams<BlurPresetConfig>& params) {
  const BlurPresetConfig& preset = *params.preset_config;
  const auto [width, height, sigma] = blur_size(source, preset.strength);
  return paint_forward_frame(state, context, canvas, source, paint, shaped_frame(params),
                             [&](gfx::Paint& p, const gfx::Path& path) -> Result<void> {
                               if (!source) return Error("Failed to create image shader");
                               if (preset.ty == BlurType::Diffusion) {
                                 draw_diffusion_blur(canvas, source, p, &path, sigma, preset.grayscale);
                                 return ok();
                               }
                               const gfx::Rect bounds = entries_fill_bounds(params.entries, width, height);
                               const bool unfeathered = !(params.feathering > 0);
                               const std::vector<gfx::IRect> reads =
                                   unfeathered ? std::vector<gfx::IRect>()
                                               : feathered_shape_reads(params.entries, preset.shape,
                                                                       params.rounding, p);
                               return draw_gaussian_blur(canvas, source, p, &path, unfeathered, bounds, sigma,
                                                         preset.grayscale, {}, 0, reads);
                             });
}

Result<void> paint_blur_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                const gfx::ImagePtr& source, gfx::Paint& paint,
                                const ShapedCensoringParams<BlurPresetConfig>& params) {
  const BlurPresetConfig& preset = *params.preset_config;
  const auto [width, height, sigma] = blur_size(source, preset.strength);
  return paint_reverse_frame(state, context, canvas, source, paint, shaped_frame(params),
                             [&](gfx::Paint& p) -> Result<void> {
                               if (!source) return Error("Failed to create image shader");
                               if (preset.ty == BlurType::Diffusion) {
                                 draw_diffusion_blur(canvas, source, p, nullptr, sigma, preset.grayscale);
                                 return ok();
                               }
                               // The spared shapes' insides get the source back whole.
                               const std::vector<gfx::Rect> given_back =
                                   spared_insides(params.entries, preset.shape, params.rounding, params.feathering,
                                                  params.border_w);
                               return draw_gaussian_blur(canvas, source, p, nullptr, true,
                                                         gfx::Rect{0, 0, width, height}, sigma, preset.grayscale,
                                                         given_back, params.feathering);
                             });
}

}  // namespace quenvara::censoring
