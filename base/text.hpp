#pragma once
// UTF-8 checks and trimming for text that comes from files and the system.

#include <string_view>

namespace veltrok {

bool is_valid_utf8(std::string_view text);

// Removes every character with the Unicode White_Space property from both
// ends. `text` must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace veltrok
