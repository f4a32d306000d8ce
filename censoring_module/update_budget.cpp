/*
 * Estimates in bytes what installed fonts, stickers and configuration keep, sizes the budget from
 * the machine's memory, and cuts a sticker picture's decode limits to what the budget still
 * allows.
 */
#include "censoring_module/update_budget.hpp"

#include <algorithm>
#include <unordered_set>

#include "censoring_module/font_store.hpp"
#include "censoring_module/sticker_collection.hpp"

namespace quenvara::censoring {

// Examples: 8 GiB / 16 = 512 MiB, clamped to 384 MiB; 2 GiB gives 128 MiB; 512 MiB gives 32 MiB,
// raised to 64 MiB.
UpdateBudget update_budget_for_memory(std::uint64_t physical_bytes) {
  if (physical_bytes == 0) return UpdateBudget{};
  constexpr std::uint64_t kMin = std::uint64_t{64} << 20;
  constexpr std::uint64_t kMax = std::uint64_t{384} << 20;
  return UpdateBudget{static_cast<std::size_t>(std::clamp(physical_bytes / 16, kMin, kMax))};
}

std::size_t typeface_cost(const gfx::Typeface& typeface) {
  return typeface.data_size() + kFontFaceOverheadBytes;
}

// Faces are counted once by pointer, so a face shared by several families costs once; null faces
// cost nothing; each family adds its name and 64 bytes.
std::size_t font_store_cost(const FontStore& store) {
  // The default typeface is the program's own, not an update's.
  std::unordered_set<const gfx::Typeface*> counted{store.default_typeface.get()};
  std::size_t total = 0;
  const auto count = [&](const gfx::TypefacePtr& face) {
    if (face && counted.insert(face.get()).second) total += typeface_cost(*face);
  };
  for (const auto& [family, faces] : store.families) {
    total += family.size() + 64;
    for (const auto& face : faces) count(face);
  }
  return total;
}

std::size_t sticker_cost(std::int32_t width, std::int32_t height) {
  // Negative dimensions count as 0 pixels.
  const std::size_t pixels = static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0));
  return pixels * 4 + sizeof(LoadedSticker) + sizeof(gfx::Image) + 128;
}

gfx::DecodeLimits picture_limits(const UpdateBudget& budget, std::size_t bytes_left) {
  gfx::DecodeLimits limits;
  // With a 256 MiB budget and 10 MiB left, the canvas may take 10 MiB, or 2,621,440 pixels; both
  // limits only ever lower the decoder's defaults.
  const std::size_t canvas_bytes = std::min(budget.max_picture_bytes(), bytes_left);
  limits.max_pixels = std::min<std::uint64_t>(limits.max_pixels, canvas_bytes / 4);
  // The decoder's own buffers (a progressive JPEG's coefficients, a lossless
  // WebP's pixels) are held beside the canvas while it decodes.
  limits.max_bytes = std::min<std::uint64_t>(limits.max_bytes, canvas_bytes);
  return limits;
}

std::size_t InstalledCost::total() const {
  std::size_t sum = derives;
  for (const Collection& collection : collections) sum += collection.bytes + collection.name.size() + 64;
  for (std::size_t part : config_parts) sum += part;
  return sum;
}

}  // namespace quenvara::censoring
