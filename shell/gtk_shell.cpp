// The window, the web view and the page bridge on WebKitGTK (GTK 3).
// Every GTK and WebKit call happens on the main thread; other threads reach
// the page only through the script queue below.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace veltrok {
namespace {

// The custom scheme serves the compiled-in assets. kOrigin is its base, used for the start URI,
// the origin check and the navigation policy.
constexpr const char* kScheme = "veltrok";
constexpr const char* kOrigin = "veltrok://app";
// The handler is registered under this name, and the same name is the signal detail. The two must
// match or no message arrives.
constexpr const char* kHandlerName = "veltrok";

// Filled in by run_shell before the loop starts, and read by the GTK callbacks through g_shell.
struct ShellState {
  const ShellConfig* config = nullptr;
  CommandTable commands;
  Runtime* runtime = nullptr;
  AppHandle app;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Set for the duration of run_shell and cleared after gtk_main returns. Callbacks check it for
// null.
ShellState* g_shell = nullptr;  // main thread only

// Scripts for the page, queued from any thread and run in order on the main thread.
struct ScriptQueue {
  std::mutex mutex;
  std::vector<std::string> scripts;
  // scheduled means an idle callback is pending, so later posts only append. open means scripts
  // are accepted, only while the view exists.
  bool scheduled = false;
  bool open = false;
};

// A function-local static, so it is built on first use from whichever thread posts first.
ScriptQueue& script_queue() {
  static ScriptQueue q;
  return q;
}

gboolean run_queued_scripts(gpointer) {
  auto& q = script_queue();
  std::vector<std::string> batch;
  {
    std::lock_guard lock(q.mutex);
    // Swapping the batch out under the lock lets posters keep queuing while scripts run unlocked.
    // Clearing scheduled here makes a post that arrives during the run add a fresh idle callback.
    batch.swap(q.scripts);
    q.scheduled = false;
  }
  // Scripts drained after the view is gone are discarded.
  if (g_shell && g_shell->view) {
    for (const auto& s : batch)
      webkit_web_view_evaluate_javascript(g_shell->view, s.data(), static_cast<gssize>(s.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  }
  // This is a one-shot idle source; post_script adds it again when needed.
  return G_SOURCE_REMOVE;
}

void post_script(std::string script) {
  auto& q = script_queue();
  {
    std::lock_guard lock(q.mutex);
    // Before the window opens or after it closes, scripts are dropped without notice.
    if (!q.open) return;
    q.scripts.push_back(std::move(script));
    if (q.scheduled) return;
    q.scheduled = true;
  }
  // Called outside the lock; the callback then runs on the main loop.
  g_idle_add(run_queued_scripts, nullptr);
}

void set_queue_open(bool open) {
  auto& q = script_queue();
  std::lock_guard lock(q.mutex);
  q.open = open;
  // Closing also discards anything still queued.
  if (!open) q.scripts.clear();
}

void emit_to_page(std::string name, std::string payload_json) {
  // The name is JSON-encoded, which makes it a quoted JavaScript string; the payload is already
  // JSON text. The leading guard turns the call into a no-op if the page never defined the bridge.
  post_script("window.__veltrok_bridge&&window.__veltrok_bridge.emit(" + to_json_text(name) + "," +
              payload_json + ");");
}

// Success posts settle(id,true,null) and failure posts settle(id,false,"text"). The id goes back
// as a JSON number so the page can match it to its pending call.
void settle_call(double id, bool ok, const std::string& error_text) {
  nlohmann::json id_json = id;
  post_script("window.__veltrok_bridge&&window.__veltrok_bridge.settle(" + to_json_text(id_json) + "," +
              (ok ? "true,null" : "false," + to_json_text(error_text)) + ");");
}

Task<void> run_command(CommandFn run, CommandArgs args, AppHandle app, double id, std::string name) {
  // Starts as a failure. It is replaced by the command's own result, or by a failure carrying
  // e.what() when the command throws a std::exception.
  Result<void> result = fail("comando " + name + " falhou");
  try {
    result = co_await run(std::move(args), std::move(app));
  } catch (const std::exception& e) {
    result = fail("comando " + name + " falhou", e.what());
  }
  // Settles whether the command returned or threw a std::exception, so the call gets one answer.
  settle_call(id, result.has_value(), result.has_value() ? std::string() : result.error().text());
}

// One call from the page: {"id": number, "cmd": string, "args": object}.
// Every call that carries an id is answered exactly once.
void handle_invoke(const nlohmann::json& msg) {
  const auto id_it = msg.find("id");
  // Without a numeric id there is nothing to answer, so the message is ignored rather than
  // settled.
  if (id_it == msg.end() || !id_it->is_number()) return;
  // Read as a double, which holds any JSON number the page sends, and echoed back as is.
  const double id = id_it->get<double>();
  const auto cmd_it = msg.find("cmd");
  if (cmd_it == msg.end() || !cmd_it->is_string()) {
    settle_call(id, false, "comando inválido");
    return;
  }
  const std::string name = cmd_it->get<std::string>();
  const CommandSpec* command = find_command(g_shell->commands, name);
  if (!command) {
    settle_call(id, false, "comando desconhecido: " + name);
    return;
  }
  const auto args_it = msg.find("args");
  // A missing args key passes a null value, which check_args treats as an empty object.
  auto args = check_args(*command, args_it == msg.end() ? nlohmann::json() : *args_it);
  if (!args) {
    settle_call(id, false, args.error().text());
    return;
  }
  // The command runs detached on the runtime's executor, off the main thread, and its answer
  // returns through the script queue. command->run is passed by value, so the task holds its own
  // copy of the function.
  spawn_detached(g_shell->runtime->executor(),
                 run_command(command->run, std::move(*args), g_shell->app, id, name), "command " + name);
}

// Only our own page may call commands: a message from any other origin is
// dropped, so content the view might have been navigated to gets no access.
bool from_our_page() {
  const char* uri = webkit_web_view_get_uri(g_shell->view);
  return uri && std::strncmp(uri, kOrigin, std::strlen(kOrigin)) == 0 &&
         (uri[std::strlen(kOrigin)] == '/' || uri[std::strlen(kOrigin)] == '\0');
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  // Messages are dropped when no shell is running or the view is already gone.
  if (!g_shell || !g_shell->view || !from_our_page()) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only string messages are accepted, since the page sends its JSON as text.
  if (!jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  // The parse does not throw: malformed text gives a discarded value, which fails is_object and is
  // dropped.
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (!msg.is_object()) return;
  auto kind = msg.find("kind");
  if (kind == msg.end() || !kind->is_string()) return;
  if (*kind == "invoke") {
    handle_invoke(msg);
  } else if (*kind == "ready") {
    // The page's modules have run and its listeners are in place.
    if (std::getenv("VELTROK_REPORT_READY")) {
      std::fputs("veltrok: page ready\n", stdout);
      std::fflush(stdout);
    }
  }
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request with no path becomes "/", which find_asset maps to the window's page.
  const PageAsset* asset = g_shell ? find_asset(*g_shell->config, path ? path : "/") : nullptr;
  if (!asset) {
    // An unknown path fails the request with a not-found error rather than returning an empty
    // body.
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "não encontrado: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream wraps the asset bytes without copying them and with no destroy function, so the
  // bytes must stay alive while it is read; compiled-in assets do.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                              static_cast<gssize>(asset->bytes.size()), nullptr);
  // mime is a string_view that need not end in a NUL, so it is copied to get a C string.
  std::string mime(asset->mime);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()), mime.c_str());
  g_object_unref(stream);
}

// Navigation stays on our own scheme; anything else is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Other decision types, such as responses, keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // Only navigations starting with kOrigin pass. New-window requests are always refused, even to
  // our own scheme.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && std::strncmp(uri, kOrigin, std::strlen(kOrigin)) == 0)
    return FALSE;  // default handling: allow
  webkit_policy_decision_ignore(decision);
  // Returning TRUE tells WebKit the decision was handled, here by ignoring it.
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer) {
  // Closing the queue first drops scripts from tasks that still emit after the window is gone.
  // Nulling view and window stops idle callbacks and message handlers from touching them.
  set_queue_open(false);
  if (g_shell) {
    g_shell->view = nullptr;
    g_shell->window = nullptr;
  }
  // Quitting the loop is what lets run_shell return.
  gtk_main_quit();
}

void set_icon(GtkWindow* window, const std::vector<std::uint8_t>& png) {
  // There is no icon when the config has no PNG, and a PNG that fails to decode is skipped without
  // an error.
  if (png.empty()) return;
  GInputStream* s = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(s, nullptr, nullptr);
  g_object_unref(s);
  if (pixbuf) {
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
}

}  // namespace

const PageAsset* find_asset(const ShellConfig& config, std::string_view path) {
  // An empty path or "/" selects the configured page. Leading slashes are stripped on both sides,
  // so "/index.html", "index.html" and "//index.html" match the same asset.
  if (path.empty() || path == "/") path = config.window.page;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (const auto& a : config.assets) {
    std::string_view p = a.path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    // The first matching asset wins.
    if (p == path) return &a;
  }
  return nullptr;
}

// Events go through emit_to_page, so they share the script queue and are dropped whenever it is
// closed.
AppHandle shell_app_handle() { return make_app_handle(emit_to_page); }

Result<void> run_shell(const ShellConfig& config, CommandTable commands, Runtime& runtime) {
  g_set_prgname(config.app.package_name.c_str());
  g_set_application_name(config.app.product_name.c_str());
  // gtk_init_check fails rather than aborting when no display opens. The error then names DISPLAY,
  // or says it is unset when it is missing or empty.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail("não foi possível abrir a tela",
                display && *display ? std::string("display ") + display + " recusou a conexão"
                                    : std::string("nenhum display (DISPLAY não definido)"));
  }

  // Static, so its address stays valid for the callbacks; a later run_shell call reuses and
  // overwrites it.
  static ShellState state;
  state.config = &config;
  state.commands = std::move(commands);
  state.runtime = &runtime;
  state.app = shell_app_handle();
  g_shell = &state;

  WebKitWebContext* context = webkit_web_context_get_default();
  // The scheme is registered on the default context before the view exists, so the first load of
  // the start URI is served from the assets.
  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signal is connected with the handler name as its detail, matching the registration that
  // follows.
  g_signal_connect(content, (std::string("script-message-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_script_message), nullptr);
  if (!webkit_user_content_manager_register_script_message_handler(content, kHandlerName)) {
    // On this failure no window exists yet, so only the manager needs releasing.
    g_object_unref(content);
    return fail("não foi possível registrar a ponte da página");
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return fail("não foi possível criar a janela");
  gtk_widget_set_name(window, config.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.window.width, config.window.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.window.resizable);
  GdkGeometry hints{};
  hints.min_width = config.window.min_width;
  hints.min_height = config.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icon(GTK_WINDOW(window), config.icon_png);

  GtkWidget* view_widget = webkit_web_view_new_with_user_content_manager(content);
  // The view keeps its own reference to the content manager, so ours is dropped.
  g_object_unref(content);
  if (!view_widget) {
    // The destroy handler is not yet connected at this point, so on_destroy does not run and
    // gtk_main_quit is not called.
    gtk_widget_destroy(window);
    return fail("não foi possível criar a visão web");
  }
  auto* view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Developer tools are off, and scripts cannot open windows on their own.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  // Connected after every early return, so on_destroy only runs for a window that reached the
  // loop.
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);

  state.window = window;
  state.view = view;
  // The queue opens only once view is set, so anything posted earlier was dropped rather than kept
  // for a view that did not exist.
  set_queue_open(true);

  const std::string start = std::string(kOrigin) + "/" + config.window.page;
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  // Blocks here until on_destroy quits the loop.
  gtk_main();
  // Cleared after the loop so any later callback sees no shell.
  g_shell = nullptr;
  return ok();
}

}  // namespace veltrok
