/*
 * Tests the single-instance lock. acquire_single_instance_guard returns a guard while the name is
 * free, an empty optional while another guard holds it in this or another process, and an error
 * when the lock folder is not private. The SingleInstance fixture gives each test its own runtime
 * and temporary folders by pointing XDG_RUNTIME_DIR and TMPDIR at them, and restores both
 * variables afterwards. Further cases cover single_instance_lock_path,
 * single_instance_lock_folder's choice between the runtime folder and a private fallback under
 * TMPDIR, and that another user can neither open nor block the file.
 */
#include "single_instance.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>

namespace quenvara {
namespace {

namespace fs = std::filesystem;

// A lock name of this test run only, so tests never meet each other or a
// running program.
std::string unique_name() {
  std::random_device device;
  // The process id separates concurrent runs, and the random number separates names within one
  // run.
  return "Quenvara_Test_" + std::to_string(::getpid()) + "_" + std::to_string(device());
}

// A failed Result is a test failure by itself. A successful result with no guard means the lock is
// held elsewhere, so only a present guard counts as acquired.
bool acquired(const Result<std::optional<SingleInstanceGuard>>& result) {
  EXPECT_TRUE(result.ok()) << result.error().to_string();
  return result.ok() && result->has_value();
}

mode_t mode_of(const fs::path& path) {
  struct stat status{};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  // lstat does not follow links. Masking with 07777 keeps the permission, setuid, setgid and
  // sticky bits and drops the file type, so a folder made with 0700 compares equal to 0700u.
  return status.st_mode & 07777;
}

// Every test runs with a runtime folder and a temporary folder of its own.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp("single_instance");
    runtime_ = root_ / "runtime";
    temp_ = root_ / "tmp";
    // runtime_ is then made 0700 so it qualifies as private. Cases that want it refused change
    // that themselves.
    fs::create_directory(runtime_);
    fs::create_directory(temp_);
    ::chmod(runtime_.c_str(), 0700);
    ::chmod(root_.c_str(), 0755);
    ::chmod(temp_.c_str(), 01777);  // like /tmp: anyone may make a folder there
    // Saved before being overwritten, so TearDown can restore the values, or unset variables that
    // were unset before.
    saved_runtime_ = saved("XDG_RUNTIME_DIR");
    saved_temp_ = saved("TMPDIR");
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("TMPDIR", temp_.c_str(), 1);
  }
  void TearDown() override {
    restore("XDG_RUNTIME_DIR", saved_runtime_);
    restore("TMPDIR", saved_temp_);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing during teardown.
    fs::remove_all(root_, ec);
  }

  static fs::path make_temp(const std::string& stem) {
    std::string pattern = (fs::temp_directory_path() / (stem + ".XXXXXX")).string();
    return ::mkdtemp(pattern.data());
  }
  static std::optional<std::string> saved(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // The folder the tests expect when the runtime folder is refused: it lies inside TMPDIR and its
  // name ends in the user's numeric id.
  fs::path fallback() const { return temp_ / ("quenvara-" + std::to_string(::getuid())); }

  fs::path root_, runtime_, temp_;
  std::optional<std::string> saved_runtime_, saved_temp_;
};

TEST_F(SingleInstance, SecondGuardIsRefusedUntilTheFirstIsReleased) {
  const std::string name = unique_name();
  auto first = acquire_single_instance_guard(name);
  ASSERT_TRUE(acquired(first));
  EXPECT_FALSE(acquired(acquire_single_instance_guard(name)));
  EXPECT_TRUE(acquired(acquire_single_instance_guard(unique_name())));  // other names are independent

  // Moving the guard out and then emptying the optional must not release the lock, since the
  // moved-to guard still owns it.
  SingleInstanceGuard moved = std::move(**first);
  first = std::optional<SingleInstanceGuard>();
  EXPECT_FALSE(acquired(acquire_single_instance_guard(name)));  // the moved guard still holds it
  { SingleInstanceGuard released = std::move(moved); }
  // Only destroying the guard that owns the lock frees it.
  EXPECT_TRUE(acquired(acquire_single_instance_guard(name)));
}

// Another process holds the lock until it is killed; the kernel releases it.
TEST_F(SingleInstance, LockOfAKilledProcessIsReleased) {
  const std::string name = unique_name();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child takes the lock, reports y or n through the pipe, then pauses forever, so only
  // SIGKILL ends it while it holds the lock.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto guard = acquire_single_instance_guard(name);
    const char status = guard.ok() && guard->has_value() ? 'y' : 'n';
    if (::write(ready[1], &status, 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char status = 0;
  // Blocks until the child has tried. Because the write end was closed here first, a child that
  // dies before writing makes read return 0 and fails the assert.
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(status, 'y');

  EXPECT_FALSE(acquired(acquire_single_instance_guard(name)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The kernel dropped the killed process's lock, so the file left behind does not block a new
  // guard.
  EXPECT_TRUE(acquired(acquire_single_instance_guard(name)));
}

TEST_F(SingleInstance, TheLockFileLivesInThePrivateRuntimeFolderAndStaysAfterRelease) {
  { ASSERT_TRUE(acquired(acquire_single_instance_guard())); }
  const fs::path lock = runtime_ / "Quenvara_SingleInstance.lock";
  EXPECT_TRUE(fs::is_regular_file(lock));
  // The lock file is readable and writable by its owner only.
  EXPECT_EQ(mode_of(lock), 0600u);
  EXPECT_EQ(single_instance_lock_path("/run/user/7", "Global\\Quenvara_SingleInstance"),
            fs::path("/run/user/7/Quenvara_SingleInstance.lock"));
  EXPECT_EQ(single_instance_lock_path("/f", "plain"), fs::path("/f/plain.lock"));
}

// Where $XDG_RUNTIME_DIR is missing or not the user's own, a folder of ours
// that only the user can enter takes its place.
TEST_F(SingleInstance, TheLockFolderIsAlwaysPrivate) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& runtime)> prepare;
    bool uses_runtime;
  };
  // Where uses_runtime is false, the fallback folder is expected instead, and it must then exist
  // with mode 0700.
  const Case cases[] = {
      {"private runtime folder", [](const fs::path&) {}, true},
      {"no runtime folder", [](const fs::path&) { ::unsetenv("XDG_RUNTIME_DIR"); }, false},
      {"empty", [](const fs::path&) { ::setenv("XDG_RUNTIME_DIR", "", 1); }, false},
      {"relative", [](const fs::path&) { ::setenv("XDG_RUNTIME_DIR", "runtime", 1); }, false},
      {"missing", [](const fs::path& r) { ::setenv("XDG_RUNTIME_DIR", (r / "gone").c_str(), 1); }, false},
      {"writable by others", [](const fs::path& r) { ::chmod(r.c_str(), 0777); }, false},
      {"writable by the group", [](const fs::path& r) { ::chmod(r.c_str(), 0770); }, false},
      {"a link to a private folder",
       [](const fs::path& r) {
         // The link points at a private folder, yet the runtime path is still refused because it
         // is a link.
         fs::create_directory_symlink(r, r.parent_path() / "link");
         ::setenv("XDG_RUNTIME_DIR", (r.parent_path() / "link").c_str(), 1);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::chmod(runtime_.c_str(), 0700);
    // Each case starts from a private runtime folder with no link and no fallback folder, so
    // earlier cases leave nothing behind.
    std::error_code ec;
    fs::remove(root_ / "link", ec);
    fs::remove_all(fallback(), ec);
    c.prepare(runtime_);

    auto folder = single_instance_lock_folder();
    ASSERT_TRUE(folder.ok()) << folder.error().to_string();
    EXPECT_EQ(*folder, c.uses_runtime ? runtime_ : fallback());
    if (!c.uses_runtime) {
      EXPECT_EQ(mode_of(fallback()), 0700u);
    }
    // A guard must be obtainable in whichever folder was chosen.
    EXPECT_TRUE(acquired(acquire_single_instance_guard(unique_name())));
  }
}

TEST_F(SingleInstance, AFallbackFolderThatIsNotPrivateIsRefused) {
  ::unsetenv("XDG_RUNTIME_DIR");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  // With XDG_RUNTIME_DIR unset the fallback path is used. Each object planted there must make
  // acquisition fail rather than be reused.
  const Case cases[] = {
      {"readable by others",
       [](const fs::path& f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0755);
       }},
      {"a link to a folder",
       [this](const fs::path& f) {
         // The link's target is private, so the link itself is the only reason for refusal.
         fs::create_directory(root_ / "elsewhere");
         ::chmod((root_ / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(root_ / "elsewhere", f);
       }},
      {"a file", [](const fs::path& f) { ::close(::open(f.c_str(), O_CREAT | O_WRONLY, 0600)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Cleared before each case so that only the planted object sits at the fallback path.
    fs::remove_all(fallback(), ec);
    fs::remove_all(root_ / "elsewhere", ec);
    c.plant(fallback());
    auto result = acquire_single_instance_guard(unique_name());
    ASSERT_FALSE(result.ok());
    // The message names the fallback path, whatever was planted there.
    EXPECT_EQ(result.error().to_string(), fallback().string() + " is not a private folder of this user");
  }
}

// Another local user cannot open the lock file, so cannot take or hold the
// lock; its own instance locks a file of its own. Needs root to become
// another user.
TEST_F(SingleInstance, AnotherUserCanNeitherTakeNorBlockTheLock) {
  // Switching to another user needs root, so the test is skipped otherwise.
  if (::getuid() != 0) GTEST_SKIP() << "switching users needs root";
  const std::string name = unique_name();
  const fs::path ours = single_instance_lock_path(runtime_, name);
  const uid_t nobody = 65534;
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    // The group is changed first, because after setuid drops root the process could no longer
    // change its group.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    // Our file cannot even be opened (nor made, had it not existed yet).
    const bool shut_out = ::open(ours.c_str(), O_RDWR | O_CREAT, 0600) < 0 && errno == EACCES;
    auto guard = acquire_single_instance_guard(name);
    const char status = !shut_out ? 'o' : (guard.ok() && guard->has_value() ? 'y' : 'n');
    if (::write(ready[1], &status, 1) != 1) ::_exit(2);
    char wait = 0;
    (void)::read(done[0], &wait, 1);  // holds its lock until told
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  // Blocks until the child has tried both to open our file and to take its own lock.
  char status = 0;
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  EXPECT_EQ(status, 'y') << "o: the other user could open our lock file; n: it got no lock of its own";
  // While the other user holds its lock, ours is free.
  EXPECT_TRUE(acquired(acquire_single_instance_guard(name)));
  ::close(done[1]);
  ::close(ready[0]);
  ::waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace quenvara
