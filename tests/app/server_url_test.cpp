/*
 * Tests how the relay URL is chosen and what the initial application state holds. The URL comes
 * from VELTROK_WS_BASE, then the server.url file in the configuration folder, then
 * kDefaultRelayUrl. Each case runs in a fresh temporary home.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/relay_defaults.hpp"
#include "app/server_url.hpp"
#include "base/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace veltrok {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(ServerUrl, ChoosesEnvironmentThenFileThenDefault) {
  const std::string fallback(kDefaultRelayUrl);
  struct Case {
    const char* name;
    std::optional<std::string> env;   // nullopt: unset
    std::optional<std::string> file;  // nullopt: no file
    std::string expected;
  };
  // An environment value is used as is, even when empty or padded, unless it is not valid UTF-8.
  // File contents are trimmed, and blank, invalid or excluded-address contents fall back to the
  // default. The excluded address anywhere in the text rejects the URL.
  const Case cases[] = {
      {"env wins over file", "ws://env:9000", "wss://file.example", "ws://env:9000"},
      {"env used unchanged", " ws://env/ ", "wss://file.example", " ws://env/ "},
      {"empty env is used, file not read", "", "wss://file.example", ""},
      {"env not utf-8 counts as unset", "ws://\xff", "wss://file.example", "wss://file.example"},
      {"file with line feed, slash kept", std::nullopt, "wss://relay.example/\n", "wss://relay.example/"},
      {"unicode spaces trimmed", std::nullopt, "\xE2\x80\x83\t ws://h:1 \xC2\xA0", "ws://h:1"},
      {"blank file", std::nullopt, "  \n\r\n\t", fallback},
      {"empty file", std::nullopt, "", fallback},
      {"missing file", std::nullopt, std::nullopt, fallback},
      {"file not utf-8", std::nullopt, "wss://x\xfe", fallback},
      {"excluded address alone", std::nullopt, std::string(kExcludedRelayAddress), fallback},
      {"excluded address with scheme and port", std::nullopt,
       "ws://" + std::string(kExcludedRelayAddress) + ":8080/ws", fallback},
      {"excluded address inside a path", std::nullopt, "wss://proxy/" + std::string(kExcludedRelayAddress) + "/",
       fallback},
      {"similar but different address", std::nullopt, "ws://192.168.100.20:80", "ws://192.168.100.20:80"},
      {"shorter than the excluded address", std::nullopt, "ws://a", "ws://a"},
  };
  for (const auto& c : cases) {
    // A new home for each case keeps one case's file from leaking into the next.
    TempDir home;
    ScopedEnv xdg("XDG_CONFIG_HOME", home.path().c_str());
    // A nullptr value unsets the variable for this case.
    ScopedEnv env("VELTROK_WS_BASE", c.env ? c.env->c_str() : nullptr);
    if (c.file) {
      fs::create_directories(home.path() / "veltrok");
      write_file(home.path() / "veltrok" / "server.url", *c.file);
    }
    EXPECT_EQ(choose_server_url(), c.expected) << c.name;
  }
}

TEST(ServerUrl, DefaultIsSecureHostOnly) {
  std::string_view url = kDefaultRelayUrl;
  ASSERT_TRUE(url.starts_with("wss://"));
  std::string_view host = url.substr(6);
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find_first_of(":/"), std::string_view::npos);
}

TEST(AppState, StartsEmptyWithDefaultSizes) {
  Runtime rt(2, 1);
  AppState state = make_app_state(rt.executor(), "ws://x", std::string("tok"));
  // The state fields are async values read inside a task on the runtime. Each is rendered as its
  // value or "-", so one string compares them all.
  auto snapshot = block_on(rt.executor(), [](AppState& s) -> Task<std::string> {
    std::string out;
    out += (co_await s.device_token->load()).value_or("-") + ",";
    out += (co_await s.agent_queue->load()) ? "q," : "-,";
    out += (co_await s.console_queue->load()) ? "q," : "-,";
    out += (co_await s.active_session->load()).value_or("-") + ",";
    out += (co_await s.pending_request->load()).value_or("-") + ",";
    out += (co_await s.sharing->load()) ? "sharing" : "idle";
    co_return out;
  }(state));
  EXPECT_EQ(snapshot, "tok,-,-,-,-,idle");
  EXPECT_EQ(state.server_url, "ws://x");
  // Frame and screen sizes start at 1920 by 1080 and are read directly, without a task.
  EXPECT_EQ(state.frame_size->load(), (PixelSize{1920, 1080}));
  EXPECT_EQ(state.screen_size->load(), (PixelSize{1920, 1080}));
}

}  // namespace
}  // namespace veltrok
