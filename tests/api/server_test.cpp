/*
 * Exercises the API WebSocket server end to end over loopback. Each test starts a TestServer on a
 * free port with scripted handlers, connects real Beast clients, and checks handshake status
 * codes, routing, reply fan-out, handler errors and panics, message size limits, slow-client
 * handling and shutdown. Replies go out through the shared broadcast channel and are delivered
 * only to clients of the matching route, so a test reads them on whichever clients should see
 * them. Tests that inspect the log create ScopedLog before the server; it is then destroyed after
 * the server, so shutdown messages are still captured.
 */
#include "api/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <random>
#include <string>
#include <thread>

#include "api/routes.hpp"
#include "test_support.hpp"
#include "ws_test_client.hpp"

namespace quenvara::api::testing {
namespace {

using Kind = ClientMessage::Kind;

// Copies the payload bytes into a string without any UTF-8 check, so binary frames can be matched
// against the script commands too.
std::string as_text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Main route: "echo:X" broadcasts X, "flood:N" broadcasts N replies at once,
// "fail" returns an error, "panic" throws. Censoring-module route: every
// message broadcasts "censoring" on its own route.
std::shared_ptr<const ApiState> scripted_api() {
  // The echo and flood branches do not return, so those messages fall through to success. Only
  // "fail" yields an error, and only "panic" leaves the handler by throwing.
  ApiMessageHandler main = [](const ApiState& api, std::span<const std::uint8_t> bytes) -> Result<void> {
    const std::string text = as_text(bytes);
    if (text.starts_with("echo:")) broadcast_api_message(api, text.substr(5));
    if (text.starts_with("flood:"))
      for (int i = 0, n = std::stoi(text.substr(6)); i < n; ++i) broadcast_api_message(api, "f" + std::to_string(i));
    // The context wraps the cause, and the server logs the chain outer-first: "Failed to do the
    // thing: inner cause".
    if (text == "fail") return Error("inner cause").context("Failed to do the thing");
    if (text == "panic") panic("handler panicked");
    return {};
  };
  // Ignores the payload and sends straight on the broadcast sender, tagged with the censoring
  // route. The send's result is discarded.
  ApiMessageHandler censoring = [](const ApiState& api, std::span<const std::uint8_t>) -> Result<void> {
    (void)api.broadcast_sender.send(ApiBroadcast{std::string(kCensoringModuleRoute), "censoring"});
    return {};
  };
  return create_api_state(main, censoring);
}

// Uses EXPECT rather than ASSERT so the helper can return; callers ASSERT that the pointer is
// non-null before using it.
std::unique_ptr<TestClient> connect_ok(std::uint16_t port, const std::string& target = "/?api_version=1") {
  int status = 0;
  auto client = TestClient::connect(port, target, status);
  EXPECT_EQ(status, 101) << target;
  return client;
}

// Blocks until the next frame arrives. On a Failed message, data holds the client-side error text,
// which the first expectation prints.
void expect_text(TestClient& client, const std::string& text) {
  const ClientMessage message = client.receive();
  EXPECT_EQ(message.kind, Kind::Text) << message.data;
  EXPECT_EQ(message.data, text);
}

// The 0xff byte can never appear in UTF-8, so this payload could not pass as text.
const std::uint8_t kBinary[] = {0x00, 0xff, 0x10};

TEST(ApiServerTest, HandshakesReachTheRouteTheTargetNames) {
  TestServer server(scripted_api());
  struct Case {
    std::string target;
    int status;
    const char* reply;  // what "echo:main" then a binary message bring back
  };
  // Each route handles only its own frame kind: main takes text, censoring takes binary. Sending
  // "echo:main" and then the binary frame therefore yields exactly one reply, and that reply names
  // the route reached. Rows with a null reply must be refused with 404 and produce no client.
  const Case cases[] = {
      {"/?api_version=1", 101, "main"},
      {"/any/path?api_version=1", 101, "main"},
      {"/?api_version=%31", 101, "main"},
      {"/?api_version=2&api_version=1", 101, "main"},
      {"/censoring_module?api_version=1", 101, "main"},
      {"/censoring_module", 101, "censoring"},
      {"/censoring_module/", 101, "censoring"},
      {"/censoring_module?api_version=2", 101, "censoring"},
      {"/censoring_module/x", 404, nullptr},
      {"/Censoring_Module", 404, nullptr},
      {"/?api_version=01", 404, nullptr},
      {"/?api_version=1.0", 404, nullptr},
      {"/?API_VERSION=1", 404, nullptr},
      {"/?api_version=1&api_version=2", 404, nullptr},
      {"/", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    int status = 0;
    auto client = TestClient::connect(server.port(), c.target, status);
    EXPECT_EQ(status, c.status);
    // A refused handshake returns no client, and connect has already filled in status from a raw
    // retry.
    if (!c.reply) {
      EXPECT_EQ(client, nullptr);
      continue;
    }
    ASSERT_NE(client, nullptr);
    // Each route skips the other route's kind of message, so only one reply comes.
    ASSERT_TRUE(client->send_text("echo:main"));
    ASSERT_TRUE(client->send_binary(kBinary));
    expect_text(*client, c.reply);
    client->close();
  }
}

// Raw requests show which check refuses which kind of request. Without an upgrade, or with a
// non-GET method, the answer is 400. The wrong WebSocket version gives 426. A missing key gives
// 400 even on a valid path. A well-formed handshake for a target with no route gives 404, so
// routing is judged only after the handshake headers pass. Connection is read as a token list, and
// the Upgrade value ignores case.
TEST(ApiServerTest, RequestsThatAreNoHandshakeAreRefused) {
  TestServer server(scripted_api());
  const std::string port = std::to_string(server.port());
  // The same key header is appended to each well-formed request below.
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"plain GET", "GET /?api_version=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"POST", "POST /?api_version=1 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + key +
                   "Sec-WebSocket-Version: 13\r\nContent-Length: 0\r\n\r\n", 400},
      {"version 8", "GET /?api_version=1 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + key +
                        "Sec-WebSocket-Version: 8\r\n\r\n", 426},
      {"no key", "GET /censoring_module HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n", 400},
      {"valid on no route", "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + key +
                                "Sec-WebSocket-Version: 13\r\n\r\n", 404},
      {"valid, upgrade in any case",
       "GET /?api_version=1 HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n" + key +
           "Sec-WebSocket-Version: 13\r\n\r\n", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // raw_http_status reads only the status line and headers of one response, so the 101 row needs
    // no WebSocket framing.
    EXPECT_EQ(raw_http_status(server.port(), c.request), c.status);
  }
}

TEST(ApiServerTest, CrossSiteOriginsAreRefusedAndLogged) {
  ScopedLog log;
  TestServer server(scripted_api());
  struct Case {
    std::optional<std::string> origin;
    int status;
  };
  // The header-free case and the loopback origins upgrade; a foreign site and the literal "null"
  // get 403.
  const Case cases[] = {
      {std::nullopt, 101},
      {"http://localhost:5173", 101},
      {"http://127.0.0.1:8080", 101},
      {"http://[::1]:3000", 101},
      {"https://evil.example", 403},
      {"null", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("<none>"));
    int status = 0;
    auto client = TestClient::connect(server.port(), "/?api_version=1", status, c.origin);
    EXPECT_EQ(status, c.status);
    // Only accepted handshakes return a client, so only those are closed.
    if (client) client->close();
  }
  // The refused origin appears in the warning between backticks, exactly as sent.
  EXPECT_TRUE(log->contains(log::Level::Warn, "quenvara::api",
                            "Refused WebSocket handshake from origin `https://evil.example`"));
}

TEST(ApiServerTest, RepliesReachEveryMainRouteClientOnly) {
  ScopedLog log;
  TestServer server(scripted_api());
  // Nobody is subscribed yet: this reply is lost, not kept for later clients.
  broadcast_api_message(server.api(), "too early");

  auto first = connect_ok(server.port());
  // Any path carrying api_version=1 reaches the main route, so this second client receives
  // main-route replies as well.
  auto second = connect_ok(server.port(), "/other?api_version=1");
  auto censoring = connect_ok(server.port(), "/censoring_module");
  ASSERT_TRUE(first && second && censoring);

  // If the early broadcast had been queued, both main-route clients would read "too early" first
  // and the expectations below would fail. Seeing "hello" first proves it was dropped.
  ASSERT_TRUE(first->send_text("echo:hello"));
  expect_text(*first, "hello");
  expect_text(*second, "hello");
  // Replies keep their order; the censoring-module client's first item is
  // the one of its own route, so the main-route reply was dropped for it.
  ASSERT_TRUE(censoring->send_binary(kBinary));
  expect_text(*censoring, "censoring");
  EXPECT_TRUE(log->contains(log::Level::Info, "quenvara::api", "API client connected to main route"));
  EXPECT_TRUE(log->contains(log::Level::Info, "quenvara::api", "API client connected to censoring module route"));
}

TEST(ApiServerTest, HandlerErrorsAreLoggedAndTheConnectionGoesOn) {
  ScopedLog log;
  TestServer server(scripted_api());
  auto client = connect_ok(server.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send_text("fail"));
  // Sent right after the failing message on the same connection; the reply shows the connection
  // survived the error.
  ASSERT_TRUE(client->send_text("echo:still here"));
  expect_text(*client, "still here");
  EXPECT_TRUE(log->contains(log::Level::Error, "quenvara::api",
                            "Error handling message on main route: Failed to do the thing: inner cause"));
}

TEST(ApiServerTest, AHandlerPanicEndsThatConnectionOnly) {
  ScopedLog log;
  TestServer server(scripted_api());
  auto doomed = connect_ok(server.port());
  auto other = connect_ok(server.port());
  ASSERT_TRUE(doomed && other);
  ASSERT_TRUE(doomed->send_text("panic"));
  // The panicking connection ends, so the next read yields either a close frame or a failed read,
  // never a text reply.
  EXPECT_NE(doomed->receive().kind, Kind::Text);
  ASSERT_TRUE(other->send_text("echo:alive"));
  expect_text(*other, "alive");
}

TEST(ApiServerTest, AClientThatFallsBehindIsClosed) {
  TestServer server(scripted_api());
  auto client = connect_ok(server.port());
  ASSERT_TRUE(client);
  // The handler runs on the connection's own strand, so its forward task
  // cannot write while 150 replies go out: it finds itself lagged.
  ASSERT_TRUE(client->send_text("flood:150"));
  // The very first frame read is the close, so none of the 150 queued replies is delivered before
  // the server gives up on this client with 1008.
  const ClientMessage message = client->receive();
  EXPECT_EQ(message.kind, Kind::Close);
  EXPECT_EQ(message.close_code, 1008);
}

// The censoring route handler from make_censoring_module_route_handler forwards binary frames
// unchanged as UpdateCensoringModule messages on the display-process channel. The main handler
// does nothing here.
TEST(ApiServerTest, CensoringModuleMessagesReachTheDisplayProcessUnchanged) {
  ScopedLog log;
  auto [sender, receiver] = mpsc::channel<DisplayProcessMessage>();
  TestServer server(create_api_state([](const ApiState&, std::span<const std::uint8_t>) { return ok(); },
                                     make_censoring_module_route_handler({sender})));
  auto client = connect_ok(server.port(), "/censoring_module");
  ASSERT_TRUE(client);

  // The size is exactly the censoring limit, so the frame must be accepted; one byte more is
  // refused in the next test.
  std::vector<std::uint8_t> big(kCensoringModuleMessageLimit);  // exactly at the limit
  // A fixed seed keeps the payload the same on every run.
  std::mt19937 random(7);
  for (auto& b : big) b = static_cast<std::uint8_t>(random());
  // The text frame is ignored on this route, so it adds nothing to the channel and the first
  // message read must match kBinary.
  ASSERT_TRUE(client->send_text("skipped: text on this route"));
  ASSERT_TRUE(client->send_binary(kBinary));
  ASSERT_TRUE(client->send_binary(std::vector<std::uint8_t>{}));
  ASSERT_TRUE(client->send_binary(big));

  // Order matters: the empty payload must arrive as its own message, between the small and the
  // large ones.
  for (const std::vector<std::uint8_t>& expected :
       {std::vector<std::uint8_t>(std::begin(kBinary), std::end(kBinary)), std::vector<std::uint8_t>{}, big}) {
    auto message = receiver.receive();
    ASSERT_TRUE(message.has_value());
    ASSERT_TRUE(std::holds_alternative<UpdateCensoringModule>(*message));
    EXPECT_TRUE(std::get<UpdateCensoringModule>(*message).bytes == expected);
  }
  // This info line is logged under the target "quenvara", not "quenvara::api".
  EXPECT_TRUE(log->contains(log::Level::Info, "quenvara", "Received message from API client on censoring module route"));

  // With the display process gone every message fails, and the connection
  // stays; the same error again is counted, not logged once more.
  { auto dropped = std::move(receiver); }
  // Both sends fail inside the handler because the receiver is gone. The identical second error
  // must only be counted, so exactly one error line is expected.
  ASSERT_TRUE(client->send_binary(kBinary));
  ASSERT_TRUE(client->send_binary(kBinary));
  // The server answers the close only after handling what came before it.
  client->close();
  const std::string expected =
      "Error handling message on censoring module route: Failed to send update censoring module message to "
      "display processing task: sending on a closed channel";
  int errors = 0;
  for (const auto& line : log->lines())
    if (line.level == log::Level::Error && line.target == "quenvara::api" && line.message == expected) ++errors;
  EXPECT_EQ(errors, 1);
}

// One byte over the censoring limit.
TEST(ApiServerTest, AMessageOverTheLimitEndsTheConnection) {
  TestServer server(scripted_api());
  auto client = connect_ok(server.port(), "/censoring_module");
  ASSERT_TRUE(client);
  std::vector<std::uint8_t> too_big(kCensoringModuleMessageLimit + 1);
  // The write result is ignored because the server may close the socket before the frame is fully
  // written.
  client->send_binary(too_big);  // the server may cut the connection mid-write
  const ClientMessage message = client->receive();
  EXPECT_NE(message.kind, Kind::Text);
  // A read error is also accepted. When a close frame does arrive, it must carry 1009, the
  // WebSocket "message too big" code.
  if (message.kind == Kind::Close) {
    EXPECT_EQ(message.close_code, 1009);
  }
}

// The main route's requests are small: one over its limit closes that
// connection with 1009 before anything parses it, and the server goes on
// serving everyone else.
TEST(ApiServerTest, AMainRouteMessageOverItsLimitClosesThatConnectionOnly) {
  // With L as the main limit, "echo:" plus L−5 letters is exactly L bytes and is handled. The
  // second message is "echo:" plus L−4 letters, which is L+1 bytes and is refused.
  ScopedLog log;
  TestServer server(scripted_api());
  auto offender = connect_ok(server.port());
  auto bystander = connect_ok(server.port());
  auto censoring = connect_ok(server.port(), "/censoring_module");
  ASSERT_TRUE(offender && bystander && censoring);

  // Exactly at the limit is handled (the echo reaches both main-route clients).
  const std::string at_limit = "echo:" + std::string(kMainRouteMessageLimit - 5, 'a');
  ASSERT_TRUE(offender->send_text(at_limit));
  expect_text(*offender, at_limit.substr(5));
  expect_text(*bystander, at_limit.substr(5));

  ASSERT_TRUE(offender->send_text("echo:" + std::string(kMainRouteMessageLimit - 4, 'b')));
  const ClientMessage closed = offender->receive();
  EXPECT_EQ(closed.kind, Kind::Close);
  EXPECT_EQ(closed.close_code, 1009);

  ASSERT_TRUE(bystander->send_text("echo:still here"));
  expect_text(*bystander, "still here");
  // A binary frame of 4·L bytes is accepted on the censoring route, so that route's limit is
  // separate from the main one and at least four times as large.
  ASSERT_TRUE(censoring->send_binary(std::vector<std::uint8_t>(kMainRouteMessageLimit * 4, 7)));
  expect_text(*censoring, "censoring");
  auto newcomer = connect_ok(server.port());
  ASSERT_TRUE(newcomer);
  ASSERT_TRUE(newcomer->send_text("echo:welcome"));
  expect_text(*newcomer, "welcome");
  // Closing an oversized connection is not logged at error level.
  for (const auto& line : log->lines()) EXPECT_NE(line.level, log::Level::Error) << line.message;
}

TEST(ApiServerTest, ShutdownClosesOpenSessionsAndFinishes) {
  ScopedLog log;
  // Sets a 300 ms shutdown deadline, which bounds how long the stalled peers below can delay
  // stop().
  TestServer server(scripted_api(), {.port = 0, .shutdown_deadline = std::chrono::milliseconds(300)});
  auto main = connect_ok(server.port());
  auto censoring = connect_ok(server.port(), "/censoring_module");
  ASSERT_TRUE(main && censoring);
  // A peer that never sends its request, and one that upgraded but never
  // reads or answers the close: neither may hold the shutdown up.
  RawConnection idle(server.port());
  // Sends a complete upgrade request and then never reads again, so it never acknowledges the
  // server's close frame.
  RawConnection deaf(server.port());
  ASSERT_TRUE(deaf.write("GET /?api_version=1 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  // The echo proves the server has taken every connection above in; the deaf
  // peer's upgrade is answered on its own connection, so wait for that too.
  ASSERT_TRUE(main->send_text("echo:ready"));
  expect_text(*main, "ready");
  // read_until stops at the end of the headers, so the close frame the server sends later is left
  // on the socket.
  ASSERT_TRUE(deaf.read_until("\r\n\r\n").starts_with("HTTP/1.1 101"));

  // stop() blocks until the server task ends, so it runs on its own thread while this thread reads
  // the close frames the two clients receive.
  std::thread stopper([&] { EXPECT_TRUE(server.stop().is_success()); });
  for (TestClient* client : {main.get(), censoring.get()}) {
    const ClientMessage message = client->receive();
    EXPECT_EQ(message.kind, Kind::Close);
    // 1001 is the WebSocket "going away" code.
    EXPECT_EQ(message.close_code, 1001);
  }
  stopper.join();
  // The idle peer never sent a request, so it receives no HTTP response at all, only end of
  // stream.
  EXPECT_TRUE(idle.read_until_closed().empty());
  // The deaf peer is dropped too (the read ends only when the server closes).
  deaf.read_until_closed();
  EXPECT_TRUE(log->contains(log::Level::Debug, "quenvara::api", "shutdown signal received, starting graceful shutdown"));
  // Nothing listens any more.
  int status = 0;
  // The listener is closed, so the TCP connect fails and connect returns null.
  EXPECT_EQ(TestClient::connect(server.port(), "/?api_version=1", status), nullptr);
}

// Shows that destroying the trigger works as a shutdown request, so the server task ends and join
// reports success.
TEST(ApiServerTest, DroppingTheTriggerShutsTheServerDown) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto [trigger, signal] = shutdown_signal();
  ApiServer server = run_api_server(runtime, scripted_api(), signal, {.port = 0});
  { auto dropped = std::move(trigger); }
  EXPECT_TRUE(server.task.join().is_success());
}

// Binds a second server to a port the first already holds.
TEST(ApiServerTest, ATakenPortMakesTheTaskPanic) {
  TestServer first(scripted_api());
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  auto [trigger, signal] = shutdown_signal();
  ApiServer second = run_api_server(runtime, scripted_api(), signal, {.port = first.port()});
  // The port is reported as 0 when binding failed.
  EXPECT_EQ(second.port, 0);
  const TaskOutcome<void> outcome = second.task.join();
  ASSERT_TRUE(outcome.is_panic());
  // The panic message names the address and port that could not be bound.
  EXPECT_TRUE(outcome.panic_text().starts_with("failed to bind to address 127.0.0.1:" + std::to_string(first.port())))
      << outcome.panic_text();
}

}  // namespace
}  // namespace quenvara::api::testing
