// Decoding hostile pictures under the default limits, beside an ordinary
// picture: what a tiny file can still cost before it is refused or loaded.
#include <benchmark/benchmark.h>

#include "gfx/codec.hpp"
#include "tests/gfx/codec_fixtures.hpp"

namespace {

using namespace gfx::test;

void decode(benchmark::State& state, const std::vector<uint8_t>& bytes, const gfx::DecodeLimits& limits = {}) {
  bool ok = false;
  for (auto _ : state) {
    auto decoded = gfx::decode_image(bytes, limits);
    ok = decoded.ok();
    benchmark::DoNotOptimize(decoded);
  }
  state.SetLabel(std::to_string(bytes.size()) + " bytes, " + (ok ? "loaded" : "refused"));
}

// A 16384 × 4096 screen whose one-pixel frame is at the origin: the canvas is the pixel.
void BM_GifScreenBomb(benchmark::State& state) { decode(state, gif_pixel_on_screen(16384, 4096, 0, 0)); }
// The pixel in the far corner keeps the whole screen: within the default
// limits it loads (256 MB); a caller's smaller budget refuses it up front.
void BM_GifFarCornerBomb(benchmark::State& state) { decode(state, gif_pixel_on_screen(16384, 4096, 16383, 4095)); }
void BM_GifFarCornerBombBudget128MB(benchmark::State& state) {
  gfx::DecodeLimits limits;
  limits.max_bytes = 128 << 20;
  decode(state, gif_pixel_on_screen(16384, 4096, 16383, 4095), limits);
}
// A baseline JPEG header claiming 16384 × 4096 with no data behind it.
void BM_JpegEmptyBaselineBomb(benchmark::State& state) { decode(state, jpeg_claiming(16384, 4096)); }
// 499 empty progressive scans over 16384 × 4096, grey and colour.
void BM_JpegScanBombGrey(benchmark::State& state) { decode(state, empty_scans_jpeg(16384, 4096, 499, 1)); }
void BM_JpegScanBombColour(benchmark::State& state) { decode(state, empty_scans_jpeg(16384, 4096, 499, 3)); }
// An ordinary full-HD photo-sized PNG for scale.
void BM_PngNoise1080p(benchmark::State& state) {
  static const std::vector<uint8_t> png = png_rgba(1920, 1080, noise(1920, 1080, 1));
  decode(state, png);
}

BENCHMARK(BM_GifScreenBomb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifFarCornerBomb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifFarCornerBombBudget128MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegEmptyBaselineBomb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegScanBombGrey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegScanBombColour)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngNoise1080p)->Unit(benchmark::kMillisecond);

}  // namespace
