#pragma once
// The rectangles every censored region is described with, in frame pixels
// (x to the right, y downwards), and the read-only geometry view over them.

#include <string>
#include <variant>

namespace quenvara::censoring {

// Axis-aligned; nothing enforces left <= right or top <= bottom.
struct Rect {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;

  float width() const { return right - left; }
  float height() const { return bottom - top; }
  float center_x() const { return left * 0.5f + right * 0.5f; }
  float center_y() const { return top * 0.5f + bottom * 0.5f; }
  float angle() const { return 0.0f; }

  friend bool operator==(const Rect&, const Rect&) = default;
};

// A rotated rectangle: w is the side along the angle, h the side across it;
// theta is in radians from the x axis towards the y axis (clockwise on screen).
struct AngledRect {
  float cx = 0;
  float cy = 0;
  float w = 0;
  float h = 0;
  float theta = 0;

  float width() const { return w; }
  float height() const { return h; }
  float center_x() const { return cx; }
  float center_y() const { return cy; }
  float angle() const { return theta; }

  friend bool operator==(const AngledRect&, const AngledRect&) = default;
};

// Either a Rect (tag 0) or an AngledRect (tag 1).
struct MaskRect {
  std::variant<Rect, AngledRect> value;

  MaskRect() = default;
  MaskRect(const Rect& rect) : value(rect) {}
  MaskRect(const AngledRect& rect) : value(rect) {}

  bool is_rect() const { return value.index() == 0; }
  const Rect* rect() const { return std::get_if<Rect>(&value); }
  const AngledRect* angled() const { return std::get_if<AngledRect>(&value); }

  float width() const { return visit([](const auto& r) { return r.width(); }); }
  float height() const { return visit([](const auto& r) { return r.height(); }); }
  float center_x() const { return visit([](const auto& r) { return r.center_x(); }); }
  float center_y() const { return visit([](const auto& r) { return r.center_y(); }); }
  float angle() const { return visit([](const auto& r) { return r.angle(); }); }

  friend bool operator==(const MaskRect&, const MaskRect&) = default;

 private:
  template <class F>
  float visit(F f) const {
    return std::visit(f, value);
  }
};

// Read-only geometry of an entry's mask: a Rect (angle 0) or a MaskRect.
// A view: it must not outlive the rectangle it was made from.
class RectGeometry {
 public:
  RectGeometry(const Rect& rect) : rect_(&rect) {}
  RectGeometry(const MaskRect& mask) : mask_(&mask) {}

  float width() const { return rect_ ? rect_->width() : mask_->width(); }
  float height() const { return rect_ ? rect_->height() : mask_->height(); }
  float center_x() const { return rect_ ? rect_->center_x() : mask_->center_x(); }
  float center_y() const { return rect_ ? rect_->center_y() : mask_->center_y(); }
  float angle() const { return rect_ ? rect_->angle() : mask_->angle(); }

 private:
  const Rect* rect_ = nullptr;
  const MaskRect* mask_ = nullptr;
};

void debug_fmt(std::string& out, const Rect& rect);
void debug_fmt(std::string& out, const AngledRect& rect);
void debug_fmt(std::string& out, const MaskRect& mask);

}  // namespace quenvara::censoring
