#pragma once
// SharedTexture: the one picture every stage of a frame works on. On Linux it
// wraps one GL RGBA8 texture (row 0 on top) of the work rectangle's size and
// the 2D renderer's surface over it. The frame copy, detection's letterbox and
// the presentation use the texture while it is unlocked; painting draws on the
// surface while it is locked. With a single GL context there is nothing to
// hand over between APIs, so the lock is a state whose misuse is caught by
// checks (a copy, letterbox or present of a locked texture is a program fault).
// Thread: the display-process thread, with its GL context current, also when
// the texture is released.

#include <cstdint>
#include <memory>

#include "display_process/paint/paint_frame.hpp"
#include "gfx/context.hpp"
#include "gfx/surface.hpp"
#include "util/error.hpp"

namespace quenvara::display_process {

class SharedTexture final : public PaintableTexture {
 public:
  ~SharedTexture() override;
  SharedTexture(const SharedTexture&) = delete;
  SharedTexture& operator=(const SharedTexture&) = delete;

  std::uint32_t gl_texture() const { return gl_texture_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool locked() const { return locked_; }
  gfx::Surface& surface() { return *surface_; }

  // Error "Failed to lock WGLDX texture" when it is locked already.
  Result<FrameSurface*> lock_for_painting() override;
  void unlock() override;

  // Panics when the texture is locked for painting: `use` names what wanted it.
  void require_unlocked(const char* use) const;

 private:
  friend Result<std::unique_ptr<SharedTexture>> create_shared_texture(gfx::DirectContext& context,
                                                                       std::uint32_t width, std::uint32_t height);
  SharedTexture() = default;
  struct PaintSurface;

  gfx::DirectContext* context_ = nullptr;
  gfx::SurfacePtr surface_;
  std::unique_ptr<PaintSurface> paint_surface_;
  std::uint32_t gl_texture_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool locked_ = false;
};

// Logs "Creating texture" and "Creating Skia interface for texture"; the
// caller adds "Failed to create texture" or "Failed to recreate texture".
Result<std::unique_ptr<SharedTexture>> create_shared_texture(gfx::DirectContext& context, std::uint32_t width,
                                                             std::uint32_t height);

}  // namespace quenvara::display_process
