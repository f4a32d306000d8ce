#include "censoring_module/censoring/splat_cover.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "gfx/mesh_raster.hpp"

namespace quenvara::censoring {
namespace {

constexpr std::int32_t kCell = 8;

// std::popcount, inline: built for any x86-64, the compiler calls a
// library function for it, which costs more than this in the loops below.
inline int bit_count(std::uint64_t v) {
  v -= (v >> 1) & 0x5555555555555555u;
  v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return int((v * 0x0101010101010101u) >> 56);
}

std::int32_t cells_for(std::int32_t pixels) { return pixels <= 0 ? 0 : (pixels + kCell - 1) / kCell; }

// A coordinate cut into [lo, hi] (NaN giving lo), as a whole number.
std::int32_t cut(double v, std::int32_t lo, std::int32_t hi) {
  if (!(v > lo)) return lo;
  if (!(v < hi)) return hi;
  return std::int32_t(v);
}

// Bits [x0, x1) x [y0, y1) of 8 x 8 (bit y * 8 + x), all within 0..8.
std::uint64_t square_bits(std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1) {
  if (x1 <= x0 || y1 <= y0) return 0;
  const std::uint64_t row_bits = ((std::uint64_t{1} << (x1 - x0)) - 1) << x0;
  // A one in the lowest bit of each row [y0, y1): times row_bits (below 256)
  // that row's bits, no row carrying into the next.
  const std::uint64_t rows = (std::uint64_t{0x0101010101010101} >> (kCell * (kCell - (y1 - y0)))) << (kCell * y0);
  return row_bits * rows;
}

// Bits of the pixels of cell (col, row) that lie in `box`.
std::uint64_t box_bits(std::int32_t col, std::int32_t row, const PixelBox& box) {
  return square_bits(std::max(box.left - col * kCell, 0), std::min(box.right - col * kCell, kCell),
                     std::max(box.top - row * kCell, 0), std::min(box.bottom - row * kCell, kCell));
}

// The cells a box of pixels touches.
// The pixels of a width x height frame whose centres can lie inside `c`;
// none for a circle with no area or not finite.
PixelBox centre_reach(const CoverCircle& c, std::int32_t width, std::int32_t height) {
  const double cx = c.x, cy = c.y, r = c.radius;
  if (!(r > 0) || !std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(r)) return {};
  return {cut(std::floor(cx - r - 0.5), 0, width), cut(std::floor(cy - r - 0.5), 0, height),
          cut(std::ceil(cx + r + 0.5), 0, width), cut(std::ceil(cy + r + 0.5), 0, height)};
}

PixelBox cell_span(const PixelBox& box) {
  if (box.empty()) return {};
  return {box.left / kCell, box.top / kCell, (box.right - 1) / kCell + 1, (box.bottom - 1) / kCell + 1};
}

// Light let through by a colour of this alpha, as -16 log2 of the share:
// what one layer adds to a cell's depth. Opaque layers hide at once.
constexpr std::int32_t kHiddenDepth = 16 * 8;  // 1/256 of the light left
const std::array<std::uint8_t, 256>& layer_depths() {
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> t{};
    for (int a = 0; a < 255; ++a) {
      const double depth = std::floor(-16 * std::log2(1 - double(a) / 255));
      t[std::size_t(a)] = std::uint8_t(std::min(depth, double(kHiddenDepth)));
    }
    t[255] = std::uint8_t(kHiddenDepth);
    return t;
  }();
  return table;
}

// How far a drawn circle's edge may stray from the true circle: a pixel of
// anti-aliasing, and the curves' own error, which grows with the radius.
double edge_margin(double radius) { return 1 + radius / 1024; }

// Bits of the cells [col0, col1) x [row0, row1) of a block of 8 x 8 cells
// (each relative to the block): bit row * 8 + col.
std::uint64_t block_bits(std::int32_t col0, std::int32_t col1, std::int32_t row0, std::int32_t row1) {
  return square_bits(col0, col1, row0, row1);
}

// Cells in blocks of 8 x 8: once every cell of a block is done (covered,
// or hidden), circles over it skip the block in one step, so dense splats
// cost about their number of blocks rather than cells; in a block not yet
// done, only the cells not done are visited (each still counts as a step).
class CellBlocks {
 public:
  // `done` holds a bit per cell done (as block_bits lays them out) for each
  // of (cols / 8) x (rows / 8) blocks, rounded up.
  CellBlocks(std::int32_t cols, std::int32_t rows, std::vector<std::uint64_t>& done)
      : cols_(cols), rows_(rows), block_cols_(cells_for(cols)), done_(done) {
    done_.resize(std::size_t(block_cols_) * cells_for(rows), 0);
  }

  // Calls visit(col, row) for each cell of `cells` not yet done, in a block
  // not yet done; visit answers whether the cell has just become done.
  // Answers the steps taken: one per block looked at and one per cell of
  // `cells` in a block not yet done.
  template <class Visit>
  std::uint64_t for_each(const PixelBox& cells, Visit&& visit) {
    std::uint64_t steps = 0;
    for (std::int32_t by = cells.top / kCell; by <= (cells.bottom - 1) / kCell; ++by) {
      const std::int32_t row0 = std::max(cells.top, by * kCell), row1 = std::min(cells.bottom, by * kCell + kCell);
      const std::int32_t block_rows = std::min(kCell, rows_ - by * kCell);
      for (std::int32_t bx = cells.left / kCell; bx <= (cells.right - 1) / kCell; ++bx) {
        ++steps;
        std::uint64_t& done = done_[std::size_t(by) * block_cols_ + bx];
        if (done == block_bits(0, std::min(kCell, cols_ - bx * kCell), 0, block_rows)) continue;
        const std::int32_t col0 = std::max(cells.left, bx * kCell), col1 = std::min(cells.right, bx * kCell + kCell);
        steps += std::uint64_t(row1 - row0) * std::uint64_t(col1 - col0);
        const std::uint64_t span =
            block_bits(col0 - bx * kCell, col1 - bx * kCell, row0 - by * kCell, row1 - by * kCell);
        // In order of row, then column.
        for (std::uint64_t open = span & ~done; open != 0; open &= open - 1) {
          const int bit = std::countr_zero(open);
          if (visit(bx * kCell + bit % kCell, by * kCell + bit / kCell)) done |= std::uint64_t{1} << bit;
        }
      }
    }
    return steps;
  }

  // The cell is no longer done.
  static void reopen(std::vector<std::uint64_t>& done, std::int32_t cols, std::int32_t col, std::int32_t row) {
    done[std::size_t(row / kCell) * std::size_t(cells_for(cols)) + std::size_t(col / kCell)] &=
        ~(std::uint64_t{1} << ((row % kCell) * kCell + col % kCell));
  }

 private:
  std::int32_t cols_, rows_, block_cols_;
  std::vector<std::uint64_t>& done_;
};

// Rows of blocks of 8 x 8 cells worked through on their own, each on
// whichever thread is free: what a circle covers, or leaves visible, in a
// cell depends only on the circles over that cell before it (or after it),
// and a block (the unit of the steps) lies in one such band, so the bands
// together reckon exactly what one pass over the frame does.
constexpr std::int32_t kBandCellRows = kCell;
// Below this many cells under the circles' boxes, added up, the frame is
// worked through in one pass here: handing out bands costs more than it
// saves for splats over a few regions.
constexpr std::uint64_t kBandsFromCells = std::uint64_t{1} << 18;
// Steps a band takes between looks at how many all bands have taken.
constexpr std::uint64_t kStepsBetweenLooks = 4096;

// Whether circles whose cell spans are `spans` are worked through in
// `band_count` bands of rows (see kBandsFromCells) under the choice `bands`.
bool work_in_bands(SplatBands bands, std::int32_t band_count, std::span<const PixelBox> spans) {
  if (bands == SplatBands::Rows) return true;
  if (bands != SplatBands::Auto || band_count <= 1) return false;
  std::uint64_t cells = 0;
  for (const PixelBox& span : spans) cells += std::uint64_t(span.area());
  return cells >= kBandsFromCells;
}

}  // namespace

PixelBox PixelBox::intersect(const PixelBox& o) const {
  return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
}

SplatCoverage::SplatCoverage(std::int32_t width, std::int32_t height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cols_(cells_for(width_)),
      rows_(cells_for(height_)),
      cover_(std::size_t(cols_) * rows_, 0),
      target_(std::size_t(cols_) * rows_, 0),
      full_cells_(std::size_t(cells_for(cols_)) * cells_for(rows_), 0),
      runs_(std::size_t(height_)) {}

void SplatCoverage::set_target(PixelBox box, std::span<const PixelBox> holes) {
  const PixelBox old = cell_span(target_box_);
  for (std::int32_t row = old.top; row < old.bottom; ++row) {
    std::fill_n(target_.begin() + std::ptrdiff_t(row) * cols_ + old.left, old.right - old.left, 0);
  }
  target_box_ = box.intersect(PixelBox{0, 0, width_, height_});
  if (target_box_.empty()) target_box_ = {};
  const PixelBox cells = cell_span(target_box_);
  // box_bits of each cell, as a column's bits within a row of the cell
  // times a one at the start of each of the cell's rows within the box
  // (square_bits' product), each worked out once per column and row.
  std::vector<std::uint64_t> column_bits(std::size_t(cells.right - cells.left));
  for (std::int32_t col = cells.left; col < cells.right; ++col) {
    column_bits[std::size_t(col - cells.left)] = box_bits(col, 0, PixelBox{target_box_.left, 0, target_box_.right, 1});
  }
  for (std::int32_t row = cells.top; row < cells.bottom; ++row) {
    const std::uint64_t row_starts = box_bits(0, row, PixelBox{0, target_box_.top, 1, target_box_.bottom});
    std::uint64_t* at = target_.data() + std::size_t(row) * cols_;
    for (std::int32_t col = cells.left; col < cells.right; ++col) {
      at[col] = column_bits[std::size_t(col - cells.left)] * row_starts;
    }
  }
  for (const PixelBox& hole : holes) {
    const PixelBox cut_out = hole.intersect(target_box_);
    if (cut_out.empty()) continue;
    const PixelBox hole_cells = cell_span(cut_out);
    steps_ += std::uint64_t(hole_cells.area());
    for (std::int32_t row = hole_cells.top; row < hole_cells.bottom; ++row) {
      for (std::int32_t col = hole_cells.left; col < hole_cells.right; ++col) {
        target_[std::size_t(row) * cols_ + col] &= ~box_bits(col, row, cut_out);
      }
    }
  }
  target_pixels_ = 0;
  uncovered_ = 0;
  patch_cursor_ = 0;
  steps_ += std::uint64_t(cells.area()) * 2 + std::uint64_t(old.area());
  for (std::int32_t row = cells.top; row < cells.bottom; ++row) {
    for (std::int32_t col = cells.left; col < cells.right; ++col) {
      const std::size_t i = std::size_t(row) * cols_ + col;
      target_pixels_ += bit_count(target_[i]);
      uncovered_ += bit_count(target_[i] & ~cover_[i]);
    }
  }
}

std::uint32_t SplatCoverage::take_stamps(std::uint32_t count) {
  if (run_stamp_ > std::numeric_limits<std::uint32_t>::max() - count) {
    std::fill(runs_.begin(), runs_.end(), RowRun{});
    run_stamp_ = 0;
  }
  const std::uint32_t first = run_stamp_ + 1;
  run_stamp_ += count;
  return first;
}

std::int64_t SplatCoverage::cover_rows(const CoverCircle& c, std::int32_t row0, std::int32_t row1,
                                       std::uint32_t stamp, std::uint64_t& steps) {
  const PixelBox reach = centre_reach(c, width_, height_);
  if (reach.empty()) return 0;
  const double cx = c.x, cy = c.y, r = c.radius;
  PixelBox cells = cell_span(reach);
  cells.top = std::max(cells.top, row0);
  cells.bottom = std::min(cells.bottom, row1);
  const bool bare = c.bare.x >= 0 && c.bare.y >= 0 && c.bare.x < width_ && c.bare.y < height_ &&
                    c.bare.y / kCell >= row0 && c.bare.y / kCell < row1;
  if (cells.empty() && !bare) return 0;
  const double r2 = r * r;
  std::int64_t fresh = 0;
  // Each row's run of pixel centres inside, worked out once for the circle
  // (the rim cells of a row of cells share their rows).
  const auto row_run = [&](std::int32_t y) -> const RowRun& {
    RowRun& run = runs_[std::size_t(y)];
    if (run.stamp == stamp) return run;
    run = {1, 0, stamp};  // none
    const double dy = y + 0.5 - cy;
    const double rest = r2 - dy * dy;
    if (rest > 0) {
      const double half = std::sqrt(rest);
      // Centre x + 0.5 strictly within half of cx; cut to just past the
      // frame (a cell cuts it further).
      run.lo = std::int32_t(std::clamp(std::floor(cx - half - 0.5) + 1, -1.0, double(width_)));
      run.hi = std::int32_t(std::clamp(std::ceil(cx + half - 0.5) - 1, -1.0, double(width_)));
    }
    return run;
  };
  if (!cells.empty()) {
    steps += CellBlocks(cols_, rows_, full_cells_).for_each(cells, [&](std::int32_t col, std::int32_t row) {
      std::uint64_t& cell = cover_cell(col, row);
      const std::int32_t x0 = col * kCell, x1 = std::min(x0 + kCell, width_);
      const std::int32_t y0 = row * kCell, y1 = std::min(y0 + kCell, height_);
      const std::uint64_t whole = x1 - x0 == kCell && y1 - y0 == kCell ? ~std::uint64_t{0}
                                                                        : box_bits(col, row, PixelBox{x0, y0, x1, y1});
      if (cell == whole) return false;  // nothing left to cover here
      const double nx = std::clamp(cx, x0 + 0.5, x1 - 0.5) - cx;
      const double ny = std::clamp(cy, y0 + 0.5, y1 - 0.5) - cy;
      if (nx * nx + ny * ny >= r2) return false;  // no pixel centre of the cell inside
      const double fx = std::max(std::abs(x0 + 0.5 - cx), std::abs(x1 - 0.5 - cx));
      const double fy = std::max(std::abs(y0 + 0.5 - cy), std::abs(y1 - 0.5 - cy));
      std::uint64_t bits = 0;
      if (fx * fx + fy * fy < r2) {
        bits = whole;
      } else {
        // The rim: each row's run of pixel centres inside.
        for (std::int32_t y = y0; y < y1; ++y) {
          const RowRun& full = row_run(y);
          const std::int32_t lo = std::max(full.lo, x0), hi = std::min(full.hi, x1 - 1);
          if (lo > hi) continue;
          const std::uint64_t run = ((std::uint64_t{1} << (hi - lo + 1)) - 1) << (lo - x0);
          bits |= run << ((y - y0) * kCell);
        }
      }
      const std::uint64_t added = bits & ~cell;
      if (added == 0) return false;
      cell |= added;
      const std::uint64_t watched = added & target_[std::size_t(row) * cols_ + col];
      if (watched != 0) fresh += bit_count(watched);
      return cell == whole;
    });
  }
  // The pixel the splat took its colour from shows that colour again,
  // whatever lay on it before.
  if (bare) {
    const double dx = c.bare.x + 0.5 - cx, dy = c.bare.y + 0.5 - cy;
    if (dx * dx + dy * dy < r2) fresh -= uncover(c.bare);
  }
  return fresh;
}

std::int64_t SplatCoverage::cover(float cx, float cy, float radius, std::optional<Pixel> bare) {
  const CoverCircle c{cx, cy, radius, bare ? *bare : Pixel{-1, -1}};
  const std::int64_t fresh = cover_rows(c, 0, rows_, take_stamps(1), steps_);
  uncovered_ -= fresh;
  return fresh;
}

std::int64_t SplatCoverage::cover_all(std::span<const CoverCircle> circles, std::uint64_t step_limit,
                                      SplatBands bands) {
  if (circles.empty()) return 0;
  if (circles.size() >= std::numeric_limits<std::uint32_t>::max()) {
    // More than stamps to tell them apart: in pieces.
    const std::size_t half = circles.size() / 2;
    const std::uint64_t before = steps_;
    const std::int64_t first = cover_all(circles.first(half), step_limit, bands);
    if (steps_ - before > step_limit) return first;
    return first + cover_all(circles.subspan(half), step_limit - (steps_ - before), bands);
  }
  const std::uint32_t stamp = take_stamps(std::uint32_t(circles.size()));
  const std::int32_t band_count = (rows_ + kBandCellRows - 1) / kBandCellRows;
  // Each circle's cells (those its pixel centres can lie in), worked out
  // once for the choice below and the bands' lists.
  std::vector<PixelBox> spans;
  if (bands != SplatBands::One && band_count > 1) {
    spans.resize(circles.size());
    for (std::size_t k = 0; k < circles.size(); ++k) spans[k] = cell_span(centre_reach(circles[k], width_, height_));
  }
  const bool in_bands = work_in_bands(bands, band_count, spans);
  std::int64_t fresh = 0;
  if (!in_bands) {
    const std::uint64_t before = steps_;
    for (std::size_t k = 0; k < circles.size(); ++k) {
      fresh += cover_rows(circles[k], 0, rows_, stamp + std::uint32_t(k), steps_);
      if (steps_ - before > step_limit) break;
    }
    uncovered_ -= fresh;
    return fresh;
  }
  CoverBands work;
  prepare_bands(work, circles, step_limit, stamp, spans);
  // Bands are taken in turn by whichever thread is free (this one too).
  std::atomic<std::int32_t> next_band{0};
  gfx::for_row_bands(band_count, std::int64_t{1} << 62, [&](std::int32_t, std::int32_t) {
    for (std::int32_t b; (b = next_band.fetch_add(1)) < band_count;) cover_band(work, b);
  });
  return finish_bands(work);
}

std::int32_t SplatCoverage::band_count() const { return (rows_ + kBandCellRows - 1) / kBandCellRows; }

void SplatCoverage::prepare_bands(CoverBands& work, std::span<const CoverCircle> circles, std::uint64_t step_limit,
                                  std::uint32_t stamp, std::span<const PixelBox> spans) {
  const std::int32_t bands = band_count();
  work.circles = circles;
  work.stamp = stamp;
  work.step_limit = step_limit;
  work.steps = 0;
  work.fresh = 0;
  work.covered = 0;
  // Each band's circles, in order: those that reach its rows (the pixel a
  // circle shows bare again is one inside it, or it is left alone).
  work.orders.assign(std::size_t(bands), {});
  for (std::size_t k = 0; k < circles.size(); ++k) {
    const CoverCircle& c = circles[k];
    std::int32_t top = bands, bottom = -1;
    if (!spans.empty()) {
      // A circle whose reach is empty marks nothing (cover_rows), listed
      // or not.
      const PixelBox& span = spans[k];
      if (span.bottom > span.top) {
        top = span.top / kBandCellRows;
        bottom = (span.bottom - 1) / kBandCellRows;
      }
    } else {
      const double cy = c.y, r = c.radius;
      if (r > 0 && std::isfinite(cy) && std::isfinite(r) && std::isfinite(double(c.x))) {
        const std::int32_t y0 = cut(std::floor(cy - r - 0.5), 0, height_),
                           y1 = cut(std::ceil(cy + r + 0.5), 0, height_);
        if (y1 > y0) {
          top = y0 / kCell / kBandCellRows;
          bottom = (y1 - 1) / kCell / kBandCellRows;
        }
      }
    }
    for (std::int32_t b = top; b <= bottom; ++b) work.orders[std::size_t(b)].push_back(std::uint32_t(k));
  }
}

void SplatCoverage::cover_band(CoverBands& work, std::int32_t b) {
  if (b < 0 || b >= std::int32_t(work.orders.size())) return;
  // The steps of all bands, added up as they go in pieces: once past the
  // limit, every band stops at its next look, and those not yet begun do
  // nothing.
  if (work.steps.load() <= work.step_limit) {
    const std::int32_t row0 = b * kBandCellRows, row1 = std::min(rows_, row0 + kBandCellRows);
    std::uint64_t band_steps = 0, told = 0;
    std::int64_t band_fresh = 0;
    for (const std::uint32_t k : work.orders[std::size_t(b)]) {
      band_fresh += cover_rows(work.circles[k], row0, row1, work.stamp + k, band_steps);
      if (band_steps - told >= kStepsBetweenLooks) {
        const std::uint64_t all = work.steps.fetch_add(band_steps - told) + band_steps - told;
        told = band_steps;
        if (all > work.step_limit) break;
      }
    }
    work.steps.fetch_add(band_steps - told);
    work.fresh.fetch_add(band_fresh);
  }
  work.covered.fetch_add(1);
}

std::int64_t SplatCoverage::finish_bands(CoverBands& work) {
  steps_ += work.steps.load();
  const std::int64_t fresh = work.fresh.load();
  uncovered_ -= fresh;
  return fresh;
}

namespace {
// Set in a stream's published count once it is closed.
constexpr std::uint32_t kStreamClosed = std::uint32_t{1} << 31;
}  // namespace

bool CoverStream::add(const CoverCircle& c) {
  if (added_ >= capacity_) {
    overflowed_ = true;
    return false;
  }
  std::unique_ptr<Entry[]>& chunk = chunks_[added_ / kChunk];
  if (!chunk) chunk = std::make_unique<Entry[]>(kChunk);
  Entry& e = chunk[added_ % kChunk];
  e.circle = c;
  // The bands it reaches, as prepare_bands lists them.
  const PixelBox span = cell_span(centre_reach(c, width_, height_));
  e.top = 0;
  e.bottom = -1;
  if (span.bottom > span.top) {
    e.top = span.top / kBandCellRows;
    e.bottom = (span.bottom - 1) / kBandCellRows;
  }
  if (++added_ % kBatch == 0) publish();
  return true;
}

void CoverStream::publish() {
  if (!in_batches) return;
  published_.store(added_);
  // A worker counts itself a sleeper before it looks at the count again,
  // so one that missed this store is seen here.
  if (sleepers_.load() > 0) published_.notify_all();
}

void CoverStream::close() {
  published_.store(added_ | kStreamClosed);
  published_.notify_all();
}

bool CoverStream::complete() const { return !overflowed_ && returned_.load() == workers_; }

void CoverStream::release() { std::vector<std::unique_ptr<Entry[]>>().swap(chunks_); }

void SplatCoverage::open_stream(CoverStream& stream, std::uint32_t capacity, std::int32_t workers,
                                std::uint64_t step_limit) {
  capacity = std::min(capacity, kStreamClosed - 1);
  stream.width_ = width_;
  stream.height_ = height_;
  stream.band_count_ = band_count();
  stream.workers_ = std::max(workers, 1);
  stream.capacity_ = capacity;
  stream.stamp_ = take_stamps(capacity);
  stream.step_limit_ = step_limit;
  stream.chunks_.clear();
  stream.chunks_.resize((std::size_t(capacity) + CoverStream::kChunk - 1) / CoverStream::kChunk);
  stream.band_states_.assign(std::size_t(stream.band_count_), {});
  stream.added_ = 0;
  stream.overflowed_ = false;
  stream.published_ = 0;
  stream.sleepers_ = 0;
  stream.steps_ = 0;
  stream.fresh_ = 0;
  stream.returned_ = 0;
}

bool SplatCoverage::cover_stream(CoverStream& stream, std::int32_t worker) {
  // Marks circles [from, to) in band b, as cover_band does (the same looks
  // at the steps of all bands).
  const auto mark = [&](std::int32_t b, std::uint32_t from, std::uint32_t to) {
    CoverStream::BandState& band = stream.band_states_[std::size_t(b)];
    if (band.stopped) return;
    if (stream.steps_.load() > stream.step_limit_) {
      band.stopped = true;
      return;
    }
    const std::int32_t row0 = b * kBandCellRows, row1 = std::min(rows_, row0 + kBandCellRows);
    for (std::uint32_t k = from; k < to; ++k) {
      const CoverStream::Entry& e = stream.at(k);
      if (e.top > b || e.bottom < b) continue;
      band.fresh += cover_rows(e.circle, row0, row1, stream.stamp_ + k, band.steps);
      if (band.steps - band.told >= kStepsBetweenLooks) {
        const std::uint64_t all = stream.steps_.fetch_add(band.steps - band.told) + band.steps - band.told;
        band.told = band.steps;
        if (all > stream.step_limit_) {
          band.stopped = true;
          return;
        }
      }
    }
  };
  const std::int32_t workers = stream.workers_;
  if (worker < 0 || worker >= workers) return false;
  std::uint32_t done = 0;  // circles marked in this worker's bands
  for (;;) {
    std::uint32_t seen = stream.published_.load();
    if (seen == done) {
      stream.sleepers_.fetch_add(1);
      seen = stream.published_.load();
      if (seen == done) stream.published_.wait(done);
      stream.sleepers_.fetch_sub(1);
      continue;
    }
    const std::uint32_t upto = seen & ~kStreamClosed;
    for (std::int32_t b = worker; b < stream.band_count_; b += workers) mark(b, done & ~kStreamClosed, upto);
    done = seen;
    if (seen & kStreamClosed) break;
  }
  for (std::int32_t b = worker; b < stream.band_count_; b += workers) {
    CoverStream::BandState& band = stream.band_states_[std::size_t(b)];
    stream.steps_.fetch_add(band.steps - band.told);
    band.told = band.steps;
    stream.fresh_.fetch_add(band.fresh);
    band.fresh = 0;
  }
  return stream.returned_.fetch_add(1) + 1 == workers;
}

std::int64_t SplatCoverage::finish_stream(CoverStream& stream) {
  steps_ += stream.steps_.load();
  const std::int64_t fresh = stream.fresh_.load();
  uncovered_ -= fresh;
  return fresh;
}

int SplatCoverage::uncover(Pixel p) {
  const std::int32_t col = p.x / kCell, row = p.y / kCell;
  std::uint64_t& cell = cover_cell(col, row);
  const std::uint64_t bit = std::uint64_t{1} << ((p.y % kCell) * kCell + p.x % kCell);
  if (!(cell & bit)) return 0;
  const std::int32_t x0 = col * kCell, y0 = row * kCell;
  if (cell == box_bits(col, row, PixelBox{x0, y0, std::min(x0 + kCell, width_), std::min(y0 + kCell, height_)})) {
    CellBlocks::reopen(full_cells_, cols_, col, row);
  }
  cell &= ~bit;
  return (target_[std::size_t(row) * cols_ + col] & bit) ? 1 : 0;
}

bool SplatCoverage::in_target(std::int32_t x, std::int32_t y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  const std::uint64_t cell = target_[std::size_t(y / kCell) * cols_ + x / kCell];
  return (cell >> ((y % kCell) * kCell + x % kCell)) & 1;
}

bool SplatCoverage::covered(std::int32_t x, std::int32_t y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  const std::uint64_t cell = cover_[std::size_t(y / kCell) * cols_ + x / kCell];
  return (cell >> ((y % kCell) * kCell + x % kCell)) & 1;
}

std::optional<Pixel> SplatCoverage::pick_uncovered(RandomSource& rng) {
  if (uncovered_ <= 0 || target_box_.empty()) return std::nullopt;
  const auto bare_bits = [&](std::size_t i) { return target_[i] & ~cover_[i]; };
  // Mostly a few draws find one; a target almost covered is searched instead,
  // from a cell drawn at random. Each draw and each cell searched is a step.
  for (int attempt = 0; attempt < 32; ++attempt) {
    ++steps_;
    const std::int32_t x = rng.range_i32(target_box_.left, target_box_.right);
    const std::int32_t y = rng.range_i32(target_box_.top, target_box_.bottom);
    const std::size_t i = std::size_t(y / kCell) * cols_ + x / kCell;
    if ((bare_bits(i) >> ((y % kCell) * kCell + x % kCell)) & 1) return Pixel{x, y};
  }
  const PixelBox cells = cell_span(target_box_);
  const std::int64_t span_cols = cells.right - cells.left;
  const std::int64_t count = span_cols * (cells.bottom - cells.top);
  const std::int64_t start = std::int64_t(rng.range_u32(0, std::uint32_t(count)));
  for (std::int64_t k = 0; k < count; ++k) {
    ++steps_;
    const std::int64_t n = (start + k) % count;
    const std::int32_t col = cells.left + std::int32_t(n % span_cols);
    const std::int32_t row = cells.top + std::int32_t(n / span_cols);
    std::uint64_t bits = bare_bits(std::size_t(row) * cols_ + col);
    if (bits == 0) continue;
    for (std::uint32_t skip = rng.range_u32(0, std::uint32_t(bit_count(bits))); skip > 0; --skip) {
      bits &= bits - 1;
    }
    const int bit = std::countr_zero(bits);
    return Pixel{col * kCell + bit % kCell, row * kCell + bit / kCell};
  }
  return std::nullopt;
}

std::optional<Pixel> SplatCoverage::pick_in_bare_patch(RandomSource& rng, int most) {
  if (uncovered_ <= most || target_box_.empty()) return std::nullopt;
  const PixelBox cells = cell_span(target_box_);
  const std::int64_t span_cols = cells.right - cells.left;
  const std::int64_t count = span_cols * (cells.bottom - cells.top);
  // From the cursor on, row by row, wrapping round to the first cell (no
  // division per cell: this is most of what filling a frame costs).
  std::int32_t col = cells.left + std::int32_t(patch_cursor_ % span_cols);
  std::int32_t row = cells.top + std::int32_t(patch_cursor_ / span_cols);
  for (std::int64_t k = 0; k < count; ++k) {
    const std::size_t i = std::size_t(row) * cols_ + col;
    std::uint64_t bits = target_[i] & ~cover_[i];
    if (bit_count(bits) <= most) {
      if (++col == cells.right) {
        col = cells.left;
        if (++row == cells.bottom) row = cells.top;
      }
      continue;
    }
    steps_ += std::uint64_t(k) + 1;
    patch_cursor_ = std::int64_t(row - cells.top) * span_cols + (col - cells.left);
    for (std::uint32_t skip = rng.range_u32(0, std::uint32_t(bit_count(bits))); skip > 0; --skip) {
      bits &= bits - 1;
    }
    const int bit = std::countr_zero(bits);
    return Pixel{col * kCell + bit % kCell, row * kCell + bit / kCell};
  }
  steps_ += std::uint64_t(count);
  return std::nullopt;
}

std::vector<PixelBox> splat_pieces_outside(std::span<const PixelBox> pieces, std::span<const PixelBox> holes) {
  std::vector<PixelBox> out(pieces.begin(), pieces.end());
  std::vector<PixelBox> next;
  for (const PixelBox& hole : holes) {
    next.clear();
    for (const PixelBox& r : out) {
      const PixelBox cut = r.intersect(hole);
      if (cut.empty()) {
        next.push_back(r);
        continue;
      }
      // Above, below, then left and right of the hole, between the two.
      const PixelBox parts[] = {{r.left, r.top, r.right, cut.top},
                                {r.left, cut.bottom, r.right, r.bottom},
                                {r.left, cut.top, cut.left, cut.bottom},
                                {cut.right, cut.top, r.right, cut.bottom}};
      for (const PixelBox& part : parts) {
        if (!part.empty()) next.push_back(part);
      }
    }
    std::swap(out, next);
  }
  return out;
}

std::uint64_t frame_cells(std::int32_t width, std::int32_t height) {
  return std::uint64_t(cells_for(std::max(width, 0))) * std::uint64_t(cells_for(std::max(height, 0)));
}

PixelBox circle_reach(float cx_f, float cy_f, float radius_f, std::int32_t width, std::int32_t height) {
  const double cx = cx_f, cy = cy_f, r = radius_f;
  if (!(r > 0) || !std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(r)) return {};
  const double reach = r + edge_margin(r);
  const PixelBox box{cut(std::floor(cx - reach), 0, width), cut(std::floor(cy - reach), 0, height),
                     cut(std::ceil(cx + reach), 0, width), cut(std::ceil(cy + reach), 0, height)};
  return box.empty() ? PixelBox{} : box;
}

namespace {

// Cells (column, row; each once) in order of row, then column. They come
// from CellBlocks::for_each, which visits each row's cells in order of
// column: a counting sort by row keeps that.
void sort_cells(const std::vector<Pixel>& cells, std::vector<Pixel>& sorted, std::vector<std::uint32_t>& starts) {
  sorted.resize(cells.size());
  if (cells.empty()) return;
  std::int32_t top = cells[0].y, bottom = cells[0].y;
  for (const Pixel& c : cells) {
    top = std::min(top, c.y);
    bottom = std::max(bottom, c.y);
  }
  starts.assign(std::size_t(bottom - top) + 2, 0);
  for (const Pixel& c : cells) ++starts[std::size_t(c.y - top) + 1];
  for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
  for (const Pixel& c : cells) sorted[starts[std::size_t(c.y - top)]++] = c;
  const auto before = [](const Pixel& a, const Pixel& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; };
  if (!std::is_sorted(sorted.begin(), sorted.end(), before)) std::sort(sorted.begin(), sorted.end(), before);
}

// Disjoint boxes of cells covering `cells` (sorted as above), appended to
// `runs`: runs of cells along each row, a run stretched down over the rows
// below while they hold the same run. `open` and `next_open` are scratch.
void cell_runs(const std::vector<Pixel>& cells, std::vector<PixelBox>& runs, std::vector<std::size_t>& open,
               std::vector<std::size_t>& next_open) {
  // Runs in cells: left, top, right, bottom (exclusive). Those reaching the
  // row before, by their left ends, may be stretched over the next.
  open.clear();
  for (std::size_t i = 0; i < cells.size();) {
    const std::int32_t row = cells[i].y;
    std::size_t o = 0;
    next_open.clear();
    while (i < cells.size() && cells[i].y == row) {
      const std::int32_t left = cells[i].x;
      std::int32_t right = left + 1;
      for (++i; i < cells.size() && cells[i].y == row && cells[i].x == right; ++i) ++right;
      while (o < open.size() && runs[open[o]].left < left) ++o;
      if (o < open.size() && runs[open[o]].bottom == row && runs[open[o]].left == left &&
          runs[open[o]].right == right) {
        runs[open[o]].bottom = row + 1;
        next_open.push_back(open[o]);
      } else {
        runs.push_back({left, row, right, row + 1});
        next_open.push_back(runs.size() - 1);
      }
    }
    std::swap(open, next_open);
  }
}

// What the circles leave visible of one another within cell rows [row0,
// row1): for each circle seen there, in the order looked at (last drawn
// first), the pixels of its cells and its runs of cells.
struct BandSight {
  struct Seen {
    std::uint32_t circle = 0;
    PixelBox box;
    std::uint32_t runs_end = 0;  // its runs end here in `runs`
  };
  std::vector<Seen> seen;
  std::vector<PixelBox> runs;
  std::uint64_t steps = 0;
  bool stopped = false;
};

struct Sighting {
  std::span<const SplatShape> circles;
  std::span<const PixelBox> reaches;
  std::span<const PixelBox> spans;  // the cells each reach touches
  std::int32_t width, height, cols;
  std::vector<std::uint8_t>& depth;  // per cell (see below)
  CellBlocks& blocks;                // cells wholly hidden
};

// Looks through the circles `order` lists (from the last drawn) over cell
// rows [row0, row1) of `at`, into `out`. After each circle, stop(steps so
// far) may end the reckoning.
template <class Stop>
void look_through_band(const Sighting& at, std::span<const std::uint32_t> order, std::int32_t row0,
                       std::int32_t row1, BandSight& out, Stop&& stop) {
  std::vector<Pixel> seen_cells;  // (column, row) of each cell the circle shows in
  std::vector<Pixel> sorted_cells;
  std::vector<std::uint32_t> row_starts;
  std::vector<std::size_t> open, next_open;
  const auto& layers = layer_depths();
  for (const std::uint32_t k : order) {
    const SplatShape& c = at.circles[k];
    PixelBox cells = at.spans[k];
    cells.top = std::max(cells.top, row0);
    cells.bottom = std::min(cells.bottom, row1);
    if (cells.empty()) continue;
    const double cx = c.x, cy = c.y, r = c.radius;
    const double margin = edge_margin(r);
    const double outer2 = (r + margin) * (r + margin);
    const double inner = r - margin;
    const double inner2 = inner > 0 ? inner * inner : -1;
    const std::uint8_t layer = layers[c.alpha];
    const std::int32_t width = at.width, height = at.height;
    PixelBox seen{width, height, 0, 0};
    seen_cells.clear();
    out.steps += at.blocks.for_each(cells, [&](std::int32_t col, std::int32_t row) {
      std::uint8_t& d = at.depth[std::size_t(row) * at.cols + col];
      if (d >= kHiddenDepth) return false;  // nothing drawn here can show
      const std::int32_t x0 = col * kCell, x1 = std::min(x0 + kCell, width);
      const std::int32_t y0 = row * kCell, y1 = std::min(y0 + kCell, height);
      const double nx = std::clamp(cx, double(x0), double(x1)) - cx;
      const double ny = std::clamp(cy, double(y0), double(y1)) - cy;
      if (nx * nx + ny * ny >= outer2) return false;  // the edge does not reach the cell
      seen = {std::min(seen.left, x0), std::min(seen.top, y0), std::max(seen.right, x1), std::max(seen.bottom, y1)};
      seen_cells.push_back({col, row});
      const double fx = std::max(std::abs(x0 - cx), std::abs(x1 - cx));
      const double fy = std::max(std::abs(y0 - cy), std::abs(y1 - cy));
      if (layer == 0 || fx * fx + fy * fy > inner2) return false;
      d = std::uint8_t(std::min(d + layer, 255));
      return d >= kHiddenDepth;
    });
    if (!seen.empty()) {
      sort_cells(seen_cells, sorted_cells, row_starts);
      cell_runs(sorted_cells, out.runs, open, next_open);
      out.seen.push_back({k, seen, std::uint32_t(out.runs.size())});
    }
    if (stop(out.steps)) {
      out.stopped = true;
      return;
    }
  }
}

// Adds one band's sightings (bands taken from the top down) to what each
// circle shows in: its box of cells widened, and its runs of cells, those
// that go on from the band above stretched down over this one, as one pass
// over both bands would have them.
void merge_band(const BandSight& band, std::int32_t row0, std::vector<PixelBox>& seen_boxes,
                std::vector<std::vector<PixelBox>>& runs) {
  std::uint32_t begin = 0;
  for (const BandSight::Seen& s : band.seen) {
    PixelBox& box = seen_boxes[s.circle];
    box = box.empty() ? s.box
                      : PixelBox{std::min(box.left, s.box.left), std::min(box.top, s.box.top),
                                 std::max(box.right, s.box.right), std::max(box.bottom, s.box.bottom)};
    std::vector<PixelBox>& mine = runs[s.circle];
    const std::size_t above = mine.size();
    for (std::uint32_t i = begin; i < s.runs_end; ++i) {
      const PixelBox& run = band.runs[i];
      bool stretched = false;
      if (run.top == row0) {
        for (std::size_t j = 0; j < above && !stretched; ++j) {
          PixelBox& up = mine[j];
          if (up.bottom == row0 && up.left == run.left && up.right == run.right) {
            up.bottom = run.bottom;
            stretched = true;
          }
        }
      }
      if (!stretched) mine.push_back(run);
    }
    begin = s.runs_end;
  }
}

// What a band's sightings show in its rows: each circle's runs of cells as
// pixels, cut to its reach, from the first drawn (the sightings are from
// the last).
void band_pieces(const BandSight& band, std::span<const PixelBox> reaches, std::int32_t width, std::int32_t height,
                 std::vector<BandPiece>& pieces) {
  pieces.clear();
  for (std::size_t i = band.seen.size(); i-- > 0;) {
    const BandSight::Seen& s = band.seen[i];
    for (std::uint32_t r = i == 0 ? 0 : band.seen[i - 1].runs_end; r < s.runs_end; ++r) {
      const PixelBox& run = band.runs[r];
      const PixelBox box = PixelBox{run.left * kCell, run.top * kCell, std::min(run.right * kCell, width),
                                    std::min(run.bottom * kCell, height)}
                               .intersect(reaches[s.circle]);
      if (!box.empty()) pieces.push_back({s.circle, box});
    }
  }
}

}  // namespace

VisibleParts visible_parts(std::span<const SplatShape> circles, std::int32_t width, std::int32_t height,
                           std::uint64_t step_limit, SplatBands bands) {
  return visible_parts_handed_on(circles, width, height, step_limit, nullptr, nullptr, bands);
}

VisibleParts visible_parts_handed_on(std::span<const SplatShape> circles, std::int32_t width, std::int32_t height,
                                     std::uint64_t step_limit, const BandSeen& seen, const BandsDone& done,
                                     SplatBands bands) {
  VisibleParts out;
  out.parts.resize(circles.size());
  out.pieces.resize(circles.size());
  const std::int32_t cols = cells_for(width), rows = cells_for(height);
  std::vector<PixelBox> reaches(circles.size()), spans(circles.size());
  for (std::size_t k = 0; k < circles.size(); ++k) {
    const SplatShape& c = circles[k];
    reaches[k] = circle_reach(c.x, c.y, c.radius, width, height);
    spans[k] = cell_span(reaches[k]);
  }
  // Depth of each cell: how little light the circles drawn after the one
  // being looked at let through to it (see layer_depths).
  std::vector<std::uint8_t> depth(std::size_t(cols) * rows, 0);
  std::vector<std::uint64_t> hidden_cells;
  CellBlocks blocks(cols, rows, hidden_cells);
  const Sighting at{circles, reaches, spans, width, height, cols, depth, blocks};
  std::vector<PixelBox> seen_boxes(circles.size());
  std::vector<std::vector<PixelBox>> runs(circles.size());
  const auto finish = [&] {
    for (std::size_t k = 0; k < circles.size(); ++k) {
      if (seen_boxes[k].empty()) continue;
      const PixelBox part = seen_boxes[k].intersect(reaches[k]);
      out.parts[k] = part;
      // The runs of cells become the pieces in place.
      std::vector<PixelBox>& pieces = runs[k];
      std::erase_if(pieces, [&](PixelBox& r) {
        r = PixelBox{r.left * kCell, r.top * kCell, std::min(r.right * kCell, width),
                     std::min(r.bottom * kCell, height)}
                .intersect(part);
        return r.empty();
      });
      out.pieces[k] = std::move(pieces);
    }
  };

  const std::int32_t band_count = (rows + kBandCellRows - 1) / kBandCellRows;
  const bool in_bands = work_in_bands(bands, band_count, spans);
  if (in_bands) {
    // Band b's circles, from the last drawn: gathered by the band itself,
    // so that no thread gathers every band's before the first can start.
    const auto order_of = [&](std::int32_t b, std::vector<std::uint32_t>& order) {
      order.clear();
      for (std::size_t k = circles.size(); k-- > 0;) {
        const PixelBox& cells = spans[k];
        if (reaches[k].empty() || cells.top / kBandCellRows > b || (cells.bottom - 1) / kBandCellRows < b) continue;
        order.push_back(std::uint32_t(k));
      }
    };
    // The steps of all bands, added up as they go in pieces: once past the
    // limit, every band stops at its next look.
    std::atomic<std::uint64_t> steps{0};
    auto sights = std::vector<BandSight>(std::size_t(band_count));
    // Rows of pixels of a band.
    const auto pixel_rows = [&](std::int32_t b) {
      return std::pair{std::min(b * kBandCellRows * kCell, height), std::min((b + 1) * kBandCellRows * kCell, height)};
    };
    bool handing_on = true;  // every band so far seen whole
    gfx::for_row_bands_in_order(
        band_count, 1,
        [&](std::int32_t b, std::int32_t) {
          std::uint64_t told = 0;
          BandSight& sight = sights[std::size_t(b)];
          std::vector<std::uint32_t> order;
          order_of(b, order);
          look_through_band(at, order, b * kBandCellRows, std::min(rows, (b + 1) * kBandCellRows),
                            sight, [&](std::uint64_t band_steps) {
                              if (band_steps - told < kStepsBetweenLooks) return false;
                              const std::uint64_t all = steps.fetch_add(band_steps - told) + band_steps - told;
                              told = band_steps;
                              return all > step_limit;
                            });
          steps.fetch_add(sight.steps - told);
          if (seen && !sight.stopped) {
            std::vector<BandPiece> pieces;
            band_pieces(sight, reaches, width, height, pieces);
            const auto [y0, y1] = pixel_rows(b);
            seen(y0, y1, pieces);
          }
        },
        [&](std::int32_t b, std::int32_t) {
          const BandSight& sight = sights[std::size_t(b)];
          handing_on = handing_on && !sight.stopped;
          merge_band(sight, b * kBandCellRows, seen_boxes, runs);
          sights[std::size_t(b)] = {};
          if (handing_on && done) {
            const auto [y0, y1] = pixel_rows(b);
            done(y0, y1);
          }
        });
    out.steps = steps.load();
    if (out.steps <= step_limit) {
      finish();
      return out;
    }
    // Past the limit: reckoned again in one pass, which stops at the circle
    // that crosses it, as the caller expects of an incomplete reckoning.
    return visible_parts(circles, width, height, step_limit, SplatBands::One);
  }

  std::vector<std::uint32_t> order;
  order.reserve(circles.size());
  for (std::size_t k = circles.size(); k-- > 0;) {
    if (!reaches[k].empty()) order.push_back(std::uint32_t(k));
  }
  BandSight sight;
  look_through_band(at, order, 0, rows, sight, [&](std::uint64_t so_far) { return so_far > step_limit; });
  if (!sight.stopped && seen) {
    std::vector<BandPiece> pieces;
    band_pieces(sight, reaches, width, height, pieces);
    seen(0, height, pieces);
    if (done) done(0, height);
  }
  merge_band(sight, 0, seen_boxes, runs);
  out.steps = sight.steps;
  out.complete = !sight.stopped;
  finish();
  return out;
}

}  // namespace quenvara::censoring
