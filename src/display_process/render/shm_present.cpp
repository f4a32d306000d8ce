/*
 * Reads a painted GL texture back into a System V shared-memory XImage, which the X server then
 * copies into the overlay window through MIT-SHM. create checks for the extension and for a 24-bit
 * TrueColor visual whose masks match the read-back byte order, makes a GC, and calls allocate.
 * resize allocates again only when the size changes. put reads the texture in bands and sends each
 * band with XShmPutImage as soon as it is read. One Image holds the segment, its XImage and
 * whether the server has attached it, and release tears these down in the reverse order of
 * allocate.
 */
#include "display_process/render/shm_present.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "display_process/x11/x11_connection.hpp"

namespace quenvara::display_process {

// Matches by substring, so any renderer string containing one of these names counts as software;
// an empty string matches none.
bool is_software_renderer(const std::string& renderer) {
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer"}) {
    if (renderer.find(name) != std::string::npos) return true;
  }
  return false;
}

// attached is set only after the server has accepted XShmAttach, so release asks the server to
// detach only a segment it holds.
struct ShmPresenter::Image {
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  bool attached = false;
};

ShmPresenter::ShmPresenter(Display* display, Window window, Visual* visual, int depth)
    : display_(display), window_(window), visual_(visual), depth_(depth) {}

ShmPresenter::~ShmPresenter() {
  release();
  if (gc_) XFreeGC(display_, gc_);
}

Result<std::unique_ptr<ShmPresenter>> ShmPresenter::create(Display* display, Window window, std::uint32_t width,
                                                           std::uint32_t height) {
  // Every failure before the presenter is constructed returns with nothing allocated, so the
  // caller can fall back to EGL with nothing to clean up.
  if (!XShmQueryExtension(display)) return Error("The X server has no MIT-SHM extension");
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return Error("Failed to read the overlay window's visual");
  const Visual* visual = attributes.visual;
  // The texture reads back as B, G, R, A bytes: 0xAARRGGBB little-endian words.
  if (attributes.depth != 24 || visual->c_class != TrueColor || visual->red_mask != 0xff0000 ||
      visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
    return Error("The overlay window's visual is not 24-bit RGB");
  }
  // From here the presenter owns the GC, so if allocate fails, the destructor frees the GC.
  std::unique_ptr<ShmPresenter> presenter(new ShmPresenter(display, window, attributes.visual, attributes.depth));
  presenter->gc_ = XCreateGC(display, window, 0, nullptr);
  QV_TRY(presenter->allocate(width, height));
  return presenter;
}

// Undoes allocate in reverse order. XSync waits until the server has detached before the local
// mapping goes. data is cleared so that XDestroyImage does not free the shared segment as ordinary
// memory.
void ShmPresenter::release() {
  if (!image_) return;
  if (image_->attached) {
    XShmDetach(display_, &image_->info);
    XSync(display_, False);
  }
  if (image_->image) {
    image_->image->data = nullptr;  // shared memory, detached below
    XDestroyImage(image_->image);
  }
  if (image_->info.shmaddr) shmdt(image_->info.shmaddr);
  image_.reset();
}

// Drops the current image first, so after any failure the presenter has no image, and put reports
// an error until an allocate succeeds.
Result<void> ShmPresenter::allocate(std::uint32_t width, std::uint32_t height) {
  release();
  if (width == 0 || height == 0) return Error(fmt::format("Empty overlay `{}x{}`", width, height));
  auto image = std::make_unique<Image>();
  image->image = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &image->info,
                                 width, height);
  if (!image->image) return Error("Failed to create a shared-memory image");
  // put reads back BGRA bytes in rows of width*4 bytes. The image must therefore use exactly 4
  // little-endian bytes per pixel with no row padding; for example, a window 1920 pixels wide
  // needs bytes_per_line of 7680.
  if (image->image->bits_per_pixel != 32 || image->image->byte_order != LSBFirst ||
      image->image->bytes_per_line != static_cast<int>(width) * 4) {
    XDestroyImage(image->image);
    return Error("The X server's 24-bit images are not 32-bit little-endian pixels");
  }
  const std::size_t bytes = std::size_t{width} * height * 4;
  image->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (image->info.shmid < 0) {
    XDestroyImage(image->image);
    return Error(fmt::format("Failed to create shared memory: {}", std::strerror(errno)));
  }
  void* address = shmat(image->info.shmid, nullptr, 0);
  // Gone with its last detach, even if the process dies.
  shmctl(image->info.shmid, IPC_RMID, nullptr);
  // IPC_RMID has already been issued, so even a failed shmat leaves no segment behind.
  if (address == reinterpret_cast<void*>(-1)) {
    XDestroyImage(image->image);
    return Error(fmt::format("Failed to attach shared memory: {}", std::strerror(errno)));
  }
  image->info.shmaddr = static_cast<char*>(address);
  image->image->data = image->info.shmaddr;
  // The server only reads the segment, which is all XShmPutImage needs.
  image->info.readOnly = True;
  image_ = std::move(image);
  // XSync makes the server process the attach request, so the trap has seen any error before
  // attached is set.
  XErrorTrap trap(display_);
  XShmAttach(display_, &image_->info);
  XSync(display_, False);
  if (trap.failed()) {
    const Error error = Error(trap.describe()).context("Failed to share memory with the X server");
    release();
    return error;
  }
  image_->attached = true;
  return ok();
}

// Keeps the existing segment when the size is unchanged. Otherwise allocate replaces it, and if
// that fails there is no image.
Result<void> ShmPresenter::resize(std::uint32_t width, std::uint32_t height) {
  if (image_ && static_cast<std::uint32_t>(image_->image->width) == width &&
      static_cast<std::uint32_t>(image_->image->height) == height) {
    return ok();
  }
  return allocate(width, height);
}

// w and h clip the texture to the image. Take a 1280x720 texture on a 1920x1080 image: the whole
// image is cleared to black, and the bands read 1280 pixels of rows 0 to 719. Each band is sent at
// full width, so the black strip to the right goes with it. Rows 720 to 1079 are sent last.
Result<void> ShmPresenter::put(std::uint32_t gl_texture, std::uint32_t width, std::uint32_t height) {
  if (!image_) return Error("No shared-memory image to present");
  XImage& image = *image_->image;
  const auto image_width = static_cast<std::uint32_t>(image.width);
  const auto image_height = static_cast<std::uint32_t>(image.height);
  const std::uint32_t w = std::min(width, image_width);
  const std::uint32_t h = std::min(height, image_height);
  const std::size_t row_bytes = std::size_t{image_width} * 4;
  const auto put_rows = [&](std::uint32_t first, std::uint32_t count) {
    XShmPutImage(display_, window_, gc_, &image, 0, static_cast<int>(first), 0, static_cast<int>(first), image_width,
                 count, False);
    XFlush(display_);  // the server copies these rows while the next ones are read back
  };
  // What no texture pixel reaches stays black, never stale.
  if (w < image_width || h < image_height) std::memset(image.data, 0, row_bytes * image_height);
  if (w == 0 || h == 0) {
    put_rows(0, image_height);
    return ok();
  }
  // The caller's pack state is saved and restored afterwards. The pack buffer is unbound so the
  // read writes into client memory, that is, the segment.
  GLint pack_buffer = 0, row_length = 0, alignment = 0, skip_rows = 0, skip_pixels = 0;
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
  glGetIntegerv(GL_PACK_ROW_LENGTH, &row_length);
  glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
  glGetIntegerv(GL_PACK_SKIP_ROWS, &skip_rows);
  glGetIntegerv(GL_PACK_SKIP_PIXELS, &skip_pixels);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  // A row length equal to the image width makes GL advance a full image row per texture row, even
  // when only w pixels are read.
  glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(image_width));
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_SKIP_ROWS, 0);
  glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
  // Band by band: the first read waits for the painting to finish, and each
  // band goes to the server as soon as it is read.
  GLenum gl_error = GL_NO_ERROR;
  // This is a ceiling division. With kBands of 4, h = 1080 gives bands of 270 rows; h = 5 gives
  // bands of 2, and the min below leaves 1 row for the last band.
  const std::uint32_t band = (h + kBands - 1) / kBands;
  for (std::uint32_t first = 0; first < h && gl_error == GL_NO_ERROR; first += band) {
    const std::uint32_t count = std::min(band, h - first);
    char* rows = image.data + first * row_bytes;
    // The size passed in is the number of bytes from this band's first row to the end of the
    // image, so GL never writes past the segment.
    glGetTextureSubImage(gl_texture, 0, 0, static_cast<GLint>(first), 0, static_cast<GLsizei>(w),
                         static_cast<GLsizei>(count), 1, GL_BGRA, GL_UNSIGNED_BYTE,
                         static_cast<GLsizei>(row_bytes * (image_height - first)), rows);
    gl_error = glGetError();
    // The loop stops at the first GL error. Any bands already sent are then overwritten by the
    // black frame below.
    if (gl_error == GL_NO_ERROR) put_rows(first, count);
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(pack_buffer));
  glPixelStorei(GL_PACK_ROW_LENGTH, row_length);
  glPixelStorei(GL_PACK_ALIGNMENT, alignment);
  glPixelStorei(GL_PACK_SKIP_ROWS, skip_rows);
  glPixelStorei(GL_PACK_SKIP_PIXELS, skip_pixels);
  if (gl_error != GL_NO_ERROR) {
    // Nothing of the frame is known to be right: show black, not a stale or partial picture.
    std::memset(image.data, 0, row_bytes * image_height);
    put_rows(0, image_height);
    return Error(fmt::format("Failed to read the frame back: GL error {:#x}", gl_error));
  }
  // Rows below the texture were cleared above and are sent only here.
  if (h < image_height) put_rows(h, image_height - h);
  return ok();
}

}  // namespace quenvara::display_process
