#pragma once
// Delaunay triangulation of a point set with exact orientation and in-circle
// predicates. The geometry library's headers stay in delaunay.cpp: they cost
// many seconds per translation unit.

#include <cstdint>
#include <span>
#include <vector>

namespace quenvara::censoring {

struct DelaunayPoint {
  double x = 0;
  double y = 0;
};

// Three indices into `points` per triangle, in no particular order. Fewer
// than three distinct points, or points all on one line, give none; repeated
// points are used once.
std::vector<std::uint32_t> delaunay_triangles(std::span<const DelaunayPoint> points);

}  // namespace quenvara::censoring
