#pragma once
// One memory budget for everything that censoring-module updates install:
// the stickers' pixels, the fonts, the derived caption layouts and the
// configuration's presets. Updates come from a local client that is not
// trusted; whatever it sends, what they keep installed stays within the
// budget, and each item is held to a limit derived from it before the memory
// is taken. An update that would go over is refused (its item fails with a
// clear error) and nothing already installed is lost.
//
// Costs are estimates in bytes of what an item keeps in memory (its pixels,
// its font data and FreeType's face, its records with their allocations).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "censoring_module/update.hpp"
#include "gfx/codec.hpp"
#include "gfx/text.hpp"

namespace quenvara::censoring {

struct FontStore;

struct UpdateBudget {
  std::size_t total = kDefaultBytes;

  // Used where the machine's memory is not known (tests, tools).
  static constexpr std::size_t kDefaultBytes = std::size_t{256} << 20;

  // One sticker picture may take a quarter of the budget: its canvas is
  // refused before it is allocated, however small the encoded bytes.
  std::size_t max_picture_bytes() const { return total / 4; }
  // One font file may take an eighth.
  std::size_t max_font_bytes() const { return total / 8; }
};

// A sixteenth of the machine's physical memory, at least 64 MiB and at most
// 384 MiB; 0 (unknown) gives the default.
UpdateBudget update_budget_for_memory(std::uint64_t physical_bytes);

// What FreeType keeps for one face besides its font data (measured: about
// 19 KiB for a small font), rounded up for the glyph outlines it caches.
inline constexpr std::size_t kFontFaceOverheadBytes = 64 * 1024;

std::size_t typeface_cost(const gfx::Typeface& typeface);
// Every face of the store once, but the default typeface (the program's own).
std::size_t font_store_cost(const FontStore& store);

// A loaded sticker: its pixels and its record.
std::size_t sticker_cost(std::int32_t width, std::int32_t height);

// The decode limits of one sticker picture when `bytes_left` of the budget
// remain: the memory the decode holds (its canvas at 4 bytes a pixel and the
// decoder's buffers) must fit both what is left and the per-picture limit.
gfx::DecodeLimits picture_limits(const UpdateBudget& budget, std::size_t bytes_left);

// The installed costs the budget counts, in the engine's order.
struct InstalledCost {
  struct Collection {
    std::string name;
    std::size_t bytes = 0;
  };
  std::vector<Collection> collections;  // parallel to the engine's list
  std::array<std::size_t, kPartialConfigParts> config_parts{};
  std::size_t derives = 0;

  // Without the fonts, which the font store accounts for.
  std::size_t total() const;
};

// Subtraction that stops at 0.
inline std::size_t bytes_left(std::size_t budget, std::size_t used) { return used < budget ? budget - used : 0; }

}  // namespace quenvara::censoring
