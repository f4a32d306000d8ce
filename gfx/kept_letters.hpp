#pragma once
// Letters and their outer shadow that stay where they are (a caption over a
// still region): each piece's pixels, as the one-pass draw of letters over
// shadow computes them, composed once into a texture of their own and then
// drawn from it, one read a pixel instead of the coverage, the blur and its
// scaling. Used on the thread whose context is current (Canvas).

#include <functional>

#include "gfx/gpu.hpp"
#include "gfx/types.hpp"

namespace gfx::detail {

// The composed pixels of the piece `key`: found, or composed now by
// `compose` (which draws them with a Src blend into the target it is given,
// whose top-left pixel is key.device's) the second time the same piece
// comes; null the first time, when a texture cannot be had, or when the
// piece is too large to keep (the caller then draws it the usual way).
TexturePtr kept_letters(ContextCore& core, const KeptLettersKey& key,
                        const std::function<void(RenderTarget&)>& compose);

}  // namespace gfx::detail
