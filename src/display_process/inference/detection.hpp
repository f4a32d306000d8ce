#pragma once
// Records shared by decoding, fusion, section merging, tracking and painting.

#include <array>
#include <chrono>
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

// How a tracked object moves: its tracker's Kalman state after the update
// that published it (centre x, centre y, aspect, height and their velocities
// per video frame; covariance row-major), and how often it was seen. What
// carries its box to a frame captured later.
struct TrackMotion {
  std::array<double, 8> mean{};
  std::array<double, 64> covariance{};
  // Updates that matched the track; 1: seen once, no motion known yet.
  std::uint64_t sightings = 0;
  friend bool operator==(const TrackMotion&, const TrackMotion&) = default;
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
  // Set by the tracker when it knows: when the frame the box was found on was
  // captured, and the track's motion.
  std::optional<std::chrono::steady_clock::time_point> seen_at = std::nullopt;
  std::optional<TrackMotion> motion = std::nullopt;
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
