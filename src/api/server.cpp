#include "api/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/routes.hpp"
#include "util/async.hpp"
#include "util/log.hpp"
#include "util/log_repeat.hpp"

namespace quenvara::api {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using WebSocket = websocket::stream<beast::tcp_stream>;

constexpr const char* kTarget = "quenvara::api";

auto with_error(ErrorCode& ec) { return net::redirect_error(net::use_awaitable, ec); }

std::string_view to_std(beast::string_view s) { return {s.data(), s.size()}; }

struct Peer;

// The connections alive at any moment, so that the shutdown can close them
// and wait for them.
class Registry {
 public:
  std::uint64_t add(std::weak_ptr<Peer> peer) {
    std::lock_guard lock(mutex_);
    peers_.emplace(next_, std::move(peer));
    return next_++;
  }
  void remove(std::uint64_t id) {
    std::function<void()> on_empty;
    {
      std::lock_guard lock(mutex_);
      peers_.erase(id);
      if (peers_.empty()) on_empty = std::move(on_empty_);
    }
    if (on_empty) on_empty();
  }
  std::vector<std::shared_ptr<Peer>> live() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Peer>> out;
    for (auto& [id, weak] : peers_)
      if (auto peer = weak.lock()) out.push_back(std::move(peer));
    return out;
  }
  // Stores `fn` to be called once when the last connection has gone; false
  // (nothing stored) when none is left already.
  bool call_when_empty(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (peers_.empty()) return false;
    on_empty_ = std::move(fn);
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::weak_ptr<Peer>> peers_;
  std::uint64_t next_ = 0;
  std::function<void()> on_empty_;
};

// One accepted TCP connection, from its HTTP request to the end of its
// WebSocket. Every member is used only on the connection's strand.
struct Peer : std::enable_shared_from_this<Peer> {
  enum class Phase { Http, Handshake, Open };

  Peer(tcp::socket socket, std::shared_ptr<const ApiState> api_state, std::shared_ptr<Registry> live)
      : executor(socket.get_executor()),
        http(std::move(socket)),
        wake(executor),
        api(std::move(api_state)),
        registry(std::move(live)) {}
  ~Peer() { registry->remove(id); }

  net::any_io_executor executor;  // the connection's strand
  std::optional<beast::tcp_stream> http;
  std::optional<WebSocket> ws;
  net::steady_timer wake;  // the forward task parks here between replies
  std::shared_ptr<const ApiState> api;
  std::shared_ptr<Registry> registry;
  std::uint64_t id = 0;
  std::string route;
  Phase phase = Phase::Http;
  bool forward_running = false;
  bool stop_forward = false;
  std::optional<websocket::close_reason> close_requested;
  bool close_started = false;

  void wake_forward() {
    stop_forward = true;
    wake.cancel();
  }

  // Cuts the TCP connection; pending operations end with an error.
  void force_close() {
    ErrorCode ec;
    if (ws)
      beast::get_lowest_layer(*ws).socket().close(ec);
    else if (http)
      http->socket().close(ec);
  }

  // Starts the closing handshake once nothing else writes: the forward task
  // owns the writing side while it runs and closes on its way out.
  void request_close(websocket::close_reason reason) {
    if (!close_requested) close_requested = reason;
    if (forward_running) {
      wake_forward();
      return;
    }
    start_close_if_requested();
  }

  void start_close_if_requested();

  void shut_down() {
    if (phase == Phase::Open)
      request_close(websocket::close_reason(websocket::close_code::going_away));
    else
      force_close();
  }
};

net::awaitable<void> close_websocket(std::shared_ptr<Peer> peer) {
  ErrorCode ec;
  co_await peer->ws->async_close(*peer->close_requested, with_error(ec));
}

void Peer::start_close_if_requested() {
  if (!close_requested || close_started || forward_running || !ws || !ws->is_open()) return;
  close_started = true;
  net::co_spawn(executor, close_websocket(shared_from_this()), net::detached);
}

void call_handler(const ApiMessageHandler& handler, const ApiState& api, std::span<const std::uint8_t> bytes,
                  const char* failure) {
  auto result = handler(api, bytes);
  // Clients may send the same bad message many times: repeats are counted, not each logged.
  if (!result.ok()) QV_CLIENT_ERROR(kTarget, "{}{}", failure, result.error().to_string());
}

// Hands each message of the connection's kind to its route's handler, one at
// a time in arrival order; ends when the stream ends or a read fails.
net::awaitable<void> receive_api_messages(std::shared_ptr<Peer> peer) {
  const bool main_route = peer->route == kMainRoute;
  beast::flat_buffer buffer;
  for (;;) {
    ErrorCode ec;
    co_await peer->ws->async_read(buffer, with_error(ec));
    if (ec) break;
    const bool text = peer->ws->got_text();
    const auto data = buffer.cdata();
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    try {
      if (main_route && text)
        call_handler(peer->api->main_route_handler, *peer->api, bytes, "Error handling message on main route: ");
      else if (!main_route && !text)
        call_handler(peer->api->censoring_module_route_handler, *peer->api, bytes,
                     "Error handling message on censoring module route: ");
    } catch (...) {
      QV_ERROR(kTarget, "API message handler panicked: {}", panic_text(std::current_exception()));
      break;
    }
    buffer.consume(buffer.size());
    // One large message should not pin its buffer for the connection's life.
    if (buffer.capacity() > 1024 * 1024) buffer.shrink_to_fit();
  }
  // A connection whose receiving half has ended is finished.
  peer->wake_forward();
  if (peer->ws->is_open() && !peer->close_started) peer->force_close();
}

// Writes the replies of the connection's route; ends when the channel closes,
// the subscription lags, a write fails or the connection is being closed.
net::awaitable<void> forward_api_broadcasts(std::shared_ptr<Peer> peer,
                                            broadcast::Receiver<ApiBroadcast> subscription) {
  std::optional<websocket::close_reason> own_close;
  std::weak_ptr<Peer> weak = peer;
  while (!peer->stop_forward) {
    auto received = subscription.try_receive();
    if (received.status == broadcast::Status::Empty) {
      peer->wake.expires_at(net::steady_timer::time_point::max());
      // The waker runs on the sender's thread; the strand orders its cancel
      // after this coroutine has parked on the timer.
      const bool parked = subscription.register_waker([weak] {
        if (auto p = weak.lock()) net::post(p->executor, [p] { p->wake.cancel(); });
      });
      if (parked) {
        ErrorCode ec;
        co_await peer->wake.async_wait(with_error(ec));
      }
      continue;
    }
    if (received.status == broadcast::Status::Closed) {
      own_close = websocket::close_reason(websocket::close_code::going_away);
      break;
    }
    if (received.status == broadcast::Status::Lagged) {
      // Replies were lost; closing tells the client to reconnect rather than
      // leaving it to wait for answers that never come.
      own_close = websocket::close_reason(websocket::close_code::policy_error, "Replies fell behind");
      break;
    }
    if (received.message->route != peer->route) continue;
    ErrorCode ec;
    co_await peer->ws->async_write(net::buffer(received.message->text), with_error(ec));
    if (ec) break;  // the receive task sees the broken connection too
  }
  peer->forward_running = false;
  if (own_close)
    peer->request_close(*own_close);
  else
    peer->start_close_if_requested();
}

net::awaitable<void> handle_api_connection(std::shared_ptr<Peer> peer,
                                           broadcast::Receiver<ApiBroadcast> subscription) {
  peer->forward_running = true;
  net::co_spawn(peer->executor, forward_api_broadcasts(peer, std::move(subscription)), net::detached);
  co_await receive_api_messages(peer);
}

net::awaitable<void> refuse(beast::tcp_stream& stream, unsigned version, http::status status) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(to_std(http::obsolete_reason(status)));
  response.keep_alive(false);
  response.prepare_payload();
  ErrorCode ec;
  co_await http::async_write(stream, response, with_error(ec));
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

struct ServeSettings {
  std::chrono::milliseconds request_timeout;
  std::chrono::milliseconds close_timeout;
};

net::awaitable<void> serve_peer(std::shared_ptr<Peer> peer, ServeSettings settings) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  ErrorCode ec;
  peer->http->expires_after(settings.request_timeout);
  co_await http::async_read(*peer->http, buffer, request, with_error(ec));
  if (ec) co_return;

  const auto route = route_for_target(to_std(request.target()));
  if (!route) {
    co_await refuse(*peer->http, request.version(), http::status::not_found);
    co_return;
  }
  std::optional<std::string_view> origin;
  const auto origins = request.equal_range(http::field::origin);
  const auto origin_count = std::distance(origins.first, origins.second);
  if (origin_count > 0) origin = to_std(origins.first->value());
  if (origin_count > 1 || !is_allowed_origin(origin)) {
    QV_WARN(kTarget, "Refused WebSocket handshake from origin `{}`", origin.value_or(""));
    co_await refuse(*peer->http, request.version(), http::status::forbidden);
    co_return;
  }

  peer->http->expires_never();
  peer->ws.emplace(std::move(*peer->http));
  peer->http.reset();
  peer->phase = Peer::Phase::Handshake;
  peer->route = std::string(*route);
  WebSocket& ws = *peer->ws;
  // The layer's own limits; no pings of ours, and a closing handshake that
  // the peer never answers ends after close_timeout.
  ws.set_option(websocket::stream_base::timeout{settings.close_timeout, websocket::stream_base::none(), false});
  ws.read_message_max(*route == kMainRoute ? kMainRouteMessageLimit : kCensoringModuleMessageLimit);
  // Subscribed before the 101 goes out, so a client sees every reply sent
  // after its handshake has completed, its own first request's included.
  auto subscription = peer->api->broadcast_sender.subscribe();
  // A request that is no valid handshake gets Beast's 400 or 426 here.
  co_await ws.async_accept(request, with_error(ec));
  if (ec) co_return;
  ws.text(true);
  peer->phase = Peer::Phase::Open;

  if (peer->route == kMainRoute)
    QV_INFO(kTarget, "API client connected to main route");
  else
    QV_INFO(kTarget, "API client connected to censoring module route");
  co_await handle_api_connection(peer, std::move(subscription));
}

struct Listener {
  explicit Listener(net::io_context& io)
      : context(&io), strand(net::make_strand(io)), acceptor(strand), pause(strand), drained(strand) {}
  net::io_context* context;
  net::strand<net::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  net::steady_timer pause;    // after an accept error
  net::steady_timer drained;  // the shutdown's wait for the connections
  bool stopping = false;

  void stop() {
    stopping = true;
    ErrorCode ec;
    acceptor.close(ec);
    pause.cancel();
  }
};

bool is_transient_accept_error(const ErrorCode& ec) {
  return ec == net::error::connection_refused || ec == net::error::connection_reset ||
         ec == net::error::connection_aborted;
}

net::awaitable<void> serve(std::shared_ptr<Listener> listener, std::shared_ptr<const ApiState> api,
                           ShutdownSignal shutdown, ApiServerOptions options) {
  std::weak_ptr<Listener> weak = listener;
  if (!shutdown.register_waker([weak] {
        if (auto l = weak.lock()) net::post(l->strand, [l] { l->stop(); });
      }))
    listener->stop();

  auto registry = std::make_shared<Registry>();
  const ServeSettings settings{options.request_timeout,
                               std::min(options.shutdown_deadline, std::chrono::milliseconds(5000))};
  net::io_context& context = *listener->context;
  while (!listener->stopping) {
    ErrorCode ec;
    auto socket = co_await listener->acceptor.async_accept(net::make_strand(context), with_error(ec));
    if (ec) {
      if (listener->stopping) break;
      if (is_transient_accept_error(ec)) continue;
      QV_ERROR(kTarget, "accept error: {}", ec.message());
      listener->pause.expires_after(std::chrono::seconds(1));
      co_await listener->pause.async_wait(with_error(ec));
      continue;
    }
    // Replies are small and often several in a row: without this, Nagle's
    // algorithm holds the second one back until the client's delayed ACK.
    socket.set_option(tcp::no_delay(true), ec);
    auto peer = std::make_shared<Peer>(tcp::socket(std::move(socket)), api, registry);
    peer->id = registry->add(peer);
    net::co_spawn(peer->executor, serve_peer(peer, settings), net::detached);
  }

  QV_DEBUG(kTarget, "shutdown signal received, starting graceful shutdown");
  for (auto& peer : registry->live()) net::post(peer->executor, [peer] { peer->shut_down(); });
  listener->drained.expires_after(options.shutdown_deadline);
  if (registry->call_when_empty([weak] {
        if (auto l = weak.lock()) net::post(l->strand, [l] { l->drained.cancel(); });
      })) {
    ErrorCode ec;
    co_await listener->drained.async_wait(with_error(ec));
  }
  const auto stragglers = registry->live();
  if (!stragglers.empty()) {
    QV_WARN(kTarget, "{} API connections did not close in time and were cut off", stragglers.size());
    for (auto& peer : stragglers) net::post(peer->executor, [peer] { peer->force_close(); });
  }
}

}  // namespace

ApiServer run_api_server(Runtime& runtime, std::shared_ptr<const ApiState> api, ShutdownSignal shutdown,
                         ApiServerOptions options) {
  auto listener = std::make_shared<Listener>(runtime.io_context());
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), options.port);
  ErrorCode ec;
  listener->acceptor.open(endpoint.protocol(), ec);
  if (!ec) listener->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) listener->acceptor.bind(endpoint, ec);
  if (!ec) listener->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string text = fmt::format("failed to bind to address 127.0.0.1:{}: {} (os error {})", options.port,
                                   ec.message(), ec.value());
    return ApiServer{runtime.spawn([text]() -> void { panic(text); }), 0};
  }
  const std::uint16_t port = listener->acceptor.local_endpoint().port();

  // Like spawn(), but on the listener's strand, which the shutdown's wakes
  // also go through.
  auto state = std::make_shared<detail::TaskState<void>>(detail::next_task_id());
  auto strand = listener->strand;
  net::co_spawn(strand,
                detail::run_async_task<void, void>(detail::CancelOnDrop<void>(state),
                                                   serve(std::move(listener), std::move(api), std::move(shutdown),
                                                         options)),
                net::detached);
  return ApiServer{TaskHandle<void>(std::move(state)), port};
}

}  // namespace quenvara::api
