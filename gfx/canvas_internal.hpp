#pragma once
// Renderer internals: a canvas's clip and layer records.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "gfx/gpu.hpp"
#include "gfx/path.hpp"

namespace gfx::detail {

struct ClipElement {
  Path device_path;
  bool difference;
  bool anti_alias;
};

// The clip of one save level: device bounds that draws are confined to, and
// the shapes whose coverage (rendered once, on first use) refines them. The
// coverage texture spans `mask_area`; pixels beyond it have coverage
// `mask_outside` (1 when only differences clip: nothing is taken away far
// from their shapes).
struct ClipState {
  IRect bounds;
  std::vector<ClipElement> elements;
  TexturePtr mask;
  IRect mask_area;
  float mask_outside = 0;
  // Where the coverage can be non-zero when it lies in groups far apart (a
  // lone intersecting shape spread over the frame): draws touch only these
  // pixels. Empty: anywhere in mask_area.
  std::vector<IRect> mask_pieces;
  // The same groups' coverage each on a texture of its own (the i-th over
  // mask_pieces[i]), kept by its bytes, for draws cut to the groups: a shape
  // moved by whole pixels reads the texture made where it was, and no mask
  // over the whole bounds is cleared and uploaded. Empty until asked for.
  std::vector<TexturePtr> piece_masks;
};

struct Layer {
  std::unique_ptr<RenderTarget> target;
  IPoint origin;
  bool discard = false;  // bounds outside the clip: nothing drawn into it shows
  Paint paint;
};

// FNV-1a over eight bytes at a time (the tail zero-padded), each step's
// high bits folded down: the hash of a long key (a mask's bytes) at a
// fraction of a byte-wise pass.
inline uint64_t hash_key_words(const std::vector<uint8_t>& key) {
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < key.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, key.data() + i, std::min<size_t>(8, key.size() - i));
    hash = (hash ^ word) * 1099511628211ull;
    hash ^= hash >> 29;
  }
  return hash;
}

}  // namespace gfx::detail
