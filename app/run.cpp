/*
 * Starts the application and runs it until the window closes. It picks the relay URL and device
 * token, then creates the runtime, the shared state and the command table bound to that state. It
 * builds the window configuration on a separate large-stack thread, lets test builds adjust it,
 * and hands everything to the shell. Any startup failure prints its full error chain to stderr and
 * exits with status 101, without running destructors.
 */
#include "app/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/server_url.hpp"
#include "base/runtime.hpp"
#include "relay/identity.hpp"
#include "shell/shell.hpp"
#ifdef VELTROK_TEST_HOOKS
#include "app/test_hooks.hpp"
#endif

namespace veltrok {

std::span<const PageAsset> page_assets();  // generated from ui/

namespace {

// 8 * 1024 * 1024 = 8,388,608 bytes, the stack size for the configuration thread.
constexpr std::size_t kConfigThreadStack = 8u * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  // The message goes to stderr, but stdout is flushed too, because _exit below does not flush
  // stdio buffers.
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stdout);
  _exit(101);
}

Result<ShellConfig> build_shell_config() {
  ShellConfig config;
  auto assets = page_assets();
  config.assets.assign(assets.begin(), assets.end());
  // A missing page fails with a cause naming it, while a missing icon only leaves icon_png empty.
  if (!find_asset(config, config.window.page))
    return fail("configuração inválida", "página " + config.window.page + " ausente");
  if (const PageAsset* icon = find_asset(config, "icons/icon.png"))
    config.icon_png.assign(icon->bytes.begin(), icon->bytes.end());
  return config;
}

struct ConfigJob {
  // It starts as a failure, so a job whose thread never assigned it reads as failed rather than as
  // an empty configuration.
  Result<ShellConfig> result = fail("configuração não construída");
};

void* config_thread_main(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  job->result = build_shell_config();
  return nullptr;
}

// The configuration is built on its own thread with a generous stack, and
// the caller waits for it.
Result<ShellConfig> build_config_on_large_stack() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, config_thread_main, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  // The join must come before reading job, which lives on this stack frame.
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace

void run() {
  std::string server_url = choose_server_url();
  std::optional<std::string> token = load_token();

  Runtime runtime;
  AppState state = make_app_state(runtime.executor(), std::move(server_url), std::move(token));
  // The table keeps a reference to state, so state is created first and both stay alive in this
  // frame until run_shell returns.
  CommandTable commands = make_command_table(state);

  auto config = build_config_on_large_stack();
  if (!config) fatal("erro ao construir a configuração de Veltrok: " + config.error().text());
#ifdef VELTROK_TEST_HOOKS
  // It runs before run_shell, the last point where the config and the command table can still be
  // changed.
  install_test_hooks(*config, commands);
#endif

  auto shell = run_shell(*config, std::move(commands), runtime);
  if (!shell) fatal("erro ao iniciar Veltrok: " + shell.error().text());
}

}  // namespace veltrok
