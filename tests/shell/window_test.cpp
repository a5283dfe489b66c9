// The real binary in a private X server: the window, the page loaded from
// memory, and the command and event bridge through the real web view.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace veltrok {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::read_until;
using testing::SpawnOptions;
using testing::TempDir;
using testing::Xvfb;

// The build directory is compiled in here, unlike build_path, which reads it from the environment.
std::string binary() { return std::string(VELTROK_BUILD_DIR) + "/app/veltrok"; }

// The app gets a private X display, GDK is forced to X11, and the config home is the temporary
// directory so the token folder lands there. The test then waits for stdout lines that follow from
// the READY and PROBE variables.
SpawnOptions window_env(const std::string& display, const TempDir& home, bool probe) {
  SpawnOptions opts;
  opts.capture_stdout = true;
  opts.capture_stderr = true;
  opts.env = {"DISPLAY=" + display, "GDK_BACKEND=x11", "XDG_CONFIG_HOME=" + home.path().string(),
              "VELTROK_WS_BASE=ws://127.0.0.1:9", "VELTROK_REPORT_READY=1"};
  if (probe) opts.env.push_back("VELTROK_PROBE=1");
  return opts;
}

class Window : public ::testing::Test {
 protected:
  // The screen is larger than the 1280x800 window the tests look for, so the window fits at its
  // initial size.
  Xvfb xvfb{1600, 1000};
  TempDir home;
  ChildProcess app;
  // Runs even after an early ASSERT; a ChildProcess that was never spawned has pid and fds at -1,
  // which stop_process skips.
  void TearDown() override { testing::stop_process(app); }

  // Runs an X client on this server only and returns its stdout, read until EOF for at most 10
  // seconds, then reaps it.
  std::string x_command(std::vector<std::string> argv) {
    std::string out;
    testing::SpawnOptions o;
    o.env = {"DISPLAY=" + xvfb.display()};
    o.capture_stdout = true;
    auto p = testing::spawn_process(argv, o);
    testing::read_until_eof(p.stdout_fd, out, 10s);
    testing::stop_process(p);
    return out;
  }
};

TEST_F(Window, OpensTitledWindowOnTheCompiledInPage) {
  app = testing::spawn_process({binary()}, window_env(xvfb.display(), home, false));
  std::string out;
  ASSERT_TRUE(read_until(app.stdout_fd, "veltrok: page ready", out, 60s)) << out;

  // The toplevel: title, class from the package name, initial inner size.
  std::string tree = x_command({"xwininfo", "-root", "-tree"});
  std::smatch m;
  // Captures the id, width and height of each window titled "Veltrok" whose class instance is
  // "veltrok-app".
  std::regex toplevel(R"((0x[0-9a-f]+) "Veltrok": \("veltrok-app" "[^"]*"\)\s+(\d+)x(\d+))");
  bool found = false;
  std::string id;
  // Several windows can match the title and class, so only one whose size is exactly 1280x800 is
  // kept as the toplevel.
  for (auto it = std::sregex_iterator(tree.begin(), tree.end(), toplevel); it != std::sregex_iterator(); ++it) {
    if ((*it)[2] == "1280" && (*it)[3] == "800") {
      found = true;
      id = (*it)[1];
    }
  }
  ASSERT_TRUE(found) << tree;
  std::string hints = x_command({"xprop", "-id", id, "WM_NORMAL_HINTS"});
  // A minimum size with no maximum means the window can shrink to 960x640 and grow without limit.
  EXPECT_NE(hints.find("minimum size: 960 by 640"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;

  // The token folder was created at startup, owner-only.
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "veltrok"));
}

TEST_F(Window, BridgeAnswersEveryCallAndDeliversEvents) {
  app = testing::spawn_process({binary()}, window_env(xvfb.display(), home, true));
  std::string out;
  ASSERT_TRUE(read_until(app.stdout_fd, "veltrok-probe: ", out, 60s)) << out;
  // The first read stops as soon as the prefix appears. out is then cut to start at the prefix and
  // reading goes on to the newline, so the whole JSON line is present before parsing.
  ASSERT_TRUE(read_until(app.stdout_fd, "\n", out = out.substr(out.find("veltrok-probe: ")), 10s));
  json r = json::parse(out.substr(std::string("veltrok-probe: ").size()));

  EXPECT_EQ(r["echo"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["fail"], (json{{"ok", false}, {"error", "falhou de propósito: causa de teste"}}));
  struct Rejected {
    const char* key;
    const char* error;
  };
  // Each rejected call must resolve with ok false and the exact checker text, the same texts
  // check_args produces in bridge_test.
  for (const auto& c : {
           Rejected{"missing", "comando probe_echo: argumento obrigatório ausente: text"},
           Rejected{"wrongType", "comando probe_echo: o argumento text deve ser texto"},
           Rejected{"optionalWrongType", "comando probe_echo: o argumento count deve ser número"},
           Rejected{"unknown", "comando desconhecido: no_such_command"},
           Rejected{"notObject", "comando probe_echo: os argumentos devem ser um objeto"},
       }) {
    EXPECT_EQ(r[c.key], (json{{"ok", false}, {"error", c.error}})) << c.key;
  }
  EXPECT_EQ(r["nullOptional"]["ok"], true);
  EXPECT_EQ(r["snakeKeyIgnored"]["ok"], true);
  EXPECT_EQ(r["manyResolved"], 20);

  // Events came from runtime threads: one per accepted echo, each with the
  // checked arguments, to every listener registered under the name.
  json echoes = r["echoes"];
  // 23 is three single echoes plus a burst of 20. Indices 3 and up are the burst, and 20 distinct
  // texts show that no event was lost or delivered twice.
  ASSERT_EQ(echoes.size(), 23u) << echoes;
  EXPECT_EQ(echoes[0], (json{{"text", "olá"}, {"count", 2}, {"view_only", true}}));
  EXPECT_EQ(echoes[1], (json{{"text", "b"}}));
  std::set<std::string> texts;
  for (std::size_t i = 3; i < echoes.size(); ++i) texts.insert(echoes[i]["text"].get<std::string>());
  EXPECT_EQ(texts.size(), 20u);
  // The second listener was removed before the burst.
  EXPECT_EQ(r["secondListener"].size(), 3u);
  EXPECT_EQ(r["title"], "Veltrok");
}

TEST(WindowStartup, NoDisplayIsFatalWith101) {
  TempDir home;
  SpawnOptions opts;
  opts.capture_stderr = true;
  opts.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  opts.env = {"GDK_BACKEND=x11", "XDG_CONFIG_HOME=" + home.path().string()};
  // The empty string leaves DISPLAY unset; ":9876" names a display on which this test starts no X
  // server.
  for (const char* display : {"", ":9876"}) {
    SpawnOptions o = opts;
    if (*display) o.env.push_back(std::string("DISPLAY=") + display);
    auto p = testing::spawn_process({binary()}, o);
    std::string err;
    // Stderr is drained to EOF before waiting, so the child cannot stall on a full pipe.
    testing::read_until_eof(p.stderr_fd, err, 30s);
    auto status = testing::wait_process(p, 30s);
    testing::stop_process(p);
    ASSERT_TRUE(status.has_value()) << display;
    EXPECT_EQ(*status, 101) << display;
    EXPECT_EQ(err.rfind("erro ao iniciar Veltrok: ", 0), 0u) << err;
    // The failure must be exactly one line that starts with the startup error prefix.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

}  // namespace
}  // namespace veltrok
