// A real program registers the real helper and crashes; the dump, the message
// (through a fake zenity) and the pruning are checked from outside.

#include "minidump_reader.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using crash_dump_test::MinidumpReader;
using ::testing::Contains;
using ::testing::Field;

// Outcome of one run: the test program's wait status, the thread id it printed, and the wait
// statuses of the other children reaped afterwards.
struct CrashRun {
  pid_t pid = 0;
  int status = 0;
  long announced_tid = 0;
  std::vector<int> helper_statuses;  // of the orphaned helper, reaped by us
};

class CrashReportE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The helper outlives the crashed program; as subreaper we inherit it and
    // can wait until it has shown its message and pruned.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  // Each test gets its own root, which holds the fake zenity in bin, serves as HOME and contains
  // the state folder.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "crash_e2e.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "bin");
    const fs::path zenity = root_ / "bin" / "zenity";
    // The same NUL-separated argument recorder as in the unit tests, so the message text comes
    // back whole with its newlines.
    std::ofstream(zenity) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.args\"\n";
    fs::permissions(zenity, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(root_); }

  // XDG_STATE_HOME as set by run, plus the fixed Quenvara/CrashDumps part.
  fs::path dumps_folder() const { return root_ / "state" / "Quenvara" / "CrashDumps"; }

  std::vector<std::string> zenity_args() const {
    std::ifstream in(root_ / "bin" / "zenity.args", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
  }

  CrashRun run(const std::string& mode) {
    // The child sees only these four variables: dumps go under root, only the fake bin is searched
    // for dialog programs, and a display is set so that a dialog is attempted.
    const std::vector<std::string> env_strings = {
        "XDG_STATE_HOME=" + (root_ / "state").string(), "HOME=" + root_.string(),
        "PATH=" + (root_ / "bin").string(), "DISPLAY=:fake"};
    std::vector<char*> envp;
    for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The program takes the helper's path as its first argument and the mode as its second.
    std::vector<std::string> args = {CRASH_TEST_PROGRAM, CRASH_DUMP_HELPER, mode};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps the pipe out of unrelated children; the dup2 in the child gives a stdout
    // copy without that flag.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    CrashRun result;
    EXPECT_EQ(posix_spawn(&result.pid, CRASH_TEST_PROGRAM, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The helper shares this stdout, so the end of it means both are done.
    std::string text;
    char buffer[256];
    // End of file comes only once every holder of the write end has closed it, the parent
    // included; EINTR retries, and any other error stops reading.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    EXPECT_EQ(::waitpid(result.pid, &result.status, 0), result.pid);
    // After the program itself, waits for any child until none is left; the orphaned helper is
    // reaped here because of the subreaper setting.
    for (int status; ::waitpid(-1, &status, 0) > 0;) result.helper_statuses.push_back(status);
    // The first thing printed must be "tid N".
    EXPECT_EQ(std::sscanf(text.c_str(), "tid %ld", &result.announced_tid), 1) << text;
    return result;
  }

  fs::path root_;
};

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST_F(CrashReportE2E, NullWriteOnASecondThreadLeavesADumpAMessageAndTwoDumps) {
  fs::create_directories(dumps_folder());
  const auto past = fs::file_time_type::clock::now() - 1h;
  // Older dumps 1, 2 and 3 are at past minus 1h, 2h and 3h, so 1 is the newest of them and the
  // only one expected to survive.
  for (int i = 1; i <= 3; ++i) {
    const fs::path older = dumps_folder() / ("quenvara.exe." + std::to_string(i) + ".dmp");
    std::ofstream(older) << "old";
    fs::last_write_time(older, past - std::chrono::hours(i));
  }

  const CrashRun r = run("segv-thread");
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  ASSERT_EQ(r.helper_statuses.size(), 1u);
  EXPECT_TRUE(exited_cleanly(r.helper_statuses[0]));
  // An id other than the pid confirms the fault came from the second thread.
  EXPECT_NE(r.announced_tid, r.pid);

  const fs::path dump_path = dumps_folder() / ("quenvara.exe." + std::to_string(r.pid) + ".dmp");
  ASSERT_TRUE(fs::is_regular_file(dump_path));
  const auto dump = MinidumpReader::from_file(dump_path.string());
  EXPECT_EQ(dump.version(), 0xa793u);
  for (std::uint32_t type : {3u, 4u, 5u, 6u, 7u}) EXPECT_TRUE(dump.has_stream(type)) << type;

  const auto threads = dump.threads();
  // The main thread, whose tid equals the pid, is in the dump as well.
  EXPECT_THAT(threads, Contains(Field(&crash_dump_test::DumpThread::tid, static_cast<std::uint32_t>(r.pid))));
  const auto faulting = std::find_if(threads.begin(), threads.end(),
                                     [&](const auto& t) { return t.tid == static_cast<std::uint32_t>(r.announced_tid); });
  ASSERT_NE(faulting, threads.end());
  // Its stack was saved from the stack pointer of the fault on.
  EXPECT_GT(faulting->stack_size, 0u);
  EXPECT_TRUE(dump.memory_at(faulting->rsp, 8).has_value());

  const auto e = dump.exception();
  EXPECT_EQ(e.tid, static_cast<std::uint32_t>(r.announced_tid));
  EXPECT_EQ(e.code, static_cast<std::uint32_t>(SIGSEGV));
  // Address 0 is the null pointer that was written through.
  EXPECT_EQ(e.address, 0u);
  EXPECT_EQ(e.rip, faulting->rip);
  // The faulting instruction lies in the test program's own code, and the
  // bytes around it were saved.
  const auto modules = dump.modules();
  const auto program = std::find_if(modules.begin(), modules.end(), [](const auto& m) {
    return fs::path(m.name).filename() == "crash_test_program";
  });
  ASSERT_NE(program, modules.end());
  EXPECT_GE(e.rip, program->base);
  EXPECT_LT(e.rip, program->base + program->size);
  EXPECT_TRUE(dump.memory_at(e.rip, 4).has_value());

  EXPECT_THAT(zenity_args(),
              ::testing::ElementsAre("--error", "--no-markup", "--title=Quenvara - Crash Report",
                                     "--text=Quenvara has encountered an unhandled exception.\n\nPlease contact the "
                                     "developers and provide them with the following crash dump to get assistance:\n" +
                                         dump_path.string()));

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dumps_folder())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"quenvara.exe.1.dmp", dump_path.filename().string()}));
}

TEST_F(CrashReportE2E, AbortOnTheMainThreadNamesSIGABRT) {
  const CrashRun r = run("abort");
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  // The folder did not exist: it was created with its parents.
  const fs::path dump_path = dumps_folder() / ("quenvara.exe." + std::to_string(r.pid) + ".dmp");
  ASSERT_TRUE(fs::is_regular_file(dump_path));
  const auto dump = MinidumpReader::from_file(dump_path.string());
  const auto e = dump.exception();
  // On the main thread the crashing tid equals the pid.
  EXPECT_EQ(e.tid, static_cast<std::uint32_t>(r.pid));
  EXPECT_EQ(e.code, static_cast<std::uint32_t>(SIGABRT));
  EXPECT_THAT(dump.threads(), Contains(Field(&crash_dump_test::DumpThread::tid, static_cast<std::uint32_t>(r.pid))));
  EXPECT_FALSE(zenity_args().empty());
}

// Every thread of ours has its own signal stack, so an overflow on any of them
// is reported like one on the main thread: a dump whose fault lies at the
// overflowing thread's stack pointer, and the message.
class StackOverflowE2E : public CrashReportE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(StackOverflowE2E, IsReportedFromTheThreadsAlternateStack) {
  const CrashRun r = run(GetParam());
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  // Only "overflow" runs on the main thread; the worker and blocking modes crash on a thread of
  // their own.
  if (std::string(GetParam()) == "overflow")
    EXPECT_EQ(r.announced_tid, r.pid);
  else
    EXPECT_NE(r.announced_tid, r.pid);
  const auto tid = static_cast<std::uint32_t>(r.announced_tid);
  const fs::path dump_path = dumps_folder() / ("quenvara.exe." + std::to_string(r.pid) + ".dmp");
  ASSERT_TRUE(fs::is_regular_file(dump_path));
  const auto dump = MinidumpReader::from_file(dump_path.string());
  const auto e = dump.exception();
  EXPECT_EQ(e.tid, tid);
  EXPECT_EQ(e.code, static_cast<std::uint32_t>(SIGSEGV));
  // The fault lies next to the stack pointer, in the guard area.
  const auto threads = dump.threads();
  const auto overflowing =
      std::find_if(threads.begin(), threads.end(), [&](const auto& t) { return t.tid == tid; });
  ASSERT_NE(overflowing, threads.end());
  // The absolute distance is taken without unsigned wraparound and must stay within 64 KiB.
  const std::uint64_t distance =
      e.address > overflowing->rsp ? e.address - overflowing->rsp : overflowing->rsp - e.address;
  EXPECT_LT(distance, 65536u);
  // The stack pointer is past the stack's end; the stack is kept from there on.
  EXPECT_GT(overflowing->stack_size, 4096u);
  // Together these put stack_start in [rsp - 128, rsp + 65536): for rsp 0x10000, from 0xFF80 up to
  // but not including 0x20000.
  EXPECT_GE(overflowing->stack_start + 128, overflowing->rsp);
  EXPECT_LT(overflowing->stack_start, overflowing->rsp + 65536);
  const auto args = zenity_args();
  ASSERT_FALSE(args.empty());
  EXPECT_THAT(args.back(), ::testing::EndsWith(dump_path.string()));
}

INSTANTIATE_TEST_SUITE_P(OnEveryKindOfThread, StackOverflowE2E,
                         ::testing::Values("overflow", "overflow-worker", "overflow-blocking"),
                         [](const auto& info) {
                           std::string name = info.param;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

TEST_F(CrashReportE2E, ANormalExitEndsTheHelperQuietly) {
  const CrashRun r = run("exit");
  EXPECT_TRUE(exited_cleanly(r.status));
  // Even without a crash the helper runs and exits with status 0; no folder is created and no
  // dialog runs.
  ASSERT_EQ(r.helper_statuses.size(), 1u);
  EXPECT_TRUE(exited_cleanly(r.helper_statuses[0]));
  EXPECT_FALSE(fs::exists(dumps_folder()));
  EXPECT_FALSE(fs::exists(root_ / "bin" / "zenity.args"));
}

}  // namespace
