/*
 * Checks the parts of window selection that need no X server: the WindowSelector state across
 * begin, choose and cancel, hit-testing a topmost-first list of candidate windows, prompt lengths
 * and placement scaled by DPI, mul_div rounding, and reading the DPI from resource text.
 */
#include "window_selector/window_selector.hpp"

#include <gtest/gtest.h>

namespace quenvara::window_selector {
namespace {

TEST(SelectionState, ASecondSelectionIsRefusedWhileOneRunsAndAllowedAfterIt) {
  WindowSelector state;
  ASSERT_TRUE(begin_selection(state).ok());
  // Marks the running selection, so the test can see that the refused begin below leaves it alone.
  state.window = 7;

  auto refused = begin_selection(state);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Selection is already active");
  EXPECT_TRUE(state.active.load());
  EXPECT_EQ(state.window, 7u);  // the running selection is untouched

  choose_window(state, 42);
  EXPECT_FALSE(state.active.load());
  EXPECT_EQ(selection_result(state), std::optional<WindowId>(42));

  // A finished selection starts again from nothing.
  ASSERT_TRUE(begin_selection(state).ok());
  EXPECT_EQ(selection_result(state), std::nullopt);
}

// The last two cases show that cancel_selection drops a choice already made, whether a point or a
// window.
TEST(SelectionState, EveryWayOutButAClickEndsWithNothing) {
  struct Case {
    const char* name;
    void (*end)(WindowSelector&);
  };
  const Case cases[] = {
      {"escape or destroyed", [](WindowSelector& s) { cancel_selection(s); }},
      {"click on nothing, then destroyed", [](WindowSelector& s) {
         choose_window(s, std::nullopt, {3, 4});
         cancel_selection(s);
       }},
      {"hit, then destroyed", [](WindowSelector& s) {
         choose_window(s, 5);
         cancel_selection(s);
       }},
  };
  for (const auto& c : cases) {
    WindowSelector state;
    ASSERT_TRUE(begin_selection(state).ok());
    c.end(state);
    EXPECT_FALSE(state.active.load()) << c.name;
    EXPECT_EQ(selection_result(state), std::nullopt) << c.name;
    EXPECT_EQ(selection_choice(state).point, std::nullopt) << c.name;
  }
}

TEST(SelectionState, AClickWhereNoWindowQualifiesEndsWithThePointAndAHitWithTheWindow) {
  WindowSelector state;
  ASSERT_TRUE(begin_selection(state).ok());
  choose_window(state, std::nullopt, {1200, 300});
  EXPECT_FALSE(state.active.load());
  EXPECT_EQ(selection_choice(state).window, std::nullopt);
  EXPECT_EQ(selection_choice(state).point, (ScreenPoint{1200, 300}));

  // The next selection forgets the point; a hit gives the window alone.
  ASSERT_TRUE(begin_selection(state).ok());
  EXPECT_EQ(selection_choice(state).point, std::nullopt);
  choose_window(state, 9, {5, 5});
  EXPECT_EQ(selection_choice(state).window, std::optional<WindowId>(9));
  EXPECT_EQ(selection_choice(state).point, std::nullopt);
}

// The list runs from topmost down, and the last argument is an id to skip. The hidden, disabled
// and click-through entries never qualify, so 5 answers ahead of 6 below it. Rectangles are
// half-open: x runs from 100 to 299 and y from 100 to 199.
TEST(FindWindowAtPoint, TakesTheTopmostQualifyingWindowUnderThePoint) {
  const ScreenRect area{100, 100, 300, 200};
  CandidateWindow selector{1, {0, 0, 1000, 1000}};
  CandidateWindow hidden{2, area, false};
  CandidateWindow disabled{3, area, true, false};
  CandidateWindow click_through{4, area, true, true, true};
  CandidateWindow target{5, area};
  CandidateWindow below{6, area};
  const std::vector<CandidateWindow> stack{selector, hidden, disabled, click_through, target, below};

  struct Case {
    std::int32_t x, y;
    std::optional<WindowId> expected;
  };
  const Case cases[] = {
      {100, 100, 5},            // left and top edges are inside
      {299, 199, 5},
      {300, 150, std::nullopt},  // right edge is outside
      {150, 200, std::nullopt},  // bottom edge is outside
      {50, 50, std::nullopt},    // only the skipped selection window is there
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_window_at_point(stack, c.x, c.y, 1), c.expected) << c.x << "," << c.y;

  // Not skipped, the topmost window is the answer.
  EXPECT_EQ(find_window_at_point(stack, 150, 150, 0), std::optional<WindowId>(1));
}

// Each length is its 96-DPI value (24, 20, 60) times dpi/96, rounded, and a DPI of 0 gives the 96
// values. At 110, text_top is 60 × 110 / 96 = 68.75, which becomes 69.
TEST(PromptLayout, LengthsScaleWithTheResolution) {
  struct Case {
    std::int32_t dpi;
    SelectorLengths expected;
  };
  const Case cases[] = {{0, {24, 20, 60}}, {96, {24, 20, 60}}, {120, {30, 25, 75}}, {144, {36, 30, 90}},
                        {110, {28, 23, 69}}};  // 27.5 and 22.9 round to nearest
  for (const auto& c : cases) {
    const auto got = selector_lengths(c.dpi);
    EXPECT_EQ(got.font_height, c.expected.font_height) << c.dpi;
    EXPECT_EQ(got.margin, c.expected.margin) << c.dpi;
    EXPECT_EQ(got.text_top, c.expected.text_top) << c.dpi;
  }
}

TEST(PromptLayout, TextIsCentredAndThePanelFramesIt) {
  const auto place = place_prompt(3840, 400, 32, selector_lengths(96));
  // Centred: (3840 − 400) / 2 = 1720. text_y is the 60 text top.
  EXPECT_EQ(place.text_x, 1720);
  EXPECT_EQ(place.text_y, 60);
  // The panel reaches a full margin left and right (1720 − 20 = 1700, 1720 + 400 + 20 = 2140) and
  // half a margin above and below (60 − 10 = 50, 60 + 32 + 10 = 102).
  EXPECT_EQ(place.panel.left, 1700);
  EXPECT_EQ(place.panel.right, 2140);  // columns 1700 to 2139
  EXPECT_EQ(place.panel.top, 50);
  EXPECT_EQ(place.panel.bottom, 50 + 32 + 20);

  // A text wider than the screen starts left of it; the odd remainder truncates toward zero.
  EXPECT_EQ(place_prompt(101, 200, 10, selector_lengths(96)).text_x, -49);
  // An odd margin halves downward: 25 / 2 = 12.
  EXPECT_EQ(place_prompt(1000, 100, 10, selector_lengths(120)).panel.top, 75 - 12);
}

// Computes a × b / c and rounds halves away from zero: 1.5 gives 2, −1.5 gives −2, and 5 / −2 =
// −2.5 gives −3. A zero divisor gives −1, as does a result beyond 32 bits such as 0x7fffffff × 4 /
// 2.
TEST(PromptLayout, MulDivRoundsHalvesAwayFromZeroAndRefusesTheImpossible) {
  EXPECT_EQ(mul_div(3, 1, 2), 2);
  EXPECT_EQ(mul_div(-3, 1, 2), -2);
  EXPECT_EQ(mul_div(5, 1, -2), -3);
  EXPECT_EQ(mul_div(1, 1, 0), -1);
  EXPECT_EQ(mul_div(0x7fffffff, 4, 2), -1);
  EXPECT_EQ(mul_div(0x7fffffff, 0x7fffffff, 0x7fffffff), 0x7fffffff);  // no overflow in between
}

// Finds the Xft.dpi line among other lines and rounds its value to the nearest whole number. A key
// that only ends in Xft.dpi does not match, and a missing or non-numeric value gives nothing.
TEST(PromptLayout, ResolutionComesFromTheXftResource) {
  EXPECT_EQ(dpi_from_resources("Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n"), std::optional<std::int32_t>(144));
  EXPECT_EQ(dpi_from_resources("Xft.dpi: 120.6"), std::optional<std::int32_t>(121));
  EXPECT_EQ(dpi_from_resources("MyXft.dpi: 200\n"), std::nullopt);  // another key
  EXPECT_EQ(dpi_from_resources("Xft.dpi: many\n"), std::nullopt);
  EXPECT_EQ(dpi_from_resources(""), std::nullopt);
}

}  // namespace
}  // namespace quenvara::window_selector
