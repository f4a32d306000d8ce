// ICO and CUR decoding of our own: the directory's largest entry, held as PNG
// or as BMP pixels with a transparency mask.
#include <algorithm>
#include <cstring>

#include "gfx/codec_internal.hpp"

namespace gfx {

using quenvara::Error;
using quenvara::Result;

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

struct Entry {
  uint32_t area = 0;
  uint16_t bpp = 0;
  uint32_t size = 0;
  uint32_t offset = 0;
};

}  // namespace

namespace detail {

Result<Bitmap> decode_ico(std::span<const uint8_t> bytes, DecodeBudget& budget) {
  const size_t declared = le16(bytes.data() + 4);
  // A directory cut short keeps the entries it holds.
  const size_t count = std::min(declared, (bytes.size() - 6) / 16);
  QV_TRY(budget.charge_work(uint64_t(count) * 16));
  const Entry* best = nullptr;
  Entry chosen;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = bytes.data() + 6 + 16 * i;
    Entry entry;
    const uint32_t w = e[0] == 0 ? 256 : e[0], h = e[1] == 0 ? 256 : e[1];
    entry.area = w * h;
    entry.bpp = le16(e + 6);
    entry.size = le32(e + 8);
    entry.offset = le32(e + 12);
    // An entry whose data lies outside the file cannot be the picture.
    if (entry.offset < 6 + 16 * count || entry.offset >= bytes.size()) continue;
    if (best == nullptr || entry.area > chosen.area || (entry.area == chosen.area && entry.bpp > chosen.bpp)) {
      chosen = entry;
      best = &chosen;
    }
  }
  if (best == nullptr) return decode_error("ICO", "no image in the file");
  // A size of 0 leaves the entry running to the end of the file.
  const size_t held = bytes.size() - chosen.offset;
  const std::span<const uint8_t> data = bytes.subspan(chosen.offset, chosen.size == 0 ? held : std::min<size_t>(chosen.size, held));
  static constexpr uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data.size() >= 8 && std::memcmp(data.data(), png, 8) == 0) return decode_png(data, budget);
  return decode_dib(data, budget, true);
}

}  // namespace detail

}  // namespace gfx
