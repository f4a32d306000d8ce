/*
 * Holds the platform-independent rules of a window selection and the arithmetic behind the
 * prompt's layout. The platform window code begins a selection, then ends it through a click or a
 * cancel; the result readers are used only after its loop stops. The hit test works on a
 * topmost-first list of candidate windows. The layout code scales 96-DPI sizes to the screen's
 * DPI, which is read from the X resource text, and centres the prompt with its panel.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "window_selector/window_selector.hpp"

namespace quenvara::window_selector {

Result<void> begin_selection(WindowSelector& state) {
  if (state.active.load()) return Error("Selection is already active");
  // selected and empty_click are cleared as well, so a result from an earlier run on the same
  // state cannot leak into this one.
  state.active = true;
  state.selected = 0;
  state.empty_click.reset();
  return {};
}

void cancel_selection(WindowSelector& state) {
  state.active = false;
  state.selected = 0;
  state.empty_click.reset();
}

void choose_window(WindowSelector& state, std::optional<WindowId> found, ScreenPoint at) {
  if (found)
    state.selected = *found;
  else
    state.empty_click = at;
  // active is cleared last, after the result is stored, because clearing it is what lets the
  // platform loop stop and read the result.
  state.active = false;
}

std::optional<WindowId> selection_result(const WindowSelector& state) {
  const WindowId selected = state.selected.load();
  // 0 stands for no window, so a cancel or a click on empty desktop reads as nullopt here.
  if (selected == 0) return std::nullopt;
  return selected;
}

Choice selection_choice(const WindowSelector& state) {
  // A window takes precedence; the point is reported only when no window was chosen.
  if (auto window = selection_result(state)) return {window, std::nullopt};
  return {std::nullopt, state.empty_click};
}

std::optional<WindowId> find_window_at_point(const std::vector<CandidateWindow>& topmost_first, std::int32_t x,
                                             std::int32_t y, WindowId skipped) {
  for (const auto& w : topmost_first) {
    // Hidden, disabled and click-through windows are passed over, so the click reaches the window
    // below them.
    if (!w.visible || !w.enabled || w.click_through) continue;
    const bool inside = x >= w.rect.left && x < w.rect.right && y >= w.rect.top && y < w.rect.bottom;
    // A match on `skipped` does not stop the search, which goes on to the windows beneath it.
    if (inside && w.id != skipped) return w.id;
  }
  return std::nullopt;
}

std::int32_t mul_div(std::int32_t a, std::int32_t b, std::int32_t c) {
  if (c == 0) return -1;
  const std::int64_t product = static_cast<std::int64_t>(a) * b;
  // The product is taken in 64 bits, and rounding adds half the divisor to the magnitude before
  // dividing: 1*3/2 gives (3+1)/2 = 2, and 20*100/96 gives (2000+48)/96 = 21.
  const std::int64_t magnitude = (std::llabs(product) + std::llabs(static_cast<std::int64_t>(c)) / 2) /
                                 std::llabs(static_cast<std::int64_t>(c));
  // The sign is put back afterwards, negative when exactly one of product and c is negative:
  // -1*3/2 gives -2.
  const std::int64_t result = ((product < 0) != (c < 0)) ? -magnitude : magnitude;
  if (result > std::numeric_limits<std::int32_t>::max() || result < std::numeric_limits<std::int32_t>::min())
    return -1;
  return static_cast<std::int32_t>(result);
}

SelectorLengths selector_lengths(std::int32_t dpi) {
  // With 0 taken as 96 the sizes come back unchanged as 24, 20, 60; at 144 DPI they become 36, 30,
  // 90.
  if (dpi == 0) dpi = 96;
  return {mul_div(24, dpi, 96), mul_div(20, dpi, 96), mul_div(60, dpi, 96)};
}

PromptPlacement place_prompt(std::int32_t width, std::int32_t text_width, std::int32_t text_height,
                             const SelectorLengths& lengths) {
  // Width 1920 with text 400 gives x 760.
  const std::int32_t x = (width - text_width) / 2;  // truncates toward zero
  const std::int32_t p = lengths.margin;
  // The panel starts half a margin above the text and reaches a full margin past it at the sides
  // and below: margin 20, text top 60, text height 30 give top 50 and bottom 100.
  const std::int32_t top = lengths.text_top - p / 2;
  return {x, lengths.text_top, ScreenRect{x - p, top, x + text_width + p, top + text_height + p}};
}

std::optional<std::int32_t> dpi_from_resources(std::string_view resources) {
  constexpr std::string_view kKey = "Xft.dpi:";
  std::size_t at = 0;
  while ((at = resources.find(kKey, at)) != std::string_view::npos) {
    // Only a key at the start of a line counts; a match inside a line is skipped and the search
    // resumes after it.
    if (at != 0 && resources[at - 1] != '\n') {
      at += kKey.size();
      continue;
    }
    std::size_t begin = at + kKey.size();
    while (begin < resources.size() && (resources[begin] == ' ' || resources[begin] == '\t')) ++begin;
    std::size_t end = begin;
    while (end < resources.size() && resources[end] != '\n') ++end;
    double value = 0;
    const auto parsed = std::from_chars(resources.data() + begin, resources.data() + end, value);
    // Only the first line-start match is parsed; from_chars stops at the first character it cannot
    // use, so "120.4 junk" gives 120, while a non-number or a value outside 1..10000 gives
    // nothing.
    if (parsed.ec != std::errc() || !std::isfinite(value) || value < 1 || value > 10000) return std::nullopt;
    return static_cast<std::int32_t>(std::lround(value));
  }
  return std::nullopt;
}

}  // namespace quenvara::window_selector
