/*
 * Keeps a paint's float alpha inside [0, 1] and gives each blend mode its printable name.
 */
#include "gfx/paint.hpp"

#include <cmath>

namespace gfx {

void Paint::set_alpha_f(float a) {
  // Written as !(a > 0) so that NaN, which fails every comparison, becomes 0 along with negatives;
  // 0.5 passes both tests unchanged.
  if (!(a > 0)) a = 0;
  if (a > 1) a = 1;
  color_.a = a;
}

const char* blend_mode_name(BlendMode mode) {
  switch (mode) {
    case BlendMode::Clear: return "Clear";
    case BlendMode::Src: return "Src";
    case BlendMode::Dst: return "Dst";
    case BlendMode::SrcOver: return "SrcOver";
    case BlendMode::DstOver: return "DstOver";
    case BlendMode::SrcIn: return "SrcIn";
    case BlendMode::DstIn: return "DstIn";
    case BlendMode::SrcOut: return "SrcOut";
    case BlendMode::DstOut: return "DstOut";
    case BlendMode::SrcATop: return "SrcATop";
    case BlendMode::DstATop: return "DstATop";
    case BlendMode::Xor: return "Xor";
    case BlendMode::Plus: return "Plus";
    case BlendMode::Modulate: return "Modulate";
    case BlendMode::Screen: return "Screen";
    case BlendMode::Multiply: return "Multiply";
  }
  // Only reached by a value outside the sixteen listed modes, such as one cast from an integer.
  return "Unknown";
}

}  // namespace gfx
