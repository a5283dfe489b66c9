#pragma once
// A failure as a value: its own message and the chain of causes beneath it.

#include <string>
#include <string_view>
#include <vector>

namespace veltrok {

struct Error {
  std::string message;
  // Nearest cause first; each was the message of a lower-level failure.
  std::vector<std::string> causes;

  // The message followed by each cause, each after ": ".
  std::string text() const;
};

Error make_error(std::string message);
Error make_error(std::string message, std::string cause);

// Wraps `cause` under a higher-level message: the old message and its causes
// become the new error's chain.
Error with_context(std::string context, Error cause);

}  // namespace veltrok
