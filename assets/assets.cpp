/*
 * Hands out the embedded default font and logo as read-only byte spans over arrays compiled into
 * the program.
 */
#include "assets/assets.hpp"

#include "embedded/quenvara_default_font.hpp"
#include "embedded/quenvara_logo_png.hpp"

namespace quenvara::assets {

std::span<const std::uint8_t> default_font() { return {quenvara_default_font, quenvara_default_font_size}; }

std::span<const std::uint8_t> logo_png() { return {quenvara_logo_png, quenvara_logo_png_size}; }

}  // namespace quenvara::assets
