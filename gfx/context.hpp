#pragma once
// The GPU context: an OpenGL 4.5 core context made current on the calling
// thread through EGL, and the renderer's context on top of it (program cache,
// texture pool, GL state). One thread owns a GpuContext and uses everything made
// from it on that thread only. Dropping it releases every GL object the
// renderer made on it: images or surfaces still held afterwards draw nothing
// and read nothing.

#include <cstdint>
#include <memory>

#include "util/error.hpp"

namespace gfx {

namespace detail {
struct ContextCore;
}

class Surface;

// The renderer's context ("direct context"): what surfaces and images are made
// on, and what is flushed.
class DirectContext {
 public:
  ~DirectContext();
  DirectContext(const DirectContext&) = delete;
  DirectContext& operator=(const DirectContext&) = delete;

  // Hands the queued GL work to the driver.
  void flush();
  // Flushes; with sync_cpu, also waits until the GPU has finished it.
  void flush_and_submit(bool sync_cpu = false);
  // The same for one surface's work (the renderer has a single queue, so all of it).
  void flush_and_submit(Surface& surface, bool sync_cpu = false);

  int max_texture_size() const;

  // Bytes kept in the pool of released budgeted textures, reused by later
  // surfaces and snapshots of the same size.
  size_t pooled_texture_bytes() const;
  void purge_pooled_textures();

  // How many allocations the renderer could not make so far (textures,
  // offscreen layers, oversized filter areas). Each dropped the draw that
  // needed it, so a caller that must not lose a draw compares the count
  // before and after.
  uint64_t failed_allocations() const;

  detail::ContextCore& core() { return *core_; }

 private:
  friend class GpuContext;
  friend quenvara::Result<std::unique_ptr<DirectContext>> make_direct_context();
  explicit DirectContext(std::shared_ptr<detail::ContextCore> core);
  std::shared_ptr<detail::ContextCore> core_;
};

class GpuContext {
 public:
  GpuContext(GpuContext&& other) noexcept;
  GpuContext& operator=(GpuContext&& other) noexcept;
  ~GpuContext();

  DirectContext& direct_context() { return *direct_; }

  // Makes the GL context current on the calling thread again (after other GL
  // work on this thread changed it).
  quenvara::Result<void> make_current();

  // The EGL display and context (EGLDisplay, EGLContext), for code that must
  // share or present with them.
  void* egl_display() const;
  void* egl_context() const;

 private:
  struct Native;
  friend quenvara::Result<GpuContext> create_gpu_context_on_display(void* egl_display);
  GpuContext(std::unique_ptr<Native> native, std::unique_ptr<DirectContext> direct);
  void release();
  std::unique_ptr<Native> native_;
  std::unique_ptr<DirectContext> direct_;
};

// Creates a headless (EGL surfaceless) OpenGL 4.5 core context, makes it
// current on the calling thread and builds the renderer's context on it.
// Errors: "Failed to create native GL context: ..", "Failed to make native GL
// context current: ..", "Failed to create GL interface", "Failed to create
// direct GL context from native GL context".
quenvara::Result<GpuContext> create_gpu_context();

// The same on an EGL display the caller initialised (for instance an X11 one,
// so that windows of that display can be presented with the context).
quenvara::Result<GpuContext> create_gpu_context_on_display(void* egl_display);

}  // namespace gfx
