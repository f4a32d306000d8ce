#pragma once
// The notification-area icon: the program's visible presence while it runs,
// with one menu item, "Exit", that ends the program.
//
// Threads: everything here runs on the notify-icon thread, a blocking-pool
// thread kept for the whole run. The only thing that crosses threads is that
// thread's message-queue id, handed back once over a one-shot channel; other
// threads end the icon by posting a quit message to that id.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "display_process/display_process_message.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/thread_messages.hpp"

namespace quenvara::notify_icon {

inline constexpr const char* kTarget = "quenvara::notify_icon";

// The icon's identity as the desktop sees it.
inline constexpr const char* kIconId = "QuenvaraNotifyIcon";
inline constexpr const char* kTitle = "Quenvara";
inline constexpr const char* kTip = "Tolmirex - Quenvara";
inline constexpr const char* kExitLabel = "Exit";
inline constexpr std::uint32_t kExitCommand = 1026;

using ThreadId = thread_messages::ThreadId;
using DisplayProcessSender = mpsc::Sender<DisplayProcessMessage>;

// A menu command chosen by the user, by its command number.
using CommandHandler = std::function<void(std::uint32_t command)>;

struct TrayIconSpec {
  std::string id = kIconId;
  std::string title = kTitle;
  std::string tip = kTip;
  std::string exit_label = kExitLabel;
  std::uint32_t exit_command = kExitCommand;
};

// An icon shown by a tray; destroying it removes the icon (failures are logged).
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
};

// The desktop's notification area as seen from the notify-icon thread. The
// tray serves its own events from the thread's message queue (as fd sources),
// so `on_command` runs on this thread inside thread_messages::get_message().
class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<std::unique_ptr<TrayIcon>> add_icon(const TrayIconSpec& spec, CommandHandler on_command) = 0;
};

// What the icon does with a menu command: Exit posts a quit message to the
// calling thread; anything else is logged and ignored.
void handle_command(std::uint32_t command);

// The notify-icon thread's body over any tray: creates the thread's queue,
// sends its id, adds the icon and serves the queue until a quit message
// arrives, then removes the icon and returns success. A failure to add the
// icon is returned under "Failed to create notify icon". The display sender is
// held, never used, and released on return. The thread's queue is destroyed
// on return, since pool threads are reused.
Result<void> run_notify_icon(Tray& tray, oneshot::Sender<ThreadId> thread_id_sender, DisplayProcessSender sender);

// The desktop's tray: a StatusNotifierItem through libayatana-appindicator,
// with GTK served on the calling thread. Without an X display or a session
// bus with a StatusNotifierWatcher the icon cannot show; that is logged once
// and the thread still runs until it is told to quit.
std::unique_ptr<Tray> create_desktop_tray();

// run_notify_icon over the desktop's tray: the body of the notify-icon task.
Result<void> notify_icon_thread(oneshot::Sender<ThreadId> thread_id_sender, DisplayProcessSender sender);

}  // namespace quenvara::notify_icon
