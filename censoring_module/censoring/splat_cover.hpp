#pragma once
// What the splats of one paint cover, worked out on the CPU before anything
// is drawn: which pixels of a region they hide (so a paint that would leave
// a region showing can add splats or fail), and which splats later ones hide
// completely (so only what can show is drawn).
//
// Both grids hold the frame in cells of 8 x 8 pixels, so a large circle costs
// one step per cell it spans and only its rim is worked out pixel by pixel.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "util/random.hpp"

namespace quenvara::censoring {

// Whole pixels [left, right) x [top, bottom).
struct PixelBox {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
  std::int64_t area() const { return empty() ? 0 : std::int64_t(right - left) * (bottom - top); }
  PixelBox intersect(const PixelBox& o) const;
  friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

struct Pixel {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

// How many circles are worked through at once: in bands of rows (of 64
// pixels) on the helper threads, or in one pass here; Auto takes bands when
// the frame holds several and the circles' boxes span cells enough to share
// out. Both answer the same.
enum class SplatBands { Auto, Rows, One };

// A circle to mark as covering (SplatCoverage::cover), with the pixel it
// shows bare again, if any (x and y of -1: none).
struct CoverCircle {
  float x = 0, y = 0, radius = 0;
  Pixel bare{-1, -1};
};

// SplatCoverage::cover_all's work in bands of rows (see prepare_bands).
struct CoverBands {
  std::span<const CoverCircle> circles;
  std::vector<std::vector<std::uint32_t>> orders;  // per band, the circles reaching its rows
  std::uint32_t stamp = 0;
  std::uint64_t step_limit = 0;
  std::atomic<std::uint64_t> steps{0};
  std::atomic<std::int64_t> fresh{0};
  std::atomic<std::int32_t> covered{0};  // bands marked (cover_band calls made)
  std::int32_t count() const { return std::int32_t(orders.size()); }
};

// SplatCoverage::cover_all's work in bands of rows while the circles are
// still being laid out: one thread adds them in order (add, then close) and
// a few workers (SplatCoverage::cover_stream) each mark their bands as the
// circles come in, so the marking keeps up with the laying out instead of
// following it. Added circles are kept in chunks that never move, handed on
// a batch at a time.
class CoverStream {
 public:
  CoverStream() = default;
  CoverStream(const CoverStream&) = delete;
  CoverStream& operator=(const CoverStream&) = delete;

  // Adds the next circle (on the one adding thread); false past the
  // capacity opened with, and the stream is then of no use (complete()
  // answers false).
  bool add(const CoverCircle& c);
  // No more circles: the workers mark what is left and return.
  void close();
  // Every circle added was marked in every band (no capacity passed, every
  // worker returned, none stopped short of its bands).
  bool complete() const;
  std::uint32_t size() const { return added_; }
  // Lets go of the circles kept (up to the planned splats' number: megabytes
  // a heavy paint would hold through the rest of its plan), once no one
  // adds or marks any more.
  void release();

  // Set before the first add: when clear, nothing is handed on until the
  // stream is closed, so the workers mark every circle after the laying out
  // (the same marks; for comparing both ways).
  bool in_batches = true;

 private:
  friend class SplatCoverage;
  static constexpr std::uint32_t kChunk = 1024;  // circles a chunk
  static constexpr std::uint32_t kBatch = 1024;  // circles handed on at once
  struct Entry {
    CoverCircle circle;
    std::int32_t top = 0, bottom = -1;  // bands it reaches (none: top > bottom)
  };
  struct BandState {
    std::uint64_t steps = 0, told = 0;
    std::int64_t fresh = 0;
    bool stopped = false;
  };
  void publish();
  const Entry& at(std::uint32_t k) const { return chunks_[k / kChunk][k % kChunk]; }

  // Set when opened (SplatCoverage::open_stream).
  std::int32_t width_ = 0, height_ = 0, band_count_ = 0, workers_ = 0;
  std::uint32_t capacity_ = 0;
  std::uint32_t stamp_ = 0;
  std::uint64_t step_limit_ = 0;
  std::vector<std::unique_ptr<Entry[]>> chunks_;  // sized for the capacity when opened
  std::vector<BandState> band_states_;           // each a worker's own
  // The adding thread's.
  std::uint32_t added_ = 0;
  bool overflowed_ = false;
  // Shared.
  std::atomic<std::uint32_t> published_{0};
  std::atomic<std::int32_t> sleepers_{0};  // workers waiting for circles
  std::atomic<std::uint64_t> steps_{0};
  std::atomic<std::int64_t> fresh_{0};
  std::atomic<std::int32_t> returned_{0};  // workers that marked all their bands
};

// Pixels whose centres lie inside a splat, over a frame, and how many of
// the current target's pixels are still bare.
class SplatCoverage {
 public:
  SplatCoverage(std::int32_t width, std::int32_t height);

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }

  // The pixels to watch: `box` (cut to the frame) less the `holes`.
  void set_target(PixelBox box, std::span<const PixelBox> holes = {});
  std::int64_t target_pixels() const { return target_pixels_; }
  std::int64_t uncovered() const { return uncovered_; }

  // Marks the pixels whose centres lie strictly inside the circle, drawn
  // over what came before: so `bare` (the pixel an Auto splat took its
  // colour from, which then shows that colour) is bare again when inside.
  // Answers by how many the target's bare pixels went down.
  std::int64_t cover(float cx, float cy, float radius, std::optional<Pixel> bare = std::nullopt);

  // cover() over each circle in turn, answering the sum. Past `step_limit`
  // steps (counted from before the call) it may stop short, leaving steps()
  // past the limit and the coverage partly marked: the caller is then to
  // give up on it.
  std::int64_t cover_all(std::span<const CoverCircle> circles,
                         std::uint64_t step_limit = std::numeric_limits<std::uint64_t>::max(),
                         SplatBands bands = SplatBands::Auto);

  // cover_all as the circles come in (CoverStream): open_stream for at
  // most `capacity` circles, then `workers` calls of cover_stream (on any
  // threads, at once, each returning once the stream is closed and its
  // bands marked), and finish_stream once all have returned and the stream
  // is complete: the marks, steps and answer are cover_all's over the
  // circles added. The call that returns last answers true: every mark is
  // then made (its thread may go on with the coverage at once).
  void open_stream(CoverStream& stream, std::uint32_t capacity, std::int32_t workers,
                   std::uint64_t step_limit = std::numeric_limits<std::uint64_t>::max());
  bool cover_stream(CoverStream& stream, std::int32_t worker);
  std::int64_t finish_stream(CoverStream& stream);

  bool covered(std::int32_t x, std::int32_t y) const;
  bool in_target(std::int32_t x, std::int32_t y) const;

  // Work done so far: marking circles, one step per block of 8 x 8 cells
  // looked at and one per cell visited (cells in wholly covered blocks are
  // not); setting targets and picking bare pixels, one per cell or draw.
  std::uint64_t steps() const { return steps_; }

  // A target pixel still bare, drawn at random; nothing when none is left.
  std::optional<Pixel> pick_uncovered(RandomSource& rng);

  // A bare target pixel, drawn at random, of a cell of 8 x 8 pixels with
  // more than `most` of them bare; nothing when no cell has. Cells are looked
  // at in turn from where the last call stopped, so calls while fillers
  // cover the patches cost about one pass over the target.
  std::optional<Pixel> pick_in_bare_patch(RandomSource& rng, int most);

 private:
  std::uint64_t& cover_cell(std::int32_t col, std::int32_t row) { return cover_[std::size_t(row) * cols_ + col]; }
  // Clears a pixel's mark; answers 1 when it was a covered target pixel.
  int uncover(Pixel p);
  // What cover() does within cell rows [row0, row1), the circle's rows of
  // pixels there being worked out under `stamp`; the steps are added to
  // `steps`. Answers the target's pixels newly covered.
  std::int64_t cover_rows(const CoverCircle& c, std::int32_t row0, std::int32_t row1, std::uint32_t stamp,
                          std::uint64_t& steps);
  // Fresh stamps for `count` circles: the first of them.
  std::uint32_t take_stamps(std::uint32_t count);
  // cover_all in bands of rows in three steps: prepare_bands (the circles,
  // their stamps taken and each one's cells worked out, or none: from their
  // rows alone), then cover_band for each band (on any thread, several at
  // once) and finish_bands once they are all done: the marks, steps and
  // answer are cover_all's. A band marks nothing once the bands' steps are
  // past the limit, as cover_all stops short.
  std::int32_t band_count() const;
  void prepare_bands(CoverBands& work, std::span<const CoverCircle> circles, std::uint64_t step_limit,
                     std::uint32_t stamp, std::span<const PixelBox> spans);
  void cover_band(CoverBands& work, std::int32_t band);
  std::int64_t finish_bands(CoverBands& work);
  std::int32_t width_, height_, cols_, rows_;
  std::vector<std::uint64_t> cover_;   // bit (y % 8) * 8 + x % 8 of cell (x / 8, y / 8)
  std::vector<std::uint64_t> target_;  // the same layout
  std::vector<std::uint64_t> full_cells_;  // per block of 8 x 8 cells, a bit per cell wholly covered
  // Per row of pixels, the run of pixel centres [lo, hi] inside the circle
  // being marked, once worked out for it (its stamp).
  struct RowRun {
    std::int32_t lo = 1, hi = 0;
    std::uint32_t stamp = 0;
  };
  std::vector<RowRun> runs_;
  std::uint32_t run_stamp_ = 0;
  PixelBox target_box_;
  std::int64_t patch_cursor_ = 0;  // the cell of the target's span pick_in_bare_patch looks at next
  std::int64_t target_pixels_ = 0;
  std::int64_t uncovered_ = 0;
  std::uint64_t steps_ = 0;
};

// One circle as drawn: centre, radius and alpha (0..255) of its colour.
struct SplatShape {
  float x = 0, y = 0, radius = 0;
  std::uint8_t alpha = 255;
};

// For each circle, in drawing order: nothing when what the circles drawn
// after it leave of it is invisible (it lies under them, or off the frame),
// else the whole-pixel box, cut to the frame, outside which it cannot show;
// and the pieces of that box it can show in: disjoint boxes of whole cells
// (cut to the frame and the box), so a circle drawn only in them paints
// what it would drawn whole, without shading what lies hidden.
// Cells count as hidden under see-through circles once the light they let
// through is at most 1/256, so skipping what lies there changes no pixel
// by more than one level. The work is counted as for covering; past
// `step_limit` steps the reckoning stops, incomplete.
struct VisibleParts {
  std::vector<std::optional<PixelBox>> parts;
  std::vector<std::vector<PixelBox>> pieces;
  std::uint64_t steps = 0;
  bool complete = true;
};
// The frame is looked through in bands of rows of cells on the helper
// threads (see SplatBands), answering exactly what one pass over the whole
// frame would.
VisibleParts visible_parts(std::span<const SplatShape> circles, std::int32_t width, std::int32_t height,
                           std::uint64_t step_limit = std::numeric_limits<std::uint64_t>::max(),
                           SplatBands bands = SplatBands::Auto);

// One piece of a circle that shows in a band of rows (BandSeen).
struct BandPiece {
  std::uint32_t circle = 0;
  PixelBox box;
};
// A band of rows [y0, y1) of the frame reckoned: the pieces of the circles
// that show there, in drawing order (a circle's pieces among themselves in
// any order), each its pieces as visible_parts answers them cut to those
// rows. Called on whichever thread reckoned the band.
using BandSeen = std::function<void(std::int32_t y0, std::int32_t y1, std::span<const BandPiece> pieces)>;
// Rows [y0, y1) handed on by a BandSeen call, and every row above them too.
using BandsDone = std::function<void(std::int32_t y0, std::int32_t y1)>;
// visible_parts, with each band of rows handed to `seen` as soon as it is
// reckoned (while others still are) and then to `done`, on this thread, in
// order from the top. A band whose reckoning stopped at the step limit is
// handed to neither, nor is any band below it to `done`. Answers what
// visible_parts answers.
VisibleParts visible_parts_handed_on(std::span<const SplatShape> circles, std::int32_t width, std::int32_t height,
                                     std::uint64_t step_limit, const BandSeen& seen, const BandsDone& done,
                                     SplatBands bands = SplatBands::Auto);

// The parts of `pieces` (disjoint boxes) outside every hole: disjoint boxes.
std::vector<PixelBox> splat_pieces_outside(std::span<const PixelBox> pieces, std::span<const PixelBox> holes);

// Cells of 8 x 8 pixels a frame holds: the unit of the steps above.
std::uint64_t frame_cells(std::int32_t width, std::int32_t height);

// The whole-pixel box a circle's anti-aliased edge can reach, cut to the frame.
PixelBox circle_reach(float cx, float cy, float radius, std::int32_t width, std::int32_t height);

}  // namespace quenvara::censoring
