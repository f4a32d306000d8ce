/*
 * Tests that `register_keybinds` binds exit, open-saved-frames-folder and save-frame keys on a
 * `KeybindManager` and that each runs its action through injected `KeybindServices` or the
 * `DisplayProcessSender`. `Recorder` supplies services and a sender that only record calls, and
 * `press` feeds alt + shift + key events to the manager. Registration stops at the first invalid
 * key but keeps earlier bindings. Folder opening runs as a detached job that calls an external
 * opener, and failures that can't be returned are written to the log sink, which the tests
 * capture.
 */
#include "keybind/keybind_actions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "keybind/keyboard_hook.hpp"
#include "util/channel.hpp"
#include "util/log.hpp"

namespace quenvara::keybind {
namespace {

namespace fs = std::filesystem;

// Scan codes, as named in the key-name table: 18 is 0x12 (E), 33 is 0x21 (F), 31 is 0x1F (S).
constexpr std::int32_t kE = 18, kF = 33, kS = 31;
const KeybindModifiers kAltShift{false, false, true, true};
// Settings are ordered exit, open saved frames folder, save frame, matching the order in which
// registration reports failures below.
const KeybindSettings kDefaults{{kAltShift, kE}, {kAltShift, kF}, {kAltShift, kS}};

struct CapturedLog : log::Sink {
  std::vector<std::string> messages;
  void write(const log::Event& event) override { messages.push_back(event.message); }
};

// Installs a sink for the test and puts the previous one back on destruction, so captured logging
// doesn't leak into later tests.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<log::Sink> sink) : previous_(log::set_sink(std::move(sink))) {}
  ~ScopedSink() { log::set_sink(previous_); }

 private:
  std::shared_ptr<log::Sink> previous_;
};

// `mkdtemp` replaces the XXXXXX with a unique name and creates the directory. The destructor
// removes the whole tree and ignores errors.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quenvara-keybind-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A folder opener that records how many arguments it got and the first one.
fs::path write_recording_opener(const fs::path& dir) {
  // The script writes its argument count and first argument to "opened" beside itself, so a test
  // can check that the path arrived as exactly one argument.
  const fs::path script = dir / "opener";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n%s\\n' \"$#\" \"$1\" > \"$(dirname \"$0\")/opened\"\n";
  // Gives the owner read, write and execute rights so the script can be started directly.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Its services and sender capture `this`, so a `Recorder` must outlive any manager that still
// holds its callbacks. Detached jobs are stored instead of run, which lets tests choose when the
// folder is opened.
struct Recorder {
  std::vector<std::uint32_t> quits;
  std::vector<std::function<void()>> jobs;
  std::vector<DisplayProcessMessage> sent;
  fs::path folder;
  std::string opener = "xdg-open";

  KeybindServices services() {
    KeybindServices s;
    s.post_quit = [this](std::uint32_t id) -> Result<void> {
      quits.push_back(id);
      return ok();
    };
    s.add_fd_source = [](int, std::function<void()>) {};
    s.saved_frames_folder_path = [this]() -> Result<fs::path> { return folder; };
    s.run_detached = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    s.folder_opener = opener;
    return s;
  }
  DisplayProcessSender sender() {
    return [this](DisplayProcessMessage message) -> Result<void> {
      sent.push_back(std::move(message));
      return ok();
    };
  }
};

// Presses alt + shift + key and releases the modifiers again.
bool press(KeybindManager& manager, std::int32_t key, int times = 1) {
  // 0x38 and 0x2A are the left alt and left shift scan codes. The return value ORs the key-down
  // results, so true means some down event was swallowed; release events don't count.
  bool consumed = manager.handle_key_event({KeyMessage::SysKeyDown, vk::kLeftAlt, 0x38});
  consumed |= manager.handle_key_event({KeyMessage::SysKeyDown, vk::kLeftShift, 0x2A});
  for (int i = 0; i < times; ++i) {
    consumed |= manager.handle_key_event({KeyMessage::SysKeyDown, 0, static_cast<std::uint32_t>(key)});
  }
  manager.handle_key_event({KeyMessage::SysKeyUp, vk::kLeftShift, 0x2A});
  manager.handle_key_event({KeyMessage::SysKeyUp, vk::kLeftAlt, 0x38});
  return consumed;
}

// The folder name contains "; touch pwned", so if the path were passed through a shell a "pwned"
// file would appear; the last check confirms none did.
TEST(KeybindActions, EachKeybindRunsItsActionAndPassesTheKeyOn) {
  TempDir temp;
  Recorder recorder;
  recorder.folder = temp.path() / "Pictures" / "Quenvara" / "frames; touch pwned";
  recorder.opener = write_recording_opener(temp.path()).string();
  KeybindManager manager;
  ASSERT_TRUE(register_keybinds(manager, 42, recorder.sender(), kDefaults, recorder.services()).ok());
  EXPECT_EQ(manager.binding_count(), 3u);

  // false means the key events are passed on rather than swallowed.
  EXPECT_FALSE(press(manager, kE, 2));  // auto-repeat posts again
  EXPECT_EQ(recorder.quits, (std::vector<std::uint32_t>{42, 42}));

  EXPECT_FALSE(press(manager, kS, 3));
  ASSERT_EQ(recorder.sent.size(), 3u);
  for (const auto& message : recorder.sent) EXPECT_TRUE(std::holds_alternative<SaveNextFrame>(message));

  // Opening the folder is queued, not done inside the key handling.
  EXPECT_FALSE(press(manager, kF));
  ASSERT_EQ(recorder.jobs.size(), 1u);
  EXPECT_FALSE(fs::exists(recorder.folder));
  // Running the queued job creates the folder and then starts the opener.
  recorder.jobs.front()();
  EXPECT_TRUE(fs::is_directory(recorder.folder));
  // One argument, the path as it is: no shell ever sees it.
  EXPECT_EQ(read_file(temp.path() / "opened"), "1\n" + recorder.folder.string() + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

// Key codes -1, 300 and 256 are refused. The expected number of kept bindings equals the position
// of the failing setting, because registration stops there.
TEST(KeybindActions, RegistrationStopsAtTheFirstInvalidKeyAndKeepsEarlierOnes) {
  struct Case {
    KeybindSettings settings;
    const char* error;
    std::size_t registered;
  };
  const Case cases[] = {
      {{{kAltShift, -1}, {kAltShift, kF}, {kAltShift, kS}}, "Failed to register exit keybind", 0},
      {{{kAltShift, kE}, {kAltShift, 300}, {kAltShift, kS}}, "Failed to register open saved frames folder keybind", 1},
      {{{kAltShift, kE}, {kAltShift, kF}, {kAltShift, 256}}, "Failed to register save frame keybind", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Recorder recorder;
    KeybindManager manager;
    auto channel = std::make_shared<int>(0);  // stands for the channel the sender keeps open
    DisplayProcessSender sender = [channel](DisplayProcessMessage) -> Result<void> { return ok(); };
    auto registered = register_keybinds(manager, 7, std::move(sender), c.settings, recorder.services());
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error().to_string(), std::string(c.error) + ": Invalid key code for hotkey");
    EXPECT_EQ(manager.binding_count(), c.registered);
    EXPECT_EQ(channel.use_count(), 1);  // the sender was released
  }

  // With the open-folder keybind refused, exit works and save frame does not exist.
  Recorder recorder;
  KeybindManager manager;
  ASSERT_FALSE(register_keybinds(manager, 7, recorder.sender(), cases[1].settings, recorder.services()).ok());
  press(manager, kE);
  press(manager, kS);
  EXPECT_EQ(recorder.quits, (std::vector<std::uint32_t>{7}));
  EXPECT_TRUE(recorder.sent.empty());
}

// Through the display process's own channel, whose receiving end is gone.
TEST(KeybindActions, SaveFrameOnAClosedChannelOnlyLogs) {
  auto log = std::make_shared<CapturedLog>();
  ScopedSink scoped(log);
  Recorder recorder;
  KeybindManager manager;
  // The receiver is destroyed inside the block, so every send afterwards fails with a closed
  // channel.
  auto [sender, receiver] = mpsc::channel<DisplayProcessMessage>();
  { auto display_process_ended = std::move(receiver); }
  DisplayProcessSender closed = [sender = std::move(sender)](DisplayProcessMessage message) {
    return sender.send(std::move(message));
  };
  ASSERT_TRUE(register_keybinds(manager, 1, closed, kDefaults, recorder.services()).ok());
  // Each of the two save presses fails to send, and each failure is logged once instead of being
  // returned or stopping the process.
  EXPECT_FALSE(press(manager, kS, 2));
  int reports = 0;
  for (const auto& message : log->messages) {
    if (message == "Failed to send save next frame message to processing task: sending on a closed channel") ++reports;
  }
  EXPECT_EQ(reports, 2);
}

TEST(KeybindActions, OpenSavedFramesFolderFailures) {
  TempDir temp;
  const fs::path opener = write_recording_opener(temp.path());
  std::ofstream(temp.path() / "file") << "not a folder";
  struct Case {
    const char* name;
    std::function<Result<fs::path>()> folder;
    std::string opener;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"no folder path", []() -> Result<fs::path> { return Error("no pictures folder"); }, opener.string(),
       "Failed to get saved frames folder path: no pictures folder"},
      {"folder cannot be created", [&]() -> Result<fs::path> { return temp.path() / "file" / "frames"; },
       opener.string(),
       "Failed to ensure saved frames folder exists: Failed to create directories for " +
           (temp.path() / "file" / "frames").string() + ": "},
      {"embedded nul", [&]() -> Result<fs::path> { return temp.path().string() + std::string("/a\0b", 4); },
       opener.string(), "Failed to convert saved frames folder path `"},
      {"no opener", [&]() -> Result<fs::path> { return temp.path() / "frames"; },
       (temp.path() / "missing-opener").string(), "Failed to start `" + (temp.path() / "missing-opener").string() + "`: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeybindServices services;
    services.saved_frames_folder_path = c.folder;
    services.folder_opener = c.opener;
    auto opened = open_saved_frames_folder(services);
    ASSERT_FALSE(opened.ok());
    // `rfind` with position 0 only matches at the start, so this is a prefix check; the rest of
    // the message comes from the system and varies.
    EXPECT_EQ(opened.error().to_string().rfind(c.error_prefix, 0), 0u) << opened.error().to_string();
    // The opener never ran in any failing case, since it writes this file whenever it starts.
    EXPECT_FALSE(fs::exists(temp.path() / "opened"));
  }
  EXPECT_FALSE(fs::exists(temp.path() / "a"));  // the cut-off path was not created
}

// The detached job has no caller to return its error to, so it logs the error chain under "Failed
// to open saved frames folder".
TEST(KeybindActions, OpenFolderFailureIsLoggedWithItsChain) {
  auto log = std::make_shared<CapturedLog>();
  ScopedSink scoped(log);
  Recorder recorder;
  KeybindManager manager;
  KeybindServices services = recorder.services();
  services.saved_frames_folder_path = []() -> Result<fs::path> { return Error("no pictures folder"); };
  ASSERT_TRUE(register_keybinds(manager, 1, recorder.sender(), kDefaults, services).ok());
  press(manager, kF);
  ASSERT_EQ(recorder.jobs.size(), 1u);
  recorder.jobs.front()();
  EXPECT_EQ(log->messages.back(),
            "Failed to open saved frames folder: Failed to get saved frames folder path: no pictures folder");
}

// Uses the process-wide `set_keybind_services`, `register_keybinds` and `keyboard_hook_proc`
// instead of a local manager. A failed quit post ends the process, with the post error in the
// output.
TEST(KeybindActionsDeathTest, FailedQuitPostEndsTheProcess) {
  // The "threadsafe" style runs the death statement in a freshly started child process, so the
  // global services set inside it don't reach the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KeybindServices services;
        services.post_quit = [](std::uint32_t) -> Result<void> { return Error("no queue for thread 9"); };
        services.add_fd_source = [](int, std::function<void()>) {};
        services.saved_frames_folder_path = []() -> Result<fs::path> { return Error("unused"); };
        services.run_detached = [](std::function<void()>) {};
        set_keybind_services(services);
        (void)register_keybinds(9, [](DisplayProcessMessage) -> Result<void> { return ok(); }, kDefaults);
        keyboard_hook_proc({KeyMessage::SysKeyDown, vk::kLeftAlt, 0x38});
        keyboard_hook_proc({KeyMessage::SysKeyDown, vk::kLeftShift, 0x2A});
        keyboard_hook_proc({KeyMessage::SysKeyDown, 0, kE});
      },
      "Failed to post quit message to main thread: no queue for thread 9");
}

}  // namespace
}  // namespace quenvara::keybind
