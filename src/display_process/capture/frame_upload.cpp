/*
 * Finds the box of a frame rectangle that fits inside both the frame and the texture, then uploads
 * that box into the texture. frame_copy_box computes the box and upload_frame_region uses it.
 * Before uploading, upload_frame_region checks that the frame's buffer is large enough and saves
 * the context's unpack state. It restores that state before reporting any GL error.
 */
#include "display_process/capture/frame_upload.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quenvara::display_process {

FrameCopy frame_copy_box(std::uint32_t frame_width, std::uint32_t frame_height, DisplayRect src,
                         std::uint32_t texture_width, std::uint32_t texture_height) {
  // Sizes above INT32_MAX are clamped, so the casts to int32 never turn negative.
  constexpr std::uint32_t kMax = std::numeric_limits<std::int32_t>::max();
  const DisplayRect in_frame = intersect(
      src, {0, 0, static_cast<std::int32_t>(std::min(frame_width, kMax)), static_cast<std::int32_t>(std::min(frame_height, kMax))});
  // The texture, placed where it sits over the frame.
  const DisplayRect texture{src.x, src.y, static_cast<std::int32_t>(std::min(texture_width, kMax)),
                           static_cast<std::int32_t>(std::min(texture_height, kMax))};
  // Example: frame 1920x1080, src {100,50,1920,1080} and texture 1920x1080 give in_frame
  // {100,50,1820,1030} and a box of the same size, with dst (0,0).
  const DisplayRect box = intersect(in_frame, texture);
  if (box.empty()) return {};
  // The subtraction is done in 64 bits so it cannot overflow before the cast.
  return {box.x, box.y, static_cast<std::int32_t>(std::int64_t{box.x} - src.x),
          static_cast<std::int32_t>(std::int64_t{box.y} - src.y), box.width, box.height};
}

Result<FrameCopy> upload_frame_region(const CapturedFrame& frame, DisplayRect src, std::uint32_t gl_texture,
                                      std::uint32_t texture_width, std::uint32_t texture_height) {
  const FrameCopy copy = frame_copy_box(frame.width, frame.height, src, texture_width, texture_height);
  if (copy.empty()) return copy;
  // Checked before any GL call so the upload never reads past the vector's end.
  if (frame.pixels.size() < static_cast<std::size_t>(frame.width) * frame.height * 4) {
    return Error("The captured frame holds fewer pixels than its size says");
  }

  GLint row_length = 0, skip_pixels = 0, skip_rows = 0, alignment = 4, unpack_buffer = 0;
  glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
  glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &skip_pixels);
  glGetIntegerv(GL_UNPACK_SKIP_ROWS, &skip_rows);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack_buffer);
  // Clearing earlier errors means the glGetError after the upload reports only this upload.
  while (glGetError() != GL_NO_ERROR) {
  }

  // With no unpack buffer bound, the data pointer is a client memory address, not a buffer offset.
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  // The row length is the whole frame width, so the skip values pick the box out of the full
  // frame.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(frame.width));
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, copy.src_x);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, copy.src_y);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // Row 0 of both is the top row, so the rows go across unflipped.
  glTextureSubImage2D(gl_texture, 0, copy.dst_x, copy.dst_y, copy.width, copy.height, GL_RGBA, GL_UNSIGNED_BYTE,
                      frame.pixels.data());
  const GLenum error = glGetError();

  // This runs on failure as well, so an error also leaves the state as it was.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, skip_pixels);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, skip_rows);
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpack_buffer));
  if (error != GL_NO_ERROR) return Error(fmt::format("Failed to copy the frame into the texture: GL error {:#x}", error));
  return copy;
}

}  // namespace quenvara::display_process
