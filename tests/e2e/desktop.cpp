/*
 * Builds a private test desktop and the means to show and read pixels on it. Desktop brings up the
 * Xvfb member at 1920x1080, then a dbus-daemon whose address it reads from a pipe, then one X
 * connection that it keeps for reading the root window back into a Picture of 0xRRGGBB values.
 * Each StillWindow opens its own connection and uses a pixmap as its window background, so a draw
 * changes the pixmap and asks the server to repaint from it, and XSync makes each change visible
 * before the call returns. wait_until and holds_over_a_second poll a condition, usually one built
 * on read_screen, against a time limit.
 */
#include "desktop.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <thread>

#include "e2e_support.hpp"
#include "gfx/codec.hpp"

namespace quenvara::testing {
namespace {

// The session bus daemon prints its address on fd 3 once it accepts clients.
pid_t start_session_bus(std::string& address) {
  // Both pipe ends close on exec, so the child keeps only the copy on fd 3, which dup2 leaves
  // without close-on-exec; the daemon writes its address there.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The daemon gets only PATH, so it inherits no session variables from the test process.
  std::string path = "PATH=/usr/bin:/bin";
  char* envp[] = {path.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), envp);
  // The parent's write end is closed next, so read returns 0 once the daemon closes fd 3 or dies,
  // and the wait ends before the deadline.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  // Reads until a whole line arrives or 30 seconds pass; each poll waits at most 100 ms, so the
  // deadline is rechecked even when nothing is written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string reply;
  while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fds[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[256];
    // End of file, or any read error other than an interrupted call, ends the wait; an interrupted
    // read is tried again.
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  // Without a whole line the daemon is killed and reaped so no zombie remains, and -1 makes the
  // Desktop constructor throw.
  if (reply.find('\n') == std::string::npos) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  // The address is the text before the first newline.
  address = reply.substr(0, reply.find('\n'));
  return pid;
}

// Throws instead of returning null, so a constructor that opens a connection fails as a whole.
Display* open_display(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (!display) throw std::runtime_error("cannot open X display " + name);
  return display;
}

}  // namespace

// The pixel count is computed in size_t, so 1920x1080 (2,073,600 pixels) and larger sizes cannot
// overflow int.
Picture Picture::filled(int width, int height, std::uint32_t rgb) {
  Picture picture{width, height, {}};
  picture.pixels.assign(static_cast<std::size_t>(width) * height, rgb);
  return picture;
}

Picture Picture::from_file(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  // read_file gives an empty string for an unreadable file as well as an empty one, so both are
  // refused here.
  if (bytes.empty()) throw std::runtime_error("cannot read picture " + path.string());
  auto bitmap = gfx::decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!bitmap.ok()) throw std::runtime_error("cannot decode " + path.string() + ": " + bitmap.error().to_string());
  const gfx::Bitmap& b = bitmap.value();
  Picture picture{b.info.width, b.info.height, {}};
  picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
  // Decoded pixels are premultiplied RGBA; pictures shown on screen are opaque.
  for (int y = 0; y < picture.height; ++y) {
    const std::uint8_t* row = b.row(y);
    for (int x = 0; x < picture.width; ++x) {
      // Four bytes per pixel in R, G, B, A order; the colour bytes are packed as 0xRRGGBB and
      // alpha is dropped.
      const std::uint8_t* p = row + 4 * x;
      picture.pixels[static_cast<std::size_t>(y) * picture.width + x] =
          (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    }
  }
  return picture;
}

// Clips the rectangle to the picture: on a 64-wide picture, {-10, 0, 20, 5} writes only columns 0
// to 9 of rows 0 to 4.
void Picture::fill(const ScreenRect& rect, std::uint32_t rgb) {
  for (int y = std::max(rect.y, 0); y < std::min(rect.y + rect.height, height); ++y)
    for (int x = std::max(rect.x, 0); x < std::min(rect.x + rect.width, width); ++x)
      pixels[static_cast<std::size_t>(y) * width + x] = rgb;
}

// Uses the same clipping as fill, so a rectangle wholly outside the picture counts 0 without
// calling the predicate.
std::size_t Picture::count(const ScreenRect& rect, const std::function<bool(std::uint32_t)>& predicate) const {
  std::size_t n = 0;
  for (int y = std::max(rect.y, 0); y < std::min(rect.y + rect.height, height); ++y)
    for (int x = std::max(rect.x, 0); x < std::min(rect.x + rect.width, width); ++x)
      if (predicate(at(x, y))) ++n;
  return n;
}

void Picture::save_ppm(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  for (std::uint32_t p : pixels) {
    // Each pixel becomes three bytes, red first; each char cast keeps the low eight bits of its
    // shift.
    const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
    out.write(rgb, 3);
  }
}

// xvfb_ is declared first, so it is built first; if the bus fails, the throw destroys the built
// xvfb_ and ~Desktop does not run.
Desktop::Desktop() : xvfb_(kWidth, kHeight, 800, 899) {
  bus_pid_ = start_session_bus(bus_address_);
  if (bus_pid_ < 0) throw std::runtime_error("cannot start a session bus (dbus-daemon)");
  connection_ = open_display(display());
}

Desktop::~Desktop() {
  // The reading connection closes first; the daemon then gets SIGTERM and is reaped.
  if (connection_) XCloseDisplay(connection_);
  if (bus_pid_ > 0) {
    ::kill(bus_pid_, SIGTERM);
    ::waitpid(bus_pid_, nullptr, 0);
  }
}

std::vector<std::string> Desktop::environment() const {
  return {"DISPLAY=" + display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_address_};
}

Picture Desktop::read_screen(const ScreenRect& rect) {
  // Copies the rectangle of the root window with all planes, which holds what the server shows
  // there now, including other windows.
  XImage* image = XGetImage(connection_, DefaultRootWindow(connection_), rect.x, rect.y,
                            static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
  if (!image) throw std::runtime_error("cannot read the screen");
  Picture picture{rect.width, rect.height, {}};
  picture.pixels.resize(static_cast<std::size_t>(rect.width) * rect.height);
  // The usual 32-bit layout of a 24-bit screen is read straight from the
  // image (many reads a second in tests that follow moving content).
  const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                      std::endian::native == std::endian::little &&
                      image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff;
  for (int y = 0; y < rect.height; ++y) {
    // Rows are bytes_per_line apart, which can be more than 4 × width when rows are padded.
    const char* row = image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line;
    for (int x = 0; x < rect.width; ++x) {
      std::uint32_t pixel = 0;
      if (direct) {
        // memcpy reads the four bytes whatever their alignment.
        std::memcpy(&pixel, row + 4 * static_cast<std::ptrdiff_t>(x), 4);
      } else {
        pixel = static_cast<std::uint32_t>(XGetPixel(image, x, y));
      }
      // Masking off the top byte turns 0xff1020e0 into 0x1020e0, so results compare equal to the
      // 0xRRGGBB constants the tests use.
      picture.pixels[static_cast<std::size_t>(y) * rect.width + x] = pixel & 0xffffffu;
    }
  }
  XDestroyImage(image);
  return picture;
}

// A connection of its own keeps this window's requests and syncs apart from the Desktop's reading
// connection.
StillWindow::StillWindow(const Desktop& desktop, const ScreenRect& rect, const Picture& picture) : rect_(rect) {
  connection_ = open_display(desktop.display());
  const int screen = DefaultScreen(connection_);
  const Window root = RootWindow(connection_, screen);
  XSetWindowAttributes attributes{};
  // Black shows until the pixmap becomes the background below.
  attributes.background_pixel = 0;
  window_ = XCreateWindow(connection_, root, rect.x, rect.y, static_cast<unsigned>(rect.width),
                          static_cast<unsigned>(rect.height), 0, 24, InputOutput, CopyFromParent, CWBackPixel,
                          &attributes);
  XStoreName(connection_, window_, "Still window");
  // Without a window manager nothing would honour the position otherwise.
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = rect.x;
  hints.y = rect.y;
  hints.width = rect.width;
  hints.height = rect.height;
  XSetWMNormalHints(connection_, window_, &hints);
  pixmap_ = XCreatePixmap(connection_, window_, static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height), 24);
  // The picture goes into the pixmap before the pixmap becomes the background and before mapping,
  // so the first frame already shows it; the closing XSync lets a read right after construction
  // see it.
  draw(0, 0, picture);
  XSetWindowBackgroundPixmap(connection_, window_, pixmap_);
  XMapRaised(connection_, window_);
  XClearWindow(connection_, window_);
  XSync(connection_, False);
}

StillWindow::StillWindow(const Desktop& desktop, const ScreenRect& rect, std::uint32_t rgb)
    : StillWindow(desktop, rect, Picture::filled(rect.width, rect.height, rgb)) {}

StillWindow::~StillWindow() {
  // The window is destroyed before the pixmap it uses is freed, and the connection closes last.
  if (!connection_) return;
  XDestroyWindow(connection_, window_);
  XFreePixmap(connection_, pixmap_);
  XCloseDisplay(connection_);
}

void StillWindow::draw(int x, int y, const Picture& picture) {
  // The XImage points into this copy, which keeps the pixels alive through XPutImage and leaves
  // the caller's picture untouched.
  std::vector<std::uint32_t> data(picture.pixels);
  Visual* visual = DefaultVisual(connection_, DefaultScreen(connection_));
  // Depth 24 with 32-bit padding; a bytes_per_line of 0 lets Xlib compute the row length, and each
  // 0xRRGGBB value is taken as the pixel value.
  XImage* image = XCreateImage(connection_, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(data.data()),
                               static_cast<unsigned>(picture.width), static_cast<unsigned>(picture.height), 32, 0);
  GC gc = XCreateGC(connection_, pixmap_, 0, nullptr);
  XPutImage(connection_, pixmap_, gc, image, 0, 0, x, y, static_cast<unsigned>(picture.width),
            static_cast<unsigned>(picture.height));
  XFreeGC(connection_, gc);
  image->data = nullptr;  // owned by `data`
  XDestroyImage(image);
  // The whole change reaches the screen in one step.
  XClearArea(connection_, window_, x, y, static_cast<unsigned>(picture.width), static_cast<unsigned>(picture.height),
             False);
  // Returns only once the server has handled the copy and the repaint, so a following read_screen
  // sees the change.
  XSync(connection_, False);
}

void StillWindow::fill(const ScreenRect& rect, std::uint32_t rgb) {
  // rect is in window coordinates; painting through draw makes the colour reach the screen in one
  // step.
  draw(rect.x, rect.y, Picture::filled(rect.width, rect.height, rgb));
}

// rect_ is updated only after the server has handled the move.
void StillWindow::move_to(int x, int y) {
  XMoveWindow(connection_, window_, x, y);
  XSync(connection_, False);
  rect_.x = x;
  rect_.y = y;
}

// Checks about every 50 ms plus the time the check takes, and measures from start to the moment
// the condition holds; a limit of zero returns nothing without calling the condition.
std::optional<std::chrono::milliseconds> wait_until(const std::function<bool()>& condition,
                                                    std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition())
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

bool holds_over_a_second(Desktop& desktop, const ScreenRect& rect,
                         const std::function<bool(const Picture&)>& condition, int reads,
                         const std::filesystem::path& failure_ppm) {
  // With 5 reads the gap is 1000 / 4 = 250 ms, so four gaps span about a second; with 1 read the
  // gap is 1000 ms but is never slept.
  const auto gap = std::chrono::milliseconds(1000 / std::max(reads - 1, 1));
  // With zero reads or fewer the loop never runs and the result is true.
  for (int i = 0; i < reads; ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    Picture picture = desktop.read_screen(rect);
    if (!condition(picture)) {
      // Only the first failing read is written, to failure_ppm itself, and only when a path is
      // given.
      if (!failure_ppm.empty()) picture.save_ppm(failure_ppm);
      return false;
    }
  }
  return true;
}

}  // namespace quenvara::testing
