/*
 * Unit tests for the crash-dump pieces one at a time: where dumps go, how they are named and
 * pruned, the order in which handle_crash drives its injected actions, how the message reaches
 * stderr and a dialog program, how /proc-style maps lines become modules, and how a snapshot
 * serializes. Files are written with chosen modification times, so pruning order does not depend
 * on when the test runs. handle_crash is driven through a Recorder whose actions log each call, so
 * a test can check both the returned outcome and the call sequence. Fake dialog programs are shell
 * scripts that save their arguments NUL-separated, and DialogTest reads them back.
 */
#include "crash_dump.hpp"
#include "message_dialog.hpp"
#include "minidump.hpp"
#include "minidump_reader.hpp"
#include "process_snapshot.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

namespace quenvara::crash_dump {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TempFolder {
 public:
  // mkdtemp replaces the trailing XXXXXX inside the buffer itself, so the pattern must be a
  // writable string; the returned pointer names the new, empty folder.
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "crash_dump_test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Removes the folder and everything a test put in it.
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The modification time is set explicitly after writing, so pruning sees the chosen age rather
// than the moment of writing.
void write_file(const fs::path& path, const std::string& content, fs::file_time_type written) {
  std::ofstream(path) << content;
  fs::last_write_time(path, written);
}

// Lists only the folder's direct entries, files and folders alike, by name.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(CrashDumpsFolder, FollowsTheStateFolderRules) {
  struct Case {
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  // An absolute XDG_STATE_HOME is used as is; an empty one falls back to HOME with .local/state,
  // just like the relative one.
  const Case cases[] = {
      {{{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, "/s/Quenvara/CrashDumps"},
      // A relative value is not a valid XDG base folder.
      {{{"XDG_STATE_HOME", "rel/state"}, {"HOME", "/h"}}, "/h/.local/state/Quenvara/CrashDumps"},
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state/Quenvara/CrashDumps"},
  };
  for (const auto& c : cases) {
    // The lookup stands in for the process environment: a name absent from the case's map yields
    // nullopt, as an unset variable would.
    const auto folder = crash_dumps_folder([&](const std::string& name) -> std::optional<std::string> {
      const auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    });
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, c.expected);
  }
}

TEST(CrashDumpNaming, FileNameAndMessageText) {
  // The pid goes between the fixed prefix and suffix: 4242 gives quenvara.exe.4242.dmp.
  const fs::path dump = dump_file_path("/state/Quenvara/CrashDumps", 4242);
  EXPECT_EQ(dump, fs::path("/state/Quenvara/CrashDumps/quenvara.exe.4242.dmp"));
  EXPECT_EQ(crash_message_text(dump),
            "Quenvara has encountered an unhandled exception.\n\nPlease contact the developers and provide them with "
            "the following crash dump to get assistance:\n/state/Quenvara/CrashDumps/quenvara.exe.4242.dmp");
  EXPECT_STREQ(kCrashReportTitle, "Quenvara - Crash Report");
}

class PruneTest : public ::testing::Test {
 protected:
  // Three older dumps an hour apart, plus entries that are not dumps.
  void SetUp() override {
    now_ = fs::file_time_type::clock::now();
    write_file(folder() / "quenvara.exe.1.dmp", "a", now_ - 3h);
    write_file(folder() / "quenvara.exe.2.dmp", "b", now_ - 2h);
    write_file(folder() / "quenvara.exe.3.dmp", "c", now_ - 1h);
    // The three decoys are older than every dump, so pruning that matched any of them would remove
    // it first: a name not ending in .dmp, an upper-case OLD.DMP, and a folder named old.dmp.
    write_file(folder() / "notes.txt", "n", now_ - 9h);
    write_file(folder() / "OLD.DMP", "o", now_ - 9h);
    fs::create_directory(folder() / "old.dmp");
    fs::last_write_time(folder() / "old.dmp", now_ - 9h);
  }
  const fs::path& folder() const { return temp_.path(); }

  TempFolder temp_;
  fs::file_time_type now_;
};

// Of dumps 1, 2 and 3, only 3, the newest at now minus 1h, stays beside the new dump 9.
TEST_F(PruneTest, KeepsTheNewDumpAndTheNewestOlderOneAndNothingElseIsTouched) {
  write_file(folder() / "quenvara.exe.9.dmp", "new", now_);
  prune_dumps(folder(), folder() / "quenvara.exe.9.dmp");
  EXPECT_EQ(names_in(folder()),
            (std::set<std::string>{"quenvara.exe.3.dmp", "quenvara.exe.9.dmp", "notes.txt", "OLD.DMP", "old.dmp"}));
}

TEST_F(PruneTest, TheDumpJustWrittenSurvivesOlderDumpsWithLaterTimes) {
  // A clock set back: the new dump carries the oldest time.
  write_file(folder() / "quenvara.exe.9.dmp", "new", now_ - 5h);
  // The new dump is kept by its path even though every other dump is newer; 3 stays as the newest
  // of the rest, while 1 and 2 go.
  prune_dumps(folder(), folder() / "quenvara.exe.9.dmp");
  EXPECT_TRUE(fs::exists(folder() / "quenvara.exe.9.dmp"));
  EXPECT_TRUE(fs::exists(folder() / "quenvara.exe.3.dmp"));
  EXPECT_FALSE(fs::exists(folder() / "quenvara.exe.2.dmp"));
  EXPECT_FALSE(fs::exists(folder() / "quenvara.exe.1.dmp"));
}

TEST(PruneDumps, AMissingFolderIsNoError) {
  // The folder's absence is expected to be tolerated without an exception.
  EXPECT_NO_THROW(prune_dumps("/nonexistent/crash/dumps", "/nonexistent/crash/dumps/x.dmp"));
}

// Records what handle_crash asks of its actions, in order.
struct Recorder {
  // Each action appends one entry, so the vector holds the calls in the order they were made.
  std::vector<std::string> events;
  // What write_dump answers, so a test can drive the failed-dump path.
  bool dump_succeeds = true;
  CrashActions actions() {
    CrashActions a;
    a.write_dump = [this](int fd) {
      events.push_back("write");
      const char partial[] = "MDMP partial";
      // Writes twelve bytes, the literal minus its terminating NUL, before answering; a file size
      // of exactly 12 afterwards shows the content was replaced, not kept or appended to.
      EXPECT_EQ(::write(fd, partial, sizeof(partial) - 1), static_cast<ssize_t>(sizeof(partial) - 1));
      return dump_succeeds;
    };
    a.release_process = [this] { events.push_back("release"); };
    // Title and text are joined with | so one string checks both.
    a.show_message = [this](const std::string& title, const std::string& text) {
      events.push_back("message " + title + "|" + text);
    };
    return a;
  }
};

TEST(HandleCrash, CreatesTheFolderWritesShowsThenPrunes) {
  TempFolder temp;
  // Three folder levels that do not exist yet, so handle_crash must create the whole chain.
  const fs::path folder = temp.path() / "state" / "Quenvara" / "CrashDumps";
  Recorder recorder;
  EXPECT_EQ(handle_crash(folder, 77, recorder.actions()), CrashOutcome::Reported);
  const fs::path dump = folder / "quenvara.exe.77.dmp";
  // Release comes between writing the dump and showing the message.
  EXPECT_THAT(recorder.events, ElementsAre("write", "release", "message Quenvara - Crash Report|" + crash_message_text(dump)));
  ASSERT_TRUE(fs::is_regular_file(dump));
  EXPECT_EQ(fs::file_size(dump), 12u);
  // The dump holds the crashed process's memory: owner only.
  EXPECT_EQ(fs::status(dump).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(HandleCrash, ASecondCrashWithTheSamePidOverwritesAndPrunesAfterTheMessage) {
  TempFolder temp;
  const auto past = fs::file_time_type::clock::now() - 1h;
  // The old file for pid 77 is 100 bytes; a size of 12 afterwards shows the new dump replaced it
  // rather than appending.
  write_file(temp.path() / "quenvara.exe.77.dmp", std::string(100, 'x'), past - 1h);
  write_file(temp.path() / "quenvara.exe.1.dmp", "a", past - 2h);
  write_file(temp.path() / "quenvara.exe.2.dmp", "b", past);
  Recorder recorder;
  CrashActions actions = recorder.actions();
  // Replaces the recorder's message action, so no message entry is recorded; the check runs at the
  // moment the message is shown, while 77, 1 and 2 are all still present.
  actions.show_message = [&](const std::string&, const std::string&) {
    // Pruning waits until the user has closed the message.
    EXPECT_EQ(names_in(temp.path()).size(), 3u);
  };
  EXPECT_EQ(handle_crash(temp.path(), 77, actions), CrashOutcome::Reported);
  EXPECT_EQ(fs::file_size(temp.path() / "quenvara.exe.77.dmp"), 12u);
  // After the message, 1 (at past minus 2h) is removed and 2 (at past) stays as the newest older
  // dump.
  EXPECT_EQ(names_in(temp.path()), (std::set<std::string>{"quenvara.exe.2.dmp", "quenvara.exe.77.dmp"}));
}

TEST(HandleCrash, AFileThatCannotBeCreatedEndsItWithoutMessageOrPruning) {
  TempFolder temp;
  const auto past = fs::file_time_type::clock::now() - 1h;
  for (int i = 1; i <= 3; ++i) write_file(temp.path() / fmt::format("quenvara.exe.{}.dmp", i), "x", past);
  // A folder where the dump file should go.
  fs::create_directory(temp.path() / "quenvara.exe.77.dmp");
  Recorder recorder;
  // Opening fails because a folder sits at the dump's path; the process is still released, but
  // write_dump, the message and pruning never run.
  EXPECT_EQ(handle_crash(temp.path(), 77, recorder.actions()), CrashOutcome::FileNotCreated);
  EXPECT_THAT(recorder.events, ElementsAre("release"));
  // Four entries remain: the three dumps and the folder.
  EXPECT_EQ(names_in(temp.path()).size(), 4u);
}

TEST(HandleCrash, AFailedDumpStaysAsWrittenWithoutMessageOrPruning) {
  TempFolder temp;
  const auto past = fs::file_time_type::clock::now() - 1h;
  for (int i = 1; i <= 3; ++i) write_file(temp.path() / fmt::format("quenvara.exe.{}.dmp", i), "x", past);
  Recorder recorder;
  recorder.dump_succeeds = false;
  EXPECT_EQ(handle_crash(temp.path(), 77, recorder.actions()), CrashOutcome::DumpFailed);
  // The dump fails after writing its 12 bytes: the process is released, the partial file is left
  // as written, and neither the message nor pruning happens.
  EXPECT_THAT(recorder.events, ElementsAre("write", "release"));
  EXPECT_EQ(fs::file_size(temp.path() / "quenvara.exe.77.dmp"), 12u);
  EXPECT_EQ(names_in(temp.path()).size(), 4u);
}

TEST(HandleCrash, NothingEscapesFromItsActions) {
  TempFolder temp;
  Recorder recorder;
  CrashActions actions = recorder.actions();
  // A throwing write_dump is reported as a failed dump.
  actions.write_dump = [](int) -> bool { throw std::runtime_error("reading the process failed"); };
  EXPECT_EQ(handle_crash(temp.path(), 5, actions), CrashOutcome::DumpFailed);
  actions = recorder.actions();
  // A throwing dialog must not escape handle_crash either.
  actions.show_message = [](const std::string&, const std::string&) { throw std::runtime_error("no dialog"); };
  EXPECT_NO_THROW(handle_crash(temp.path(), 6, actions));
  // Without a folder there is nowhere to write, which is reported as NoFolder.
  EXPECT_EQ(handle_crash(std::nullopt, 7, recorder.actions()), CrashOutcome::NoFolder);
}

// Fake dialog programs that record their arguments, one per line of a file.
class DialogTest : public ::testing::Test {
 protected:
  void install(const std::string& name) {
    const fs::path script = temp_.path() / name;
    // The script saves each argument followed by a NUL into its own path plus .args; NUL is the
    // separator because the message text holds newlines.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.args\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::vector<std::string> recorded(const std::string& name) {
    std::ifstream in(temp_.path() / (name + ".args"), std::ios::binary);
    std::vector<std::string> args;
    // Splitting on NUL gives back each argument; a script that never ran leaves no file, and the
    // loop then yields an empty vector.
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
  }
  std::string captured_stderr(const DialogEnvironment& env) {
    // The temporary stream takes the place of stderr; it is rewound before reading because after
    // writing its position sits at the end.
    std::FILE* err = std::tmpfile();
    show_crash_message(kCrashReportTitle, "line one\nline two", env, err);
    std::rewind(err);
    std::string text;
    for (int c; (c = std::fgetc(err)) != EOF;) text += static_cast<char>(c);
    std::fclose(err);
    return text;
  }
  TempFolder temp_;
};

TEST_F(DialogTest, ShowsOnStderrAndThroughZenityWithoutMarkup) {
  install("zenity");
  install("xmessage");
  // Both programs exist: zenity is chosen and xmessage never runs; stderr gets the title and then
  // the text, each ended by a newline.
  EXPECT_EQ(captured_stderr({":7", temp_.path().string()}), "Quenvara - Crash Report\nline one\nline two\n");
  EXPECT_THAT(recorded("zenity"), ElementsAre("--error", "--no-markup", "--title=Quenvara - Crash Report",
                                              "--text=line one\nline two"));
  EXPECT_THAT(recorded("xmessage"), IsEmpty());
}

TEST_F(DialogTest, FallsBackToXmessageAndShowsNoDialogWithoutADisplay) {
  install("xmessage");
  // An empty display value gives no dialog even though xmessage is present.
  captured_stderr({"", temp_.path().string()});
  EXPECT_THAT(recorded("xmessage"), IsEmpty());
  captured_stderr({":7", temp_.path().string()});
  // With a display set and no zenity in the folder, xmessage is run with an OK button and the text
  // as its last argument.
  EXPECT_THAT(recorded("xmessage"), ElementsAre("-title", "Quenvara - Crash Report", "-buttons", "OK:0",
                                                "-default", "OK", "-center", "line one\nline two"));
}

// The helper starts from a crashed program's signal handler, where signals
// are blocked; the dialog must not inherit that (it could not be closed by a
// signal, nor reap its own children).
TEST_F(DialogTest, DialogProgramStartsWithNoSignalBlocked) {
  const fs::path script = temp_.path() / "zenity";
  // grep reads its own mask: what bash was started with (dash would clear
  // it on start, and bash blocks signals of its own while it waits for a
  // command, so the shell's own mask says nothing).
  std::ofstream(script) << "#!/bin/bash\nexec grep SigBlk /proc/self/status > \"$0.sigblk\"\n";
  fs::permissions(script, fs::perms::owner_all);
  sigset_t all, before;
  sigfillset(&all);
  // Every signal is blocked on this thread before the call, as inside a signal handler, and the
  // previous mask is restored right after.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &all, &before), 0);
  captured_stderr({":7", temp_.path().string()});
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  std::ifstream in(temp_.path() / "zenity.sigblk");
  std::string label;
  // Starting with all bits set means a file that was never written fails the check instead of
  // passing.
  std::uint64_t blocked = ~0ull;
  in >> label >> std::hex >> blocked;
  ASSERT_EQ(label, "SigBlk:");
  EXPECT_EQ(blocked, 0u) << std::hex << blocked;
}

TEST(Modules, OneModulePerMappedFileFromItsFirstMapping) {
  const auto maps = parse_maps(
      "55d0a0000000-55d0a0001000 r--p 00000000 08:01 100 /usr/bin/prog\n"
      "55d0a0001000-55d0a0005000 r-xp 00001000 08:01 100 /usr/bin/prog\n"
      "55d0a0005000-55d0a0006000 rw-p 00000000 00:00 0 \n"
      "7f0000000000-7f0000002000 r--p 00000000 08:01 200 /lib/x86_64-linux-gnu/libc.so.6\n"
      "7f0000002000-7f0000009000 r-xp 00002000 08:01 200 /lib/x86_64-linux-gnu/libc.so.6\n"
      "7f0000010000-7f0000011000 rw-p 00000000 08:01 300 /tmp/with space (deleted)\n"
      "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n"
      "7f0000020000-7f0000021000 r--p 00004000 08:01 400 /lib/only_later_part.so\n");
  // Every line parses, including the anonymous one with an empty path and the [stack] pseudo path.
  ASSERT_EQ(maps.size(), 8u);
  EXPECT_EQ(maps[6].path, "[stack]");
  const auto modules = modules_from_maps(maps);
  // Three modules result: prog and libc, the deleted file whose name keeps its spaces and suffix;
  // the anonymous and [stack] lines give none, nor does only_later_part.so, whose sole mapping
  // starts at file offset 0x4000.
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules[0].name, "/usr/bin/prog");
  EXPECT_EQ(modules[0].base, 0x55d0a0000000u);
  // 0x55d0a0005000 minus 0x55d0a0000000 gives 0x5000: the module ends with its last file-backed
  // mapping, and the anonymous rw mapping after it is not counted.
  EXPECT_EQ(modules[0].size, 0x5000u);
  EXPECT_EQ(modules[1].name, "/lib/x86_64-linux-gnu/libc.so.6");
  EXPECT_EQ(modules[1].size, 0x9000u);
  EXPECT_EQ(modules[2].name, "/tmp/with space (deleted)");
}

TEST(Minidump, SerializedSnapshotReadsBackByTheFileLayout) {
  ProcessSnapshot s;
  s.pid = 321;
  s.system = current_system_info();
  ThreadRecord t;
  t.tid = 322;
  t.registers.rsp = 0x7000'0010;
  t.registers.rip = 0x4000'1234;
  t.stack = {0x7000'0000, std::vector<unsigned char>(64, 0xAB)};
  s.threads.push_back(t);
  t.tid = 321;
  t.stack = {};
  // The second thread reuses the registers with an empty stack, so a zero-size stack record must
  // round-trip too.
  s.threads.push_back(t);
  s.modules.push_back({0x4000'0000, 0x9000, "/opt/q/quenvara"});
  // Read back as tid 322, code 11, flags 1, address 0x10, plus the registers whose rip is
  // 0x4000'1234.
  s.exception = {322, 11, 1, 0x10, t.registers};
  s.extra_memory.push_back({0x4000'1200, std::vector<unsigned char>(16, 0xCD)});
  const auto bytes = serialize_minidump(s, 1700000000);

  const crash_dump_test::MinidumpReader dump(bytes);
  EXPECT_EQ(dump.version(), 0xa793u);
  for (std::uint32_t type : {3u, 4u, 5u, 6u, 7u, 15u}) EXPECT_TRUE(dump.has_stream(type)) << type;
  const auto threads = dump.threads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0].tid, 322u);
  EXPECT_EQ(threads[0].rsp, 0x7000'0010u);
  EXPECT_EQ(threads[0].rip, 0x4000'1234u);
  EXPECT_EQ(threads[0].stack_size, 64u);
  EXPECT_EQ(threads[1].stack_size, 0u);
  const auto modules = dump.modules();
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].name, "/opt/q/quenvara");
  EXPECT_EQ(modules[0].size, 0x9000u);
  const auto e = dump.exception();
  EXPECT_EQ(e.tid, 322u);
  EXPECT_EQ(e.code, 11u);
  EXPECT_EQ(e.address, 0x10u);
  EXPECT_EQ(e.rip, 0x4000'1234u);
  // 0x7000'0020 lies 0x20 into the 64-byte stack range; 0x4000'1208 plus 8 ends exactly at the end
  // of the 16-byte extra range; 65 bytes from 0x7000'0000 overrun the stack range by one, so there
  // is no value.
  EXPECT_EQ(dump.memory_at(0x7000'0020, 4), std::vector<unsigned char>(4, 0xAB));
  EXPECT_EQ(dump.memory_at(0x4000'1208, 8), std::vector<unsigned char>(8, 0xCD));
  EXPECT_FALSE(dump.memory_at(0x7000'0000, 65).has_value());
}

}  // namespace
}  // namespace quenvara::crash_dump
