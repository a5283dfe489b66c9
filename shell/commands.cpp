/*
 * Reads the page's camelCase argument keys against snake_case parameter specs and checks each
 * value's JSON type. The result is an object keyed by snake_case name, or a failure naming the
 * command and the argument.
 */
#include "shell/commands.hpp"

#include <cctype>

namespace veltrok {
namespace {

bool has_type(const nlohmann::json& v, ParamType type) {
  switch (type) {
    case ParamType::string:
      return v.is_string();
    case ParamType::boolean:
      return v.is_boolean();
    case ParamType::number:
      return v.is_number();
  }
  return false;
}

const char* type_name(ParamType type) {
  switch (type) {
    case ParamType::string:
      return "texto";
    case ParamType::boolean:
      return "booleano";
    case ParamType::number:
      return "número";
  }
  return "?";
}

}  // namespace

// A leading underscore is dropped without capitalising, because upper is set only once out has
// text: "_a_b" gives "aB". Repeated or trailing underscores capitalise at most the next letter.
std::string camel_case(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = !out.empty();
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// This is a linear scan, so when names repeat the first entry wins.
const CommandSpec* find_command(const CommandTable& table, std::string_view name) {
  for (const auto& c : table)
    if (c.name == name) return &c;
  return nullptr;
}

Result<CommandArgs> check_args(const CommandSpec& command, const nlohmann::json& args) {
  if (!args.is_null() && !args.is_object())
    return fail("comando " + command.name + ": os argumentos devem ser um objeto");
  CommandArgs out = nlohmann::json::object();
  for (const auto& p : command.params) {
    const std::string key = camel_case(p.name);
    const nlohmann::json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(key);
      // A null value counts as absent, so a null required argument fails and a null optional one
      // is left out.
      if (it != args.end() && !it->is_null()) v = &*it;
    }
    if (!v) {
      if (p.required) return fail("comando " + command.name + ": argumento obrigatório ausente: " + key);
      continue;
    }
    if (!has_type(*v, p.type))
      return fail("comando " + command.name + ": o argumento " + key + " deve ser " + type_name(p.type));
    // The value is stored under the snake_case name, not under the camelCase key it was read from.
    out[p.name] = *v;
  }
  return out;
}

}  // namespace veltrok
