#pragma once
// The engine's state, one per painting thread (the display process's).

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/config_derives.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/label.hpp"
#include "censoring_module/sticker_collection.hpp"

namespace quenvara::censoring {

struct CensoringGlobal {
  std::unordered_map<std::uint32_t, CensoringContext> contexts;  // by context id
  std::vector<Label> labels;  // row i has index i
  ModuleConfig config;
  std::vector<LoadedStickerCollection> sticker_collections;  // ordered; names may repeat
  ConfigDerives config_derives;  // from config.caption_configuration
};

}  // namespace quenvara::censoring
