// Caption layouts are measured once per configuration change; this measures
// that derivation for one preset of 200 entries of one to nine words, with
// the embedded typeface at the reference size, untagged and with three tags.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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


// One caption text of N words ("word" and now and then "longerword") derived
// in the embedded font: its one- to five-line layouts. Front ends may push any
// text; the engine refuses texts over its size limit, but the layout itself
// must stay linear in the number of words.
std::string long_caption(int words) {
  std::string text;
  for (int i = 0; i < words; ++i) text += i == 0 ? "word" : (i % 7 == 0 ? " longerword" : " word");
  return text;
}

void BM_DeriveLongCaption(benchmark::State& state) {
  const CaptionEntry entry{long_caption(int(state.range(0))), {}, 1, {}};
  with_font_store([&](FontStore& store) {
    FontMeasurer measurer(caption_reference_font(store.default_typeface));
    const TextBounds n = measurer.bounds("N");
    for (auto _ : state) {
      auto derived = derive_caption_entry_value(measurer, entry, n, n.bottom - n.top, 300);
      benchmark::DoNotOptimize(derived);
    }
  });
}
BENCHMARK(BM_DeriveLongCaption)->Arg(1'000)->Arg(10'000)->Arg(100'000)->ArgName("words")->Unit(benchmark::kMillisecond);

// layout_lines alone over N words, two to five lines.
void BM_LayoutLines(benchmark::State& state) {
  const int count = int(state.range(0));
  std::vector<std::string> words;
  std::vector<float> widths;
  float total = 0;
  for (int i = 0; i < count; ++i) {
    words.push_back(i % 7 == 0 ? "longerword" : "word");
    widths.push_back(i % 7 == 0 ? 1200.0f : 480.0f);
    total += widths.back() + (i == 0 ? 0 : 60.0f);
  }
  for (auto _ : state) {
    for (std::size_t lines = 2; lines <= 5; ++lines) {
      auto layout = layout_lines(total, words, widths, 60.0f, lines);
      benchmark::DoNotOptimize(layout);
    }
  }
}
BENCHMARK(BM_LayoutLines)->Arg(1'000)->Arg(10'000)->Arg(100'000)->ArgName("words")->Unit(benchmark::kMillisecond);

}  // namespace
