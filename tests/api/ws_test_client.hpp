#pragma once
// A blocking WebSocket and HTTP client for the server tests (Beast, kept in
// its own translation unit).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quenvara::api::testing {

struct ClientMessage {
  enum class Kind { Text, Binary, Close, Failed };
  Kind kind = Kind::Failed;
  std::string data;     // text or binary payload; the error text for Failed
  int close_code = 0;   // for Close
};

class TestClient {
 public:
  // Opens a WebSocket on 127.0.0.1:port with `target`; `status` receives the
  // HTTP status of the answer (101 when upgraded). Null when not upgraded.
  static std::unique_ptr<TestClient> connect(std::uint16_t port, const std::string& target, int& status,
                                             std::optional<std::string> origin = std::nullopt);
  ~TestClient();

  bool send_text(std::string_view text);
  bool send_binary(std::span<const std::uint8_t> bytes);
  // Blocks for the next message; a close frame from the server gives Close.
  ClientMessage receive();
  void close();

 private:
  struct Impl;
  explicit TestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends `request` as it is and returns the status code of the response (0
// when none could be read).
int raw_http_status(std::uint16_t port, const std::string& request);

// A TCP connection that does nothing by itself; for peers that stall.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  bool write(std::string_view bytes);
  // Reads until what came holds `marker` (or the server closes); returns all
  // of it, so bytes past the marker are not lost to a later read.
  std::string read_until(std::string_view marker);
  // Reads until the server closes the connection; returns what it sent.
  std::string read_until_closed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenvara::api::testing
