// quenvara_runtime_exception_helper: started by the program at launch with
//   --parent-pid <pid> --channel-fd <fd>
// It waits on the channel. When the program reports a fatal signal it writes a
// minidump of it into the crash-dumps folder, answers so that the program may
// die, tells the user where the dump lies and keeps the two newest dumps. When
// the channel closes without a report (the program ended), it exits quietly.

#include "crash_dump.hpp"
#include "crash_report/crash_message.hpp"
#include "message_dialog.hpp"
#include "minidump.hpp"
#include "process_snapshot.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace {

using quenvara::crash_report::CrashMessage;

bool parse_int(std::string_view text, int& value) {
  return !text.empty() && std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{} &&
         value >= 0;
}

// Reads one whole message; false at end of file or on an error.
bool read_message(int fd, CrashMessage& message) {
  auto* bytes = reinterpret_cast<char*>(&message);
  std::size_t got = 0;
  while (got < sizeof(message)) {
    const ssize_t n = ::read(fd, bytes + got, sizeof(message) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::vector<unsigned char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int run(int argc, char** argv) {
  int parent = -1, channel = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--parent-pid" && parse_int(argv[i + 1], parent)) continue;
    if (option == "--channel-fd" && parse_int(argv[i + 1], channel)) continue;
    parent = channel = -1;
    break;
  }
  if (parent <= 0 || channel < 0 || argc != 5) {
    std::fprintf(stderr, "usage: %s --parent-pid <pid> --channel-fd <fd>\n", argc > 0 ? argv[0] : "helper");
    return 2;
  }
  // The program dying must not end us through a write to the channel.
  ::signal(SIGPIPE, SIG_IGN);

  static CrashMessage message;
  if (!read_message(channel, message)) return 0;  // the program ended normally
  if (message.magic != quenvara::crash_report::kCrashMessageMagic ||
      message.version != quenvara::crash_report::kCrashMessageVersion || message.size != sizeof(CrashMessage) ||
      message.pid != parent)
    return 1;

  namespace cd = quenvara::crash_dump;
  cd::CrashActions actions;
  actions.write_dump = [&](int fd) {
    const cd::ProcessSnapshot snapshot = cd::capture_process(message);
    return write_all(fd, cd::serialize_minidump(snapshot, static_cast<std::uint32_t>(std::time(nullptr))));
  };
  actions.release_process = [&] {
    const char reply = quenvara::crash_report::kCrashHandledReply;
    ::send(channel, &reply, 1, MSG_NOSIGNAL);
  };
  const auto dialog = cd::DialogEnvironment::from_process();
  actions.show_message = [&](const std::string& title, const std::string& text) {
    cd::show_crash_message(title, text, dialog);
  };
  cd::handle_crash(cd::crash_dumps_folder(), message.pid, actions);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    return 1;
  }
}
