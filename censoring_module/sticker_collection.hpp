#pragma once
// Sticker collections as the engine keeps them: pictures decoded once, when a
// collection arrives, into renderer images that every later frame draws.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gfx {
class Image;
}

namespace quenvara::censoring {

struct LoadedSticker {
  std::string name;
  std::vector<std::string> groups;
  std::vector<std::int32_t> classes;
  std::shared_ptr<gfx::Image> image;  // 8-bit RGBA of the decoded picture
  std::int32_t width = 0;             // as the sticker record gave them
  std::int32_t height = 0;
  float scale = 0;
  float chance = 0;
};

struct LoadedStickerCollection {
  // Shared, so that the sticker choices of the painting contexts stay valid
  // even when an update removes or replaces the collection.
  std::vector<std::shared_ptr<const LoadedSticker>> stickers;
  std::string name;
};

}  // namespace quenvara::censoring
