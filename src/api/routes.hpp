#pragma once
// Which route a WebSocket handshake reaches, decided from its request target
// and Origin header alone, so the rules can be checked without a socket.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quenvara::api {

// Route names: every connection carries the one it was accepted on.
inline constexpr std::string_view kMainRoute = "";
inline constexpr std::string_view kCensoringModuleRoute = "censoring_module";

// A URL-encoded query as name=value pairs: pairs split at '&' (empty ones
// skipped), name and value at the first '=', '+' read as a space, %XX
// escapes decoded, invalid UTF-8 replaced by U+FFFD; a repeated name keeps
// its last value.
std::map<std::string, std::string> decode_query(std::string_view query);

// The path and the query of a request target ("/a/b?x=1"; the absolute form
// "http://host/a?x=1" too). A target without '?' has no query.
struct RequestTarget {
  std::string_view path;
  std::optional<std::string_view> query;
};
RequestTarget split_request_target(std::string_view target);

// The main route takes any path whose query holds api_version=1.
bool accept_main_route(const RequestTarget& target);
// The censoring-module route takes /censoring_module, with one optional
// trailing slash, whatever the query.
bool accept_censoring_module_route(const RequestTarget& target);

// The route of a request target, main route first; nothing when neither takes it.
std::optional<std::string_view> route_for_target(std::string_view target);

// Any web page can open a WebSocket to a loopback port, so a handshake that
// names an Origin must name a loopback host (localhost or one of its
// subdomains, 127.0.0.0/8, [::1]). Native clients send no Origin (nullopt)
// and are accepted.
bool is_allowed_origin(std::optional<std::string_view> origin);

}  // namespace quenvara::api
