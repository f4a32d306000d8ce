#pragma once
// Canvas: draws onto its surface. Every draw is one pass of the same pipeline:
// coverage (full, the exact area of a rectangle, or an alpha mask) × colour (the
// paint's colour, or its shader scaled by its alpha) composited with the
// paint's blend mode as dst' = lerp(dst, blend(src, dst), coverage). A
// paint's blender takes the blend mode's place; its mask filter blurs the
// coverage of shapes, paths, text and image rectangles; its image filter sends
// the draw through an offscreen layer (image_filter.hpp). save_layer's paint
// contributes only its alpha and blend mode.
//
// Device coordinates: origin at the top-left, y downwards; pixel (x, y) covers
// [x, x + 1) × [y, y + 1). Without anti-aliasing a rectangle covers the pixels
// whose centres lie inside it.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "gfx/paint.hpp"
#include "gfx/path.hpp"
#include "gfx/shader.hpp"
#include "gfx/types.hpp"

namespace gfx {

class Surface;
class Font;
struct CircleInstance;
struct TriangleInstance;
namespace detail {
struct DrawOp;
struct BlurPieceDraw;
struct Mask;
class RenderTarget;
struct ClipState;
struct Layer;
struct FilterImage;
class Texture;
}

enum class ClipOp : uint8_t { Intersect, Difference };

class Canvas {
 public:
  explicit Canvas(Surface& surface);
  ~Canvas();

  Surface& surface() { return surface_; }
  const ImageInfo& image_info() const;

  // --- state: transform, clip, layers ---
  // save() returns the count before saving; restore() never pops the base state.
  int save();
  // Like save(), and later draws go to a new transparent layer covering
  // `bounds` (under the transform; null: the whole clip). The matching
  // restore() composites the layer onto what lies below, with source-over (the
  // paint's alpha and blend mode when given), under the clip of that moment.
  int save_layer(const Rect* bounds = nullptr, const Paint* paint = nullptr);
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

  // Clips combine: each one narrows what later draws may touch until restore().
  // Difference removes the shape's area. Anti-aliased clips have soft edges.
  void clip_rect(const Rect& rect, ClipOp op = ClipOp::Intersect, bool anti_alias = false);
  void clip_path(const Path& path, ClipOp op = ClipOp::Intersect, bool anti_alias = false);
  // Device pixels that later draws may touch (a bound; soft clips may cover less).
  IRect device_clip_bounds() const;
  bool is_clip_empty() const { return device_clip_bounds().is_empty(); }
  // Whether a clip shape applies, not only whole-pixel bounds (put_pixels
  // and get_pixels then copy nothing).
  bool clips_to_shape() const;

  // --- draws ---
  // Replaces every pixel with the colour.
  void clear(Color color);
  // Fills everything with the colour and the blend mode.
  void draw_color(Color color, BlendMode mode = BlendMode::SrcOver);
  // Fills everything with the paint.
  void draw_paint(const Paint& paint);
  // The rectangle, filled or stroked as the paint's style says.
  void draw_rect(const Rect& rect, const Paint& paint);
  // Each rectangle filled with its own paint, in order, as draw_rect does.
  // Where every paint has a blender and no filter, the canvas is only moved
  // and no two rectangles touch the same pixel, the destination under each
  // is copied before the first is drawn (no draw reads what another writes),
  // so the renderer need not finish one draw to copy for the next.
  void draw_rects_apart(std::span<const Rect> rects, std::span<const Paint> paints);
  void draw_oval(const Rect& oval, const Paint& paint);
  void draw_circle(float cx, float cy, float radius, const Paint& paint);
  // Each circle filled with its own colour, cut to its box, in order, with
  // the paint's alpha, anti-alias flag and blend mode (instanced.hpp); the
  // paint's shader is not used. One draw for all of them where the paint
  // allows it, else one draw_circle each.
  void draw_circles(std::span<const CircleInstance> circles, const Paint& paint);
  // Each triangle filled with its own colour, in order, with the paint's
  // alpha, anti-alias flag and blend mode; the paint's shader is not used.
  // One draw for all of them where the paint allows it, else one draw_path each.
  void draw_triangles(std::span<const TriangleInstance> triangles, const Paint& paint);
  // Each triangle's closed outline stroked with its own colour, in order,
  // with the paint's stroke width, join, mitre limit, alpha and blend mode
  // (the paint's style and shader are not used). One draw for all of them
  // where the paint allows it, else one stroked draw_path each.
  void draw_triangle_outlines(std::span<const TriangleInstance> triangles, const Paint& paint);
  void draw_rrect(const Rect& rect, float rx, float ry, const Paint& paint);
  // Always stroked, whatever the paint's style.
  void draw_line(float x0, float y0, float x1, float y1, const Paint& paint);
  // Filled by its fill rule (inverse rules cover everything outside it within
  // the clip), stroked, or both, as the paint's style says; anti-aliased when
  // the paint is. A stroke width of 0 is a hairline one device pixel wide.
  void draw_path(const Path& path, const Paint& paint);
  // Fills `path` less what an anti-aliased difference clip of `hole` would
  // take away, through one coverage per group of shapes (the path's times
  // one less the hole's) rather than a mask read with a clip mask, and
  // without touching pixels wholly inside any of `hole_inside` (rectangles
  // the caller knows `hole` covers fully). Strokes, filters and inverse
  // fills are drawn through the clip and draw_path.
  void fill_path_less(const Path& path, const Path& hole, std::span<const Rect> hole_inside, const Paint& paint);
  // Runs `draw` with the pixels it shades kept to `pixels` (whole device
  // pixels; rectangles may overlap): for a caller that knows the draw
  // changes nothing elsewhere (its coverage is nil there, or it writes there
  // exactly what those pixels already hold). Each draw of a rectangle is
  // then one draw of its parts inside them. Draws into layers (image
  // filters) and draws of other forms are drawn whole.
  void draw_within(std::span<const IRect> pixels, const std::function<void()>& draw);
  // The image's texels as they are onto the same device pixels (`pixels`,
  // whole pixels; rectangles may overlap), replacing what lies there (Src,
  // clamped at the image's edges), through the clip: what a Src draw of the
  // image over them writes. Copied where no clip shape applies and the
  // canvas is not transformed, else drawn in one call.
  void draw_image_pixels(const ImagePtr& image, std::span<const IRect> pixels);
  // What a Src draw of the premultiplied RGBA image of w × h `pixels` (rows
  // `row_bytes` apart) at (x, y) with nearest sampling writes, written from
  // memory straight into the target: no texture made for the image, no copy
  // of it drawn. False when the draw is not one that copies (a clip shape
  // applies, the canvas is more than moved by whole pixels, or the target is
  // not 8-bit RGBA; nothing is written then) or the write fails.
  bool put_pixels(const void* pixels, int32_t w, int32_t h, size_t row_bytes, float x, float y);
  // The target's pixels that put_pixels of a w × h picture at (x, y) would
  // replace, as they are now (the draws before it finished), read into
  // `pixels` (premultiplied RGBA, rows `row_bytes` apart); pixels outside
  // the clip's bounds or the target are left as they are in `pixels`. False
  // where put_pixels would not copy there or the read fails.
  bool get_pixels(void* pixels, int32_t w, int32_t h, size_t row_bytes, float x, float y);
  // The letters `path` filled with `letters_paint`, then an outer blurred
  // shadow of them with `shadow_paint` (its mask filter an outer blur) over
  // them: draw_path of each in that order. Where both paints are plain
  // source-over colours and no clip shape applies, each piece of the shadow
  // is drawn once with the letters composited under it in the same pass,
  // which shades the letters' pixels once instead of twice. Those pieces
  // are blurred and composed on the CPU where their masks are made (the
  // same bytes the GPU's passes give) and drawn with one read a pixel; the
  // GPU's passes serve where that cannot be had.
  void draw_letters_with_shadow(const Path& path, const Paint& letters_paint, const Paint& shadow_paint);
  // UTF-8 text with its baseline starting at (x, y), drawn as outlines.
  void draw_string(std::string_view text, float x, float y, const Font& font, const Paint& paint);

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
  // draw_image_rect of an alpha-only image whose coverage is nil outside
  // `bands` (rectangles of dst's coordinates, holding every pixel whose
  // sample reads a texel with coverage): the pixels outside every band may
  // be left as they are, not shaded.
  void draw_coverage_image_within(const ImagePtr& image, const Rect& src, const Rect& dst,
                                  const SamplingOptions& sampling, const Paint& paint, std::span<const Rect> bands);

  // The whole pixels `src` of the image run through `filter`, as a shader
  // giving the result where the image's pixels lie (image coordinates, read
  // bilinearly). Beyond src: a full-size result's edge pixels repeated; a
  // large blur's small picture is scaled up as it is read and reads on past
  // src as far as it reaches (the blur of src's edges repeated). `over_black`: the result composited
  // over opaque black, so nothing it leaves see-through shows what lies
  // under a draw. The filter's sigmas are capped for this canvas's frame.
  // Null when the filter cannot run or src holds no pixel of the image.
  // `read_within`: pixels (image coordinates) beyond which the shader will
  // not be read, sampled at their centres (none: anywhere); a blur's picture
  // may then be worked only where those reads reach, and read transparent
  // (over black: black) elsewhere.
  ShaderPtr make_filtered_image_shader(const ImagePtr& image, const IRect& src, const ImageFilter& filter,
                                       bool over_black, std::span<const IRect> read_within = {});

  // draw_image with `paint` (its image filter included), except that the
  // pixels a later draw replaces whole may be left as they are: those of
  // `covered` (device rectangles that later draw covers fully, before it is
  // feathered by a blur of `later_sigma`, 0 for none) that stay fully covered
  // through that blur.
  void draw_image_before_cover(const ImagePtr& image, float x, float y, const SamplingOptions& sampling,
                               const Paint& paint, std::span<const Rect> covered, float later_sigma);

 private:
  struct State {
    Matrix matrix;
    std::shared_ptr<detail::ClipState> clip;
    size_t layer_depth = 0;
  };
  // Fills the device quad of `local_rect` (under the transform) with the paint's
  // colour source (`colour_shader`, or the paint's colour when null).
  void fill_rect_with(const Rect& local_rect, const Paint& paint, const Shader* colour_shader,
                      const Shader* mask_shader);
  // Sets target, origin, scissor and clip of `op`; false when nothing can be drawn.
  // `cut_to_pieces`: the caller submits `op` (and nothing else reads its
  // clip), so a clip to shapes in groups far apart may be read group by
  // group (submit cuts the draw to them) rather than as one mask.
  bool prepare(detail::DrawOp& op, IRect& area, bool cut_to_pieces = false);
  // An anti-aliased, mitred stroke of a rectangle under a scale and move:
  // one draw of the ring's exact area. False when the stroke is not one.
  bool stroke_rect_exactly(const Rect& rect, const Paint& paint);
  void submit(detail::DrawOp& op, const Paint& paint, const Shader* colour_shader);
  // Draws `op` (a whole-pixel rectangle, prepared with its clip cut to
  // pieces) group by group of the clip, each through its own coverage.
  void submit_cut_to_pieces(detail::DrawOp& op, const detail::ClipState& clip);
  // Submits `op` over `area` less the pixels of `hole` (the four bands around
  // it), or over all of `area` when the hole misses it.
  void submit_around(detail::DrawOp& op, const IRect& area, IRect hole, const Paint& paint);
  // Fills a device path over `area` (its coverage is nil beyond), through kept coverage.
  void draw_fill(const Path& device_path, const IRect& area, const Paint& paint);
  // Draws through the coverage over `area` that `rasterise` adds to an empty
  // mask, kept by `key` (everything the coverage comes from) between frames.
  // Pixels inside `skip` are not drawn (the coverage is nil there). With
  // `by_bytes`, a coverage made anew is looked up by its bytes too: a shape
  // moved by whole pixels whose mask comes out the same draws through the
  // texture kept from where it was, at its new corner. `made`: the coverage
  // over `area` already rasterised (taken in place of calling `rasterise`).
  void draw_kept_mask(std::vector<uint8_t> key, const IRect& area, const Paint& paint,
                      const std::function<void(detail::Mask&)>& rasterise, const IRect& skip = {},
                      bool by_bytes = false, std::optional<detail::Mask>* made = nullptr);
  // A filtered image draw that moves whole pixels: its layer gets a copy of
  // the texels instead of a draw. False when the draw is not one.
  bool copy_filtered_image(const ImagePtr& image, const Rect& src, const Rect& dst, const Paint& paint);
  // An opaque-blend (Src) image draw of whole pixels moved by whole pixels,
  // at full opacity under a plain rectangular clip: its texels copied
  // instead of drawn. False when the draw is not one.
  bool copy_exact_image(const ImagePtr& image, const Rect& src, const Rect& dst, const Paint& paint);
  // An alpha-only image turned over a large area: drawn from its
  // coverage resampled into device pixels once and kept. False when the
  // draw is not one (or is seen for the first time).
  bool draw_kept_coverage(const ImagePtr& image, const Rect& src, const Rect& dst, const SamplingOptions& sampling,
                          const Shader& coverage, const Paint& paint);
  void push_clip(const Path& device_path, ClipOp op, bool anti_alias, bool pixel_rect);
  // Paint filters (canvas_filter.cpp). Each returns true when it drew the call itself.
  bool filtered_rect(const Rect& local_rect, const Paint& paint, const Shader* colour_shader,
                     const Shader* mask_shader);
  bool filtered_path(const Path& path, const Paint& paint);
  // Draws `draw` (given the paint without its image filter) into an offscreen
  // layer over `device_bounds` (null: unbounded), filters it and composites it.
  // `in_place`: a picture holding exactly what that layer would hold over its
  // bounds (the texels of an image copied by whole pixels); where it holds the
  // whole layer the filter reads it instead and no layer is made.
  void draw_filtered(const Rect* device_bounds, const Paint& paint, const std::function<void(const Paint&)>& draw,
                     const detail::FilterImage* in_place = nullptr);
  // The layer of draw_filtered: `draw` rendered over `area` (null when no texture can be had).
  std::shared_ptr<detail::Texture> layer_filter_input(const IRect& area, const Paint& paint,
                                                      const std::function<void(const Paint&)>& draw);
  // Composites a filter's result through the clip with the paint's blend mode or blender.
  void compose_filtered(const detail::FilterImage& out, const Paint& paint);
  void draw_path_blurred(const Path& path, const Paint& paint);
  // One piece of an outer shadow (op prepared, its quad placed) drawn with
  // the letters of letters_over_shadow_ under it in the same pass. False
  // when it cannot be (then the piece is drawn as a shadow alone).
  bool submit_shadow_over_letters(detail::DrawOp& op, const detail::BlurPieceDraw& piece, const Paint& shadow);
  void composite_top_layer();
  detail::RenderTarget& target();
  IPoint target_origin() const;
  // Where put_pixels and get_pixels of a w × h picture (rows `row_bytes`
  // apart) at (x, y) copy: the target, its origin, the device pixels within
  // the clip's bounds and the target (empty when none are), and the byte of
  // the picture the first of them is. False where they copy nothing (a clip
  // shape, more than a whole-pixel move, a target not 8-bit RGBA, bad sizes).
  struct PixelWindow {
    detail::RenderTarget* target = nullptr;
    IPoint origin;
    IRect rect;
    size_t offset = 0;
  };
  bool pixel_window(int32_t w, int32_t h, size_t row_bytes, float x, float y, PixelWindow& window);

  Surface& surface_;
  std::vector<State> stack_;
  std::vector<std::unique_ptr<detail::Layer>> layers_;
  // The destination copy the next blender draw reads (draw_rects_apart).
  std::shared_ptr<detail::Texture> next_dst_copy_;
  IPoint next_dst_copy_origin_;
  // The letters drawn under each piece of the outer shadow being drawn
  // (draw_letters_with_shadow), and how many pieces took them.
  // Where the image of the coverage draw under way has coverage
  // (draw_coverage_image_within); empty: anywhere.
  std::span<const Rect> coverage_bands_;
  // The pixels draws are kept to (draw_within), apart from each other, and
  // the layer depth they apply at; empty: anywhere.
  std::vector<IRect> within_;
  size_t within_layers_ = 0;
  // Device pixels the filtered draw under way may leave alone
  // (draw_image_before_cover).
  std::vector<IRect> filtered_skip_;
  const Paint* letters_over_shadow_ = nullptr;
  int shadow_pieces_with_letters_ = 0;
  // The device bounds of each contour of those letters (empty: not known,
  // each piece is drawn whole).
  std::vector<Rect> letters_ink_;
};

// The device pixels draw_image_before_cover may leave alone (on an
// untransformed canvas): the whole pixels of each rectangle of `covered` that
// stay fully covered through a blur of `later_sigma` (0 for none), where at
// least 16 x 16; none when there would be more than 32.
std::vector<IRect> pixels_left_before_cover(std::span<const Rect> covered, float later_sigma);

// `area` less the rectangles `holes`, as rectangles: rows of bands between
// the holes' top and bottom edges, each cut at the holes it meets.
std::vector<IRect> rects_less(const IRect& area, std::span<const IRect> holes);

}  // namespace gfx
