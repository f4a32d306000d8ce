// The global keybinds on a real X server: Xvfb, keys typed with xdotool.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "keybind/keybind_actions.hpp"
#include "keybind/keyboard_hook.hpp"

extern char** environ;

namespace quenvara::keybind {
namespace {

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int run(std::vector<std::string> args) {
  const pid_t pid = spawn(std::move(args));
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An Xvfb of our own on the first free display number from :300 up.
class Xvfb {
 public:
  bool start() {
    for (int number = 300; number < 400; ++number) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
      if (std::filesystem::exists(socket) || std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
        continue;
      }
      const std::string display = ":" + std::to_string(number);
      pid_ = spawn({"Xvfb", display, "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"});
      if (pid_ < 0) return false;
      // Bounded wait for the server's socket; a server that exits lost the
      // number to someone else, so the next one is tried.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        if (std::filesystem::exists(socket)) {
          setenv("DISPLAY", display.c_str(), 1);
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      stop();
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  ~Xvfb() { stop(); }

 private:
  pid_t pid_ = -1;
};

class GlobalKeybindsOnX11 : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb();
    ASSERT_TRUE(xvfb_->start()) << "could not start Xvfb";
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  // Serves the key source like the main thread's loop does, until done()
  // holds; the deadline only bounds a failing run.
  bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd readable{fd_, POLLIN, 0};
      poll(&readable, 1, 50);
      on_readable_();
    }
    return true;
  }

  static Xvfb* xvfb_;
  int fd_ = -1;
  std::function<void()> on_readable_;
};

Xvfb* GlobalKeybindsOnX11::xvfb_ = nullptr;

TEST_F(GlobalKeybindsOnX11, TypedExitKeybindPostsQuitAndOneExtraModifierDoesNot) {
  std::vector<std::uint32_t> quits;  // the main thread's queue
  int opened = 0;
  int saved = 0;
  KeybindServices services;
  services.post_quit = [&](std::uint32_t thread_id) -> Result<void> {
    quits.push_back(thread_id);
    return ok();
  };
  services.add_fd_source = [&](int fd, std::function<void()> on_readable) {
    fd_ = fd;
    on_readable_ = std::move(on_readable);
  };
  services.saved_frames_folder_path = []() -> Result<std::filesystem::path> { return Error("unused"); };
  services.run_detached = [&](std::function<void()>) { ++opened; };
  set_keybind_services(services);

  const KeybindModifiers alt_shift{false, false, true, true};
  const KeybindModifiers ctrl_alt_shift{true, false, true, true};
  const KeybindSettings settings{{alt_shift, 18}, {ctrl_alt_shift, 18}, {alt_shift, 31}};
  auto sender = [&](DisplayProcessMessage message) -> Result<void> {
    if (std::holds_alternative<SaveNextFrame>(message)) ++saved;
    return ok();
  };
  // The first registration creates the manager and hooks the key source to this thread.
  ASSERT_TRUE(register_keybinds(77, sender, settings).ok());
  ASSERT_GE(fd_, 0) << "the key source was not installed";

  // Each step ends with save frame as a marker: once it has fired, every key
  // typed before it has been handled.
  ASSERT_EQ(run({"xdotool", "key", "ctrl+alt+shift+e", "alt+shift+s"}), 0);
  ASSERT_TRUE(pump_until([&] { return saved == 1; }));
  EXPECT_TRUE(quits.empty()) << "exit fired with an extra modifier held";
  EXPECT_EQ(opened, 1);

  ASSERT_EQ(run({"xdotool", "key", "alt+shift+e", "alt+shift+s"}), 0);
  ASSERT_TRUE(pump_until([&] { return saved == 2; }));
  EXPECT_EQ(quits, (std::vector<std::uint32_t>{77}));
  EXPECT_EQ(opened, 1) << "the keybind with one extra modifier fired without it";

  // Re-registration replaces the keybinds; ids and the key source carry on.
  unregister_keybinds();
  const KeybindSettings moved_exit{{alt_shift, 0x10}, {alt_shift, 0x11}, {alt_shift, 31}};
  ASSERT_TRUE(register_keybinds(77, sender, moved_exit).ok());
  ASSERT_EQ(run({"xdotool", "key", "alt+shift+e", "alt+shift+s"}), 0);
  ASSERT_TRUE(pump_until([&] { return saved == 3; }));
  EXPECT_EQ(quits.size(), 1u) << "the replaced exit keybind still fired";
}

}  // namespace
}  // namespace quenvara::keybind
