/*
 * Checks the three pure routing helpers the WebSocket server depends on: decode_query turns a
 * query string into a name-to-value map, route_for_target picks the main route, the
 * censoring-module route or none for a request target, and is_allowed_origin accepts or refuses an
 * Origin header. Each test is a table of inputs and expected results run in one loop, with
 * SCOPED_TRACE naming the input, so a failing row can be identified.
 */
#include "api/routes.hpp"

#include <gtest/gtest.h>

namespace quenvara::api {
namespace {

// The expected value is a std::map, so the order of pairs in the query is not compared and a
// repeated name can only appear once.
TEST(DecodeQueryTest, DecodesPairsLikeAFormBody) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string_view query;
    Map expected;
  };
  // Splitting on '&' and '=' happens before percent-decoding, so "%2B%26%3D" comes out as "+&="
  // data rather than new pairs. Only a literal '+' turns into a space. UTF-8 is checked after
  // decoding: a cut-off multi-byte prefix collapses into one replacement sequence, while each byte
  // of the encoded surrogate gets its own.
  const Case cases[] = {
      {"", {}},
      {"api_version=1", {{"api_version", "1"}}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "2"}}},                        // the last of a repeated name
      {"&&a=1&", {{"a", "1"}}},                         // empty pairs skipped
      {"flag", {{"flag", ""}}},                         // no '=': empty value
      {"a=b=c", {{"a", "b=c"}}},                        // split at the first '='
      {"a+b=c+d", {{"a b", "c d"}}},                    // '+' is a space
      {"%61%70%69=%31", {{"api", "1"}}},                // escapes in names and values
      {"a=%2B%26%3D", {{"a", "+&="}}},                  // escaped separators are data
      {"a=%zz%4", {{"a", "%zz%4"}}},                    // broken escapes stay as written
      {"a=%C3%A9", {{"a", "\xC3\xA9"}}},                // UTF-8 kept
      {"a=%FF", {{"a", "\xEF\xBF\xBD"}}},               // invalid UTF-8 replaced
      {"a=%E2%82", {{"a", "\xEF\xBF\xBD"}}},            // truncated sequence: one replacement
      {"a=%ED%A0%80", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},  // surrogate: byte by byte
  };
  for (const auto& c : cases) {
    // Labels any failure in this iteration with the query that produced it.
    SCOPED_TRACE(std::string(c.query));
    EXPECT_EQ(decode_query(c.query), c.expected);
  }
}

TEST(RouteForTargetTest, MainRouteFirstThenCensoringModulePath) {
  // The route constants are wrapped as optionals so that each row compares directly with what
  // route_for_target returns; an empty optional means no route.
  const std::optional<std::string_view> main = kMainRoute;
  const std::optional<std::string_view> censoring = kCensoringModuleRoute;
  const std::optional<std::string_view> none;
  struct Case {
    std::string_view target;
    std::optional<std::string_view> route;
  };
  // A query whose last api_version decodes to exactly "1" selects the main route whatever the
  // path, even /censoring_module, and even for an absolute-form target. Because the last value
  // wins, "2&1" matches and "1&2" does not. Without that, only the path /censoring_module, with at
  // most one trailing slash, matched case-sensitively and without percent-decoding, selects the
  // censoring route; its query is then ignored.
  const Case cases[] = {
      {"/?api_version=1", main},
      {"/any/path?api_version=1", main},
      {"/?api_version=%31", main},
      {"/?api_version=2&api_version=1", main},
      {"/censoring_module?api_version=1", main},
      {"http://127.0.0.1:9455/?api_version=1", main},
      {"/censoring_module", censoring},
      {"/censoring_module/", censoring},
      {"/censoring_module?api_version=2", censoring},
      {"http://127.0.0.1:9455/censoring_module", censoring},
      {"/censoring_module/x", none},
      {"/censoring_module//", none},
      {"//censoring_module", none},
      {"/Censoring_Module", none},
      {"/censoring%5Fmodule", none},
      {"/?api_version=01", none},
      {"/?api_version=1.0", none},
      {"/?api_version=+1", none},
      {"/?API_VERSION=1", none},
      {"/?api_version=1&api_version=2", none},
      {"/?api_version", none},
      {"/", none},
      {"/?", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    EXPECT_EQ(route_for_target(c.target), c.route);
  }
}

// A missing header passes, and scheme and host compare without regard to case. The host must be
// one of the allowed names exactly, not a prefix or suffix of a longer name. IPv4 loopback needs
// four octets starting with 127, each at most 255. IPv6 passes only as the short [::1]. Userinfo,
// a non-numeric port, a missing scheme and the literal "null" are refused.
TEST(OriginTest, OnlyLoopbackOriginsAndNativeClientsPass) {
  struct Case {
    std::optional<std::string_view> origin;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"HTTP://LOCALHOST:5173", true},
      {"tauri://localhost", true},
      {"http://tauri.localhost", true},
      {"http://127.0.0.1:9455", true},
      {"https://127.1.2.3", true},
      {"http://[::1]:3000", true},
      {"http://[0:0:0:0:0:0:0:1]", false},  // only the short form browsers send
      {"https://example.com", false},
      {"http://localhost.example.com", false},
      {"http://evil-localhost", false},
      {"http://127.0.0.1.example.com", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.256", false},
      {"http://127.0.0", false},
      {"http://user@localhost", false},
      {"http://localhost:80x", false},
      {"http://[::2]", false},
      {"null", false},
      {"", false},
      {"localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin.value_or("<none>")));
    EXPECT_EQ(is_allowed_origin(c.origin), c.allowed);
  }
}

}  // namespace
}  // namespace quenvara::api
