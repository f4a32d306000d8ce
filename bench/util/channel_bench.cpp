// Throughput of the unbounded many-to-one channel: sends and receives on one
// thread (the cost of the channel itself), and producers on other threads
// feeding one blocking receiver (the cost under contention and wake-ups).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "util/channel.hpp"

namespace quenvara {
namespace {

void BM_MpscSendThenReceiveOneThread(benchmark::State& state) {
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  auto [tx, rx] = mpsc::channel<std::uint64_t>();
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < batch; ++i) (void)tx.send(i);
    for (std::uint64_t i = 0; i < batch; ++i) benchmark::DoNotOptimize(rx.try_receive());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_MpscSendThenReceiveOneThread)->Arg(1)->Arg(1000);

void BM_MpscProducersToBlockingReceiver(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr std::uint64_t kPerProducer = 100000;
  for (auto _ : state) {
    auto [tx, rx] = mpsc::channel<std::uint64_t>();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([tx = tx] {
        for (std::uint64_t i = 0; i < kPerProducer; ++i) (void)tx.send(i);
      });
    }
    { auto dropped = std::move(tx); }
    std::uint64_t sum = 0;
    while (auto m = rx.receive()) sum += *m;
    benchmark::DoNotOptimize(sum);
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * producers * kPerProducer));
}
BENCHMARK(BM_MpscProducersToBlockingReceiver)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quenvara
