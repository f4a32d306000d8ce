/*
 * Caches each slot's parsed effect per thread, panicking on a bad text or a missing uniform. Also
 * wraps an image as a clamped, linearly filtered shader child.
 */
#include "censoring_module/censoring/runtime_effects.hpp"

#include <string>
#include <unordered_map>

#include "util/error.hpp"

namespace quenvara::censoring {

gfx::RuntimeEffectPtr RuntimeEffectSlot::get() const {
  // Released when the thread ends; the GL side belongs to the contexts.
  thread_local std::unordered_map<const RuntimeEffectSlot*, gfx::RuntimeEffectPtr> slots;
  // operator[] inserts a null entry on a slot's first access, so only that access parses. A
  // failure panics, never caching null.
  gfx::RuntimeEffectPtr& effect = slots[this];
  if (effect) return effect;
  auto made = gfx::RuntimeEffect::make(kind_, text_);
  if (!made.ok()) panic("Failed to compile runtime effect: " + made.error().to_string());
  // Every required uniform is checked before the effect is stored.
  for (std::string_view name : required_) {
    if ((*made)->find_uniform(name) == nullptr) panic("Runtime effect has no uniform `" + std::string(name) + "`");
  }
  effect = std::move(*made);
  return effect;
}

gfx::ShaderPtr image_child(const gfx::ImagePtr& image) {
  if (!image) return nullptr;
  return image->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp, gfx::SamplingOptions(gfx::FilterMode::Linear));
}

}  // namespace quenvara::censoring
