// Capture-to-texture and texture-to-present at 1920x1080 on a private Xvfb
// (software GL). Run: build/bench/display_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

// Needed before the core-profile header so that direct-state-access calls such as glCreateTextures
// and glTextureStorage2D are declared as functions.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include "display_process/capture/frame_upload.hpp"
#include "display_process/capture/screen_composer.hpp"
#include "display_process/render/render_provider.hpp"
#include "display_process/x11/x11_connection.hpp"
#include "support/xvfb_server.hpp"

namespace quenvara::display_process {
namespace {

// One screen size is used for the server, the overlay, the composer's area, the texture and every
// upload, so all of them cover the same 1920 x 1080 pixels.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// One server, a desktop of a few windows, the overlay over all of it, and a
// texture of the screen's size in the overlay's context.
struct Scene {
  // Members are destroyed in reverse order, so the server outlives the windows, overlay and
  // connections that use it.
  std::unique_ptr<test::XvfbServer> server;
  std::vector<std::unique_ptr<test::TestWindow>> windows;
  std::unique_ptr<RenderProvider> overlay;
  std::unique_ptr<X11Connection> capture_connection;
  std::unique_ptr<ScreenComposer> composer;
  GLuint texture = 0;
  // Holds the first error met while building; building stops there, so later members stay null or
  // zero.
  std::string failure;

  Scene() {
    test::prepare_x_test_process();
    server = test::XvfbServer::start(kWidth, kHeight, failure);
    if (!server) return;
    const std::string& name = server->display_name();
    windows.push_back(std::make_unique<test::TestWindow>(name, 0, 0, kWidth, kHeight, 0x336699));
    windows.push_back(std::make_unique<test::TestWindow>(name, 200, 150, 900, 600, 0xcc8844));
    windows.push_back(std::make_unique<test::TestWindow>(name, 1000, 500, 800, 500, 0x44aa66));
    auto created = create_render_target_window({0, 0, kWidth, kHeight}, name);
    if (!created.ok()) {
      failure = created.error().to_string();
      return;
    }
    overlay = std::move(created).value();
    auto connection = X11Connection::open(name);
    if (!connection.ok()) {
      failure = connection.error().to_string();
      return;
    }
    capture_connection = std::move(connection).value();
    auto made = ScreenComposer::create(capture_connection->get(), {0, 0, kWidth, kHeight});
    if (!made.ok()) {
      failure = made.error().to_string();
      return;
    }
    composer = std::move(made).value();
    // The texture is created only once the overlay's context is current, so it belongs to the
    // context that BM_TextureToPresent renders from.
    if (auto current = overlay->make_current(); !current.ok()) {
      failure = current.error().to_string();
      return;
    }
    glCreateTextures(GL_TEXTURE_2D, 1, &texture);
    glTextureStorage2D(texture, 1, GL_RGBA8, kWidth, kHeight);
  }

  // A nonzero texture means every building step passed; otherwise the benchmark is skipped with
  // the recorded message.
  bool ready(benchmark::State& state) {
    if (failure.empty() && texture) return true;
    state.SkipWithError(failure.c_str());
    return false;
  }
};

// Built on first use and shared by all benchmarks, so the server starts once and a failed setup
// makes each later benchmark skip.
Scene& scene() {
  static Scene instance;
  return instance;
}

void BM_CaptureToTexture(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ready(state)) return;
  for (auto _ : state) {
    auto frame = s.composer->compose();
    if (!frame.ok()) {
      state.SkipWithError(frame.error().to_string().c_str());
      // After SkipWithError the timing loop has to be left, hence the break.
      break;
    }
    auto copied = upload_frame_region(*frame, {0, 0, kWidth, kHeight}, s.texture, kWidth, kHeight);
    // Waits until the GL work is done, so the time includes the copy itself and not only queueing
    // it.
    glFinish();
    benchmark::DoNotOptimize(copied);
  }
}
// Wall time is used because much of the work happens in the X server and the GL driver rather than
// in this thread.
BENCHMARK(BM_CaptureToTexture)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves of the above.
void BM_ComposeFrame(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ready(state)) return;
  for (auto _ : state) {
    auto frame = s.composer->compose();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_ComposeFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadFrame(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ready(state)) return;
  // Composed once before the loop, so only the upload and its completion are timed.
  auto frame = s.composer->compose();
  if (!frame.ok()) {
    state.SkipWithError(frame.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto copied = upload_frame_region(*frame, {0, 0, kWidth, kHeight}, s.texture, kWidth, kHeight);
    glFinish();
    benchmark::DoNotOptimize(copied);
  }
}
BENCHMARK(BM_UploadFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TextureToPresent(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ready(state)) return;
  for (auto _ : state) {
    auto rendered = s.overlay->render_texture(s.texture, kWidth, kHeight);
    if (!rendered.ok()) {
      state.SkipWithError(rendered.error().to_string().c_str());
      break;
    }
  }
}
BENCHMARK(BM_TextureToPresent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quenvara::display_process
