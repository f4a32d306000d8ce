/*
 * Joins error chains into text, turns a caught exception into panic text, and throws Panic.
 */
#include "util/error.hpp"

namespace quenvara {

std::string join_error_chain(const std::vector<std::string>& chain) {
  std::string out;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    out += chain[i];
    // No separator follows the last message or one ending in ": ", so {"read: ", "x", "y"} gives
    // "read: x: y".
    if (i + 1 < chain.size() && !chain[i].ends_with(": ")) out += ": ";
  }
  return out;
}

std::string Error::to_string() const { return join_error_chain(chain_); }

// A null pointer, a non-string throw or a null C string all yield "<unknown>".
std::string panic_text(std::exception_ptr exception) {
  if (!exception) return "<unknown>";
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string("<unknown>");
  } catch (...) {
    return "<unknown>";
  }
}

void panic(std::string message) { throw Panic(std::move(message)); }

}  // namespace quenvara
