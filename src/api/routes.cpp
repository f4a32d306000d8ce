/*
 * Decides, with string work alone, which WebSocket route a request target reaches and whether an
 * Origin value is allowed. The target is split into path and query. The query is decoded into a
 * name-to-value map for the main route's api_version check, and only the path is compared for the
 * censoring-module route. An Origin is cut down to its host, which must be localhost, one of its
 * subdomains, [::1] or a dotted-quad IPv4 address whose first part is 127.
 */
#include "api/routes.hpp"

#include <algorithm>
#include <cstdint>

namespace quenvara::api {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' as a space and %XX as its byte; a '%' without two hex digits stays.
std::string percent_decode_plus(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // For example, "%2B" gives 2*16+11 = 43, a '+', which stays a '+' because the space rule
      // only looks at the raw character. "%zz" and a trailing "5%" are copied as they are.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Valid UTF-8 is kept; each maximal invalid subpart becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t width = 0;
    // The narrowed second-byte ranges refuse overlong forms after E0 and F0, surrogates after ED
    // and code points above U+10FFFF after F4.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (in_range(b, 0xC2, 0xDF)) {
      width = 2;
    } else if (in_range(b, 0xE0, 0xEF)) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (in_range(b, 0xF0, 0xF4)) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Continuation bytes 80–BF in lead position, and C0, C1 and F5–FF, each become one U+FFFD.
    if (width == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    bool valid = true;
    for (; k < width; ++k) {
      if (i + k >= n) {
        valid = false;
        break;
      }
      const unsigned char c = byte(i + k);
      const bool ok = k == 1 ? in_range(c, lo, hi) : in_range(c, 0x80, 0xBF);
      if (!ok) {
        valid = false;
        break;
      }
    }
    if (valid) {
      out.append(bytes.substr(i, width));
      i += width;
    } else {
      out += kReplacement;
      // Only the bytes of the valid prefix are skipped, so the byte that broke the sequence is
      // read again as a new start. For example, E2 82 41 gives U+FFFD then 'A'.
      i += k;
    }
  }
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    // A group stops after three digits, so "0127.0.0.1" reads 012 and then fails on the '1' where
    // a dot must come. "127.1" fails because it has only two groups.
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) {
      value = value * 10 + (host[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (i == host.size()) break;
    if (host[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4 && first == 127;
}

}  // namespace

std::map<std::string, std::string> decode_query(std::string_view query) {
  std::map<std::string, std::string> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding after the split keeps an escaped %26 or %3D inside its name or value. For example,
    // "a=1&&b&a=2" gives a=2 and an empty b.
    pairs[utf8_lossy(percent_decode_plus(name))] = utf8_lossy(percent_decode_plus(value));
  }
  return pairs;
}

RequestTarget split_request_target(std::string_view target) {
  RequestTarget out;
  const std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (question != std::string_view::npos) out.query = target.substr(question + 1);
  if (!path.starts_with('/')) {
    // Absolute form: the path starts at the first '/' after the authority.
    const std::size_t scheme_end = path.find("://");
    if (scheme_end != std::string_view::npos) {
      const std::size_t slash = path.find('/', scheme_end + 3);
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
  }
  out.path = path;
  return out;
}

bool accept_main_route(const RequestTarget& target) {
  if (!target.query) return false;
  const auto pairs = decode_query(*target.query);
  const auto it = pairs.find("api_version");
  // Only the decoded value "1" counts, so "api_version=01" fails; the path is not checked.
  return it != pairs.end() && it->second == "1";
}

bool accept_censoring_module_route(const RequestTarget& target) {
  return target.path == "/censoring_module" || target.path == "/censoring_module/";
}

std::optional<std::string_view> route_for_target(std::string_view target) {
  const RequestTarget split = split_request_target(target);
  // The main route is tried first, so "/censoring_module?api_version=1" reaches the main route.
  if (accept_main_route(split)) return kMainRoute;
  if (accept_censoring_module_route(split)) return kCensoringModuleRoute;
  return std::nullopt;
}

bool is_allowed_origin(std::optional<std::string_view> origin) {
  if (!origin) return true;
  const std::size_t scheme_end = origin->find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  std::string_view authority = origin->substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;

  std::string_view host;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return false;
    const std::string_view port = rest.substr(1);
    // Only ':' and digits may follow the host; an empty port, as in "localhost:", passes this
    // check.
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  }

  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  if (lower == "[::1]" || lower == "localhost") return true;
  // More than ten characters means something precedes ".localhost", so ".localhost" alone is
  // refused.
  if (lower.size() > 10 && lower.ends_with(".localhost")) return true;
  return is_loopback_ipv4(lower);
}

}  // namespace quenvara::api
