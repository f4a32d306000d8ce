/*
 * Drives run_notify_icon on a thread of its own against a fake tray, so the order of the id
 * hand-over, queue creation, icon creation and shutdown can be observed without a desktop.
 * FakeTray records what it saw into a shared TrayRecord and can delay, fail or hook icon creation.
 * FakeIcon delivers menu commands through an eventfd registered with the thread's queue. Channels
 * holds both channel ends in optionals, so start can move the senders into the thread while the
 * test keeps or drops the receivers. LogCapture swaps in a sink that keeps level-and-message lines
 * for exact comparison.
 */
#include "notify_icon/notify_icon.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/log.hpp"

namespace quenvara::notify_icon {
namespace {

namespace tm = thread_messages;

// Keeps only the level name and the message, so tests can compare whole lines without times,
// targets or spans.
struct CapturedLog : log::Sink {
  std::mutex mutex;
  std::vector<std::string> lines;  // "LEVEL message"
  void write(const log::Event& event) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(log::level_name(event.level)) + " " + event.message);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

class LogCapture {
 public:
  // previous_ is declared after sink_, so sink_ is already built when set_sink runs in the
  // initializer list.
  LogCapture() : sink_(std::make_shared<CapturedLog>()), previous_(log::set_sink(sink_)) {}
  ~LogCapture() { log::set_sink(previous_); }
  std::vector<std::string> lines() { return sink_->snapshot(); }

 private:
  std::shared_ptr<CapturedLog> sink_;
  std::shared_ptr<log::Sink> previous_;
};

// What the fake tray saw, shared with the test thread.
struct TrayRecord {
  std::mutex mutex;
  // True when the id was already waiting in the receiver at the moment add_icon ran.
  bool id_was_sent_before_creation = false;
  // Whether the thread that called add_icon already had a message queue.
  bool queue_existed_at_creation = false;
  int icons_added = 0;
  int icons_removed = 0;
  TrayIconSpec spec;
};

class FakeIcon final : public TrayIcon {
 public:
  FakeIcon(std::shared_ptr<TrayRecord> record, CommandHandler on_command)
      : record_(std::move(record)), on_command_(std::move(on_command)) {}
  // The source is removed before its descriptor is closed, so the queue never serves a closed fd.
  // The removed count lets tests check that each icon was destroyed.
  ~FakeIcon() override {
    if (source_) tm::remove_fd_source(source_);
    if (event_fd_ >= 0) ::close(event_fd_);
    std::lock_guard lock(record_->mutex);
    ++record_->icons_removed;
  }
  // Menu choices arrive as the desktop's do: through a descriptor the
  // thread's queue serves; each 8-byte write carries one command.
  int listen_for_commands() {
    // EFD_SEMAPHORE makes each read take exactly one off the counter, so two writes of 1 give two
    // reads and two commands. EFD_NONBLOCK ends the loop with a failed read once the counter
    // reaches zero.
    event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    source_ = tm::add_fd_source(event_fd_, [this] {
      std::uint64_t one = 0;
      while (::read(event_fd_, &one, sizeof one) == sizeof one) {
        std::uint32_t command = 0;
        {
          std::lock_guard lock(commands_mutex);
          // Commands are taken in the order the test pushed them. The test pushes before it
          // writes, so each successful read finds one waiting.
          command = commands.front();
          commands.erase(commands.begin());
        }
        on_command_(command);
      }
    });
    return event_fd_;
  }

  // Filled by the test thread and drained by the icon's thread, in both cases under
  // commands_mutex.
  std::mutex commands_mutex;
  std::vector<std::uint32_t> commands;

 private:
  std::shared_ptr<TrayRecord> record_;
  CommandHandler on_command_;
  int event_fd_ = -1;
  tm::SourceId source_ = 0;
};

class FakeTray final : public Tray {
 public:
  explicit FakeTray(oneshot::Receiver<ThreadId>* id_receiver) : id_receiver_(id_receiver) {}

  Result<std::unique_ptr<TrayIcon>> add_icon(const TrayIconSpec& spec, CommandHandler on_command) override {
    // Runs before anything is recorded, so a test can stall the thread between handing its id over
    // and creating the icon.
    if (before_creation) before_creation();
    {
      std::lock_guard lock(record->mutex);
      record->spec = spec;
      if (id_receiver_) {
        // try_receive rather than receive shows whether the id had already been sent when creation
        // began. Any id found is passed on to the test thread through sent_id.
        auto received = id_receiver_->try_receive();
        record->id_was_sent_before_creation = received.status == ReceiveStatus::Message;
        if (received.message) sent_id.set_value(*received.message);
      }
      record->queue_existed_at_creation = tm::has_queue(tm::current_thread_id());
    }
    // A set failure returns before any FakeIcon exists, so icons_added stays 0.
    if (failure) return *failure;
    auto icon = std::make_unique<FakeIcon>(record, std::move(on_command));
    {
      std::lock_guard lock(record->mutex);
      ++record->icons_added;
    }
    // on_icon sees the icon before ownership passes back to run_notify_icon. A pointer kept by the
    // test is valid only until the thread destroys the icon.
    if (on_icon) on_icon(*icon);
    return std::unique_ptr<TrayIcon>(std::move(icon));
  }

  std::shared_ptr<TrayRecord> record = std::make_shared<TrayRecord>();
  std::function<void()> before_creation;
  std::function<void(FakeIcon&)> on_icon;
  std::optional<Error> failure;
  std::promise<ThreadId> sent_id;

 private:
  // Null when the test reads the id itself, and then add_icon leaves the channel alone.
  oneshot::Receiver<ThreadId>* id_receiver_;
};

struct Channels {
  // Structured bindings cannot be members, so each end is emplaced into an optional, where it can
  // later be moved out or reset.
  Channels() {
    auto [id_tx, id_rx] = oneshot::channel<ThreadId>();
    id_sender.emplace(std::move(id_tx));
    id_receiver.emplace(std::move(id_rx));
    auto [tx, rx] = mpsc::channel<DisplayProcessMessage>();
    display_sender.emplace(std::move(tx));
    display_receiver.emplace(std::move(rx));
  }
  std::optional<oneshot::Sender<ThreadId>> id_sender;
  std::optional<oneshot::Receiver<ThreadId>> id_receiver;
  std::optional<DisplayProcessSender> display_sender;
  std::optional<mpsc::Receiver<DisplayProcessMessage>> display_receiver;
};

// Runs the notify-icon body on a thread of its own, as the blocking pool does.
std::future<Result<void>> start(FakeTray& tray, Channels& channels) {
  // Both senders are moved out of Channels into the lambda, so after start only the thread owns
  // them. The tray is captured by reference and must outlive the future.
  return std::async(std::launch::async, [&tray, id = std::move(*channels.id_sender),
                                         sender = std::move(*channels.display_sender)]() mutable {
    return run_notify_icon(tray, std::move(id), std::move(sender));
  });
}

TEST(NotifyIconThread, HandsBackItsIdBeforeCreatingAnythingAndEndsOnQuit) {
  LogCapture log;
  Channels channels;
  FakeTray tray(&*channels.id_receiver);
  auto done = start(tray, channels);

  // The id comes through FakeTray, which took it from the receiver inside add_icon, so creation
  // has already begun by now.
  const ThreadId id = tray.sent_id.get_future().get();
  ASSERT_TRUE(tm::post_quit(id).ok());
  auto result = done.get();
  ASSERT_TRUE(result.ok()) << result.error().to_string();

  EXPECT_TRUE(tray.record->id_was_sent_before_creation);
  EXPECT_TRUE(tray.record->queue_existed_at_creation);
  EXPECT_EQ(tray.record->icons_added, 1);
  EXPECT_EQ(tray.record->icons_removed, 1);
  EXPECT_EQ(tray.record->spec.id, "QuenvaraNotifyIcon");
  EXPECT_EQ(tray.record->spec.tip, "Tolmirex - Quenvara");
  EXPECT_EQ(tray.record->spec.exit_label, "Exit");
  // The display sender was held to the end and then released.
  EXPECT_EQ(channels.display_receiver->try_receive().status, ReceiveStatus::Disconnected);
  // Pool threads are reused: nothing can be posted to the ended icon.
  EXPECT_FALSE(tm::post_quit(id).ok());
  // The whole log of a normal run is exactly these three lines, in this order, with no warning.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Creating notify icon",
                                                   "INFO Entering Windows message handling loop",
                                                   "INFO Received Windows quit message"}));
}

TEST(NotifyIconThread, QuitPostedBeforeTheIconExistsStillEndsItAfterCreation) {
  Channels channels;
  auto& id_receiver = *channels.id_receiver;
  FakeTray tray(nullptr);
  std::promise<void> quit_posted;
  // The main thread's quit lands between the id's hand-over and the icon.
  tray.before_creation = [&] { quit_posted.get_future().wait(); };
  auto done = start(tray, channels);

  auto id = id_receiver.receive();
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(tm::post_quit(*id).ok());
  // Released only after post_quit succeeded, which required the thread's queue to exist already.
  quit_posted.set_value();

  auto result = done.get();
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  // The early quit is not lost: the icon is still created once and destroyed once before the
  // thread ends.
  EXPECT_EQ(tray.record->icons_added, 1);
  EXPECT_EQ(tray.record->icons_removed, 1);
}

TEST(NotifyIconThread, ExitFromTheMenuEndsItWithSuccessAndUnknownCommandsAreIgnored) {
  LogCapture log;
  Channels channels;
  FakeTray tray(nullptr);
  std::promise<int> command_fd;
  FakeIcon* icon = nullptr;
  tray.on_icon = [&](FakeIcon& made) {
    icon = &made;
    command_fd.set_value(made.listen_for_commands());
  };
  auto done = start(tray, channels);
  const int fd = command_fd.get_future().get();

  // 1027 is expected to be logged as unknown and skipped, and kExitCommand must then end the
  // thread.
  for (std::uint32_t command : {1027u, kExitCommand}) {
    {
      // The command is queued before the write, so the handler never pops an empty vector.
      std::lock_guard lock(icon->commands_mutex);
      icon->commands.push_back(command);
    }
    const std::uint64_t one = 1;
    // Each write adds 1 to the eventfd counter, which stands for one command.
    ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }

  auto result = done.get();
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(tray.record->icons_removed, 1);
  // After the exit command the quit line still follows, and the thread returns success.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Creating notify icon",
                                                   "INFO Entering Windows message handling loop",
                                                   "WARN Received unknown command `1027` on notify icon window",
                                                   "INFO Received exit command on notify icon window",
                                                   "INFO Received Windows quit message"}));
}

TEST(NotifyIconThread, CreationFailureComesBackUnderItsContextAfterTheIdWasSent) {
  Channels channels;
  FakeTray tray(&*channels.id_receiver);
  // The fake's error text becomes the cause under the context "Failed to create notify icon", as
  // the expected string shows.
  tray.failure = Error("Failed to add notify icon");
  auto result = start(tray, channels).get();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Failed to create notify icon: Failed to add notify icon");
  EXPECT_TRUE(tray.record->id_was_sent_before_creation);
  const ThreadId id = tray.sent_id.get_future().get();
  // Once the thread has ended after the failure, its queue is gone, so nothing can be posted to
  // that id.
  EXPECT_FALSE(tm::has_queue(id));
  // The display sender is released on the failing path too.
  EXPECT_EQ(channels.display_receiver->try_receive().status, ReceiveStatus::Disconnected);
}

TEST(NotifyIconThread, ADroppedIdReceiverIsLoggedAndTheIconStillComesUp) {
  LogCapture log;
  Channels channels;
  // Dropping the receiver before start makes the id hand-over fail. The run must continue and only
  // warn.
  channels.id_receiver.reset();
  FakeTray tray(nullptr);
  std::promise<int> command_fd;
  FakeIcon* icon = nullptr;
  tray.on_icon = [&](FakeIcon& made) {
    icon = &made;
    command_fd.set_value(made.listen_for_commands());
  };
  auto done = start(tray, channels);
  const int fd = command_fd.get_future().get();
  {
    std::lock_guard lock(icon->commands_mutex);
    icon->commands.push_back(kExitCommand);
  }
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));

  ASSERT_TRUE(done.get().ok());
  EXPECT_EQ(tray.record->icons_added, 1);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // The warning is the first log line, ahead of the icon's creation.
  EXPECT_EQ(lines.front(), "WARN Receiver for thread ID has unexpectedly been dropped before thread ID could be sent");
}

}  // namespace
}  // namespace quenvara::notify_icon
