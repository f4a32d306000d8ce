// get_config round trips over loopback: one request, its reply broadcast to
// every main-route connection. With 8 connections each round sends one
// request per connection and every connection reads all 8 replies.

#include <benchmark/benchmark.h>

#include "api/main_route.hpp"
#include "api/server.hpp"
#include "util/log.hpp"
#include "ws_test_client.hpp"

namespace quenvara::api {
namespace {

// Discards every log event, so logging does not weigh on the timings.
struct NullSink : log::Sink {
  void write(const log::Event&) override {}
};

struct BenchServer {
  // Starts one API server on a port the OS picks (port 0 asked for), serving the default
  // configuration.
  BenchServer() {
    log::set_sink(std::make_shared<NullSink>());
    auto [sender, receiver] = mpsc::channel<DisplayProcessMessage>();
    MainRouteHandler handler{sender, SharedConfiguration(track_configuration(default_configuration())), 1};
    auto [trigger_end, signal] = shutdown_signal();
    // The trigger is kept so the destructor can stop the server that received the matching signal.
    trigger.emplace(std::move(trigger_end));
    server = run_api_server(runtime, create_api_state(std::move(handler), CensoringModuleRouteHandler{sender}),
                            std::move(signal), {.port = 0});
  }
  // Shutdown is triggered before the join, so the server task can end and the join returns.
  ~BenchServer() {
    trigger->trigger();
    server.task.join();
  }
  Runtime runtime;
  // Held in an optional because it is only made in the constructor body, by shutdown_signal().
  std::optional<ShutdownTrigger> trigger;
  ApiServer server;
};

void BM_GetConfigRoundTrips(benchmark::State& state) {
  // Static, so one server is started once and shared by every argument and repetition.
  static BenchServer bench;
  const auto connections = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<testing::TestClient>> clients;
  for (std::size_t i = 0; i < connections; ++i) {
    int status = 0;
    // A null client means the connection failed, and the benchmark stops with an error.
    clients.push_back(testing::TestClient::connect(bench.server.port, "/?api_version=1", status));
    if (!clients.back()) {
      state.SkipWithError("connect failed");
      return;
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Every reply goes to every connection, so each client reads `connections` replies per round:
    // 8 clients read 64 messages in all.
    for (auto& client : clients) client->send_text(R"({"type":"get_config"})");
    for (auto& client : clients)
      for (std::size_t k = 0; k < connections; ++k) bytes += client->receive().data.size();
  }
  benchmark::DoNotOptimize(bytes);
  // For example, 8 connections over 1000 iterations give 8000 requests and 64000 delivered
  // replies, each divided by elapsed time.
  const double requests = static_cast<double>(state.iterations() * connections);
  state.counters["round_trips_per_s"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
  state.counters["replies_delivered_per_s"] =
      benchmark::Counter(requests * static_cast<double>(connections), benchmark::Counter::kIsRate);
  for (auto& client : clients) client->close();
}

// The handler alone: parse, build the reply, broadcast it to one subscriber.
void BM_HandleGetConfig(benchmark::State& state) {
  log::set_sink(std::make_shared<NullSink>());
  auto [sender, receiver] = mpsc::channel<DisplayProcessMessage>();
  MainRouteHandler handler{sender, SharedConfiguration(track_configuration(default_configuration())), 1};
  auto api = create_api_state(std::move(handler), CensoringModuleRouteHandler{sender});
  auto replies = api->broadcast_sender.subscribe();
  const std::string_view request = R"({"type":"get_config"})";
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  for (auto _ : state) {
    // The handler is called directly, with no socket; draining the subscriber each iteration keeps
    // replies from piling up.
    auto result = api->main_route_handler(*api, bytes);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(replies.try_receive());
  }
}

BENCHMARK(BM_HandleGetConfig);
// Wall time, since the replies are produced on the server's task, not on the benchmark's own
// thread.
BENCHMARK(BM_GetConfigRoundTrips)->Arg(1)->Arg(8)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace quenvara::api
