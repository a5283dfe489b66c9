#pragma once
// The command table: what the page may invoke, with the parameters each
// command takes. Arguments are checked here, before any command runs.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "shell/app_handle.hpp"

namespace veltrok {

enum class ParamType { string, boolean, number };

struct ParamSpec {
  std::string name;  // snake_case; the page passes it in camelCase
  ParamType type;
  bool required;
};

// Checked arguments, keyed by the parameters' snake_case names. An optional
// parameter that was absent or null is not present here.
using CommandArgs = nlohmann::json;

// Runs on the runtime. Success resolves the page's promise with null; an
// error rejects it with the error's text.
using CommandFn = std::function<Task<Result<void>>(CommandArgs args, AppHandle app)>;

struct CommandSpec {
  std::string name;
  std::vector<ParamSpec> params;
  CommandFn run;
};

using CommandTable = std::vector<CommandSpec>;

// "view_only" -> "viewOnly"; one-word names are unchanged.
std::string camel_case(std::string_view snake);

const CommandSpec* find_command(const CommandTable& table, std::string_view name);

// Reads each parameter under its camelCase key. A required parameter that is
// missing, null or of another JSON type, or an optional one of another type,
// is an error; `args` that is null or absent counts as an empty object.
Result<CommandArgs> check_args(const CommandSpec& command, const nlohmann::json& args);

}  // namespace veltrok
