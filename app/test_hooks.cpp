/*
 * Turns a normal window into a probe window, but only when VELTROK_PROBE is exactly "1". The probe
 * page replaces the configured start page. The added commands test the real bridge in three ways:
 * an event round trip, an error with a cause, and a line on stdout that the launching test can
 * read.
 */
#include "app/test_hooks.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace veltrok {

std::span<const PageAsset> probe_assets();  // generated from ui/probe/

void install_test_hooks(ShellConfig& config, CommandTable& commands) {
  const char* probe = std::getenv("VELTROK_PROBE");
  // Any other value, such as "true" or "01", leaves the config and the table unchanged.
  if (!probe || std::string(probe) != "1") return;
  for (const auto& a : probe_assets()) config.assets.push_back(a);
  config.window.page = "probe.html";

  using P = ParamSpec;
  using T = ParamType;
  // Emits its arguments back as "probe://echo" from a runtime thread, then resolves.
  commands.push_back({"probe_echo",
                      {P{"text", T::string, true}, P{"count", T::number, false}, P{"view_only", T::boolean, false}},
                      [](CommandArgs args, AppHandle app) -> Task<Result<void>> {
                        app.emit("probe://echo", args);
                        co_return ok();
                      }});
  commands.push_back({"probe_fail", {}, [](CommandArgs, AppHandle) -> Task<Result<void>> {
                        // The page receives this as message and cause, joined by ": " in
                        // Error::text.
                        co_return fail("falhou de propósito", "causa de teste");
                      }});
  // Prints the page's findings for the test that started the window.
  commands.push_back({"probe_report", {P{"result", T::string, true}},
                      [](CommandArgs args, AppHandle) -> Task<Result<void>> {
                        std::printf("veltrok-probe: %s\n", args["result"].get<std::string>().c_str());
                        // The flush happens at once because the process later ends through _exit,
                        // which would discard buffered output.
                        std::fflush(stdout);
                        co_return ok();
                      }});
}

}  // namespace veltrok
