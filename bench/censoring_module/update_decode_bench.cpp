// Decoding censoring-module updates: ours against libprotobuf's generated
// parser on the same bytes, for a ~100 KB configuration update and a ~5 MB
// sticker update. Ours also checks enumerations and converts colours.
#include <benchmark/benchmark.h>
#include <google/protobuf/text_format.h>

#include <cstdint>
#include <string>

#include "censoring_module/update.hpp"
#include "censoring_module_update.pb.h"
#include "update_vectors.hpp"

namespace {

using quenvara::censoring::Update;

// The generated configuration part, repeated until the message reaches
// 100 KB (concatenated occurrences merge: lists append).
const std::string& config_bytes() {
  static const std::string bytes = [] {
    Update update = quenvara::censoring::vectors::make_large_update();
    // Dropping the sticker and font parts leaves only the configuration part to repeat, so the 5
    // MB sticker payload is measured separately.
    update.sticker_collections_update.reset();
    update.fonts_update.reset();
    quenvara::censoring::wire::Update message;
    // Going through text format yields the bytes libprotobuf itself would produce for the vector.
    // A parse failure aborts, since neither decoder would then have meaningful input.
    if (!google::protobuf::TextFormat::ParseFromString(
            quenvara::censoring::vectors::to_text_format(update), &message)) {
      std::abort();
    }
    const std::string one = message.SerializeAsString();
    std::string out;
    while (out.size() < 100 * 1024) out += one;
    return out;
  }();
  return bytes;
}

// 50 stickers of 100 KB pictures each.
const std::string& sticker_bytes() {
  static const std::string bytes = [] {
    quenvara::censoring::wire::Update message;
    auto* added = message.mutable_sticker_collections_update()->add_added();
    added->set_name("emoji");
    auto* collection = added->mutable_sticker_collection();
    collection->set_name("emoji");
    std::uint32_t state = 1;
    for (int i = 0; i < 50; ++i) {
      auto* sticker = collection->add_stickers();
      sticker->set_name("sticker " + std::to_string(i));
      std::string img(100 * 1024, '\0');
      // Each byte is the top byte of a linear congruential step seeded with 1. The pictures are
      // the same every run but differ between stickers.
      for (char& c : img) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
      sticker->set_img(std::move(img));
      sticker->set_width(64);
      sticker->set_height(64);
      sticker->set_scale(1.5f);
      sticker->set_chance(1.0f);
      sticker->add_groups("faces");
      sticker->add_classes(i % 26);
    }
    return message.SerializeAsString();
  }();
  return bytes;
}

// The span views the string's storage without copying it; the static strings above outlive every
// use.
std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void decode_ours(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    // The message is built inside the loop, so each iteration starts empty and includes its own
    // allocation and destruction.
    Update update;
    // The run is skipped when decode_update returns a truthy value.
    if (quenvara::censoring::decode_update(as_span(bytes), update)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(update);
  }
  // Throughput is reported as iterations times input size; for example, 1000 iterations of a 100
  // KB input count as about 100 MB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void decode_libprotobuf(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    // Built inside the loop for the same reason as in decode_ours, so the two decoders are timed
    // alike.
    quenvara::censoring::wire::Update message;
    if (!message.ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Config_Ours(benchmark::State& state) { decode_ours(state, config_bytes()); }
void BM_Config_Libprotobuf(benchmark::State& state) { decode_libprotobuf(state, config_bytes()); }
void BM_Stickers_Ours(benchmark::State& state) { decode_ours(state, sticker_bytes()); }
void BM_Stickers_Libprotobuf(benchmark::State& state) { decode_libprotobuf(state, sticker_bytes()); }

BENCHMARK(BM_Config_Ours);
BENCHMARK(BM_Config_Libprotobuf);
BENCHMARK(BM_Stickers_Ours);
BENCHMARK(BM_Stickers_Libprotobuf);

}  // namespace
