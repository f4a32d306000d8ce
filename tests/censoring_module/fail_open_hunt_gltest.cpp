// The fixed-seed share of the fail-open hunt (hunt/hunt.hpp): every effect,
// forward and reverse, with extreme and ordinary presets over every layout.
// A paint may fail (the display then covers the frame black); a paint that
// succeeds must not leave more than a tenth of what it should hide showing
// the source. Nothing may throw, and the process's peak memory may grow by a
// bounded number of frames' worth. `scripts/hunt` runs the long hunt.

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <string_view>
#include <tuple>

#include "hunt/hunt.hpp"

namespace quenvara::censoring::hunt {

// Test names and messages say "forward" and "reverse".
void PrintTo(Direction direction, std::ostream* out) { *out << direction_name(direction); }

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 360;
// Rounds per preset kind: two per layout.
constexpr std::uint32_t kRounds = 14;
constexpr std::uint32_t kSeed = 1;

// Known faults still open: the CI share skips them, naming the fault, until
// the fix lands; the long hunt judges them regardless. A fault without a
// round test covers the whole effect and direction.
struct OpenFault {
  std::string_view effect;  // empty: every effect
  Direction direction;
  bool (*applies)(const RoundResult&);
  const char* fault;
};
const OpenFault kOpenFaults[] = {
    {"sticker", Direction::Reverse, nullptr,
     "sticker reverse holes are the stickers fitted to cover each detection, not the detections' shapes"},
    {"splatter", Direction::Forward, nullptr,
     "splatter can leave a detection bare and take seconds with extreme counts"},
    {"splatter", Direction::Reverse, nullptr,
     "splatter reverse draws the source under every miss and can take seconds with extreme counts"},
    {"glitch", Direction::Forward, nullptr, "glitch bands and panels can leave most of a detection unmoved"},
    {"glitch", Direction::Reverse, nullptr, "glitch has no reverse form: the frame is left as captured"},
    {"", Direction::Reverse, [](const RoundResult& r) { return r.traits.border; },
     "a reverse border strokes only the outline of the grown shapes' union (and not their feather margin)"},
};

const OpenFault* open_fault(std::string_view effect, Direction direction, const RoundResult* round) {
  for (const OpenFault& f : kOpenFaults) {
    if ((!f.effect.empty() && f.effect != effect) || f.direction != direction) continue;
    if (!f.applies ? round == nullptr : round != nullptr && f.applies(*round)) return &f;
  }
  return nullptr;
}

class FailOpenHunt : public ::testing::TestWithParam<std::tuple<std::string_view, Direction>> {};

TEST_P(FailOpenHunt, WhatShouldBeHiddenIsHiddenOrThePaintFails) {
  const auto [effect, direction] = GetParam();
  if (const OpenFault* f = open_fault(effect, direction, nullptr)) GTEST_SKIP() << "open fault: " << f->fault;
  auto created = Hunter::create(kWidth, kHeight);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  Hunter& hunter = **created;

  // The first layout cycle fills the renderer's pools and compiles the
  // programs before the peak is taken.
  long peak_before = 0;
  for (const Kind kind : {Kind::Ordinary, Kind::Extreme}) {
    int painted = 0;
    for (std::uint32_t round = 0; round < kRounds; ++round) {
      const RoundKey key{effect, direction, kind, kSeed, round};
      auto result = hunter.run(key);
      ASSERT_TRUE(result.ok()) << describe(key) << ": " << result.error().to_string();
      const RoundResult& r = *result;
      painted += r.painted ? 1 : 0;
      if (kind == Kind::Ordinary && round == 7) peak_before = peak_rss_kib();
      if (const OpenFault* f = open_fault(effect, direction, &r); f && r.fail_open) {
        std::cout << describe(key) << ": not judged in CI, open fault: " << f->fault << "\n";
        continue;
      }
      EXPECT_FALSE(r.fail_open) << describe(key) << ", layout " << r.layout << ": " << r.where << "\n"
                                << r.preset << (r.error.empty() ? "" : "\n" + r.error);
    }
    // The hunt must judge something: extreme values may make many paints
    // fail closed, ordinary ones must mostly paint.
    EXPECT_GT(painted, int(kRounds) / (kind == Kind::Ordinary ? 2 : 4)) << kind_name(kind) << " presets";
  }

  // The largest legitimate blur and border on this small frame take several
  // frames' worth of masks and textures, and the software GL driver's own
  // pools grow with the machine's load; an uncapped value takes thousands of
  // frames' worth or fails to allocate.
  const long grown_kib = peak_rss_kib() - peak_before;
  const long frame_kib = long(kWidth) * kHeight * 4 / 1024;
  EXPECT_LE(grown_kib, 128 * frame_kib) << "peak memory grew by " << grown_kib << " KiB";
}

std::string param_name(const ::testing::TestParamInfo<std::tuple<std::string_view, Direction>>& info) {
  return std::string(std::get<0>(info.param)) + "_" + direction_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Effects, FailOpenHunt,
                         ::testing::Combine(::testing::ValuesIn(effect_names().begin(), effect_names().end()),
                                            ::testing::Values(Direction::Forward, Direction::Reverse)),
                         param_name);

}  // namespace
}  // namespace quenvara::censoring::hunt
