/*
 * Implements the blocking test clients with Beast and Asio. Each TestClient or RawConnection owns
 * its own io_context, and every call runs synchronously on the caller's thread, so a test can mix
 * reads and writes with no event loop. connect falls back to a raw HTTP request when Beast refuses
 * a handshake so it can still report the status. raw_http_status makes one request and reads one
 * response, and RawConnection reads only what the test asks for so it can play a stalled peer.
 */
#include "ws_test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace quenvara::api::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {
// Always the IPv4 loopback address, which is the address the server binds in these tests.
tcp::endpoint loopback(std::uint16_t port) { return {net::ip::make_address_v4("127.0.0.1"), port}; }
}  // namespace

// io is declared before ws, so the stream is built on a live context and destroyed before it.
struct TestClient::Impl {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

TestClient::TestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestClient::~TestClient() = default;

std::unique_ptr<TestClient> TestClient::connect(std::uint16_t port, const std::string& target, int& status,
                                                std::optional<std::string> origin) {
  auto impl = std::make_unique<Impl>();
  // Reset first so that a failed TCP connect reports 0, not a value left from an earlier call.
  status = 0;
  beast::error_code ec;
  impl->ws.next_layer().connect(loopback(port), ec);
  if (ec) return nullptr;
  impl->ws.next_layer().set_option(tcp::no_delay(true), ec);
  // The Origin header is added only when one is given, so std::nullopt tests a handshake without
  // the header.
  if (origin)
    impl->ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& request) { request.set(http::field::origin, *origin); }));
  impl->ws.read_message_max(0);  // no limit on what the server sends
  websocket::response_type response;
  impl->ws.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
  // Recorded even on failure, but a refused handshake may leave the response unfilled; the branch
  // below covers that.
  status = static_cast<int>(response.result_int());
  // The retry opens a second connection, so the server receives the refused request twice.
  if (ec) {
    // Beast keeps a refusal's response to itself: ask again by hand.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                          "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n";
    if (origin) request += "Origin: " + *origin + "\r\n";
    status = raw_http_status(port, request + "\r\n");
    return nullptr;
  }
  // new is used because the constructor is private and make_unique cannot reach it.
  return std::unique_ptr<TestClient>(new TestClient(std::move(impl)));
}

bool TestClient::send_text(std::string_view text) {
  beast::error_code ec;
  // The frame type stays set on the stream, so each send sets it again before writing.
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text.data(), text.size()), ec);
  return !ec;
}

bool TestClient::send_binary(std::span<const std::uint8_t> bytes) {
  beast::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(net::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

ClientMessage TestClient::receive() {
  beast::flat_buffer buffer;
  beast::error_code ec;
  impl_->ws.read(buffer, ec);
  ClientMessage out;
  // websocket::error::closed means the server sent a close frame; reason() holds its code.
  if (ec == websocket::error::closed) {
    out.kind = ClientMessage::Kind::Close;
    out.close_code = impl_->ws.reason().code;
    return out;
  }
  // Any other read error leaves kind as Failed and stores the error text in data.
  if (ec) {
    out.data = ec.message();
    return out;
  }
  out.kind = impl_->ws.got_text() ? ClientMessage::Kind::Text : ClientMessage::Kind::Binary;
  out.data = beast::buffers_to_string(buffer.data());
  return out;
}

void TestClient::close() {
  beast::error_code ec;
  // Sends a normal close and, per Beast, reads until the peer's close frame arrives, so it returns
  // only after the server has answered. Errors are ignored.
  impl_->ws.close(websocket::close_code::normal, ec);
}

// Returns 0 when connect, write or read fails. Exactly one response is read, then the socket
// closes when it goes out of scope.
int raw_http_status(std::uint16_t port, const std::string& request) {
  net::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(loopback(port), ec);
  if (ec) return 0;
  net::write(socket, net::buffer(request), ec);
  if (ec) return 0;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, ec);
  if (ec) return 0;
  return static_cast<int>(response.result_int());
}

struct RawConnection::Impl {
  net::io_context io;
  tcp::socket socket{io};
};

// A connect error is not reported here; it shows up later as write returning false or a read
// ending at once.
RawConnection::RawConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  impl_->socket.connect(loopback(port), ec);
}
RawConnection::~RawConnection() = default;

bool RawConnection::write(std::string_view bytes) {
  beast::error_code ec;
  net::write(impl_->socket, net::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

std::string RawConnection::read_until(std::string_view marker) {
  std::string out;
  // One byte per read, so nothing after the marker is consumed.
  char chunk[1];
  // One byte at a time: nothing past the marker is taken from the socket.
  while (out.find(marker) == std::string::npos) {
    beast::error_code ec;
    // Bytes are appended before the error check, so data that arrives together with an error is
    // kept; a closed socket ends the loop.
    const std::size_t n = impl_->socket.read_some(net::buffer(chunk), ec);
    out.append(chunk, n);
    if (ec) break;
  }
  return out;
}

// Returns everything received until the server closes or any read error; a peer that receives
// nothing gets an empty string.
std::string RawConnection::read_until_closed() {
  std::string out;
  char chunk[4096];
  for (;;) {
    beast::error_code ec;
    const std::size_t n = impl_->socket.read_some(net::buffer(chunk), ec);
    out.append(chunk, n);
    if (ec) return out;
  }
}

}  // namespace quenvara::api::testing
