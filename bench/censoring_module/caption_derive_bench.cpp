// Caption layouts are measured once per configuration change; this measures
// that derivation for one preset of 200 entries of one to nine words, with
// the embedded typeface at the reference size, untagged and with three tags.
#include <benchmark/benchmark.h>

#include <string>

#include "censoring_module/font_store.hpp"

namespace {

using namespace quenvara::censoring;

ModuleConfig caption_config(bool tagged) {
  static const char* const kWords[] = {"look",  "at",   "this", "wonderful", "view", "nothing", "to",
                                       "see",   "here", "move", "along",     "what", "a",       "day"};
  CaptionPresetConfig preset = default_caption_preset_config();
  preset.font = "Noto Sans";
  preset.line_height = 1.1f;
  if (tagged) {
    for (const char* tag : {"red", "green", "blue"}) preset.tags[tag] = CaptionTag{tag, Color{}};
  }
  for (int i = 0; i < 200; ++i) {
    std::string text;
    const int words = 1 + i % 9;
    for (int w = 0; w < words; ++w) {
      if (w != 0) text += ' ';
      text += kWords[(i * 7 + w * 3) % 14];
    }
    CaptionEntry entry{text, {i % 26}, 1.0f, {}};
    if (tagged && i % 4 != 0) entry.tags = {i % 4 == 1 ? "red" : i % 4 == 2 ? "green" : "blue"};
    preset.entries[std::to_string(i)] = std::move(entry);
  }
  ModuleConfig config;
  config.caption_configuration.enabled = true;
  config.caption_configuration.presets.push_back({std::move(preset), "bench"});
  return config;
}

void BM_DeriveCaptions200(benchmark::State& state) {
  const ModuleConfig config = caption_config(state.range(0) != 0);
  for (auto _ : state) {
    auto derives = create_config_derives(config);
    benchmark::DoNotOptimize(derives);
  }
}
BENCHMARK(BM_DeriveCaptions200)->Arg(0)->Arg(1)->ArgName("tagged")->Unit(benchmark::kMillisecond);

}  // namespace
