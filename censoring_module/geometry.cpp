/*
 * Writes debug text for the rectangle types, giving each field by name through DebugStruct. A
 * MaskRect is shown as a tuple tagged with the alternative it holds.
 */
#include "censoring_module/geometry.hpp"

#include "censoring_module/debug_text.hpp"

namespace quenvara::censoring {

void debug_fmt(std::string& out, const Rect& rect) {
  DebugStruct(out, "Rect")
      .field("left", rect.left)
      .field("top", rect.top)
      .field("right", rect.right)
      .field("bottom", rect.bottom)
      .finish();
}

void debug_fmt(std::string& out, const AngledRect& rect) {
  DebugStruct(out, "AngledRect")
      .field("cx", rect.cx)
      .field("cy", rect.cy)
      .field("w", rect.w)
      .field("h", rect.h)
      .field("theta", rect.theta)
      .finish();
}

void debug_fmt(std::string& out, const MaskRect& mask) {
  if (const Rect* rect = mask.rect()) {
    debug_tuple(out, "Rect", *rect);
  } else {
    // A MaskRect that does not hold a Rect holds an AngledRect, so angled() is non-null here.
    debug_tuple(out, "AngledRect", *mask.angled());
  }
}

}  // namespace quenvara::censoring
