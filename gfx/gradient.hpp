#pragma once
// Gradient shaders. Colours are interpolated unpremultiplied between stops,
// then premultiplied.
//
// Stop rules: no colours is a failure (null); one colour is that solid
// colour; without positions the stops are evenly spaced; with positions
// (one per colour) each is pinned into [previous, 1] (NaN takes the
// previous), the first stands at 0 and the last at 1, and a first position
// above 0 or a last below 1 adds an end stop of the same colour. A stop
// position shared by two colours is a hard edge: from there on, the later
// colour. Geometry too small to tell points apart (ends within 2^-15 of each
// other, a radius below 2^-15) gives, with clamp tiling, the last colour
// everywhere; with repeat or mirror the gradient's average colour; with decal
// nothing. Non-finite geometry, a negative radius or a local matrix that
// cannot be inverted is a failure.

#include <span>

#include "gfx/shader.hpp"
#include "gfx/types.hpp"

namespace gfx::shaders {

// t is the projection of a point onto the segment p0 → p1 (0 at p0, 1 at p1).
ShaderPtr linear_gradient(Point p0, Point p1, std::span<const Color4f> colors, std::span<const float> positions,
                          TileMode tile = TileMode::Clamp, const Matrix* local = nullptr);
ShaderPtr linear_gradient(Point p0, Point p1, std::span<const Color> colors, std::span<const float> positions,
                          TileMode tile = TileMode::Clamp, const Matrix* local = nullptr);

// t is the distance from the centre divided by the radius.
ShaderPtr radial_gradient(Point center, float radius, std::span<const Color4f> colors,
                          std::span<const float> positions, TileMode tile = TileMode::Clamp,
                          const Matrix* local = nullptr);
ShaderPtr radial_gradient(Point center, float radius, std::span<const Color> colors, std::span<const float> positions,
                          TileMode tile = TileMode::Clamp, const Matrix* local = nullptr);

}  // namespace gfx::shaders
