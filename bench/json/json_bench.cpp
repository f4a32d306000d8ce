// config.bin and a get_config reply, read and written by our reader and
// writer, beside nlohmann::json's own parse and dump of the same texts.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "configuration/configuration_json.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

using namespace quenvara;

// Built once on first call and shared by every config.bin benchmark, so both readers parse the
// same bytes our writer produced from the default configuration.
const std::string& config_text() {
  static const std::string text = *configuration_to_json(default_configuration());
  return text;
}

// The reply is an object holding the configuration under "payload" and the "config" tag under
// "type", built once so the write benchmarks time only writing.
const nlohmann::json& reply_value() {
  static const nlohmann::json value = [] {
    nlohmann::json reply = nlohmann::json::object();
    reply["payload"] = configuration_to_json_value(default_configuration());
    reply["type"] = "config";
    return reply;
  }();
  return value;
}

// Written by our writer, so both reply readers parse identical text.
const std::string& reply_text() {
  static const std::string text = json::dump(reply_value());
  return text;
}

void ConfigBinRead_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(configuration_from_json(config_text()));
  // Bytes processed is iterations times the text's length, so the report gives read throughput
  // comparable between the two readers.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config_text().size()));
}
BENCHMARK(ConfigBinRead_Ours);

void ConfigBinRead_Nlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(config_text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config_text().size()));
}
BENCHMARK(ConfigBinRead_Nlohmann);

void ConfigBinWrite_Ours(benchmark::State& state) {
  // Made before the loop, so only the writing is timed.
  const auto values = default_configuration();
  for (auto _ : state) benchmark::DoNotOptimize(configuration_to_json(values));
}
BENCHMARK(ConfigBinWrite_Ours);

void ConfigBinWrite_Nlohmann(benchmark::State& state) {
  // Parsed outside the loop from the same text, so nlohmann's dump starts from the same
  // configuration our writer wrote.
  const auto value = nlohmann::json::parse(config_text());
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}
BENCHMARK(ConfigBinWrite_Nlohmann);

void ReplyWrite_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::dump(reply_value()));
}
BENCHMARK(ReplyWrite_Ours);

void ReplyWrite_Nlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(reply_value().dump());
}
BENCHMARK(ReplyWrite_Nlohmann);

void ReplyRead_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(reply_text()));
}
BENCHMARK(ReplyRead_Ours);

void ReplyRead_Nlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(reply_text()));
}
BENCHMARK(ReplyRead_Nlohmann);

// The whole get_config answer: building the value from the record and writing it.
void ReplyBuildAndWrite_Ours(benchmark::State& state) {
  const auto values = default_configuration();
  // Unlike ReplyWrite_Ours, each iteration also builds the value from the record, so the
  // difference between the two is the building cost.
  for (auto _ : state) benchmark::DoNotOptimize(json::dump(configuration_to_json_value(values)));
}
BENCHMARK(ReplyBuildAndWrite_Ours);

}  // namespace
