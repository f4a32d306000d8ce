/*
 * Tests, run without a server, for three helpers of the display process. minimum_update_interval
 * turns a refresh rate into the shortest wait between updates, frame_copy_box clips a copy from a
 * captured frame into a texture, and RateLimit passes one call per period and reports how many it
 * held back.
 */
#include <gtest/gtest.h>

#include "display_process/capture/capture_provider.hpp"
#include "display_process/capture/frame_upload.hpp"
#include "display_process/x11/rate_limit.hpp"

namespace quenvara::display_process {
namespace {

TEST(MinimumUpdateInterval, OneSecondOverTheRateRoundedDown) {
  struct Case {
    std::uint32_t hz;
    std::int64_t micros;
  };
  // 1,000,000 / 144 = 6944.4 truncates to 6944; 4,000,000 Hz would give 0.25 and is raised to 1.
  const Case cases[] = {
      {60, 16666},     {144, 6944}, {1, 1'000'000},
      {0, 16666},      // unknown rate: taken as 60 Hz
      {4'000'000, 1},  // a quarter microsecond is raised to the least interval
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minimum_update_interval(c.hz).count(), c.micros) << c.hz << " Hz";
  }
}

TEST(FrameCopyBox, ClampsToFrameAndTexture) {
  struct Case {
    const char* what;
    std::uint32_t frame_w, frame_h;
    DisplayRect src;
    std::uint32_t tex_w, tex_h;
    FrameCopy expected;
  };
  // FrameCopy is src_x, src_y, dst_x, dst_y, width, height. Past the corner the copy is 640 - 600
  // = 40 wide and 480 - 450 = 30 high. Before the origin, the 10 and 5 that are cut off become the
  // destination offset and shrink the size to 90 by 95. No overlap gives an all-zero box.
  const Case cases[] = {
      {"whole frame", 640, 480, {0, 0, 640, 480}, 640, 480, {0, 0, 0, 0, 640, 480}},
      {"work area inside the monitor", 640, 480, {0, 40, 640, 400}, 640, 400, {0, 40, 0, 0, 640, 400}},
      {"rectangle past the frame's corner", 640, 480, {600, 450, 100, 100}, 100, 100, {600, 450, 0, 0, 40, 30}},
      {"texture smaller than the rectangle", 640, 480, {10, 20, 300, 200}, 100, 50, {10, 20, 0, 0, 100, 50}},
      {"texture larger than the rectangle", 640, 480, {10, 20, 30, 40}, 600, 400, {10, 20, 0, 0, 30, 40}},
      {"rectangle before the frame's origin", 640, 480, {-10, -5, 100, 100}, 100, 100, {0, 0, 10, 5, 90, 95}},
      {"rectangle outside the frame", 640, 480, {700, 0, 100, 100}, 100, 100, {}},
      {"empty texture", 640, 480, {0, 0, 640, 480}, 0, 0, {}},
      {"empty frame", 0, 0, {0, 0, 640, 480}, 640, 480, {}},
  };
  for (const auto& c : cases) {
    const FrameCopy box = frame_copy_box(c.frame_w, c.frame_h, c.src, c.tex_w, c.tex_h);
    EXPECT_EQ(box, c.expected) << c.what << ": got src (" << box.src_x << ", " << box.src_y << ") dst (" << box.dst_x
                               << ", " << box.dst_y << ") " << box.width << "x" << box.height;
  }
}

TEST(RateLimit, LetsOneThroughPerPeriodAndCountsTheRest) {
  using namespace std::chrono_literals;
  // allow returns the number of refused calls since the last one it let through, or nothing. The
  // period counts from that last allowed time, so t0 + 6 s is still refused.
  RateLimit limit(5s);
  const RateLimit::Clock::time_point t0{};
  EXPECT_EQ(limit.allow(t0), std::optional<std::uint64_t>(0));
  EXPECT_FALSE(limit.allow(t0 + 1s));
  EXPECT_FALSE(limit.allow(t0 + 4999ms));
  EXPECT_EQ(limit.allow(t0 + 5s), std::optional<std::uint64_t>(2));
  EXPECT_FALSE(limit.allow(t0 + 6s));
  EXPECT_EQ(limit.allow(t0 + 60s), std::optional<std::uint64_t>(1));
}

}  // namespace
}  // namespace quenvara::display_process
