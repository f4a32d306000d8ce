// What the display path costs beside what the machine cannot go below, at
// 1920x1080 on a private Xvfb (software GL where there is no GPU), in one run:
//   floors:  a raw XShm grab of the screen, a raw upload of a frame into a
//            texture, a raw read-back of a texture with an MIT-SHM put, and a
//            raw EGL clear-and-swap of a window;
//   program: capturing a frame in which one 100 x 100 area changed (and a
//            whole composition), capture to texture, texture to present through
//            each present path, and the display loop's capture-to-present
//            latency without detection, while a window changes as fast as
//            the server takes it (flooded) and 60 times a second (a video).
// The ratios between the two are printed at the end.
// Run: build/bench/display_floor_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

// First: the censoring engine's names clash with Xlib's macros.
#include "loop_support.hpp"

#include "display_process/capture/frame_upload.hpp"
#include "display_process/capture/screen_composer.hpp"
#include "display_process/render/render_provider.hpp"
#include "display_process/x11/x11_connection.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

namespace quenvara::display_process {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A shared-memory image of the screen's size on `display`.
struct ShmImage {
  Display* display = nullptr;
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  bool make(Display* d) {
    display = d;
    image = XShmCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, nullptr, &info, kWidth, kHeight);
    if (!image) return false;
    info.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    shmctl(info.shmid, IPC_RMID, nullptr);
    info.readOnly = False;
    XShmAttach(d, &info);
    XSync(d, False);
    return true;
  }
  ~ShmImage() {
    if (!image) return;
    XShmDetach(display, &info);
    XSync(display, False);
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(info.shmaddr);
  }
};

// A bare EGL window surface with its own context: the swap floor.
struct RawEgl {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLSurface surface = EGL_NO_SURFACE;
  EGLContext context = EGL_NO_CONTEXT;
  Window window = 0;
  bool make(Display* x) {
    display = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, x, nullptr);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr) || !eglBindAPI(EGL_OPENGL_API)) {
      return false;
    }
    const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                 EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(display, attributes, &config, 1, &count) || count == 0) return false;
    EGLint visual_id = 0;
    eglGetConfigAttrib(display, config, EGL_NATIVE_VISUAL_ID, &visual_id);
    XVisualInfo query{};
    query.visualid = static_cast<VisualID>(visual_id);
    int matches = 0;
    XVisualInfo* info = XGetVisualInfo(x, VisualIDMask, &query, &matches);
    if (!info) return false;
    XSetWindowAttributes set{};
    set.colormap = XCreateColormap(x, DefaultRootWindow(x), info->visual, AllocNone);
    set.override_redirect = True;
    window = XCreateWindow(x, DefaultRootWindow(x), 0, 0, kWidth, kHeight, 0, info->depth, InputOutput,
                           info->visual, CWColormap | CWOverrideRedirect, &set);
    XFree(info);
    XMapWindow(x, window);
    XSync(x, False);
    const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                         EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                         EGL_NONE};
    context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    surface = eglCreatePlatformWindowSurface(display, config, &window, nullptr);
    return context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE;
  }
};

// One server with a desktop of a few windows; the program's overlays (one per
// present path), its composer, and a frame texture in the overlays' context.
struct Scene {
  std::unique_ptr<test::XvfbServer> server;
  std::vector<std::unique_ptr<test::TestWindow>> windows;
  std::unique_ptr<RenderProvider> shm_overlay, egl_overlay;
  std::unique_ptr<X11Connection> capture_connection, floor_connection;
  std::unique_ptr<ScreenComposer> composer;
  ShmImage grab_image, put_image;
  RawEgl raw_egl;
  GC put_gc = nullptr;
  GLuint texture = 0;
  std::vector<std::uint8_t> frame_pixels = std::vector<std::uint8_t>(std::size_t(kWidth) * kHeight * 4, 128);
  std::string failure;

  template <typename T>
  bool take(Result<T> made, T& into) {
    if (!made.ok()) {
      failure = made.error().to_string();
      return false;
    }
    into = std::move(made).value();
    return true;
  }

  Scene() {
    test::prepare_x_test_process();
    server = test::XvfbServer::start(kWidth, kHeight, failure);
    if (!server) return;
    const std::string& name = server->display_name();
    windows.push_back(std::make_unique<test::TestWindow>(name, 0, 0, kWidth, kHeight, 0x336699));
    windows.push_back(std::make_unique<test::TestWindow>(name, 200, 150, 900, 600, 0xcc8844));
    windows.push_back(std::make_unique<test::TestWindow>(name, 1000, 500, 800, 500, 0x44aa66));
    if (!take(create_render_target_window({0, 0, kWidth, kHeight}, name, PresentPath::SharedMemory), shm_overlay) ||
        !take(create_render_target_window({0, 0, kWidth, kHeight}, name, PresentPath::Egl), egl_overlay) ||
        !take(X11Connection::open(name), capture_connection) || !take(X11Connection::open(name), floor_connection) ||
        !take(ScreenComposer::create(capture_connection->get(), {0, 0, kWidth, kHeight}), composer)) {
      return;
    }
    Display* floor = floor_connection->get();
    if (!grab_image.make(floor) || !put_image.make(floor) || !raw_egl.make(floor)) {
      failure = "no shared-memory image or bare EGL window";
      return;
    }
    put_gc = XCreateGC(floor, raw_egl.window, 0, nullptr);
    if (auto current = shm_overlay->make_current(); !current.ok()) {
      failure = current.error().to_string();
      return;
    }
    glCreateTextures(GL_TEXTURE_2D, 1, &texture);
    glTextureStorage2D(texture, 1, GL_RGBA8, kWidth, kHeight);
    glTextureSubImage2D(texture, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, frame_pixels.data());
    (void)composer->compose_changes({});  // the first, whole frame
  }

  bool ready(benchmark::State& state) {
    if (failure.empty() && texture) return true;
    state.SkipWithError(failure.c_str());
    return false;
  }
  // The overlays' context, current without a surface (the EGL floor's own context may have been).
  void own_context() { (void)shm_overlay->make_current(); }
};

Scene& scene() {
  static Scene instance;
  return instance;
}

// ---- floors ----

void BM_FloorXShmGrabScreen(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ready(state)) return;
  Display* d = s.floor_connection->get();
  for (auto _ : state) XShmGetImage(d, DefaultRootWindow(d), s.grab_image.image, 0, 0, AllPlanes);
}
BENCHMARK(BM_FloorXShmGrabScreen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorUpload(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ready(state)) return;
  s.own_context();
  for (auto _ : state) {
    glTextureSubImage2D(s.texture, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, s.frame_pixels.data());
    glFinish();
  }
}
BENCHMARK(BM_FloorUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorReadBackShmPut(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ready(state)) return;
  s.own_context();
  Display* d = s.floor_connection->get();
  XImage& image = *s.put_image.image;
  for (auto _ : state) {
    glGetTextureImage(s.texture, 0, GL_BGRA, GL_UNSIGNED_BYTE, image.bytes_per_line * kHeight, image.data);
    XShmPutImage(d, s.raw_egl.window, s.put_gc, &image, 0, 0, 0, 0, kWidth, kHeight, False);
    XSync(d, False);
  }
}
BENCHMARK(BM_FloorReadBackShmPut)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorEglSwap(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ready(state)) return;
  RawEgl& egl = s.raw_egl;
  eglMakeCurrent(egl.display, egl.surface, egl.surface, egl.context);
  eglSwapInterval(egl.display, 0);
  for (auto _ : state) {
    glClearColor(0.2f, 0.3f, 0.4f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    eglSwapBuffers(egl.display, egl.surface);
  }
  glFinish();
  eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}
BENCHMARK(BM_FloorEglSwap)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the program ----

// A 100 x 100 area of one window drawn anew, and what the capture is told.
std::vector<ScreenComposer::WindowDamage> change_one_area(Scene& s, std::uint32_t i) {
  test::TestWindow& window = *s.windows[1];
  GC gc = XCreateGC(window.display(), window.id(), 0, nullptr);
  XSetForeground(window.display(), gc, i % 2 ? 0xff00ff : 0x00ffff);
  XFillRectangle(window.display(), window.id(), gc, 300, 200, 100, 100);
  XFreeGC(window.display(), gc);
  XSync(window.display(), False);
  return {{window.id(), {{300, 200, 100, 100}}}};
}

// Captures a frame after one area changed (the change itself not timed);
// `then` gets the frame.
template <typename Then>
void capture_changed_frames(benchmark::State& state, Scene& s, Then then) {
  std::uint32_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto damage = change_one_area(s, ++i);
    state.ResumeTiming();
    auto frame = s.composer->compose_changes(damage);
    if (!frame.ok()) return state.SkipWithError(frame.error().to_string().c_str());
    then(**frame);
  }
}

void BM_CaptureOneAreaChanged(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ready(state)) return;
  capture_changed_frames(state, s, [](const CapturedFrame& frame) { benchmark::DoNotOptimize(frame.pixels.data()); });
}
BENCHMARK(BM_CaptureOneAreaChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureWholeComposition(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ready(state)) return;
  for (auto _ : state) {
    auto frame = s.composer->compose();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_CaptureWholeComposition)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureToTexture(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ready(state)) return;
  s.own_context();
  capture_changed_frames(state, s, [&](const CapturedFrame& frame) {
    auto copied = upload_frame_region(frame, {0, 0, kWidth, kHeight}, s.texture, kWidth, kHeight);
    glFinish();
    benchmark::DoNotOptimize(copied);
  });
}
BENCHMARK(BM_CaptureToTexture)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument: the present path (1 MIT-SHM, 2 EGL).
void BM_TextureToPresent(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ready(state)) return;
  RenderProvider& overlay = state.range(0) == 1 ? *s.shm_overlay : *s.egl_overlay;
  (void)overlay.make_current();
  for (auto _ : state) {
    auto rendered = overlay.render_texture(s.texture, kWidth, kHeight);
    if (!rendered.ok()) return state.SkipWithError(rendered.error().to_string().c_str());
  }
  glFinish();
  overlay.release_current();
}
BENCHMARK(BM_TextureToPresent)->ArgName("path")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument: how often a window changes a second (0: as fast as the server
// takes it, a client flooding the server; 60: a video).
void BM_LoopLatencyWithoutDetection(benchmark::State& state) {
  LoopFigures figures;
  for (auto _ : state) {
    figures = measure_display_loop(false, std::chrono::seconds(7), static_cast<int>(state.range(0)));
  }
  if (!figures.error.empty()) return state.SkipWithError(figures.error.c_str());
  state.counters["latency_ms"] = figures.latency;
  state.counters["fps"] = figures.fps;
  state.SetLabel(figures.stages);
}
BENCHMARK(BM_LoopLatencyWithoutDetection)
    ->ArgName("changes")
    ->Arg(0)
    ->Arg(60)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Keeps each benchmark's mean wall time per iteration (ms), and the loop's latency.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      std::string name = run.benchmark_name();
      if (const auto cut = name.find("/real_time"); cut != std::string::npos) name.erase(cut);
      if (const auto cut = name.find("/iterations:"); cut != std::string::npos) name.erase(cut);
      ms[name] = run.real_accumulated_time * 1e3 / double(run.iterations);
      if (auto it = run.counters.find("latency_ms"); it != run.counters.end()) ms[name + " latency"] = it->second;
    }
  }
  std::map<std::string, double> ms;
};

void print_ratio(const std::map<std::string, double>& ms, const char* what, const std::string& ours,
                 const std::vector<std::string>& floor) {
  double floor_ms = 0;
  for (const auto& name : floor) {
    auto it = ms.find(name);
    if (it == ms.end()) return;
    floor_ms += it->second;
  }
  auto it = ms.find(ours);
  if (it == ms.end() || floor_ms <= 0) return;
  std::printf("%-48s %8.2f ms / %8.2f ms = %5.2f x\n", what, it->second, floor_ms, it->second / floor_ms);
}

}  // namespace
}  // namespace quenvara::display_process

int main(int argc, char** argv) {
  using namespace quenvara::display_process;
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  const auto& ms = recorder.ms;
  std::printf("\nratios (program / floor):\n");
  print_ratio(ms, "texture to present (MIT-SHM) / read-back + put", "BM_TextureToPresent/path:1",
              {"BM_FloorReadBackShmPut"});
  print_ratio(ms, "texture to present (EGL) / read-back + put", "BM_TextureToPresent/path:2",
              {"BM_FloorReadBackShmPut"});
  for (const char* changes : {"0", "60"}) {
    const std::string run = std::string("BM_LoopLatencyWithoutDetection/changes:") + changes + " latency";
    const std::string paced = std::string(changes) == "0" ? "flooded" : "60 Hz";
    print_ratio(ms, ("loop latency (" + paced + ") / grab + upload + put").c_str(), run,
                {"BM_FloorXShmGrabScreen", "BM_FloorUpload", "BM_FloorReadBackShmPut"});
    print_ratio(ms, ("loop latency (" + paced + ") / grab + upload + EGL swap").c_str(), run,
                {"BM_FloorXShmGrabScreen", "BM_FloorUpload", "BM_FloorEglSwap"});
  }
  print_ratio(ms, "one 100x100 area captured / raw grab", "BM_CaptureOneAreaChanged", {"BM_FloorXShmGrabScreen"});
  print_ratio(ms, "whole composition / raw grab", "BM_CaptureWholeComposition", {"BM_FloorXShmGrabScreen"});
  print_ratio(ms, "capture to texture / grab + upload", "BM_CaptureToTexture",
              {"BM_FloorXShmGrabScreen", "BM_FloorUpload"});
  benchmark::Shutdown();
  return 0;
}
