#pragma once
// A test frame uploaded as the GL texture detection reads, on the thread whose
// context is current; the texture is deleted with the object on that thread.

#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/glcorearb.h>

#include <cstdint>

#include "display_process/inference/gl_letterbox.hpp"
#include "inference_test_support.hpp"

namespace quenvara::inference::test {

class FrameTexture {
 public:
  explicit FrameTexture(const RgbaFrame& frame) : width_(frame.width), height_(frame.height) {
    glCreateTextures(GL_TEXTURE_2D, 1, &texture_);
    glTextureStorage2D(texture_, 1, GL_RGBA8, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
    glTextureSubImage2D(texture_, 0, 0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_), GL_RGBA,
                        GL_UNSIGNED_BYTE, frame.rgba.data());
  }
  ~FrameTexture() { glDeleteTextures(1, &texture_); }
  FrameTexture(const FrameTexture&) = delete;
  FrameTexture& operator=(const FrameTexture&) = delete;
  GlTextureFrame input(GlLetterbox& letterbox) const { return {letterbox, texture_, width_, height_}; }

 private:
  GLuint texture_ = 0;
  std::uint32_t width_, height_;
};

}  // namespace quenvara::inference::test
