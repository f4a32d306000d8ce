// Hostile censoring-module messages: what handling each costs the thread that
// paints. "Prepared" runs the whole update on the calling thread (decoding,
// pictures, caption layouts, under the budget), as the display thread once
// did; "DisplayShare" times only what the display thread does now: handing
// the message over and installing the prepared result (the worker's time is
// left out).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "../../tests/censoring_module/engine_fixtures.hpp"
#include "../../tests/censoring_module/update_messages.hpp"
#include "censoring_module/engine.hpp"

namespace quenvara::censoring {
namespace {

using namespace testing;
using namespace testing::messages;

UpdateBudget machine_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  return update_budget_for_memory(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page));
}

const Bytes& message(int which) {
  static const Bytes messages[] = {
      // Eight pictures of a few dozen bytes with 4096 x 4096 canvases.
      sticker_message({{"bombs", std::vector<Bytes>(8, gif_bomb(4096, 4096))}}),
      // A progressive JPEG whose scans are over the work limit.
      sticker_message({{"scan", {jpeg_scan_bomb(3000, 3000, 499)}}}),
      // 4000 tags x 4000 entries that name none of them.
      config_message(caption_part(4000, 4000)),
      // 500,000 empty caption presets: a megabyte on the wire.
      config_message(empty_caption_presets_part(500'000)),
  };
  return messages[which];
}

const char* kNames[] = {"picture_bombs", "scan_bomb", "tags_x_entries", "empty_presets"};

void start(CensoringEngine& engine) {
  engine.set_update_budget(machine_budget());
  if (!engine.init(test_labels(), base_config(), {}).ok()) std::abort();
}

void BM_Prepared(benchmark::State& state) {
  const Bytes& bytes = message(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  ScriptedRandom rng;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<CensoringEngine>(rng);
    start(*engine);
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine->apply_update_message(bytes));
    state.PauseTiming();
    engine.reset();  // what it holds is released untimed
    state.ResumeTiming();
  }
}

void BM_DisplayShare(benchmark::State& state) {
  const Bytes& bytes = message(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  ScriptedRandom rng;
  for (auto _ : state) {
    state.PauseTiming();
    auto owned = std::make_unique<CensoringEngine>(rng);
    CensoringEngine& engine = *owned;
    start(engine);
    std::mutex mutex;
    std::condition_variable ready_cv;
    bool ready = false;
    engine.set_update_ready_callback([&] {
      std::lock_guard lock(mutex);
      ready = true;
      ready_cv.notify_all();
    });
    Bytes copy = bytes;
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine.submit_update(std::move(copy)));
    state.PauseTiming();
    {
      std::unique_lock lock(mutex);
      ready_cv.wait(lock, [&] { return ready; });
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine.install_prepared_updates());
    state.PauseTiming();
    owned.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Prepared)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DisplayShare)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace quenvara::censoring
