#pragma once
// The copy of a captured frame's work-area rectangle into the GL texture that
// the frame is painted on (the Copy stage of a frame).
// Thread: the thread whose GL context owns the texture.

#include <cstdint>

#include "display_process/capture/captured_frame.hpp"
#include "display_process/x11/rect.hpp"
#include "util/error.hpp"

namespace quenvara::display_process {

// A box of pixels to copy from the frame (src) into the texture (dst).
struct FrameCopy {
  std::int32_t src_x = 0;
  std::int32_t src_y = 0;
  std::int32_t dst_x = 0;
  std::int32_t dst_y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  friend bool operator==(const FrameCopy&, const FrameCopy&) = default;
};

// The part of `src` (frame pixels; the texture's (0, 0) is src's top-left) that
// lies inside both the frame and the texture. During a display change the frame,
// the rectangle and the texture can disagree for a frame; the copy then shrinks
// rather than reading or writing out of bounds.
FrameCopy frame_copy_box(std::uint32_t frame_width, std::uint32_t frame_height, DisplayRect src,
                         std::uint32_t texture_width, std::uint32_t texture_height);

// Uploads the box of frame_copy_box into the RGBA8 texture `gl_texture` (the
// texture's row 0 is the top row, like the frame's). An empty box uploads nothing.
// Leaves the context's texture bindings and unpack state as they were.
Result<FrameCopy> upload_frame_region(const CapturedFrame& frame, DisplayRect src, std::uint32_t gl_texture,
                                      std::uint32_t texture_width, std::uint32_t texture_height);

}  // namespace quenvara::display_process
