#pragma once
// The application shell: one native window with a web view on the page
// compiled into the program, the command bridge and the event channel. The
// only part of the program that touches the window toolkit.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "shell/commands.hpp"
#include "shell/page_asset.hpp"

namespace veltrok {

struct AppInfo {
  std::string product_name = "Veltrok";
  std::string version = "0.1.0";
  std::string description = "Veltrok desktop client";
  std::string package_name = "veltrok-app";
  std::string identifier = "net.veltrok.client";
};

struct WindowConfig {
  std::string label = "main";
  std::string title = "Veltrok";
  std::string page = "index.html";
  int width = 1280;
  int height = 800;
  int min_width = 960;
  int min_height = 640;
  bool resizable = true;
};

struct ShellConfig {
  AppInfo app;
  WindowConfig window;
  std::vector<PageAsset> assets;
  std::vector<std::uint8_t> icon_png;  // may be empty
};

// The asset served for a request path ("/" means the window's page), or null.
const PageAsset* find_asset(const ShellConfig& config, std::string_view path);

// Opens the window and runs the event loop on the calling thread until the
// window closes. Commands run on `runtime`. Fails when the display, the
// window or the web view cannot be made.
Result<void> run_shell(const ShellConfig& config, CommandTable commands, Runtime& runtime);

// The handle through which tasks emit events to the page. Events emitted
// before the window exists, or after it is gone, are dropped.
AppHandle shell_app_handle();

}  // namespace veltrok
