#pragma once
// The renderer types the engine's interfaces name, declared without their
// definitions so that headers stay light.

#include <memory>

namespace gfx {
class Canvas;
class DirectContext;
class Image;
class Paint;
class Surface;
using ImagePtr = std::shared_ptr<const Image>;
}  // namespace gfx
