// The Line layout searches the partitions of every body part's detection
// count each frame; this measures producing them, against the construction
// that enumerates every ordered split and drops repeats.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "censoring_module/math_util.hpp"

namespace {

using Lists = std::vector<std::vector<std::uint32_t>>;

Lists split_and_dedup(std::uint32_t n, std::uint32_t k, std::vector<std::uint32_t> prefix) {
  Lists kept;
  if (k == 1) {
    if (n >= 1) {
      prefix.push_back(n);
      kept.push_back(prefix);
    }
    return kept;
  }
  for (std::uint32_t e = 1; e <= n; ++e) {
    std::vector<std::uint32_t> longer = prefix;
    longer.push_back(e);
    for (std::vector<std::uint32_t> list : split_and_dedup(n - e, k - 1, longer)) {
      std::sort(list.begin(), list.end());
      if (std::find(kept.begin(), kept.end(), list) == kept.end()) kept.push_back(list);
    }
  }
  return kept;
}

// The layout's search: every k from 1 to n - 1.
void BM_Compositions(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    std::size_t total = 0;
    for (std::uint32_t k = 1; k < n; ++k) total += quenvara::censoring::compositions(n, k).size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_Compositions)->Arg(4)->Arg(6)->Arg(8)->Arg(12)->Arg(16);

void BM_SplitAndDedup(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    std::size_t total = 0;
    for (std::uint32_t k = 1; k < n; ++k) total += split_and_dedup(n, k, {}).size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_SplitAndDedup)->Arg(4)->Arg(6)->Arg(8)->Arg(12);

}  // namespace
