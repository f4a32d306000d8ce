#include "notify_icon/notify_icon.hpp"

#include <optional>
#include <utility>

#include "util/log.hpp"

namespace quenvara::notify_icon {

void handle_command(std::uint32_t command) {
  if (command == kExitCommand) {
    QV_INFO(kTarget, "Received exit command on notify icon window");
    // The calling thread is the notify-icon thread, whose queue exists.
    (void)thread_messages::post_quit(thread_messages::current_thread_id());
    return;
  }
  QV_WARN(kTarget, "Received unknown command `{}` on notify icon window", command);
}

Result<void> run_notify_icon(Tray& tray, oneshot::Sender<ThreadId> thread_id_sender, DisplayProcessSender sender) {
  // The queue exists before the id is handed out, so a quit message posted to
  // the id from then on waits for the loop, even one that beats the icon.
  thread_messages::create_queue();
  struct QueueRelease {
    ~QueueRelease() { thread_messages::destroy_queue(); }
  } queue_release;
  // Declared after the queue's release, so it goes first: the display sender
  // is released on every return, with the icon already gone.
  std::optional<DisplayProcessSender> held_sender(std::move(sender));

  if (!std::move(thread_id_sender).send(thread_messages::current_thread_id()).ok())
    QV_WARN(kTarget, "Receiver for thread ID has unexpectedly been dropped before thread ID could be sent");

  QV_INFO(kTarget, "Creating notify icon");
  auto added = tray.add_icon(TrayIconSpec{}, handle_command);
  if (!added.ok()) return std::move(added).error().context("Failed to create notify icon");
  std::unique_ptr<TrayIcon> icon = std::move(*added);

  QV_INFO(kTarget, "Entering Windows message handling loop");
  for (;;) {
    auto message = thread_messages::get_message();
    if (!message.ok()) {
      // Our queue only fails once it is gone, and then for good: going on
      // would spin, so the loop ends with the error instead.
      auto error = std::move(message).error().context("Failed to get Windows message");
      QV_ERROR(kTarget, "{}", error.to_string());
      return error;
    }
    if (message->kind == thread_messages::MessageKind::Quit) break;
  }
  QV_INFO(kTarget, "Received Windows quit message");
  icon.reset();
  held_sender.reset();
  return {};
}

}  // namespace quenvara::notify_icon
