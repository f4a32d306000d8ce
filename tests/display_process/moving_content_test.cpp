/*
 * Tests same_content and detections_to_paint, which decide whether a box found on one captured
 * frame still fits a later frame and what box gets painted. Every frame holds the same byte
 * pattern, so two frames differ only where a test flips a pixel. When the pixels under the box are
 * unchanged, the box is painted as it was found. A change under it, a missing found frame or a
 * found frame of another size makes the painted box a strictly larger one around it. A motion
 * timeline records the capture times the frames carry.
 */
#include "display_process/loop/moving_content.hpp"

#include <gtest/gtest.h>

namespace quenvara::display_process {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 48;

std::shared_ptr<CapturedFrame> frame_at(milliseconds t) {
  auto frame = std::make_shared<CapturedFrame>();
  frame->width = kWidth;
  frame->height = kHeight;
  frame->pixels.resize(std::size_t{kWidth} * kHeight * 4);
  // Each call writes the same pattern, so frames captured at different times hold identical
  // pixels.
  for (std::size_t i = 0; i < frame->pixels.size(); ++i) frame->pixels[i] = static_cast<std::uint8_t>(i * 7);
  frame->captured_at = Clock::time_point{} + t;
  return frame;
}

void set_pixel(CapturedFrame& frame, std::uint32_t x, std::uint32_t y) {
  // Flips the green byte of one RGBA pixel, enough to make it differ from an untouched frame.
  frame.pixels[(std::size_t{y} * kWidth + x) * 4 + 1] ^= 0xFF;
}

bool contains(const DetectionRect& outer, const DetectionRect& inner) {
  return outer.x <= inner.x && outer.y <= inner.y && outer.x + outer.width >= inner.x + inner.width &&
         outer.y + outer.height >= inner.y + inner.height;
}

// The texture is the frame less a top bar of 8 rows; the box in texture
// pixels covers frame pixels 20..29 x 18..27 (rounded outward).
TEST(MovingContent, OnlyAChangeUnderABoxMovesIt) {
  // Texture y is frame y minus 8: box x 20.5..29.5 rounds outward to columns 20..29, and y
  // 10.2..19.7 plus 8 gives 18.2..27.7, so rows 18..27.
  const DisplayRect region{0, 8, static_cast<int>(kWidth), static_cast<int>(kHeight) - 8};
  const DetectionRect box{20.5f, 10.2f, 9.0f, 9.5f};
  struct Case {
    const char* name;
    int x, y;  // frame pixel changed, or -1
    bool same;
  };
  const Case cases[] = {
      {"nothing changed", -1, -1, true},       {"a pixel inside", 25, 22, false},
      {"its top-left corner", 20, 18, false}, {"its bottom-right corner", 29, 27, false},
      {"just right of it", 30, 22, true},    {"just above it", 25, 17, true},
      {"in the bar above the texture", 25, 2, true},
  };
  for (const Case& c : cases) {
    const auto found = frame_at(milliseconds(0));
    const auto painted = frame_at(milliseconds(40));
    if (c.x >= 0) set_pixel(*painted, static_cast<std::uint32_t>(c.x), static_cast<std::uint32_t>(c.y));
    EXPECT_EQ(same_content(*found, *painted, region, box), c.same) << c.name;

    Detection d{box, 0.8f, 3, 1, 7};
    // seen_at ties the detection to the capture time of the frame it was found on.
    d.seen_at = found->captured_at;
    algorithm::MotionTimeline timeline;
    timeline.add(found->captured_at);
    timeline.add(painted->captured_at);
    // Given the found frame, detections_to_paint can compare the pixels under the box with those
    // of the frame about to be painted.
    const auto out = detections_to_paint(std::vector<Detection>{d}, found.get(), *painted, region, timeline);
    ASSERT_EQ(out.size(), 1u);
    if (c.same) {
      EXPECT_EQ(out[0].rect, box) << c.name;
    } else {
      // A change never drops the box: it is kept and enlarged around the original.
      EXPECT_TRUE(contains(out[0].rect, box) && out[0].rect != box) << c.name << ": carried and grown";
    }
  }
}

TEST(MovingContent, ABoxWhoseFrameIsNotKnownIsCarried) {
  const DisplayRect region{0, 0, static_cast<int>(kWidth), static_cast<int>(kHeight)};
  const DetectionRect box{10, 10, 8, 8};
  const auto found = frame_at(milliseconds(0));
  const auto painted = frame_at(milliseconds(40));
  auto other_size = frame_at(milliseconds(0));
  other_size->width = kWidth / 2;
  // Half the width and half the pixels: the mismatch in size alone makes same_content report a
  // change.
  other_size->pixels.resize(other_size->pixels.size() / 2);
  EXPECT_FALSE(same_content(*other_size, *painted, region, box));
  // The timeline stays empty here, and the box must still be carried.
  algorithm::MotionTimeline timeline;
  Detection d{box, 0.8f, 3, 1, 7};
  d.seen_at = found->captured_at;
  // A null pointer stands for a box whose frame is not known; both it and the frame of another
  // size must give a grown box.
  for (const CapturedFrame* found_on : std::vector<const CapturedFrame*>{nullptr, other_size.get()}) {
    const auto out = detections_to_paint(std::vector<Detection>{d}, found_on, *painted, region, timeline);
    EXPECT_TRUE(contains(out.at(0).rect, box) && out.at(0).rect != box);
  }
}

}  // namespace
}  // namespace quenvara::display_process
