#pragma once
// Canvas: draws onto its surface. Every draw is one pass of the same pipeline:
// coverage (full, the exact area of a rectangle, or an alpha mask) × colour (the
// paint's colour, or its shader scaled by its alpha) composited with the
// paint's blend mode as dst' = lerp(dst, blend(src, dst), coverage).
//
// Device coordinates: origin at the top-left, y downwards; pixel (x, y) covers
// [x, x + 1) × [y, y + 1). Without anti-aliasing a rectangle covers the pixels
// whose centres lie inside it.

#include <vector>

#include "gfx/paint.hpp"
#include "gfx/shader.hpp"
#include "gfx/types.hpp"

namespace gfx {

class Surface;
namespace detail {
struct DrawOp;
}

class Canvas {
 public:
  explicit Canvas(Surface& surface);

  Surface& surface() { return surface_; }
  const ImageInfo& image_info() const;

  // --- transform ---
  // save() returns the count before saving; restore() never pops the base state.
  int save();
  void restore();
  int save_count() const { return int(stack_.size()); }
  void restore_to_count(int count);
  void translate(float dx, float dy);
  void scale(float sx, float sy);
  void rotate(float degrees);
  void rotate(float degrees, float px, float py);
  void concat(const Matrix& matrix);
  void set_matrix(const Matrix& matrix);
  void reset_matrix() { set_matrix(Matrix{}); }
  const Matrix& total_matrix() const { return stack_.back().matrix; }

  // --- draws ---
  // Replaces every pixel with the colour.
  void clear(Color color);
  // Fills everything with the colour and the blend mode.
  void draw_color(Color color, BlendMode mode = BlendMode::SrcOver);
  // Fills everything with the paint.
  void draw_paint(const Paint& paint);
  // Fills the rectangle (under the transform). Filled styles only; stroked
  // rectangles are drawn as paths.
  void draw_rect(const Rect& rect, const Paint& paint);

  // The whole image with its top-left corner at (x, y). Without a paint:
  // source-over at full opacity.
  void draw_image(const ImagePtr& image, float x, float y, const SamplingOptions& sampling = {},
                  const Paint* paint = nullptr);
  // The part `src` of the image stretched onto `dst`. A src reaching outside
  // the image is cropped to it and dst shrinks to match. Samples near the edge
  // of src may read pixels just outside it (the fast constraint). The paint's
  // alpha scales the image, its anti-alias flag softens dst's edges, its
  // blend mode composites; its shader is ignored, except for an alpha-only
  // image, whose alpha is then the coverage of the paint's colour or shader.
  void draw_image_rect(const ImagePtr& image, const Rect& src, const Rect& dst, const SamplingOptions& sampling,
                       const Paint* paint = nullptr);
  void draw_image_rect(const ImagePtr& image, const Rect& dst, const SamplingOptions& sampling,
                       const Paint* paint = nullptr);

 private:
  struct State {
    Matrix matrix;
  };
  // Fills the device quad of `local_rect` (under the transform) with the paint's
  // colour source; `image_shader` replaces the paint's shader when given.
  void fill_rect_with(const Rect& local_rect, const Paint& paint, const Shader* colour_shader,
                      const Shader* mask_shader);
  void submit(detail::DrawOp& op, const Paint& paint, const Shader* colour_shader);

  Surface& surface_;
  std::vector<State> stack_;
};

}  // namespace gfx
