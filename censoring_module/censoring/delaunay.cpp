/*
 * Triangulates points with CGAL's exact-predicates kernel, tagging each vertex with its index in
 * the input span. The finite faces are then written out as index triples. Input with fewer than
 * three distinct points, or with all points on one line, gives an empty result.
 */
#include "censoring_module/censoring/delaunay.hpp"

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

#include <utility>

namespace quenvara::censoring {
namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using VertexBase = CGAL::Triangulation_vertex_base_with_info_2<std::uint32_t, Kernel>;
using Tds = CGAL::Triangulation_data_structure_2<VertexBase>;
using Triangulation = CGAL::Delaunay_triangulation_2<Kernel, Tds>;

}  // namespace

std::vector<std::uint32_t> delaunay_triangles(std::span<const DelaunayPoint> points) {
  std::vector<std::pair<Kernel::Point_2, std::uint32_t>> input;
  input.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    input.emplace_back(Kernel::Point_2(points[i].x, points[i].y), static_cast<std::uint32_t>(i));
  }
  // The range insert sorts spatially first: near-linear time.
  Triangulation triangulation(input.begin(), input.end());
  std::vector<std::uint32_t> out;
  // Below dimension 2 the triangulation has no finite faces to emit.
  if (triangulation.dimension() < 2) return out;
  out.reserve(triangulation.number_of_faces() * 3);
  // Only finite faces: faces touching the triangulation's infinite vertex have no input index.
  for (auto face = triangulation.finite_faces_begin(); face != triangulation.finite_faces_end(); ++face) {
    for (int i = 0; i < 3; ++i) out.push_back(face->vertex(i)->info());
  }
  return out;
}

}  // namespace quenvara::censoring
