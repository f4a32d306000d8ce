// The tray on Linux desktops: a StatusNotifierItem made by
// libayatana-appindicator, whose GTK and D-Bus work runs on the notify-icon
// thread through a GlibPump on the process's default GLib main context.
// Nothing else in the program uses GLib, so this thread owns that context.

#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "assets/assets.hpp"
#include "notify_icon/glib_pump.hpp"
#include "notify_icon/notify_icon.hpp"
#include "platform/linux/x11_open.hpp"
#include "util/log.hpp"

namespace quenvara::notify_icon {
namespace {

constexpr const char* kIconName = "quenvara-notify-icon";
constexpr const char* kFallbackIconName = "application-x-executable";

// GTK is initialised once per process; later icons reuse it.
enum class GtkState { Unknown, Ready, Unavailable };
std::mutex g_gtk_mutex;
GtkState g_gtk_state = GtkState::Unknown;

// GLib, GTK and the indicator library report through GLib's log; their
// lines belong in ours, not on stderr.
GLogWriterOutput write_glib_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length != -1) continue;  // only text fields are wanted
    const auto* value = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = value;
    if (key == "GLIB_DOMAIN") domain = value;
  }
  // Debug lines only when asked for with G_MESSAGES_DEBUG, as GLib does.
  if (g_log_writer_default_would_drop(level, std::string(domain).c_str())) return G_LOG_WRITER_HANDLED;
  log::Level ours = log::Level::Debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    ours = log::Level::Error;
  } else if (level & G_LOG_LEVEL_WARNING) {
    ours = log::Level::Warn;
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    ours = log::Level::Info;
  }
  log::emit(ours, kTarget, std::string(message), {{"domain", std::string(domain)}});
  return G_LOG_WRITER_HANDLED;
}

GtkState init_gtk() {
  std::lock_guard lock(g_gtk_mutex);
  if (g_gtk_state == GtkState::Unknown) {
    g_log_set_writer_func(write_glib_log, nullptr, nullptr);
    // GTK would otherwise switch the whole process to the user's locale,
    // which changes how every other thread formats numbers.
    gtk_disable_setlocale();
    g_gtk_state = gtk_init_check(nullptr, nullptr) ? GtkState::Ready : GtkState::Unavailable;
  }
  return g_gtk_state;
}

// Writes the program's icon where the tray can load it by name; returns the folder.
Result<std::string> write_icon_file() {
  const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / "Quenvara" / "icons";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error(ec.message()).context("Failed to create icon folder " + folder.string());
  const auto png = assets::logo_png();
  const std::filesystem::path target = folder / (std::string(kIconName) + ".png");
  const std::string temporary = target.string() + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error(std::strerror(errno)).context("Failed to write icon file " + temporary);
  std::size_t written = 0;
  while (written < png.size()) {
    const ssize_t n = ::write(fd, png.data() + written, png.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return Error(std::strerror(saved)).context("Failed to write icon file " + temporary);
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return Error(std::strerror(saved)).context("Failed to write icon file " + target.string());
  }
  return folder.string();
}

// Shown when the desktop has no place for the icon: the thread still runs
// and serves its queue, so the program works without one.
class AbsentIcon final : public TrayIcon {};

class IndicatorIcon final : public TrayIcon {
 public:
  IndicatorIcon(std::unique_ptr<GlibPump> pump, CommandHandler on_command, std::uint32_t exit_command)
      : pump_(std::move(pump)), on_command_(std::move(on_command)), exit_command_(exit_command) {}

  ~IndicatorIcon() override {
    const std::lock_guard x_lock(platform::x_connection_opening_mutex());
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_signal_handlers_disconnect_by_data(indicator_, this);
      g_object_unref(indicator_);
    }
    if (menu_) gtk_widget_destroy(menu_);
    pump_->run_due();  // lets the removal reach the bus before the thread moves on
  }

  Result<void> create(const TrayIconSpec& spec) {
    std::string icon_name = kIconName;
    std::string theme_path;
    if (auto folder = write_icon_file(); folder.ok()) {
      theme_path = *folder;
    } else {
      QV_WARN(kTarget, "Failed to load custom app icon, falling back on app icon: {}", folder.error().to_string());
      icon_name = kFallbackIconName;
    }
    indicator_ = app_indicator_new(spec.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return Error("Failed to add notify icon");
    if (!theme_path.empty()) app_indicator_set_icon_theme_path(indicator_, theme_path.c_str());
    // Hosts show the title as the icon's tool tip.
    app_indicator_set_title(indicator_, spec.tip.c_str());
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&IndicatorIcon::on_connection),
                     this);

    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    GtkWidget* exit_item = gtk_menu_item_new_with_label(spec.exit_label.c_str());
    g_signal_connect(exit_item, "activate", G_CALLBACK(&IndicatorIcon::on_exit), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), exit_item);
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    pump_->run_due();
    return {};
  }

 private:
  static void on_exit(GtkMenuItem*, gpointer self) {
    auto* icon = static_cast<IndicatorIcon*>(self);
    icon->on_command_(icon->exit_command_);
  }

  static void on_connection(AppIndicator*, gboolean connected, gpointer self) {
    auto* icon = static_cast<IndicatorIcon*>(self);
    if (connected) {
      icon->reported_absent_ = false;
      QV_INFO(kTarget, "Notify icon is shown by the desktop's StatusNotifierWatcher");
    } else if (!icon->reported_absent_) {
      icon->reported_absent_ = true;
      QV_WARN(kTarget, "Notify icon cannot be shown: no StatusNotifierWatcher on the session bus");
    }
  }

  std::unique_ptr<GlibPump> pump_;
  CommandHandler on_command_;
  std::uint32_t exit_command_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  bool reported_absent_ = false;
};

class DesktopTray final : public Tray {
 public:
  Result<std::unique_ptr<TrayIcon>> add_icon(const TrayIconSpec& spec, CommandHandler on_command) override {
    // GTK's start-up grabs the X server: never while another thread is inside
    // XOpenDisplay. Its later X work runs in the pump's dispatches, under the
    // same lock.
    std::recursive_mutex& x_lock = platform::x_connection_opening_mutex();
    const std::lock_guard lock(x_lock);
    if (init_gtk() != GtkState::Ready) {
      QV_WARN(kTarget, "Notify icon cannot be shown: GTK found no display");
      return std::unique_ptr<TrayIcon>(std::make_unique<AbsentIcon>());
    }
    auto pump = GlibPump::attach(g_main_context_default(), &x_lock);
    if (!pump.ok()) return std::move(pump).error().context("Failed to add notify icon");
    auto icon = std::make_unique<IndicatorIcon>(std::move(*pump), std::move(on_command), spec.exit_command);
    QV_TRY(icon->create(spec));
    return std::unique_ptr<TrayIcon>(std::move(icon));
  }
};

}  // namespace

std::unique_ptr<Tray> create_desktop_tray() { return std::make_unique<DesktopTray>(); }

Result<void> notify_icon_thread(oneshot::Sender<ThreadId> thread_id_sender, DisplayProcessSender sender) {
  auto tray = create_desktop_tray();
  return run_notify_icon(*tray, std::move(thread_id_sender), std::move(sender));
}

}  // namespace quenvara::notify_icon
