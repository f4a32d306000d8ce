#pragma once
// Runtime effects of the censors: fixed program texts, each parsed once per
// thread on first use and compiled once per GPU context, with the uniforms the painters
// bind checked by name. The compiled effects live in thread-local slots of
// the painting thread and go with it; their GL objects belong to the GPU
// context, which frees them when it is dropped.

#include <initializer_list>
#include <span>
#include <string_view>

#include "gfx/image.hpp"
#include "gfx/runtime_effect.hpp"

namespace quenvara::censoring {

class RuntimeEffectSlot {
 public:
  // `required` names the uniforms the painters set; they must exist.
  constexpr RuntimeEffectSlot(gfx::RuntimeEffect::Kind kind, std::string_view text,
                              std::span<const std::string_view> required)
      : kind_(kind), text_(text), required_(required) {}

  // The thread's effect: the first access on a thread parses the text and
  // checks the required uniforms, later ones return the same effect. Its GLSL
  // compiles once per GPU context, on its first draw there. A text that does
  // not parse or compile, or lacks a required uniform, is a programming
  // error: a panic (here, or on that first draw).
  gfx::RuntimeEffectPtr get() const;

  gfx::RuntimeEffect::Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::span<const std::string_view> required() const { return required_; }

 private:
  gfx::RuntimeEffect::Kind kind_;
  std::string_view text_;
  std::span<const std::string_view> required_;
};

// The source image as the child of a shader effect: clamped on both axes,
// linear filtering, no local matrix. Null without an image.
gfx::ShaderPtr image_child(const gfx::ImagePtr& image);

}  // namespace quenvara::censoring
