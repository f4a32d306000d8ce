// Allocation failures while an update is handled: this program replaces the
// global operator new so that a chosen allocation fails, and tries every
// allocation that handling one update makes. Each must end in a result (the
// update installed, or refused with nothing of it installed), never in an
// exception that leaves the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include "censoring_module/engine.hpp"
#include "censoring_module/font_store.hpp"
#include "engine_fixtures.hpp"
#include "update_messages.hpp"
#include "tests/support/failing_new.hpp"

namespace quenvara::censoring {
namespace {

using namespace testing;
using namespace testing::messages;

std::vector<std::string> collection_names(const CensoringEngine& engine) {
  std::vector<std::string> names;
  for (const auto& c : engine.state()->sticker_collections) names.push_back(c.name);
  return names;
}

std::size_t font_count() {
  return with_font_store([](const FontStore& store) {
    std::size_t n = 0;
    for (const auto& [family, faces] : store.families) n += faces.size();
    return n;
  });
}

TEST(UpdateAllocation, EveryFailingAllocationRefusesTheUpdateAndKeepsWhatWasInstalled) {
  std::ifstream in(std::string(CENSORING_TEST_FONT_DIR) + "/NotoSans-Bold.ttf", std::ios::binary);
  const Bytes font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(font.empty());
  // Every kind of part: presets, caption layouts, a collection with a
  // picture, a font.
  const Bytes message = cat({config_message(cat({censor_type_part("box"), caption_part(3, 4, "two words here"),
                                                 bytes_field(3, repeated(bytes_field(1, {}), 20))})),
                             sticker_message({{"new", {png_picture(16, 16)}}}, {"old"}), font_message({font})});

  long failures = 0;
  for (long k = 0;; ++k) {
    ScriptedRandom rng;
    CensoringEngine engine(rng);
    ASSERT_TRUE(engine.init(test_labels(), base_config(), {StickerCollection{{}, "old"}}).ok());
    const ModuleConfig config_before = engine.state()->config;
    const std::size_t fonts_before = font_count();

    Result<void> result = ok();
    bool thrown = false;
    t_failed = false;
    t_allocations_left = k;
    try {
      result = engine.apply_update_message(message);
    } catch (...) {
      thrown = true;
    }
    t_allocations_left = -1;
    const bool failed_one = t_failed;
    ASSERT_FALSE(thrown) << "allocation " << k << " ended in an exception";

    if (!failed_one) {
      // Every allocation passed: the update is in.
      ASSERT_TRUE(result.ok()) << result.error().to_string();
      EXPECT_EQ(engine.state()->config.censor_type, "box");
      EXPECT_EQ(collection_names(engine), std::vector<std::string>{"new"});
      EXPECT_GT(failures, 100) << "the update allocates many times";
      break;
    }
    ++failures;
    ASSERT_FALSE(result.ok()) << "allocation " << k;
    EXPECT_THAT(result.error().to_string(), ::testing::HasSubstr("Out of memory")) << "allocation " << k;
    EXPECT_TRUE(engine.state()->config == config_before) << "allocation " << k << ": " << result.error().to_string();
    EXPECT_EQ(collection_names(engine), std::vector<std::string>{"old"}) << "allocation " << k;
    EXPECT_EQ(font_count(), fonts_before) << "allocation " << k;
  }
}

}  // namespace
}  // namespace quenvara::censoring
