/*
 * Exercises loading and saving of the configuration record on disk, each fixture test in its own
 * mkdtemp folder with log events redirected into a CaptureSink for the test's length. Loads are
 * expected to fall back to default_configuration, with one ERROR line for an unusable file and
 * silently for a missing one, and never to create or change anything. Saves are expected to create
 * the folder chain, write exactly the bytes of configuration_to_json and leave no temporary file.
 * A forked child killed mid-save checks that a complete record survives, and an injected
 * EnvironmentLookup drives the XDG folder rules without reading the real environment.
 */
#include "configuration/configuration_file.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "configuration/configuration_json.hpp"
#include "util/log.hpp"

namespace quenvara {
namespace {
namespace fs = std::filesystem;

// Records each event as target, level name and message joined by spaces, the form the expected log
// lines are written in; write and lines take the same mutex, and lines returns a copy so the
// caller reads it without holding the lock.
class CaptureSink : public log::Sink {
 public:
  void write(const log::Event& event) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(event.target) + " " + std::string(log::level_name(event.level)) + " " + event.message);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ConfigurationFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quenvara-config-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place, so pattern names the created folder
    // afterwards; if creation fails the assertion stops SetUp before root_ is set.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    sink_ = std::make_shared<CaptureSink>();
    // set_sink hands back the sink it replaced; TearDown puts that one back so logging after this
    // test goes where it went before.
    previous_ = log::set_sink(sink_);
  }
  void TearDown() override {
    log::set_sink(previous_);
    fs::remove_all(root_);
  }

  static std::string read_file(const fs::path& path) {
    // Binary mode so the comparisons see the exact bytes, line ends included.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    // The temporary stream writes and closes at the end of this statement, so the file is complete
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Sorted because directory iteration has no set order.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<log::Sink> previous_;
};

// n sets the section columns and rows, so different n give records that compare unequal, which
// lets the kill test tell which save survived; the other fields carry values away from the
// defaults, among them tiny, huge and negative floats.
ConfigurationValues custom_values(std::uint32_t n) {
  ConfigurationValues v;
  v.scanning_model = DetectionModel::Model640m;
  v.scanning_scan_mode = InferenceSchedulerType::Async;
  v.scanning_scan_rate_limit = 12.5f;
  v.scanning_sectioning_enabled = false;
  v.scanning_sectioning_section_columns = n;
  v.scanning_sectioning_section_rows = n + 1;
  v.scanning_sectioning_section_overlap = 0.1f;
  v.scanning_sectioning_merge_iou_threshold = 0.7f;
  v.scanning_onnx_session_inter_thread_count = 2;
  v.scanning_onnx_session_intra_thread_count = 3;
  v.scanning_onnx_session_execution_provider = ExecutionProvider::Cuda;
  v.scanning_filtering_score_threshold = 0.5f;
  v.scanning_filtering_iou_threshold = 0.6f;
  v.scanning_tracking_low_score_threshold = 1e-7f;
  v.scanning_tracking_high_score_threshold = 3e38f;
  v.scanning_tracking_iou_threshold = -0.25f;
  v.scanning_tracking_memory_duration = 250.0f;
  v.keybinds_exit = {{true, true, false, false}, 1};
  v.keybinds_open_saved_frames_folder = {{false, false, false, false}, -5};
  v.keybinds_save_frame = {{true, false, true, false}, 300};
  v.windows_disable_transitions = false;
  v.windows_enable_icon_representation = false;
  v.debug_logo_overlay = false;
  v.debug_exit_keybind_overlay = false;
  v.debug_performance_overlay = true;
  v.debug_resource_usage_overlay = true;
  v.debug_sections_for_scanning_overlay = true;
  return v;
}

TEST_F(ConfigurationFileTest, MissingFileGivesDefaultsSilentlyAndCreatesNothing) {
  const fs::path path = root_ / "Quenvara" / "config.bin";
  // A missing file gives defaults with no log line, and loading does not create the Quenvara
  // folder.
  EXPECT_EQ(load_configuration_from(path), default_configuration());
  EXPECT_TRUE(sink_->lines().empty());
  EXPECT_FALSE(fs::exists(root_ / "Quenvara"));
}

TEST_F(ConfigurationFileTest, UnusableFilesGiveDefaultsWithTheirLogLineAndStayUnchanged) {
  const fs::path path = root_ / "config.bin";
  const std::string two = std::string(*configuration_to_json(custom_values(9)));
  std::string bad_model = two;
  // 17 is the length of "scanningModel":1 as written for custom_values(9); the value 2 put in its
  // place then fails the enumeration check at column 18.
  bad_model.replace(bad_model.find("\"scanningModel\":1"), 17, "\"scanningModel\":2");
  const struct {
    std::string content;
    std::string line;
  } cases[] = {
      {"", "Failed to parse configuration file, using default configuration: EOF while parsing a value at line 1 column 0"},
      {bad_model, "Failed to parse configuration file, using default configuration: invalid value: 2, expected 0 or 1 at line 1 column 18"},
      {two + std::string(kMaxConfigurationFileSize, ' '),
       "Failed to parse configuration file, using default configuration: file is larger than 1048576 bytes"},
  };
  // A fresh sink per case makes each load's output stand alone, and the file must keep its bytes,
  // so a failed load neither rewrites nor removes it.
  for (const auto& c : cases) {
    write_file(path, c.content);
    sink_ = std::make_shared<CaptureSink>();
    log::set_sink(sink_);
    EXPECT_EQ(load_configuration_from(path), default_configuration());
    EXPECT_EQ(sink_->lines(), std::vector<std::string>{"quenvara::configuration ERROR " + c.line});
    EXPECT_EQ(read_file(path), c.content);
  }
  // Right at the limit the file is still read.
  write_file(path, two + std::string(kMaxConfigurationFileSize - two.size(), '\n'));
  // The padding makes the file exactly kMaxConfigurationFileSize bytes, and trailing newlines are
  // white space the parser accepts, so a file of the limit's own size is still allowed.
  EXPECT_EQ(load_configuration_from(path), custom_values(9));
}

TEST_F(ConfigurationFileTest, FolderNamedConfigBinIsAnOpenFailureAndCannotBeSaved) {
  const fs::path path = root_ / "config.bin";
  fs::create_directory(path);
  // Opening a folder as the file fails with the system's Is a directory text, logged once as an
  // open failure rather than a parse failure.
  EXPECT_EQ(load_configuration_from(path), default_configuration());
  EXPECT_EQ(sink_->lines(), std::vector<std::string>{"quenvara::configuration ERROR Failed to open configuration "
                                                     "file, using default configuration: Is a directory"});
  // Saving onto the folder must fail and leave the folder where it is.
  auto saved = save_configuration_to(path, custom_values(1));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string(), "Failed to write configuration values file: Is a directory");
  EXPECT_EQ(folder_entries(root_), std::vector<std::string>{"config.bin"});  // no temporary file left
}

TEST_F(ConfigurationFileTest, SaveThenLoadRoundTripsEveryField) {
  const fs::path path = root_ / "a" / "b" / "Quenvara" / "config.bin";
  // Saving creates the whole missing a/b/Quenvara chain, and the file holds exactly what
  // configuration_to_json gives.
  ASSERT_TRUE(save_configuration_to(path, custom_values(7)).ok());
  EXPECT_EQ(load_configuration_from(path), custom_values(7));
  EXPECT_EQ(read_file(path), *configuration_to_json(custom_values(7)));

  ASSERT_TRUE(save_configuration_to(path, default_configuration()).ok());
  // 1135 bytes is the size of the defaults' text, which the JSON tests pin byte for byte;
  // config.bin alone in the folder shows no temporary remains after either save.
  EXPECT_EQ(read_file(path).size(), 1135u);
  EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"config.bin"});
  EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(ConfigurationFileTest, HandEditedFormsLoadAndTheNextSaveWritesTheObjectForm) {
  const fs::path path = root_ / "config.bin";
  auto value = configuration_to_json_value(custom_values(3));
  // An unknown member holding an array and an object, plus the two-space indentation of dump(2),
  // must not stop the load.
  value["extraMember"] = nlohmann::json::array({1, {{"x", nullptr}}});
  write_file(path, value.dump(2));
  EXPECT_EQ(load_configuration_from(path), custom_values(3));
  // The file is loaded again as the save's input, so the save writes the compact text back over
  // the hand-edited one.
  ASSERT_TRUE(save_configuration_to(path, load_configuration_from(path)).ok());
  EXPECT_EQ(read_file(path), *configuration_to_json(custom_values(3)));
}

TEST_F(ConfigurationFileTest, SaveFailuresKeepTheirTexts) {
  write_file(root_ / "file", "x");
  // A regular file in the middle of the path makes folder creation fail; the error text nests the
  // path and the system's Not a directory under the save's own prefix.
  auto under_file = save_configuration_to(root_ / "file" / "Quenvara" / "config.bin", default_configuration());
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().to_string(), "Failed to ensure configuration folder exists: Failed to create directories for " +
                                                (root_ / "file" / "Quenvara").string() + ": Not a directory");
  // A bare file name has an empty parent path, and saving refuses it with its own message.
  auto no_parent = save_configuration_to("config.bin", default_configuration());
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().to_string(), "Failed to get configuration folder parent");
}

TEST_F(ConfigurationFileTest, EnsureFolderExists) {
  const fs::path chain = root_ / "x" / "y" / "z";
  // The whole chain is created in one call.
  ASSERT_TRUE(ensure_folder_exists(chain).ok());
  EXPECT_TRUE(fs::is_directory(chain));
  write_file(chain / "keep", "1");
  // A second call on an existing folder succeeds and leaves its contents alone.
  ASSERT_TRUE(ensure_folder_exists(chain).ok());
  EXPECT_EQ(folder_entries(chain), std::vector<std::string>{"keep"});

  // A symbolic link to a folder counts as an existing folder.
  fs::create_directory_symlink(chain, root_ / "link");
  EXPECT_TRUE(ensure_folder_exists(root_ / "link").ok());

  // A regular file at the path fails with Not a directory and keeps its content.
  auto on_file = ensure_folder_exists(chain / "keep");
  ASSERT_FALSE(on_file.ok());
  EXPECT_EQ(on_file.error().to_string(),
            "Failed to create directories for " + (chain / "keep").string() + ": Not a directory");
  EXPECT_EQ(read_file(chain / "keep"), "1");
}

// A process killed at any moment of a save leaves either the old or the new
// complete record.
TEST_F(ConfigurationFileTest, SavesInterruptedByKillLeaveACompleteRecord) {
  const fs::path path = root_ / "Quenvara" / "config.bin";
  ASSERT_TRUE(save_configuration_to(path, custom_values(0)).ok());
  std::mt19937 rng(12345);
  // Twenty rounds, each killing a child at a random point from 0 to 19999 microseconds into its
  // saving loop; the fixed mt19937 seed makes the sleeps repeat from run to run.
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // n alternates 1, 2, 1, 2 (1 % 2 + 1 = 2, 2 % 2 + 1 = 1), so successive saves write
      // different records; _exit leaves at once after a failed save without running exit handlers
      // or destructors in the child.
      for (std::uint32_t n = 1;; n = n % 2 + 1) {
        if (!save_configuration_to(path, custom_values(n)).ok()) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit status 3 would mean a save failed; only death by the signal shows the kill landed
    // during the loop.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself";

    const auto loaded = load_configuration_from(path);
    // Whatever the moment of the kill, the record must be the first save or one of the child's two
    // records, never a mix or a cut-off text.
    EXPECT_TRUE(loaded == custom_values(0) || loaded == custom_values(1) || loaded == custom_values(2));
    // The streamed front() is evaluated only when the expectation fails, that is when there is a
    // line, so it never reads an empty vector.
    EXPECT_TRUE(sink_->lines().empty()) << sink_->lines().front();
  }
  // What the killed saves left beside the record goes at the next start.
  remove_stale_temporaries(path);
  // Only the record remains, so each file a killed save left beside it was removed.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"config.bin"});
}

// Start-up removes the temporaries of saves killed half-way, and nothing else.
TEST_F(ConfigurationFileTest, LoadingAtStartRemovesOnlyStaleTemporaries) {
  const fs::path folder = root_ / "Quenvara";
  ASSERT_TRUE(save_configuration_to(folder / "config.bin", custom_values(1)).ok());
  // Stale names are config.bin, a dot, eight lowercase hex digits and .tmp; each kept name breaks
  // one part of that: uppercase digits, seven or nine digits, a non-hex g, another base name, an
  // extra suffix or another extension.
  const std::vector<std::string> stale = {"config.bin.0123abcd.tmp", "config.bin.ffffffff.tmp"};
  const std::vector<std::string> kept = {"config.bin.0123ABCD.tmp", "config.bin.0123abc.tmp", "config.bin.0123abcde.tmp",
                                         "config.bin.0123abcg.tmp", "other.bin.0123abcd.tmp",
                                         "config.bin.0123abcd.tmp.keep", "config.bin.0123abcd.png"};
  for (const auto& name : stale) write_file(folder / name, "{\"half");
  for (const auto& name : kept) write_file(folder / name, "mine");
  fs::create_directory(folder / "config.bin.deadbeef.tmp");  // not a file of ours

  // XDG_CONFIG_HOME points at root_, so load_configuration finds the record in root_/Quenvara;
  // every other variable is absent.
  const EnvironmentLookup env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "XDG_CONFIG_HOME") return root_.string();
    return std::nullopt;
  };
  auto loaded = load_configuration(env);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(*loaded == custom_values(1));
  // The matching files go, while the lookalikes keep their content and the matching folder stays
  // in place.
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read_file(folder / name), "mine") << name;
  EXPECT_TRUE(fs::is_directory(folder / "config.bin.deadbeef.tmp"));
  auto lines = sink_->lines();
  std::sort(lines.begin(), lines.end());  // the folder lists in no set order
  EXPECT_EQ(lines, (std::vector<std::string>{
                                "quenvara::configuration INFO Removed the unfinished configuration file config.bin.0123abcd.tmp",
                                "quenvara::configuration INFO Removed the unfinished configuration file config.bin.ffffffff.tmp"}));
}

TEST(ConfigurationFolders, XdgFormsOfTheFolders) {
  // Named by process id so parallel test processes use different folders; only HOME is set at
  // first, so every path falls back to its place under it.
  const fs::path base = fs::temp_directory_path() / ("quenvara-folders-" + std::to_string(::getpid()));
  fs::create_directories(base / "cfg");
  std::map<std::string, std::string> vars = {{"HOME", (base / "home").string()}};
  const EnvironmentLookup env = [&](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // Turns a result into its path or its error text, so a failure shows up in the comparison.
  const auto path_of = [](const Result<fs::path>& r) { return r.ok() ? r->string() : r.error().to_string(); };
  const fs::path home = base / "home";

  EXPECT_EQ(path_of(configuration_file_path(env)), (home / ".config/Quenvara/config.bin").string());
  EXPECT_EQ(path_of(logs_folder_path(env)), (home / ".local/state/Quenvara/logs").string());
  EXPECT_EQ(path_of(saved_frames_folder_path(env)), (home / "Pictures/Quenvara/frames").string());

  vars["XDG_CONFIG_HOME"] = (base / "cfg").string();
  // A relative XDG_STATE_HOME is ignored and the logs fall back under HOME, while an absolute one
  // set below is used.
  vars["XDG_STATE_HOME"] = "relative/ignored";
  EXPECT_EQ(path_of(configuration_file_path(env)), (base / "cfg/Quenvara/config.bin").string());
  EXPECT_EQ(path_of(logs_folder_path(env)), (home / ".local/state/Quenvara/logs").string());
  vars["XDG_STATE_HOME"] = (base / "state").string();
  EXPECT_EQ(path_of(logs_folder_path(env)), (base / "state/Quenvara/logs").string());

  // $HOME inside user-dirs.dirs is expanded and backslash-escaped quotes are unescaped; the
  // comment line and the desktop entry are skipped.
  std::ofstream(base / "cfg/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                "XDG_PICTURES_DIR=\"$HOME/My \\\"Pics\\\"\"\n";
  EXPECT_EQ(path_of(saved_frames_folder_path(env)), (home / "My \"Pics\"/Quenvara/frames").string());
  // Opening the stream truncates the file, so only the absolute pictures folder remains, and it is
  // used as written.
  std::ofstream(base / "cfg/user-dirs.dirs") << "XDG_PICTURES_DIR=\"/srv/pictures\"\n";
  EXPECT_EQ(path_of(saved_frames_folder_path(env)), "/srv/pictures/Quenvara/frames");

  // load and save go through the same path; nothing is created by a load.
  EXPECT_EQ(load_configuration(env).ok(), true);
  // Loading with no record present left the configuration folder uncreated.
  EXPECT_FALSE(fs::exists(base / "cfg/Quenvara"));
  // Saving then creates it, and the next load reads the saved values back through the same path.
  ASSERT_TRUE(save_configuration(custom_values(4), env).ok());
  EXPECT_EQ(*load_configuration(env), custom_values(4));
  fs::remove_all(base);
}

}  // namespace
}  // namespace quenvara
