// Providers and the synchronous scheduler over the embedded synthetic 320
// model, with frames letterboxed on the CPU and a hand-stepped clock.

#include "display_process/inference/providers.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "display_process/inference/schedulers.hpp"

namespace quenvara::inference {
namespace {

using namespace std::chrono_literals;

// A black 1920 × 1080 frame with zero alpha; red_square clears the whole buffer first, so after
// each call only one square is present.
struct Frame {
  std::uint32_t width = 1920, height = 1080;
  std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(std::size_t{1920} * 1080 * 4, 0);
  void red_square(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
    std::fill(rgba.begin(), rgba.end(), 0);
    for (std::uint32_t y = y0; y < y0 + h; ++y) {
      for (std::uint32_t x = x0; x < x0 + w; ++x) rgba[(std::size_t{y} * width + x) * 4] = 255;
    }
  }
  // The input frame views this vector's bytes, so the Frame must outlive it.
  CpuInputFrame input() const { return CpuInputFrame({rgba, width, height, std::size_t{width} * 4}); }
};

// Counts letterbox calls and can be told to fail.
class ProbeFrame final : public InputFrame {
 public:
  // inner_ views f's bytes, so f must outlive the probe.
  explicit ProbeFrame(const Frame& f) : inner_(f.input()) {}
  std::uint32_t width() const override { return inner_.width(); }
  std::uint32_t height() const override { return inner_.height(); }
  // Every call is counted, failing ones included, and a failing call returns before the session's
  // input is written.
  Result<void> letterbox(InferenceSession& session, std::span<const SectionRect> regions) override {
    ++calls;
    if (fail) return Error("GPU lost");
    return inner_.letterbox(session, regions);
  }
  int calls = 0;
  bool fail = false;

 private:
  CpuInputFrame inner_;
};

InferenceSession session(std::uint64_t batch) {
  auto s = InferenceSession::create(embedded_model_320(), {batch, 1, 1});
  if (!s.ok()) ADD_FAILURE() << s.error().to_string();
  return std::move(s).value();
}

// run() before any set_input() fails. Then the square moves 30 pixels right per frame, from x =
// 600 to 750, and each run must keep one detection under track id 1.
TEST(InferenceProvider, TracksAMovingSquareUnderOneId) {
  InferenceProvider provider(session(1), algorithm::TrackerSettings{}, {});
  const auto early = provider.run();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().to_string(), "Properties for this run must be set");

  Frame frame;
  for (std::uint32_t k = 0; k < 6; ++k) {
    frame.red_square(600 + 30 * k, 300, 240, 180);
    CpuInputFrame input = frame.input();
    ASSERT_TRUE(provider.set_input(input).ok());
    auto out = provider.run();
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    ASSERT_EQ(out->size(), 1u) << "frame " << k;
    EXPECT_EQ((*out)[0].track_id, 1u);
    EXPECT_EQ((*out)[0].label, 4);
    EXPECT_NEAR((*out)[0].rect.x, 600.0f + 30.0f * static_cast<float>(k), 12.0f);
  }
}

TEST(SectionalInferenceProvider, MergesAcrossTheSeamAndFollowsTheGridSize) {
  // The default sections are 2 × 1 with 0.25 overlap: two 1200-wide cells overlapping by 480
  // pixels (720..1200), as the next checks expect.
  SectionalInferenceProvider provider(session(2), algorithm::TrackerSettings{}, {}, {});
  Frame frame;
  frame.red_square(1000, 400, 300, 200);
  ProbeFrame input(frame);
  ASSERT_TRUE(provider.set_input(input).ok());
  // The grid is chosen by set_input(), before any run.
  ASSERT_TRUE(provider.grid().has_value());
  EXPECT_EQ(provider.grid()->cells, (std::vector<SectionRect>{{0, 0, 1200, 1080}, {720, 0, 1200, 1080}}));
  auto out = provider.run();
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].track_id, 1u);
  EXPECT_NEAR((*out)[0].rect.x, 1000.0f, 4.0f);
  EXPECT_NEAR((*out)[0].rect.width, 300.0f, 8.0f);

  // Three columns need a batch of three: the session is rebuilt at the next input.
  provider.set_sections({3, 1, 0.25f, 0.4f});
  // set_sections() only records the new settings; the session keeps batch 2 until the next
  // set_input() rebuilds it at 3.
  EXPECT_EQ(provider.session().batch(), 2u);
  ASSERT_TRUE(provider.set_input(input).ok());
  EXPECT_EQ(provider.session().batch(), 3u);
  EXPECT_EQ(provider.grid()->cells.size(), 3u);
  out = provider.run();
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].track_id, 1u) << "the tracker carries on across grid changes";

  // A failed letterbox keeps the previous grid.
  provider.set_sections({2, 1, 0.25f, 0.4f});
  input.fail = true;
  const auto failed = provider.set_input(input);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Failed to set input for inference session: GPU lost");
  EXPECT_EQ(provider.grid()->cells.size(), 3u);
}

// The cell count is brought to at most 64 and zero sides to 1: 100 × 1 becomes 64 × 1, 8 × 9 = 72
// becomes 8 × 8, 1 × 65 becomes 1 × 64.
TEST(SectionSettings, GridsAreCappedToTheLargestBatch) {
  struct Case {
    std::uint32_t columns, rows, want_columns, want_rows;
  };
  for (const Case c : {Case{2, 1, 2, 1}, Case{0, 0, 1, 1}, Case{100, 1, 64, 1}, Case{8, 9, 8, 8}, Case{1, 65, 1, 64}}) {
    const SectionSettings s = usable_section_settings({c.columns, c.rows, 0.25f, 0.4f});
    EXPECT_EQ(s.columns, c.want_columns) << c.columns << " x " << c.rows;
    EXPECT_EQ(s.rows, c.want_rows) << c.columns << " x " << c.rows;
  }
}

TEST(SyncInferenceScheduler, MinimumInterval) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float rate;
    std::chrono::nanoseconds interval;
  };
  // The rate counts as whole runs per second and at least 1. So 60.9 gives the same 16,666,666 ns
  // as 60, and 0.5, −3 and NaN give 1 s. 1e10 gives 0 ns.
  for (const Case c : {Case{60.0f, 16'666'666ns}, Case{1.0f, 1s}, Case{60.9f, 16'666'666ns}, Case{2.0f, 500ms},
                       Case{0.5f, 1s}, Case{-3.0f, 1s}, Case{nan, 1s}, Case{1e10f, 0ns}}) {
    EXPECT_EQ(minimum_scan_interval(c.rate), c.interval) << c.rate;
  }
}

// At rate 2 the interval is 500 ms and the clock steps by 16 ms. Runs come at 0, then at 512 (the
// first step past 500), then at 1024, because the next run is due 500 ms after 512, not 1000 ms
// after 0.
TEST(SyncInferenceScheduler, RunsAtMostOncePerIntervalStartToStart) {
  std::chrono::steady_clock::time_point now{};
  SyncInferenceScheduler scheduler(SectionalInferenceProvider(session(2), algorithm::TrackerSettings{}, {}, {}),
                                   2.0f, [&] { return now; });
  Frame frame;
  frame.red_square(1000, 400, 300, 200);
  ProbeFrame input(frame);
  std::vector<Detection> published;
  std::optional<SectionGrid> sections;

  std::vector<int> run_at_ms;
  for (int t = 0; t <= 1100; t += 16) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(t);
    const int before = input.calls;
    // A sentinel detection that only a run replaces.
    published = {Detection{}};  // stays unless a run publishes
    ASSERT_TRUE(scheduler.run(input, published, sections).ok());
    // A change in the probe's call count is how a run is detected.
    if (input.calls != before) {
      run_at_ms.push_back(t);
      ASSERT_EQ(published.size(), 1u);
      EXPECT_EQ(published[0].track_id, 1u);
      ASSERT_TRUE(sections.has_value());
      EXPECT_EQ(sections->cells.size(), 2u);
    } else {
      EXPECT_EQ(published, std::vector<Detection>{Detection{}});
    }
  }
  EXPECT_EQ(run_at_ms, (std::vector<int>{0, 512, 1024}));

  // A failing input is reported with the scheduler's context.
  now += 1s;
  input.fail = true;
  const auto failed = scheduler.run(input, published, sections);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain().front(), "Failed to set input for inference provider");
}

// Publishing from a provider without sections copies the detections and empties the previous grid.
TEST(PublishInferenceResults, PlainProvidersClearTheSections) {
  AnyInferenceProvider plain = InferenceProvider(session(1), algorithm::TrackerSettings{}, {});
  std::vector<Detection> published;
  std::optional<SectionGrid> sections = SectionGrid{{SectionRect{0, 0, 1, 1}}, 1, 1};
  Detection d;
  d.track_id = 7;
  publish_inference_results(published, sections, {d}, plain);
  EXPECT_EQ(published, std::vector<Detection>{d});
  EXPECT_FALSE(sections.has_value());
}

}  // namespace
}  // namespace quenvara::inference
