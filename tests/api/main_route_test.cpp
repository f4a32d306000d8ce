/*
 * Drives the main route handler directly, without a server. send() hands it raw bytes, and
 * broadcast replies are drained from a receiver subscribed at setup. FakeWorld stands in for
 * keybinds, window flags and saving, and logs each call in order. Together the cases pin down
 * reply formatting, how bad messages fail and log, the order unregister, register, window flags,
 * save, and the change stamps. They also cover the rollback when any step fails, and check that
 * concurrent changes leave the effects matching the published record.
 */
#include "api/main_route.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "configuration/configuration_json.hpp"
#include "expected_replies.hpp"
#include "test_support.hpp"

namespace quenvara::api {
namespace {

using testing::ScopedLog;

// Records what a configuration change does outside the record; each step can
// be made to fail.
struct FakeWorld {
  // Guards every field below, since the concurrent case calls the services from two threads at
  // once.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::optional<keybind::KeybindSettings> keybinds;
  std::optional<dwm_attribute::DwmAttributeSettings> window_flags;
  std::optional<ConfigurationValues> saved;
  bool fail_register = false;
  bool fail_dwm = false;
  bool fail_save = false;

  static std::string describe(const keybind::KeybindSettings& k) {
    // Lists keys in the order exit, open saved frames folder, save frame, e.g. "register 18 33 31"
    // for the defaults.
    return fmt::format("register {} {} {}", k.exit.key, k.open_saved_frames_folder.key, k.save_frame.key);
  }

  ConfigurationServices services() {
    ConfigurationServices s;
    s.unregister_keybinds = [this] {
      std::lock_guard lock(mutex);
      calls.push_back("unregister");
      // Clears the record so that keybinds only ever holds settings from a successful register.
      keybinds.reset();
    };
    s.register_keybinds = [this](std::uint32_t thread_id, keybind::DisplayProcessSender sender,
                                 const keybind::KeybindSettings& settings) -> Result<void> {
      std::lock_guard lock(mutex);
      // 77 is the thread id the fixture gives the handler, so this check proves the id is passed
      // through.
      EXPECT_EQ(thread_id, 77u);
      EXPECT_TRUE(sender(SaveNextFrame{}).ok());  // the keybinds get a live sender
      calls.push_back(describe(settings));
      // The call is logged before it fails, so a failed register still shows in calls, and
      // keybinds stays cleared.
      if (fail_register) return Error("Invalid key code for hotkey").context("Failed to register exit keybind");
      keybinds = settings;
      return {};
    };
    s.update_dwm_attribute_monitor = [this](const dwm_attribute::DwmAttributeSettings& flags) -> Result<void> {
      std::lock_guard lock(mutex);
      calls.push_back(fmt::format("dwm {} {}", flags.disable_transitions, flags.enable_iconic_representation));
      // Recorded before the failure check, so a failed update still changes window_flags.
      window_flags = flags;
      if (fail_dwm) return Error("no desktop");
      return {};
    };
    s.save_configuration = [this](const ConfigurationValues& values) -> Result<void> {
      std::lock_guard lock(mutex);
      calls.push_back("save");
      if (fail_save) return Error("disk full");
      // Only a successful save is stored, which is why the failing cases expect saved to stay
      // empty.
      saved = values;
      return {};
    };
    return s;
  }
};

class MainRouteTest : public ::testing::Test {
 protected:
  MainRouteTest() {
    auto [sender, receiver] = mpsc::channel<DisplayProcessMessage>();
    // Kept so the test can read what the keybinds' sender delivers to the display side.
    display_receiver_.emplace(std::move(receiver));
    MainRouteHandler handler{std::move(sender), shared_, 77, world_.services()};
    // The censoring route is a stub that accepts everything.
    api_ = create_api_state(make_main_route_handler(std::move(handler)),
                            [](const ApiState&, std::span<const std::uint8_t>) { return ok(); });
    // Subscribed before any message is sent, so no reply is missed.
    replies_.emplace(api_->broadcast_sender.subscribe());
  }

  Result<void> send(std::string_view text) {
    return api_->main_route_handler(*api_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  std::vector<std::string> take_replies() {
    std::vector<std::string> out;
    // Drains without blocking, stopping when the receiver reports anything other than a message.
    for (auto r = replies_->try_receive(); r.status == broadcast::Status::Message; r = replies_->try_receive())
      out.push_back(r.message->text);
    return out;
  }

  static std::string set_config_text(const ConfigurationValues& values) {
    nlohmann::json message = {{"type", "set_config"}, {"payload", configuration_to_json_value(values)}};
    return message.dump();
  }

  FakeWorld world_;
  SharedConfiguration shared_{track_configuration(default_configuration())};
  std::shared_ptr<const ApiState> api_;
  std::optional<mpsc::Receiver<DisplayProcessMessage>> display_receiver_;
  std::optional<broadcast::Receiver<ApiBroadcast>> replies_;
};

TEST_F(MainRouteTest, RepliesAreCompactWithKeysInByteOrder) {
  ScopedLog log;
  ASSERT_TRUE(send(R"({"type":"get_config"})").ok());
  // Surrounding whitespace, a payload and unknown fields are all ignored for a get message.
  ASSERT_TRUE(send(R"( {"payload":5,"type":"get_execution_providers","extra":[1]} )").ok());
  EXPECT_EQ(take_replies(), (std::vector<std::string>{kDefaultConfigReply, kExecutionProvidersReply}));
  EXPECT_TRUE(log->contains(log::Level::Info, "quenvara", "Received message from API client on main route"));
  // Read-only messages touch none of the services.
  EXPECT_TRUE(world_.calls.empty());
}

TEST_F(MainRouteTest, BadMessagesFailWithTheirTexts) {
  // 126 brackets plus the object make 127 levels of nesting, which still parse. One more bracket
  // hits the parser's limit at column 128.
  std::string deep_127 = std::string(126, '[') + R"({"type":1})" + std::string(126, ']');
  std::string deep_128 = "[" + deep_127 + "]";
  struct Case {
    std::string message;
    std::vector<std::string> chain;  // empty: success
  };
  const Case cases[] = {
      {"not json", {"Failed to parse API message as JSON", "expected ident at line 1 column 2"}},
      {R"({"type":"get_config"} {})", {"Failed to parse API message as JSON", "trailing characters at line 1 column 23"}},
      {deep_128, {"Failed to parse API message as JSON", "recursion limit exceeded at line 1 column 128"}},
      {deep_127, {"Unknown message type"}},
      {R"(["get_config"])", {"Unknown message type"}},
      {"42", {"Unknown message type"}},
      {R"({"type":7})", {"Unknown message type"}},
      {R"({"kind":"get_config"})", {"Unknown message type"}},
      {R"({"type":null})", {"Unknown message type"}},
      {R"({"type":"GET_CONFIG"})", {}},
      {R"({"type":"get_config ","payload":{}})", {}},
      {R"({"type":"set_config"})",
       {"Failed to parse configuration values from payload for set config message",
        "invalid type: null, expected struct ConfigurationValues"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 40));
    ScopedLog log;
    auto result = send(c.message);
    if (c.chain.empty()) {
      EXPECT_TRUE(result.ok());
      EXPECT_TRUE(log->contains(log::Level::Info, "quenvara", "Unknown message type"));
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().chain(), c.chain);
    }
  }
  // None of the cases, not even the ones that succeed, produce a reply or a service call.
  EXPECT_TRUE(take_replies().empty());
  EXPECT_TRUE(world_.calls.empty());
}

TEST_F(MainRouteTest, SetConfigRegistersUpdatesSavesAndPublishes) {
  const auto before = shared_.load();
  ConfigurationValues values = default_configuration();
  values.keybinds_exit.key = 16;
  values.windows_disable_transitions = false;
  values.scanning_filtering_score_threshold = 0.5f;
  ASSERT_TRUE(send(set_config_text(values)).ok());

  // The old keybinds are dropped before the new ones are registered. The window flags then take
  // the new values, and the save comes last.
  EXPECT_EQ(world_.calls, (std::vector<std::string>{"unregister", "register 16 33 31", "dwm false true", "save"}));
  EXPECT_EQ(world_.saved, values);
  const auto after = shared_.load();
  EXPECT_EQ(after->values, values);
  for (std::size_t i = 0; i < kChangeStampCount; ++i) {
    const auto field = static_cast<ConfigurationField>(i);
    const bool changed = field == ConfigurationField::KeybindsExit ||
                         field == ConfigurationField::WindowsDisableTransitions ||
                         field == ConfigurationField::ScanningFilteringScoreThreshold || field == ConfigurationField::Any;
    SCOPED_TRACE(i);
    if (changed)
      EXPECT_GT(after->stamp(field), before->stamp(field));
    else
      EXPECT_EQ(after->stamp(field), before->stamp(field));
  }
  // set_config answers nothing; only restore_config broadcasts the configuration.
  EXPECT_TRUE(take_replies().empty());
  // The keybinds' sender reaches the display process.
  auto message = display_receiver_->try_receive();
  ASSERT_EQ(message.status, ReceiveStatus::Message);
  // This message comes from the fake register, which sends SaveNextFrame through the sender it was
  // given.
  EXPECT_TRUE(std::holds_alternative<SaveNextFrame>(*message.message));

  // The same values again: every step still runs and only Any moves on.
  world_.calls.clear();
  ASSERT_TRUE(send(set_config_text(values)).ok());
  EXPECT_EQ(world_.calls.size(), 4u);
  const auto again = shared_.load();
  EXPECT_GT(again->stamp(ConfigurationField::Any), after->stamp(ConfigurationField::Any));
  // Equal values leave the field stamps alone even though the services run again.
  EXPECT_EQ(again->stamp(ConfigurationField::KeybindsExit), after->stamp(ConfigurationField::KeybindsExit));
}

TEST_F(MainRouteTest, AFailedChangeLeavesThePublishedRecordAndItsEffects) {
  ConfigurationValues values = default_configuration();
  values.keybinds_exit.key = 16;
  values.windows_enable_icon_representation = false;
  ConfigurationValues bad_key = values;
  bad_key.keybinds_save_frame.key = 300;
  ConfigurationValues negative_key = values;
  // Keys 300 and -1 are checked before any service runs, so both cases expect no calls.
  negative_key.keybinds_open_saved_frames_folder.key = -1;

  // 1e39 is a valid JSON number but no finite 32-bit float.
  nlohmann::json too_large = configuration_to_json_value(values);
  too_large["scanningScanRateLimit"] = 1e39;
  // For this case the expected error text is empty, so only the top message, the payload parse
  // failure, is compared.
  const std::string too_large_rate = nlohmann::json{{"type", "set_config"}, {"payload", too_large}}.dump();

  struct Case {
    const char* name;
    std::string message;
    // Names the FakeWorld flag to set for the case; nullptr sets none.
    bool FakeWorld::*fail;
    std::string error;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"key code 300", set_config_text(bad_key), nullptr,
       "Failed to register keybinds: Failed to register save frame keybind: Invalid key code for hotkey", {}},
      {"negative key code", set_config_text(negative_key), nullptr,
       "Failed to register keybinds: Failed to register open saved frames folder keybind: Invalid key code for hotkey",
       {}},
      {"rate limit beyond f32", too_large_rate, nullptr, "", {}},
      {"registration", set_config_text(values), &FakeWorld::fail_register,
       "Failed to register keybinds: Failed to register exit keybind: Invalid key code for hotkey",
       {"unregister", "register 16 33 31", "unregister", "register 18 33 31"}},
      {"window flags", set_config_text(values), &FakeWorld::fail_dwm,
       "Failed to update DWM attribute monitor with new configuration: no desktop",
       {"unregister", "register 16 33 31", "dwm true false", "unregister", "register 18 33 31", "dwm true true"}},
      {"save", set_config_text(values), &FakeWorld::fail_save, "Failed to save config: disk full",
       {"unregister", "register 16 33 31", "dwm true false", "save", "unregister", "register 18 33 31",
        "dwm true true"}},
      {"restore_config save", R"({"type":"restore_config"})", &FakeWorld::fail_save,
       "Failed to save config: disk full",
       {"unregister", "register 18 33 31", "dwm true true", "save", "unregister", "register 18 33 31",
        "dwm true true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.calls.clear();
    // Every flag is reset because all cases share one FakeWorld.
    world_.fail_register = world_.fail_dwm = world_.fail_save = false;
    if (c.fail) world_.*c.fail = true;
    const auto before = shared_.load();
    auto result = send(c.message);
    ASSERT_FALSE(result.ok());
    if (!c.error.empty())
      EXPECT_EQ(result.error().to_string(), c.error);
    else
      EXPECT_EQ(result.error().message(), "Failed to parse configuration values from payload for set config message");
    EXPECT_EQ(world_.calls, c.calls);
    // Compares pointers, so a failed change must not publish even an equal copy of the record.
    EXPECT_EQ(shared_.load(), before);  // the very same record
    EXPECT_FALSE(world_.saved.has_value());
    EXPECT_TRUE(take_replies().empty());
  }
}

TEST_F(MainRouteTest, RestoreConfigRenewsEveryStampAndAnswersWithTheDefaults) {
  const auto before = shared_.load();
  ASSERT_TRUE(send(R"({"type":"restore_config"})").ok());
  EXPECT_EQ(world_.calls, (std::vector<std::string>{"unregister", "register 18 33 31", "dwm true true", "save"}));
  EXPECT_EQ(world_.saved, default_configuration());
  const auto after = shared_.load();
  EXPECT_EQ(after->values, default_configuration());
  // Every stamp advances even though the values were already the defaults, unlike set_config with
  // unchanged values.
  for (std::size_t i = 0; i < kChangeStampCount; ++i) EXPECT_GT(after->stamps[i], before->stamps[i]) << i;
  // The restore is answered with the config reply, broadcast to subscribers.
  EXPECT_EQ(take_replies(), std::vector<std::string>{kDefaultConfigReply});
}

TEST_F(MainRouteTest, ConcurrentChangesLeaveTheEffectsMatchingThePublishedRecord) {
  auto change = [&](std::int32_t key) {
    ConfigurationValues values = default_configuration();
    values.keybinds_exit.key = key;
    // Key 10 pairs with disable_transitions true and key 11 with false, so any mix of the two
    // changes' effects would show as a mismatch below.
    values.windows_disable_transitions = key % 2 == 0;
    const std::string text = set_config_text(values);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(send(text).ok());
  };
  std::thread first(change, 10);
  std::thread second(change, 11);
  first.join();
  second.join();
  const auto published = shared_.load()->values;
  // Read after both threads have joined. Keybinds, flags and saved values must all belong to the
  // same change whose record was published.
  EXPECT_EQ(world_.keybinds->exit.key, published.keybinds_exit.key);
  EXPECT_EQ(world_.window_flags->disable_transitions, published.windows_disable_transitions);
  EXPECT_EQ(world_.saved, published);
}

}  // namespace
}  // namespace quenvara::api
