// Updates under the memory budget: what a client's message may make the
// engine hold, and what is refused before the memory is taken. Nothing here
// paints: the engine's updates need no GPU.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "censoring_module/engine.hpp"
#include "censoring_module/font_store.hpp"
#include "engine_fixtures.hpp"
#include "update_messages.hpp"

namespace quenvara::censoring {
namespace {

using namespace testing;
using namespace testing::messages;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::size_t kMiB = std::size_t{1} << 20;

class UpdateBudgetTest : public ::testing::Test {
 protected:
  void start(std::size_t budget_bytes, std::vector<StickerCollection> collections = {}) {
    engine_.set_update_budget(UpdateBudget{budget_bytes});
    ASSERT_TRUE(engine_.init(test_labels(), base_config(), std::move(collections)).ok());
  }
  std::vector<std::string> collection_names() const {
    std::vector<std::string> names;
    for (const auto& c : engine_.state()->sticker_collections) names.push_back(c.name);
    return names;
  }

  ScriptedRandom rng_;
  CensoringEngine engine_{rng_};
};

TEST(UpdateBudget, IsAShareOfPhysicalMemoryWithinItsBounds) {
  struct Case {
    std::uint64_t physical;
    std::size_t expected;
  };
  const Case cases[] = {
      {0, UpdateBudget::kDefaultBytes},          // unknown
      {std::uint64_t{512} << 20, 64 * kMiB},     // a sixteenth would be 32 MiB
      {std::uint64_t{4} << 30, 256 * kMiB},      // a sixteenth
      {std::uint64_t{64} << 30, 384 * kMiB},     // a sixteenth would be 4 GiB
  };
  for (const Case& c : cases) EXPECT_EQ(update_budget_for_memory(c.physical).total, c.expected) << c.physical;
}

// A few bytes on the wire may describe many empty records: the decoder counts
// what they take and stops at its limit, before the memory is taken.
TEST(UpdateBudget, TheDecoderRefusesRecordsThatOutgrowItsLimit) {
  struct Case {
    const char* what;
    Bytes message;
    std::size_t records;
    std::size_t record_size;
  };
  const Case cases[] = {
      {"empty caption presets", config_message(empty_caption_presets_part(200'000)), 200'000,
       sizeof(Preset<CaptionPresetConfig>)},
      {"empty bar presets", config_message(bytes_field(3, repeated(bytes_field(1, {}), 200'000))), 200'000,
       sizeof(Preset<BarPresetConfig>)},
      {"caption entries", config_message(caption_part(0, 50'000, "")), 50'000, sizeof(CaptionEntry)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Update update;
    DecodeCharges charges;
    const auto refused = decode_update(c.message, update, kMiB, &charges);
    ASSERT_TRUE(refused.has_value());
    EXPECT_THAT(refused->to_string(), HasSubstr("the update needs more memory than the 1048576 bytes it may take"));
    EXPECT_EQ(update, Update{});

    ASSERT_FALSE(decode_update(c.message, update, SIZE_MAX, &charges).has_value());
    // What is counted is at least what the records themselves take, and all
    // of it belongs to the configuration part that holds them.
    EXPECT_GE(charges.total, c.records * c.record_size);
    std::size_t parts = 0;
    for (std::size_t part : charges.config_parts) parts += part;
    EXPECT_EQ(parts, charges.total);
  }
}

TEST_F(UpdateBudgetTest, CaptionLayoutsThatWouldGrowAsTagsTimesEntriesAreRefusedBeforeDeriving) {
  start(64 * kMiB);
  const ModuleConfig before = engine_.state()->config;
  const Bytes message = config_message(cat({censor_type_part("box"), caption_part(3000, 3000)}));
  ASSERT_LT(message.size(), 200'000u) << "a small message";

  const Result<void> result = engine_.apply_update_message(message);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().to_string(),
              StartsWith("Failed to update censoring module: Failed to update config: The caption layouts would take "));
  EXPECT_EQ(engine_.state()->config, before) << "nothing of the part is merged";
  EXPECT_TRUE(engine_.state()->config_derives.empty());

  // The estimate holds each copy of an entry at no less than its record.
  Update decoded;
  ASSERT_FALSE(decode_update(message, decoded).has_value());
  EXPECT_GE(caption_derives_cost(decoded.config_update->modified_config.caption_configuration->presets),
            std::size_t{3000} * 3000 * sizeof(DerivedCaptionEntry));

  // The same shape, small, is derived: every entry under every tag.
  ASSERT_TRUE(engine_.apply_update_message(config_message(cat({censor_type_part("box"), caption_part(20, 30)}))).ok());
  EXPECT_EQ(engine_.state()->config.censor_type, "box");
  const DerivedCaptionPreset& derived = engine_.state()->config_derives.at("0");
  ASSERT_EQ(derived.groups.size(), 20u);
  for (const CaptionGroup& group : derived.groups) EXPECT_EQ(group.entries.size(), 30u);
}

// Pictures that declare a canvas over the per-picture limit are refused from
// their header; what was installed stays.
TEST_F(UpdateBudgetTest, PictureBombsAreRefusedAndTheInstalledCollectionsStay) {
  start(64 * kMiB);
  ASSERT_TRUE(engine_.apply_update_message(sticker_message({{"kept", {png_picture(8, 8)}}})).ok());

  const Bytes bombs[] = {gif_bomb(16384, 4096), jpeg_scan_bomb(16384, 4096, 3)};
  for (const Bytes& bomb : bombs) {
    ASSERT_LT(bomb.size(), 200u);
    const Result<void> result =
        engine_.apply_update_message(sticker_message({{"bombs", {png_picture(4, 4), bomb}}}, {"kept"}));
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().to_string(),
                StartsWith("Failed to update censoring module: Failed to update sticker collections: Failed to load "
                           "added sticker collection: Failed to load sticker: Failded to decode image: "));
    EXPECT_THAT(result.error().to_string(), HasSubstr("16384"));
    // The removal before the failing addition was asked for and is applied;
    // nothing of the failing collection is.
    EXPECT_TRUE(collection_names().empty());
    ASSERT_TRUE(engine_.apply_update_message(sticker_message({{"kept", {png_picture(8, 8)}}})).ok());
  }
  EXPECT_EQ(collection_names(), std::vector<std::string>{"kept"});
}

// A progressive JPEG holds its coefficients and the decoder's own buffers
// beside the canvas while it decodes: all of it must fit both the one-picture
// limit and what the installed stickers leave of the budget.
TEST_F(UpdateBudgetTest, APictureDecodesOnlyWhenItsCanvasAndTheDecodersBuffersFitWhatIsLeft) {
  const Bytes progressive = jpeg_scan_bomb(1024, 1024, 2);  // a 4 MiB canvas
  struct Case {
    const char* what;
    std::size_t budget;
    int installed;  // 1024 x 1024 stickers (4 MiB each) installed first
    bool decodes;
  };
  const Case cases[] = {
      {"one picture may take 8 MiB: the canvas fits, the canvas and buffers do not", 32 * kMiB, 0, false},
      {"one picture may take 16 MiB", 64 * kMiB, 0, true},
      {"about 8 MiB left of 64", 64 * kMiB, 14, false},
      {"about 20 MiB left of 64", 64 * kMiB, 11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CensoringEngine engine{rng_};
    engine.set_update_budget(UpdateBudget{c.budget});
    ASSERT_TRUE(engine.init(test_labels(), base_config(), {}).ok());
    if (c.installed > 0) {
      const std::vector<Bytes> pictures(c.installed, png_picture(1024, 1024));
      ASSERT_TRUE(engine.apply_update_message(sticker_message({{"installed", pictures}})).ok());
    }
    const Result<void> result = engine.apply_update_message(sticker_message({{"progressive", {progressive}}}));
    const auto& collections = engine.state()->sticker_collections;
    if (c.decodes) {
      EXPECT_TRUE(result.ok()) << result.error().to_string();
      ASSERT_EQ(collections.size(), std::size_t(c.installed > 0) + 1);
      EXPECT_EQ(collections.back().stickers.at(0)->image->width(), 1024);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_THAT(result.error().to_string(), HasSubstr("Decoding the image needs `"));
      EXPECT_THAT(result.error().to_string(), HasSubstr("bytes, over the limit of `"));
      ASSERT_EQ(collections.size(), std::size_t(c.installed > 0)) << "the installed collection stays";
    }
  }
}

TEST_F(UpdateBudgetTest, StickersAddUpToTheBudgetAndARemovalMakesRoom) {
  const std::size_t budget = 4 * kMiB;
  start(budget);
  const int side = 400;
  const std::size_t picture_bytes = std::size_t{side} * side * 4;
  ASSERT_LE(picture_bytes, UpdateBudget{budget}.max_picture_bytes());

  std::size_t accepted = 0;
  Result<void> result = ok();
  while (result.ok() && accepted < 100) {
    result = engine_.apply_update_message(sticker_message({{"c" + std::to_string(accepted), {png_picture(side, side)}}}));
    if (result.ok()) ++accepted;
  }
  ASSERT_FALSE(result.ok()) << "the budget ends the additions";
  EXPECT_THAT(result.error().to_string(), HasSubstr("exceeds the decoding limits"));
  EXPECT_GE(accepted, 1u);
  EXPECT_LE(accepted * picture_bytes, budget);
  EXPECT_GT((accepted + 1) * picture_bytes, budget - 256 * 1024) << "refused only when it would not fit";
  EXPECT_EQ(collection_names().size(), accepted);

  ASSERT_TRUE(engine_.apply_update_message(sticker_message({}, {"c0"})).ok());
  EXPECT_TRUE(engine_.apply_update_message(sticker_message({{"again", {png_picture(side, side)}}})).ok());
  EXPECT_EQ(collection_names().size(), accepted);
}

Bytes font_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(UpdateBudgetTest, FontsPileUpOnlyToTheBudget) {
  const std::size_t budget = 4 * kMiB;
  // Regular faces of distinct families within the one-font limit, largest
  // first so the budget is met soon.
  std::vector<std::filesystem::path> files;
  for (const auto& file : std::filesystem::directory_iterator(CENSORING_TEST_FONT_DIR)) {
    const std::string name = file.path().filename().string();
    if (name.ends_with("-Regular.ttf") && name != "NotoSans-Regular.ttf" &&
        file.file_size() <= UpdateBudget{budget}.max_font_bytes()) {
      files.push_back(file.path());
    }
  }
  ASSERT_GE(files.size(), 20u);
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return std::filesystem::file_size(a) > std::filesystem::file_size(b); });
  start(budget);

  std::vector<std::string> families;
  Result<void> result = ok();
  std::size_t data = 0;
  for (const auto& file : files) {
    const Bytes bytes = font_file(file);
    result = engine_.apply_update_message(font_message({bytes}));
    if (!result.ok()) break;
    data += bytes.size();
    families.push_back(typeface_from_data(bytes).value()->family_name());
  }
  ASSERT_FALSE(result.ok()) << "the budget ends the additions";
  EXPECT_THAT(result.error().to_string(),
              StartsWith("Failed to update censoring module: Failed to update fonts: A font of "));
  EXPECT_LE(data, budget);
  ASSERT_FALSE(families.empty());
  // Nothing installed is lost: every accepted family is still there.
  with_font_store([&](const FontStore& store) {
    for (const std::string& family : families) {
      EXPECT_NE(match_typeface(store, family, FontStyle::normal()), store.default_typeface) << family;
    }
  });
}

// Prepared off the engine's thread, installed only when asked, in order.
TEST_F(UpdateBudgetTest, SubmittedUpdatesInstallInOrderAndTooManyWaitingAreRefused) {
  start(64 * kMiB);
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false;
  int ready_calls = 0;
  engine_.set_update_ready_callback([&] {
    std::unique_lock lock(mutex);
    ++ready_calls;
    if (ready_calls == 1) {  // keep the worker here: nothing more is prepared meanwhile
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    changed.notify_all();
  });

  // Each update appends an empty collection: their order tells the order of installing.
  const auto adding = [](std::size_t i) { return sticker_message({{"c" + std::to_string(i), {}}}); };
  ASSERT_TRUE(engine_.submit_update(adding(0)).ok());
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  EXPECT_TRUE(collection_names().empty()) << "prepared, not installed: painting goes on with what it had";

  std::size_t submitted = 1;
  Result<void> refused = ok();
  while (refused.ok() && submitted < 10'000) {
    refused = engine_.submit_update(adding(submitted));
    if (refused.ok()) ++submitted;
  }
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().to_string(), StartsWith("Failed to update censoring module: Update refused: "));
  EXPECT_EQ(submitted, UpdateWorker::kMaxWaitingUpdates + 1) << "the one being prepared and the ones waiting";

  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  while (engine_.updates_in_flight() > 0) {
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    for (const auto& result : engine_.install_prepared_updates()) ASSERT_TRUE(result.ok()) << result.error().to_string();
  }
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < submitted; ++i) expected.push_back("c" + std::to_string(i));
  EXPECT_EQ(collection_names(), expected);
  engine_.set_update_ready_callback(nullptr);  // it refers to this test's locals
}

TEST_F(UpdateBudgetTest, MessagesThatCannotBeDecodedAreRefusedWhole) {
  start(64 * kMiB);
  const ModuleConfig before = engine_.state()->config;
  const Result<void> result = engine_.apply_update_message(Bytes{0xFF, 0xFF});
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().to_string(), StartsWith("Failed to decode censoring module update: "));
  EXPECT_EQ(engine_.state()->config, before);
}

}  // namespace
}  // namespace quenvara::censoring
