#include "gfx/kept_letters.hpp"

#include <algorithm>
#include <new>

namespace gfx::detail {

bool KeptLettersKey::same(const KeptLettersKey& o) const {
  const std::shared_ptr<const Texture> b = blur.lock(), c = coverage.lock();
  return b && c && b == o.blur.lock() && c == o.coverage.lock() && origin.x == o.origin.x &&
         origin.y == o.origin.y && scale_x == o.scale_x && scale_y == o.scale_y && shift_x == o.shift_x &&
         shift_y == o.shift_y && device == o.device && shadow == o.shadow && letters == o.letters;
}

namespace {

size_t texture_bytes(const IRect& device) { return size_t(device.width()) * size_t(device.height()) * 4; }

}  // namespace

TexturePtr kept_letters(ContextCore& core, const KeptLettersKey& key,
                        const std::function<void(RenderTarget&)>& compose) {
  KeptLettersCache& cache = core.kept_letters;
  if (!core.alive || key.gone() || key.device.is_empty()) return nullptr;
  // Pieces whose blur has gone (text that moved) are of no more use.
  for (size_t i = cache.kept.size(); i-- > 0;) {
    if (!cache.kept[i].key.gone()) continue;
    cache.bytes -= texture_bytes(cache.kept[i].key.device);
    cache.kept.erase(cache.kept.begin() + std::ptrdiff_t(i));
  }
  // Pieces seen too long ago to be composed, or whose blur has gone.
  std::erase_if(cache.seen, [&](const SeenLetters& s) {
    return s.key.gone() || core.submits - s.submit > kMaxLettersSeenSubmits;
  });
  for (size_t i = 0; i < cache.kept.size(); ++i) {
    if (!cache.kept[i].key.same(key)) continue;
    if (!cache.kept[i].texture || !cache.kept[i].texture->alive()) return nullptr;
    std::rotate(cache.kept.begin(), cache.kept.begin() + std::ptrdiff_t(i),
                cache.kept.begin() + std::ptrdiff_t(i) + 1);
    return cache.kept.front().texture;
  }
  const size_t bytes = texture_bytes(key.device);
  if (bytes > kMaxKeptLettersBytes / 4) return nullptr;
  // Composed once a piece has come in a row of frames (each within a frame
  // or two of the last): one that moves on, as text moving by part of a
  // pixel a frame does after a frame or two at the same pixels, costs
  // nothing more than being remembered.
  const auto seen = std::find_if(cache.seen.begin(), cache.seen.end(),
                                 [&](const SeenLetters& s) { return s.key.same(key); });
  try {
    if (seen == cache.seen.end()) {
      if (cache.seen.size() >= kMaxSeenLetters) cache.seen.erase(cache.seen.begin());
      cache.seen.push_back(SeenLetters{key, core.submits, 1});
      return nullptr;
    }
    if (seen->submit != core.submits) {
      seen->submit = core.submits;
      ++seen->times;
    }
    if (seen->times < kLettersSeenBeforeComposed) return nullptr;
    cache.seen.erase(seen);
    TexturePtr texture =
        core.create_texture(int(key.device.width()), int(key.device.height()), GL_RGBA8, true);
    if (!texture) return nullptr;  // counted as a failed allocation; the caller draws the usual way
    GLuint fbo = 0;
    glCreateFramebuffers(1, &fbo);
    glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, texture->id(), 0);
    {
      RenderTarget target(core.self.lock(), texture, fbo);
      compose(target);
    }
    cache.kept.insert(cache.kept.begin(), KeptLetters{key, texture});
    cache.bytes += bytes;
    while (!cache.kept.empty() && (cache.bytes > kMaxKeptLettersBytes || cache.kept.size() > kMaxKeptLetters)) {
      cache.bytes -= texture_bytes(cache.kept.back().key.device);
      cache.kept.pop_back();
    }
    return texture;
  } catch (const std::bad_alloc&) {
    // Not kept: the piece is drawn the usual way.
    return nullptr;
  }
}

}  // namespace gfx::detail
