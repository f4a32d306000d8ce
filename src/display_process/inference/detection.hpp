#pragma once
// Records shared by decoding, fusion, section merging, tracking and painting.

#include <cstdint>
#include <optional>
#include <vector>

namespace quenvara {

// x and y are the top-left corner; frame pixels, not clamped to the frame.
struct DetectionRect {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  friend bool operator==(const DetectionRect&, const DetectionRect&) = default;
};

// One detected or tracked object.
struct Detection {
  DetectionRect rect;
  float score = 0.0f;
  // Label id of the label table; -1 for a class the table does not know.
  std::int32_t label = -1;
  // Body part regardless of covered/exposed; decides what fuses and merges.
  std::int32_t group = -1;
  // Set by the tracker only.
  std::optional<std::uint64_t> track_id;
  friend bool operator==(const Detection&, const Detection&) = default;
};

// A region of the frame in whole pixels (a grid cell or the whole frame).
struct SectionRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const SectionRect&, const SectionRect&) = default;
};

// Cells row by row, top row first, each row left to right: cell (c, r) is at
// index r * columns + c.
struct SectionGrid {
  std::vector<SectionRect> cells;
  std::uint64_t columns = 0;
  std::uint64_t rows = 0;
  friend bool operator==(const SectionGrid&, const SectionGrid&) = default;
};

}  // namespace quenvara
