/*
 * Builds the real display process around the frame loop and runs it. It creates the GPU context on
 * the overlay's EGL display and hands it to the render provider, then, in order, the censoring
 * engine, the GL environment, the coordinates, detection, the paint provider, the capture, the
 * shared texture and the counters, and finally calls run_display_loop. X11DisplayBackend adapts
 * the capture provider, render provider and shared texture to the loop's DisplayBackend interface.
 * A Release guard tears all of it down on every exit path, with the context made current first.
 */
#include "display_process/loop/display_process.hpp"

#include "display_process/capture/capture_provider.hpp"
#include "display_process/capture/frame_upload.hpp"
#include "display_process/inference/gl_letterbox.hpp"
#include "display_process/loop/engine_of_thread.hpp"
#include "display_process/loop/inference_detection.hpp"
#include "display_process/paint/paint_frame.hpp"
#include "display_process/texture/gl_environment.hpp"
#include "display_process/texture/shared_texture.hpp"
#include "environment/graphics_environment.hpp"
#include "gfx/context.hpp"
#include "util/log.hpp"

namespace quenvara::display_process {
namespace {

constexpr const char* kTarget = "quenvara::display_process";

// Clamps a negative length to zero before widening: -5 gives 0 and 1920 gives 1920.
std::uint32_t side(std::int32_t length) { return static_cast<std::uint32_t>(std::max(length, 0)); }

// The X11 capture, the GL shared texture and the overlay.
class X11DisplayBackend final : public DisplayBackend {
 public:
  X11DisplayBackend(gfx::GpuContext& gpu, RenderProvider& render, CaptureProvider& capture,
                    std::function<Result<DisplayCoordinates>()> coordinates)
      : gpu_(gpu), render_(render), capture_(capture), coordinates_(std::move(coordinates)) {}

  // Null until recreate_texture succeeds. copy_frame, texture, texture_name and present all
  // dereference it, so the texture must be created before any of them is called. It is public so
  // that Release can drop it before the backend itself.
  std::unique_ptr<SharedTexture> texture_;

  Result<std::shared_ptr<const CapturedFrame>> wait_for_latest_frame(
      std::optional<std::chrono::nanoseconds> timeout) override {
    // With no timeout, the capture wait returns only on a frame notification or a wake.
    if (!timeout) return capture_.wait_for_latest_frame();
    // The duration_cast to the capture clock's duration truncates toward zero.
    return capture_.wait_for_latest_frame(std::chrono::duration_cast<CaptureProvider::Clock::duration>(*timeout));
  }
  std::function<void()> waker() override {
    // The lambda holds its own waker object taken from the capture, not a pointer to this backend.
    return [waker = capture_.waker()] { waker.wake(); };
  }
  Result<DisplayCoordinates> display_coordinates() override { return coordinates_(); }
  Result<void> resize_capture(DisplayRect monitor) override { return resize_capture_provider(capture_, monitor); }
  Result<void> reposition_overlay(DisplayRect work) override { return reposition_render_provider(render_, work); }
  Result<void> recreate_texture(std::uint32_t width, std::uint32_t height) override {
    // On failure the error returns early and texture_ keeps the old texture.
    QV_TRY_ASSIGN(auto texture, create_shared_texture(gpu_.direct_context(), width, height));
    texture_ = std::move(texture);  // the old one goes only now that the new one exists
    return ok();
  }
  Result<void> copy_frame(const CapturedFrame& frame, DisplayRect region) override {
    texture_->require_unlocked("the frame copy");
    QV_TRY(upload_frame_region(frame, region, texture_->gl_texture(), texture_->width(), texture_->height()));
    return ok();
  }
  PaintableTexture& texture() override { return *texture_; }
  std::uint32_t texture_name() const override { return texture_->gl_texture(); }
  Result<void> present() override {
    texture_->require_unlocked("the presentation");
    return render_.render_texture(texture_->gl_texture(), texture_->width(), texture_->height());
  }

 private:
  gfx::GpuContext& gpu_;
  RenderProvider& render_;
  CaptureProvider& capture_;
  std::function<Result<DisplayCoordinates>()> coordinates_;
};

}  // namespace

Result<void> run_display_process(std::unique_ptr<RenderProvider> render_provider,
                                 mpsc::Receiver<DisplayProcessMessage> messages, SharedConfiguration configuration,
                                 DisplayProcessOptions options) {
  DisplayLoop loop;
  loop.last_seen_stamp = change_stamp_now();
  loop.messages = &messages;
  loop.configuration = &configuration;
  loop.saves = std::move(options.saves);
  // The loop calls this every frame. It only reports whether GraphicsEnvironment::get() succeeds
  // and discards the value.
  loop.graphics_environment = []() -> Result<void> {
    QV_TRY(GraphicsEnvironment::get());
    return ok();
  };
  loop.runtime = options.runtime ? options.runtime : Runtime::current();
  // This is checked before anything is built, so the error return has nothing to release.
  if (!loop.runtime) return Error("The display process runs outside the async runtime");
  std::unique_ptr<CensoringEngine> engine = std::move(options.engine);

  std::optional<gfx::GpuContext> gpu;
  std::unique_ptr<inference::GlLetterbox> letterbox;  // display thread only; outlives the schedulers
  std::unique_ptr<CaptureProvider> capture;
  std::unique_ptr<X11DisplayBackend> backend;
  // Whatever the end, in this order; GL objects go while the context exists,
  // the overlay goes last.
  struct Release {
    DisplayLoop& loop;
    std::unique_ptr<X11DisplayBackend>& backend;
    std::unique_ptr<CaptureProvider>& capture;
    std::optional<gfx::GpuContext>& gpu;
    std::unique_ptr<CensoringEngine>& engine;
    std::unique_ptr<inference::GlLetterbox>& letterbox;
    std::unique_ptr<RenderProvider>& render;
    // Runs on every return, including the error returns of each QV_TRY below. The context is made
    // current first so that GL objects (texture, letterbox, engine) are freed against it. The
    // update task and scheduler go before the letterbox, which the default scheduler factory
    // points into, and the engine goes before the context it references.
    ~Release() {
      // The result is ignored, so teardown goes on even if the context cannot be made current.
      if (gpu) (void)gpu->make_current();
      loop.sections.reset();
      loop.detections.clear();
      loop.current_frame.reset();
      loop.resources.reset();
      loop.performance.reset();
      if (backend) backend->texture_.reset();
      backend.reset();
      capture.reset();
      loop.update_task.reset();  // a running update finishes on its own; its result is dropped
      loop.scheduler.reset();
      letterbox.reset();
      engine.reset();
      gpu.reset();
      render.reset();
    }
  } release{loop, backend, capture, gpu, engine, letterbox, render_provider};

  {
    // The render provider adopts this context, so one context both paints and presents.
    auto created = gfx::create_gpu_context_on_display(render_provider->egl_display());
    if (!created.ok()) return std::move(created).error().context("Failed to create Skia's graphics context");
    gpu.emplace(std::move(*created));
    render_provider->adopt_context(static_cast<EGLContext>(gpu->egl_context()));
  }
  // The default engine keeps a reference to the context's direct context, which is why it is made
  // only after the context exists.
  if (!engine) engine = std::make_unique<ThreadCensoringEngine>(gpu->direct_context());
  // Wraps whichever engine is in place, the given one or the default one.
  if (options.wrap_engine) engine = options.wrap_engine(std::move(engine));
  loop.engine = engine.get();

  QV_INFO(kTarget, "Creating WGLDX environment");
  QV_TRY(WGLDXEnvironment::get());

  QV_TRY_ASSIGN_CTX(loop.coordinates, options.display_coordinates(), "Failed to get display coordinates");

  QV_INFO(kTarget, "Creating inference scheduler");
  {
    // Only the default path makes a letterbox. The lambda keeps raw pointers to the runtime and
    // the letterbox; Release frees the scheduler before the letterbox.
    if (!options.create_scheduler) {
      letterbox = std::make_unique<inference::GlLetterbox>();
      options.create_scheduler = [runtime = loop.runtime, box = letterbox.get()](const TrackedConfiguration& c) {
        return create_inference_detection(c, *runtime, *box);
      };
    }
    // A provider that cannot be made stops the display process.
    auto scheduler = options.create_scheduler(*configuration.load());
    // A scheduler that cannot be built panics rather than returning an error.
    if (!scheduler.ok()) panic(scheduler.error().to_string());
    loop.scheduler = std::move(*scheduler);
  }

  QV_INFO(kTarget, "Creating paint provider");
  QV_TRY_ASSIGN_CTX(loop.paint_provider, create_paint_provider(*engine), "Failed to create paint provider");

  QV_INFO(kTarget, "Creating capture provider");
  QV_TRY_ASSIGN_CTX(capture,
                    create_capture_provider(loop.coordinates.coordinates, loop.coordinates.frequency,
                                            options.display_name),
                    "Failed to create capture provider");
  // The loop needs a current frame, so it is seeded from the capture's latest frame.
  loop.current_frame = capture->latest_frame();

  QV_INFO(kTarget, "Creating texture");
  backend = std::make_unique<X11DisplayBackend>(*gpu, *render_provider, *capture, options.display_coordinates);
  loop.backend = backend.get();
  // The texture is sized to the work area; a negative width or height becomes 0 through side.
  QV_TRY_CTX(backend->recreate_texture(side(loop.coordinates.work_coordinates.width),
                                       side(loop.coordinates.work_coordinates.height)),
             "Failed to create texture");

  loop.performance = std::make_unique<counter::PerformanceCounter>();
  // If the counter cannot be created, the error returns and Release still runs.
  QV_TRY_ASSIGN(auto resources, counter::ResourceUsageCounter::create());
  loop.resources = std::make_unique<counter::ResourceUsageCounter>(std::move(resources));

  return run_display_loop(loop);
}

}  // namespace quenvara::display_process
