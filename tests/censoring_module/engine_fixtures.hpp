#pragma once
// Label tables, configurations, detections and scripted random draws shared
// by the engine's tests.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/label.hpp"
#include "util/random.hpp"

namespace quenvara::censoring::testing {

// Row i has index i; body parts: face 0, breast 1 (two labels), buttocks 2.
inline std::vector<Label> test_labels() {
  return {
      Label{"FACE", "Face", "Faces", 0, 0, false, false},
      Label{"BREASTEXPOSED", "Breast", "Breasts", 1, 1, true, false},
      Label{"BREASTCOVERED", "Covered breast", "Covered breasts", 2, 1, false, true},
      Label{"BUTTOCKSEXPOSED", "Buttocks", "Buttocks", 3, 2, true, false},
  };
}

struct Det {
  float left, top, right, bottom;
  std::uint32_t cls;
  float score = 0.9f;
  std::uint32_t object_id = 0;
};

inline Detections make_detections(const std::vector<Det>& dets) {
  Detections d;
  for (const Det& x : dets) {
    d.boxes.push_back({x.left, x.top, x.right, x.bottom});
    d.classes.push_back(x.cls);
    d.scores.push_back(x.score);
    d.object_ids.push_back(x.object_id);
  }
  return d;
}

template <class T>
Preset<T> named(T config, std::string name = {}) {
  return Preset<T>{std::move(config), std::move(name)};
}

inline BarPresetConfig bar(float scale = 1, Color color = Color{0xFF000000}) {
  BarPresetConfig b;
  b.scale = scale;
  b.color = color;
  b.opacity = 1;
  return b;
}

// Bars (two presets, the second selected), one box preset, content enabled
// for the exposed labels, censor type "black".
inline ModuleConfig base_config() {
  ModuleConfig config;
  config.content_configuration.labels = {"BREASTEXPOSED", "BUTTOCKSEXPOSED"};
  config.censor_type = "black";
  config.bar_configuration.presets = {named(bar(1), "first"), named(bar(1.5f), "second")};
  config.bar_configuration.selected_preset_index = 1;
  BoxPresetConfig box;
  box.scale = 1;
  config.box_configuration.presets = {named(box)};
  BlurPresetConfig blur;
  blur.scale = 1;
  config.blur_configuration.presets = {named(blur), named(blur)};
  config.blur_configuration.selected_preset_index = 1;
  GlitchPresetConfig glitch;
  glitch.scale = 1;
  config.glitch_configuration.presets = {named(glitch)};
  return config;
}

inline RandomPresetConfig random_preset(RandomMode mode, std::unordered_map<std::int32_t, float> weights) {
  RandomPresetConfig r;
  r.mode = mode;
  r.censor_weights = std::move(weights);
  return r;
}

// Hands out the scripted values in order and counts the draws; past the
// script it repeats the last value.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint32_t> values = {0}) : values_(values.begin(), values.end()) {}
  std::uint32_t next_u32() override {
    ++draws;
    if (values_.size() > 1) {
      const std::uint32_t v = values_.front();
      values_.pop_front();
      return v;
    }
    return values_.empty() ? 0 : values_.front();
  }
  int draws = 0;

 private:
  std::deque<std::uint32_t> values_;
};

}  // namespace quenvara::censoring::testing
