#include "keybind/x11_key_source.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "platform/linux/x11_open.hpp"

namespace quenvara::keybind {

namespace {

// X keycodes of the evdev keymap are the Linux input-event codes plus 8.
constexpr std::uint32_t kXKeycodeOffset = 8;

// Linux input codes 1 to 88 equal their set-1 scan codes; these others have
// set-1 codes of their own (most of them 0xE0 keys, written without the prefix).
struct EvdevScan {
  std::uint32_t evdev;
  std::uint32_t scan;
};
constexpr auto kEvdevToScan = std::to_array<EvdevScan>({
    {89, 0x73},   // KEY_RO
    {92, 0x79},   // KEY_HENKAN
    {93, 0x70},   // KEY_KATAKANAHIRAGANA
    {94, 0x7B},   // KEY_MUHENKAN
    {96, 0x1C},   // KEY_KPENTER
    {97, 0x1D},   // KEY_RIGHTCTRL
    {98, 0x35},   // KEY_KPSLASH
    {99, 0x37},   // KEY_SYSRQ (print screen)
    {100, 0x38},  // KEY_RIGHTALT
    {102, 0x47},  // KEY_HOME
    {103, 0x48},  // KEY_UP
    {104, 0x49},  // KEY_PAGEUP
    {105, 0x4B},  // KEY_LEFT
    {106, 0x4D},  // KEY_RIGHT
    {107, 0x4F},  // KEY_END
    {108, 0x50},  // KEY_DOWN
    {109, 0x51},  // KEY_PAGEDOWN
    {110, 0x52},  // KEY_INSERT
    {111, 0x53},  // KEY_DELETE
    {113, 0x20},  // KEY_MUTE
    {114, 0x2E},  // KEY_VOLUMEDOWN
    {115, 0x30},  // KEY_VOLUMEUP
    {116, 0x5E},  // KEY_POWER
    {117, 0x59},  // KEY_KPEQUAL
    {119, 0x45},  // KEY_PAUSE
    {121, 0x7E},  // KEY_KPCOMMA
    {124, 0x7D},  // KEY_YEN
    {125, 0x5B},  // KEY_LEFTMETA
    {126, 0x5C},  // KEY_RIGHTMETA
    {127, 0x5D},  // KEY_COMPOSE (context menu)
    {128, 0x68},  // KEY_STOP
    {140, 0x21},  // KEY_CALC
    {155, 0x6C},  // KEY_MAIL
    {156, 0x66},  // KEY_BOOKMARKS
    {157, 0x6B},  // KEY_COMPUTER
    {158, 0x6A},  // KEY_BACK
    {159, 0x69},  // KEY_FORWARD
    {163, 0x19},  // KEY_NEXTSONG
    {164, 0x22},  // KEY_PLAYPAUSE
    {165, 0x10},  // KEY_PREVIOUSSONG
    {166, 0x24},  // KEY_STOPCD
    {172, 0x32},  // KEY_HOMEPAGE
    {173, 0x67},  // KEY_REFRESH
    {183, 0x64},  // KEY_F13 .. KEY_F23
    {184, 0x65},
    {185, 0x66},
    {186, 0x67},
    {187, 0x68},
    {188, 0x69},
    {189, 0x6A},
    {190, 0x6B},
    {191, 0x6C},
    {192, 0x6D},
    {193, 0x6E},
    {194, 0x76},  // KEY_F24
    {217, 0x65},  // KEY_SEARCH
    {226, 0x6D},  // KEY_MEDIA
});

}  // namespace

std::optional<std::uint32_t> evdev_to_scan_code(std::uint32_t evdev_code) {
  if (evdev_code >= 1 && evdev_code <= 88) return evdev_code;
  for (const auto& entry : kEvdevToScan) {
    if (entry.evdev == evdev_code) return entry.scan;
  }
  return std::nullopt;
}

std::uint32_t evdev_to_virtual_key(std::uint32_t evdev_code) {
  switch (evdev_code) {
    case 42: return vk::kLeftShift;      // KEY_LEFTSHIFT
    case 54: return vk::kRightShift;     // KEY_RIGHTSHIFT
    case 29: return vk::kLeftControl;    // KEY_LEFTCTRL
    case 97: return vk::kRightControl;   // KEY_RIGHTCTRL
    case 56: return vk::kLeftAlt;        // KEY_LEFTALT
    case 100: return vk::kRightAlt;      // KEY_RIGHTALT
    case 125: return vk::kLeftMeta;      // KEY_LEFTMETA
    case 126: return vk::kRightMeta;     // KEY_RIGHTMETA
    default: return 0;
  }
}

std::optional<KeyEvent> key_event_from_x11(bool pressed, std::uint32_t x_keycode) {
  if (x_keycode < kXKeycodeOffset) return std::nullopt;
  const std::uint32_t evdev = x_keycode - kXKeycodeOffset;
  const auto scan = evdev_to_scan_code(evdev);
  if (!scan) return std::nullopt;
  return KeyEvent{pressed ? KeyMessage::KeyDown : KeyMessage::KeyUp, evdev_to_virtual_key(evdev), *scan};
}

struct X11KeySource::Connection {
  Display* display = nullptr;
  int xi_opcode = 0;
  Handler handler;

  ~Connection() {
    if (display != nullptr) XCloseDisplay(display);
  }
};

Result<std::unique_ptr<X11KeySource>> X11KeySource::open(Handler handler, const char* display_name) {
  auto connection = std::make_unique<Connection>();
  connection->handler = std::move(handler);
  connection->display = platform::open_x_display(display_name != nullptr ? display_name : "");
  if (connection->display == nullptr) {
    const char* name = display_name != nullptr ? display_name : XDisplayName(nullptr);
    return Error(fmt::format("Failed to open X display `{}`", name != nullptr ? name : ""));
  }
  Display* display = connection->display;

  int first_event = 0;
  int first_error = 0;
  if (!XQueryExtension(display, "XInputExtension", &connection->xi_opcode, &first_event, &first_error)) {
    return Error("X server has no XInput extension");
  }
  // 2.2 delivers raw events to the root window even while another client
  // grabs the keyboard; 2.0 is enough to receive them at all.
  int major = 2;
  int minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2) {
    return Error(fmt::format("X server's XInput is version {}.{}, 2.0 is needed", major, minor));
  }

  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> mask_bits{};
  XISetMask(mask_bits.data(), XI_RawKeyPress);
  XISetMask(mask_bits.data(), XI_RawKeyRelease);
  XIEventMask mask{};
  mask.deviceid = XIAllMasterDevices;  // slave devices would report every key twice
  mask.mask_len = static_cast<int>(mask_bits.size());
  mask.mask = mask_bits.data();
  if (XISelectEvents(display, DefaultRootWindow(display), &mask, 1) != Success) {
    return Error("Failed to select raw key events on the root window");
  }
  XSync(display, False);
  return std::unique_ptr<X11KeySource>(new X11KeySource(std::move(connection)));
}

X11KeySource::X11KeySource(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

X11KeySource::~X11KeySource() = default;

int X11KeySource::fd() const { return ConnectionNumber(connection_->display); }

void X11KeySource::process_pending() {
  Display* display = connection_->display;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != connection_->xi_opcode) continue;
    if (!XGetEventData(display, cookie)) continue;
    std::optional<KeyEvent> key;
    if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      key = key_event_from_x11(cookie->evtype == XI_RawKeyPress, static_cast<std::uint32_t>(raw->detail));
    }
    XFreeEventData(display, cookie);
    if (key) connection_->handler(*key);
  }
}

}  // namespace quenvara::keybind
