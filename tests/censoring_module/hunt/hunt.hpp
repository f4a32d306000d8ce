#pragma once
// The fail-open hunt: every effect painted through the engine, forward and
// reverse, with random presets over a set of detection layouts, and every
// paint that reports success judged by how much of the source it leaves
// showing where it should hide it.
//
// Preset kinds: "extreme" numbers (NaN, ±infinity, 0, negatives, 1e-30, 1e9,
// the 32-bit integer limits...) half the time, and "ordinary" ones: values in
// the ranges a front end's sliders send, and presets made by the
// random-preset generator.
//
// The source is a pattern that changes every pixel in every channel, or, in
// turn by round, photographs (Hunter::use_pictures) with their flat areas,
// gradients, repeating textures, dark and saturated regions. Where the source
// is flat, a flat colour or a blur gives it back without showing anything, so
// only detail counts: the shares below are of detailed pixels, and only
// patches with detail in the source are judged as patches (see
// detailed_pixels and patch_has_detail; on the pattern every pixel counts,
// and every patch has detail).
//
// Judgements, as shares of detailed pixels whose displayed colour is still
// the source's (every channel within one level):
// - forward: per censored detection, its box less a one-pixel rim (for the
//   round shapes, and rounded rectangles, the part of that box inside the
//   shape itself as it is drawn over the detection, less a one-pixel rim);
// - reverse: the frame outside the spared shapes (the shapes without their
//   border band and feather margin, grown by a one-pixel rim); a Line band's
//   own width is one of those shapes. Without a border a shape keeps its
//   feather margin, whose soft edge gives the source back by design; so do
//   the gaps between feathered shapes that their one blurred mask fills
//   (where it gives back more than half of the source).
// A paint that fails is fine (the display covers the frame black); one that
// succeeds and leaves more than kAllowedShown showing is a fail-open paint,
// and so is one that leaves a patch of the source showing, whatever its
// share: a judged block of kPatchSide x kPatchSide pixels (on a grid from the
// frame's corner) with detail in the source, all but kPatchSlack of whose
// pixels show it. A share is of a whole frame in reverse: a tenth of it holds
// whole pieces of a picture. On a photograph a share over fewer than
// kFewestDetailed detailed pixels is left to the patches: in a nearly flat
// area a pixel or two may match by chance, and a few make a tenth of a few.
//
// Every round is reproducible from (effect, direction, kind, seed, round):
// the preset, the layout and every random draw of the painters follow from
// them. One thread, which must own the GPU context the hunter made.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "censoring_module/config.hpp"
#include "util/error.hpp"

namespace quenvara::censoring::hunt {

enum class Kind : std::uint8_t { Extreme, Ordinary };
enum class Direction : std::uint8_t { Forward, Reverse };

const char* kind_name(Kind kind);
const char* direction_name(Direction direction);
std::optional<Kind> parse_kind(std::string_view text);
std::optional<Direction> parse_direction(std::string_view text);

// A rendered share above this is a fail-open paint; below it, a flat colour
// may equal the source pattern here and there, and anti-aliased edges blend.
inline constexpr double kAllowedShown = 0.10;
inline constexpr int kPatchSide = 8;
inline constexpr int kPatchSlack = 2;
inline constexpr long kFewestDetailed = 64;

// A pixel of a photograph is detailed where, in some channel, it stands
// kDetailStep levels or more apart from the mean of its neighbours above,
// below, left and right (those in the frame): a speck, a line, an edge, a
// corner or the grain of a texture. The weakest blur the program makes (a
// sigma or a disc of one pixel) changes such a pixel, and a flat colour or a
// small mosaic cell gives it back only by chance; a flat area or a smooth
// gradient, even a curved one, which the weakest blur gives back within a
// level, has none. A patch of a photograph has detail where kPatchDetailed of
// its pixels are detailed, more than the kPatchSlack pixels a patch that
// shows the source may differ in. On a photograph, a detailed pixel shows
// the source in a share where it and its eight neighbours do: the weakest
// diffusion leaves a scattered pixel here and there as it was.
//
// On the pattern every pixel counts and every patch is judged: it changes too
// fast for a flat colour to match more than a few of its pixels.
inline constexpr int kDetailStep = 4;
inline constexpr int kPatchDetailed = 8;

// A source: opaque RGBA (alpha 255), rows from the top.
struct Picture {
  std::string name;
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// The hunt's own pattern at the given size.
Picture pattern_picture(int width, int height);

// Decodes an image file with the program's own decoder and scales it down to
// cover a frame of width x height, cropping what overflows evenly from both
// sides (bilinear, after halving a picture more than twice the frame's
// size). A picture that does not cover the frame at its own size keeps it,
// centred and mirrored around to fill the frame: scaled up, a photograph
// turns smooth at the scale of a pixel and holds next to no detail to judge.
// Transparency is flattened onto black. The picture's name is the file's.
Result<Picture> load_picture(const std::string& path, int width, int height);
// The same from pixels already decoded (RGBA8888, premultiplied or opaque).
Result<Picture> fit_picture(std::string name, const std::uint8_t* rgba, int picture_width, int picture_height,
                            std::size_t row_bytes, int width, int height);

// 1 for each detailed pixel of the picture, 0 for the rest, row by row.
std::vector<std::uint8_t> detailed_pixels(const Picture& picture);
// Whether the kPatchSide square at (left, top), inside a photograph, has detail.
bool patch_has_detail(const Picture& picture, int left, int top);

// The names of the effects, in hunt order ("bar", "pixel", ...).
std::span<const std::string_view> effect_names();

// One detection layout: its name and boxes (left, top, right, bottom) with
// their label row.
struct LayoutBox {
  float left, top, right, bottom;
  std::uint32_t cls;
};
struct Layout {
  std::string name;
  std::vector<LayoutBox> boxes;
};
// The layouts for a frame of the given size, in the order rounds cycle through.
std::vector<Layout> layouts(int width, int height);

struct RoundKey {
  std::string_view effect;
  Direction direction = Direction::Forward;
  Kind kind = Kind::Extreme;
  std::uint32_t seed = 0;
  std::uint32_t round = 0;
};

// "<effect> <direction> <kind> seed <s> round <r>".
std::string describe(const RoundKey& key);

// A round's configuration: its preset with clustering and text layers, in
// its direction, for the hunt's labels (the censored ones are
// "BREASTEXPOSED" and "BUTTOCKSEXPOSED"), and the preset's debug text.
// Effects other than "sticker" need no sticker collections of the hunt's. An
// unknown effect name is an error.
struct RoundConfig {
  ModuleConfig config;
  std::string description;
};
Result<RoundConfig> round_config(const RoundKey& key);

struct RoundResult {
  std::string layout;
  std::string source;  // "pattern", or the picture's name
  std::string preset;  // the preset's debug text, with clustering and text layers
  bool painted = false;
  std::string error;  // the paint's error when it failed
  // Forward: the largest share over the censored detections; reverse: the
  // share of the frame outside the spared shapes.
  double shown = 0;
  long judged = 0;  // the pixels the judgement looked at (forward: of the detection behind `shown`)
  std::string where;  // which area gave `shown`, and its size
  bool fail_open = false;
  double milliseconds = 0;  // the paint and its read-back
};

class Hunter {
 public:
  // Makes the GPU context (current on the calling thread) and the surface.
  static Result<std::unique_ptr<Hunter>> create(int width, int height);
  ~Hunter();
  Hunter(const Hunter&) = delete;
  Hunter& operator=(const Hunter&) = delete;

  // Paints one round and judges it. An unknown effect name is an error.
  Result<RoundResult> run(const RoundKey& key);

  // Rounds paint over these pictures, each of the frame's size, in turn by
  // seed and round (see picture_of_round), instead of the pattern; none brings the
  // pattern back. A picture of another size is an error and changes nothing.
  Result<void> use_pictures(std::vector<Picture> pictures);

  int width() const;
  int height() const;

  // Writes the last painted frame, its source and a map of what was judged
  // (red where the source showed) as "<prefix>-painted.png",
  // "<prefix>-source.png" and "<prefix>-judged.png".
  Result<void> dump(const std::string& prefix) const;

 private:
  struct State;
  explicit Hunter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The picture a round paints over, of `pictures` in turn: the next one each
// round, one further on each pass through the `layouts` (so every layout
// meets every picture within as many passes as there are pictures), and
// one further for each seed (so seeds pair them differently).
std::size_t picture_of_round(std::uint32_t seed, std::uint32_t round, std::size_t pictures, std::size_t layouts);

// Peak resident memory of the process so far, in KiB.
long peak_rss_kib();

}  // namespace quenvara::censoring::hunt
