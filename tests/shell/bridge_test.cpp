/*
 * Unit tests for the shell's bridge helpers, run with no window or web view: argument checking
 * against a CommandSpec, snake_case to camelCase key names, exact command lookup, event payload
 * serialisation through AppHandle, and page asset lookup. The check_args cases pin down its
 * contract. Each parameter is read from its camelCase key and returned under its snake_case name.
 * Optional nulls and unknown keys are dropped. A rejection yields one error text that names the
 * command.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/commands.hpp"
#include "shell/shell.hpp"

namespace veltrok {
namespace {

using nlohmann::json;

// One required string, one optional number and one optional boolean; the handler is null because
// only argument checking is exercised.
CommandSpec send_input_like() {
  using P = ParamSpec;
  using T = ParamType;
  return {"send_input",
          {P{"kind", T::string, true}, P{"x", T::number, false}, P{"view_only", T::boolean, false}},
          nullptr};
}

TEST(CamelCase, ConvertsSnakeNames) {
  EXPECT_EQ(camel_case("view_only"), "viewOnly");
  EXPECT_EQ(camel_case("target"), "target");
  // Each underscore is dropped and the next letter upper-cased, so single letters after
  // underscores give "aBC".
  EXPECT_EQ(camel_case("a_b_c"), "aBC");
}

TEST(CheckArgs, AcceptsOrRejectsBeforeTheCommandRuns) {
  struct Case {
    const char* name;
    json args;
    bool accepted;
    json normalised;  // when accepted
    const char* error;  // when rejected
  };
  // Only the camelCase key is read, so a snake_case "view_only" with a string value counts as an
  // unknown key and is dropped, not rejected. A null argument value is treated like an empty
  // object and reports the missing required key, while an array gets the not-an-object error.
  const Case cases[] = {
      {"required only", {{"kind", "mouse"}}, true, {{"kind", "mouse"}}, nullptr},
      {"camelCase key read", {{"kind", "key"}, {"viewOnly", true}}, true, {{"kind", "key"}, {"view_only", true}},
       nullptr},
      {"snake key is not the parameter", {{"kind", "key"}, {"view_only", "x"}}, true, {{"kind", "key"}}, nullptr},
      {"optional null is absent", {{"kind", "mouse"}, {"x", nullptr}}, true, {{"kind", "mouse"}}, nullptr},
      {"integer and float numbers", {{"kind", "mouse"}, {"x", 2.5}}, true, {{"kind", "mouse"}, {"x", 2.5}},
       nullptr},
      {"unknown keys ignored", {{"kind", "mouse"}, {"other", 1}}, true, {{"kind", "mouse"}}, nullptr},
      {"missing required", json::object(), false, nullptr,
       "comando send_input: argumento obrigatório ausente: kind"},
      {"null required", {{"kind", nullptr}}, false, nullptr, "comando send_input: argumento obrigatório ausente: kind"},
      {"wrong type required", {{"kind", 3}}, false, nullptr, "comando send_input: o argumento kind deve ser texto"},
      {"wrong type optional", {{"kind", "mouse"}, {"x", "10"}}, false, nullptr,
       "comando send_input: o argumento x deve ser número"},
      {"boolean is not a number", {{"kind", "mouse"}, {"x", true}}, false, nullptr,
       "comando send_input: o argumento x deve ser número"},
      {"array instead of object", json::array({1}), false, nullptr,
       "comando send_input: os argumentos devem ser um objeto"},
      {"no arguments at all", json(), false, nullptr, "comando send_input: argumento obrigatório ausente: kind"},
  };
  const CommandSpec spec = send_input_like();
  for (const auto& c : cases) {
    auto r = check_args(spec, c.args);
    // ASSERT ends the test on the first case whose acceptance differs, so the lines below only
    // read the value or the error on the side that exists.
    ASSERT_EQ(r.has_value(), c.accepted) << c.name;
    if (c.accepted)
      EXPECT_EQ(*r, c.normalised) << c.name;
    else
      EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

TEST(FindCommand, MatchesExactNamesOnly) {
  // Empty parameter lists and null handlers are enough here, because only lookup by name is
  // checked: a case change, a trailing space and the empty name all miss.
  CommandTable table{{"start_agent", {}, nullptr}, {"end_session", {}, nullptr}};
  EXPECT_NE(find_command(table, "start_agent"), nullptr);
  EXPECT_EQ(find_command(table, "Start_agent"), nullptr);
  EXPECT_EQ(find_command(table, "start_agent "), nullptr);
  EXPECT_EQ(find_command(table, ""), nullptr);
}

TEST(AppHandle, SerialisesPayloadsEvenWithInvalidUtf8) {
  std::vector<std::pair<std::string, std::string>> seen;
  // The sink records each event name with its payload as serialised JSON text, so the expectations
  // compare exact strings.
  AppHandle app = make_app_handle([&](std::string n, std::string p) { seen.emplace_back(n, p); });
  app.emit("agent://status", "texto");
  app.emit("session://ended", nullptr);
  // The invalid byte must not make emit fail; the parsed result shows it replaced by the
  // replacement character's three bytes.
  app.emit("agent://request", json{{"technician", std::string("a\xff")}});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].second, "\"texto\"");
  EXPECT_EQ(seen[1].second, "null");
  EXPECT_EQ(json::parse(seen[2].second)["technician"], "a\xEF\xBF\xBD");
  // A default-constructed handle has no sink, and emitting through it must simply do nothing.
  AppHandle empty;
  empty.emit("agent://status", "dropped without a sink");
}

TEST(FindAsset, ServesPagePathsAndRootAsPage) {
  // Both assets share these bytes because only the paths and mime types are checked.
  static const std::uint8_t html[] = {'<', 'p', '>'};
  ShellConfig config;
  config.assets = {{"/index.html", "text/html", html}, {"/assets/main.js", "text/javascript", html}};
  ASSERT_NE(find_asset(config, "/"), nullptr);
  EXPECT_EQ(find_asset(config, "/")->path, "/index.html");
  EXPECT_EQ(find_asset(config, "/assets/main.js")->mime, "text/javascript");
  // "/" resolves to /index.html, a path without its leading slash still matches, and
  // "/../index.html" is refused rather than normalised.
  EXPECT_EQ(find_asset(config, "index.html")->path, "/index.html");
  EXPECT_EQ(find_asset(config, "/assets/missing.js"), nullptr);
  EXPECT_EQ(find_asset(config, "/../index.html"), nullptr);
}

}  // namespace
}  // namespace veltrok
