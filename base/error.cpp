/*
 * Builds errors and flattens them into one line of text.
 */
#include "base/error.hpp"

#include <utility>

namespace veltrok {

std::string Error::text() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

Error make_error(std::string message) { return Error{std::move(message), {}}; }

Error make_error(std::string message, std::string cause) {
  return Error{std::move(message), {std::move(cause)}};
}

// Example: wrapping {"read failed", ["no such file"]} under "load config" gives {"load config",
// ["read failed", "no such file"]}, whose text is "load config: read failed: no such file".
Error with_context(std::string context, Error cause) {
  Error out{std::move(context), {}};
  out.causes.reserve(cause.causes.size() + 1);
  out.causes.push_back(std::move(cause.message));
  for (auto& c : cause.causes) out.causes.push_back(std::move(c));
  return out;
}

}  // namespace veltrok
