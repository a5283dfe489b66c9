// apply_input against a private X server, observed by an ordinary X client.

#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb_keysyms.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "agent/input.hpp"
#include "platform/input.hpp"
#include "tests/input/x_recorder.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace veltrok {
namespace {

using nlohmann::json;
using testing::PointerState;
using testing::SeenEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr PixelSize kScreen{1440, 900};
constexpr std::uint16_t kAnyButtonMask =
    XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5;

std::uint16_t button_mask(std::uint8_t button) { return static_cast<std::uint16_t>(XCB_BUTTON_MASK_1 << (button - 1)); }

// (type, button) of each button event, in order.
std::vector<std::pair<int, int>> button_events(const std::vector<SeenEvent>& events) {
  std::vector<std::pair<int, int>> out;
  for (const SeenEvent& e : events) {
    if (e.type == XCB_BUTTON_PRESS || e.type == XCB_BUTTON_RELEASE) out.emplace_back(e.type, e.detail);
  }
  return out;
}

std::vector<SeenEvent> of_type(const std::vector<SeenEvent>& events, std::uint8_t type) {
  std::vector<SeenEvent> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out), [&](const SeenEvent& e) { return e.type == type; });
  return out;
}

// Key presses other than modifiers (the Shift put around a character).
std::vector<SeenEvent> character_presses(const std::vector<SeenEvent>& events) {
  std::vector<SeenEvent> out;
  for (const SeenEvent& e : of_type(events, XCB_KEY_PRESS)) {
    if (!xcb_is_modifier_key(e.keysym)) out.push_back(e);
  }
  return out;
}

class ApplyInput : public ::testing::Test {
 protected:
  // Applies one message and returns what the client received. Whatever the
  // message, no key may be left down afterwards.
  std::vector<SeenEvent> apply(const json& message, PixelSize frame = kScreen, PixelSize screen = kScreen) {
    apply_input(message, frame, screen);
    std::vector<SeenEvent> events = recorder_.take();
    EXPECT_THAT(recorder_.held_keys(), IsEmpty()) << message.dump();
    return events;
  }

  std::uint16_t held_buttons() { return recorder_.pointer().mask & kAnyButtonMask; }

  veltrok::testing::Xvfb xvfb_{kScreen.width, kScreen.height};
  veltrok::testing::ScopedEnv display_{"DISPLAY", xvfb_.display().c_str()};
  testing::XRecorder recorder_{xvfb_.display()};
};

TEST_F(ApplyInput, MapsFramePositionOntoScreenAndPressesThere) {
  const PixelSize frame{1920, 1200};
  std::vector<SeenEvent> events = apply({{"kind", "mouse"}, {"x", 960}, {"y", 600}, {"action", "down"}}, frame, kScreen);
  std::vector<SeenEvent> presses = of_type(events, XCB_BUTTON_PRESS);
  ASSERT_THAT(button_events(events), ElementsAre(std::pair{XCB_BUTTON_PRESS, 1}));
  EXPECT_EQ(presses[0].root_x, 720);
  EXPECT_EQ(presses[0].root_y, 450);
  EXPECT_EQ(held_buttons(), XCB_BUTTON_MASK_1);

  // While the button is held a move is a drag.
  events = apply({{"kind", "mouse"}, {"x", 100}, {"y", 100}, {"action", "move"}}, frame, kScreen);
  std::vector<SeenEvent> motions = of_type(events, XCB_MOTION_NOTIFY);
  ASSERT_FALSE(motions.empty());
  EXPECT_EQ(motions.back().root_x, 75);
  EXPECT_EQ(motions.back().root_y, 75);
  EXPECT_TRUE(motions.back().state & XCB_BUTTON_MASK_1);
  EXPECT_THAT(button_events(events), IsEmpty());

  events = apply({{"kind", "mouse"}, {"x", 100}, {"y", 100}, {"action", "up"}}, frame, kScreen);
  EXPECT_THAT(button_events(events), ElementsAre(std::pair{XCB_BUTTON_RELEASE, 1}));
  EXPECT_EQ(held_buttons(), 0);
}

struct PositionCase {
  PixelSize frame;
  json x;
  json y;
  std::int16_t expected_x;
  std::int16_t expected_y;
};

TEST_F(ApplyInput, PointerLandsWhereTheMappingSays) {
  const PositionCase cases[] = {
      // Halves round away from zero.
      {kScreen, 2.5, 0.5, 3, 1},
      // A frame of width 0 leaves x unscaled; y is still scaled by its heights.
      {{0, 1800}, 1000.4, 900, 1000, 450},
      // Every JSON number form: unsigned, negative (the server keeps the pointer on screen).
      {kScreen, 700u, -5, 700, 0},
      // Far beyond the screen: held at its edge, never wrapped around by the
      // protocol's 16-bit coordinates.
      {kScreen, 40000, 1e12, 1439, 899},
      {kScreen, -40000, -1e12, 0, 0},
  };
  for (const PositionCase& c : cases) {
    SCOPED_TRACE("x " + c.x.dump() + ", y " + c.y.dump());
    recorder_.warp_pointer(200, 200);
    std::vector<SeenEvent> events = apply({{"kind", "mouse"}, {"x", c.x}, {"y", c.y}, {"action", "move"}}, c.frame);
    PointerState pointer = recorder_.pointer();
    EXPECT_EQ(pointer.x, c.expected_x);
    EXPECT_EQ(pointer.y, c.expected_y);
    EXPECT_FALSE(of_type(events, XCB_MOTION_NOTIFY).empty());
    EXPECT_THAT(button_events(events), IsEmpty());
  }
}

json mouse_at(int x, int y, const json& action, const json& button) {
  json message = {{"kind", "mouse"}, {"x", x}, {"y", y}};
  if (!action.is_discarded()) message["action"] = action;
  if (!button.is_discarded()) message["button"] = button;
  return message;
}

const json kMissing(json::value_t::discarded);

struct ButtonCase {
  json button;
  int expected;
};

// Exact and case-sensitive: anything but "middle" and "right" is the left button.
const ButtonCase kButtonCases[] = {{kMissing, 1}, {"left", 1},  {"middle", 2}, {"right", 3},
                                   {"Right", 1},  {"MIDDLE", 1}, {3, 1}};

TEST_F(ApplyInput, DownPressesAndUpReleasesTheChosenButton) {
  for (const ButtonCase& c : kButtonCases) {
    SCOPED_TRACE("button " + c.button.dump());
    std::vector<SeenEvent> events = apply(mouse_at(300, 400, "down", c.button));
    EXPECT_THAT(button_events(events), ElementsAre(std::pair{XCB_BUTTON_PRESS, c.expected}));
    EXPECT_EQ(held_buttons(), button_mask(static_cast<std::uint8_t>(c.expected)));

    events = apply(mouse_at(300, 400, "up", c.button));
    EXPECT_THAT(button_events(events), ElementsAre(std::pair{XCB_BUTTON_RELEASE, c.expected}));
    EXPECT_EQ(held_buttons(), 0);
  }
}

TEST_F(ApplyInput, DblIsTwoClicksWithinTheDoubleClickInterval) {
  for (const ButtonCase& c : kButtonCases) {
    SCOPED_TRACE("button " + c.button.dump());
    std::vector<SeenEvent> events = apply(mouse_at(300, 400, "dbl", c.button));
    int b = c.expected;
    ASSERT_THAT(button_events(events), ElementsAre(std::pair{XCB_BUTTON_PRESS, b}, std::pair{XCB_BUTTON_RELEASE, b},
                                                   std::pair{XCB_BUTTON_PRESS, b}, std::pair{XCB_BUTTON_RELEASE, b}));
    std::vector<SeenEvent> presses = of_type(events, XCB_BUTTON_PRESS);
    // 200 ms is the shortest multi-click time in common use (the X toolkit's).
    EXPECT_LE(presses[1].time - presses[0].time, 200u);
    EXPECT_EQ(presses[1].root_x, 300);
    EXPECT_EQ(presses[1].root_y, 400);
    EXPECT_EQ(held_buttons(), 0);
  }
}

TEST_F(ApplyInput, OtherActionsOnlyMoveThePointer) {
  const json actions[] = {"move", "other", "DOWN", "", 1, nullptr, kMissing};
  for (const json& action : actions) {
    SCOPED_TRACE("action " + action.dump());
    recorder_.warp_pointer(10, 10);
    std::vector<SeenEvent> events = apply(mouse_at(640, 480, action, "right"));
    EXPECT_THAT(button_events(events), IsEmpty());
    PointerState pointer = recorder_.pointer();
    EXPECT_EQ(pointer.x, 640);
    EXPECT_EQ(pointer.y, 480);
    EXPECT_EQ(pointer.mask & kAnyButtonMask, 0);
  }
}

TEST_F(ApplyInput, ButtonActsWhereThePointerIsWhenAPositionIsIncomplete) {
  recorder_.warp_pointer(100, 120);
  std::vector<SeenEvent> events = apply({{"kind", "mouse"}, {"x", 500}, {"action", "down"}});
  EXPECT_THAT(of_type(events, XCB_MOTION_NOTIFY), IsEmpty());
  std::vector<SeenEvent> presses = of_type(events, XCB_BUTTON_PRESS);
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].root_x, 100);
  EXPECT_EQ(presses[0].root_y, 120);

  events = apply({{"kind", "mouse"}, {"x", 500}, {"y", "600"}, {"action", "up"}});
  EXPECT_THAT(of_type(events, XCB_MOTION_NOTIFY), IsEmpty());
  EXPECT_THAT(button_events(events), ElementsAre(std::pair{XCB_BUTTON_RELEASE, 1}));
  EXPECT_EQ(held_buttons(), 0);
}

struct KeyCase {
  std::string key;
  xcb_keysym_t keysym;
  bool shifted;
};

TEST_F(ApplyInput, KeysArriveAsTheirKeysyms) {
  const KeyCase cases[] = {
      {"a", XK_a, false},         {"A", XK_A, true},         {" ", XK_space, false},
      {"~", XK_asciitilde, true}, {"7", XK_7, false},        {"Enter", XK_Return, false},
      {"Tab", XK_Tab, false},     {"Escape", XK_Escape, false}, {"Backspace", XK_BackSpace, false},
      // Control characters as one byte: the keys that type them.
      {"\n", XK_Return, false},   {"\t", XK_Tab, false},     {"\b", XK_BackSpace, false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE("key " + json(c.key).dump());
    // "action" means nothing for keys.
    std::vector<SeenEvent> events = apply({{"kind", "key"}, {"key", c.key}, {"action", "down"}});
    std::vector<SeenEvent> presses = character_presses(events);
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].keysym, c.keysym);
    EXPECT_EQ((presses[0].state & XCB_MOD_MASK_SHIFT) != 0, c.shifted);
    EXPECT_EQ(of_type(events, XCB_KEY_RELEASE).size(), of_type(events, XCB_KEY_PRESS).size());
    EXPECT_THAT(button_events(events), IsEmpty());
  }
}

void expect_nothing_happens(testing::XRecorder& recorder, const json& message) {
  SCOPED_TRACE(message.dump());
  recorder.warp_pointer(10, 10);
  apply_input(message, kScreen, kScreen);
  EXPECT_THAT(recorder.take(), IsEmpty());
  EXPECT_EQ(recorder.pointer().x, 10);
  EXPECT_THAT(recorder.held_keys(), IsEmpty());
}

TEST_F(ApplyInput, KeysOutsideTheTablesDoNothing) {
  const json messages[] = {
      // Two bytes in UTF-8, though one character.
      {{"kind", "key"}, {"key", "\u00e9"}}, {{"kind", "key"}, {"key", "ArrowLeft"}},
      {{"kind", "key"}, {"key", "Shift"}},  {{"kind", "key"}, {"key", "Delete"}},
      {{"kind", "key"}, {"key", "F1"}},     {{"kind", "key"}, {"key", "enter"}},
      {{"kind", "key"}, {"key", ""}},       {{"kind", "key"}, {"key", "\x01"}},
      {{"kind", "key"}, {"key", "\x7f"}},   {{"kind", "key"}, {"key", 65}},
      {{"kind", "key"}},
  };
  for (const json& message : messages) expect_nothing_happens(recorder_, message);
}

TEST_F(ApplyInput, OtherKindsDoNothing) {
  const json messages[] = {
      {{"x", 300}, {"y", 300}, {"action", "down"}},
      {{"kind", 1}, {"x", 300}, {"y", 300}, {"action", "down"}},
      {{"kind", nullptr}, {"key", "a"}},
      {{"kind", "Mouse"}, {"x", 300}, {"y", 300}},
      {{"kind", "touch"}, {"x", 300}, {"y", 300}, {"action", "dbl"}},
      {{"kind", "keyboard"}, {"key", "a"}},
      json::array({"mouse", 300, 300}),
      json(nullptr),
      json("mouse"),
  };
  for (const json& message : messages) expect_nothing_happens(recorder_, message);
}

TEST_F(ApplyInput, TypesACharacterTheKeymapLacksAndGivesTheKeycodeBack) {
  // Xvfb's default layout has every printable ASCII character; take one away.
  xcb_keycode_t percent_key = recorder_.keycode_of(XK_percent);
  ASSERT_NE(percent_key, 0);
  std::vector<xcb_keysym_t> without = recorder_.keysyms_of(percent_key);
  std::replace(without.begin(), without.end(), xcb_keysym_t{XK_percent}, xcb_keysym_t{0});
  recorder_.set_keysyms(percent_key, without);
  ASSERT_EQ(recorder_.keycode_of(XK_percent), 0);

  std::vector<SeenEvent> events = apply({{"kind", "key"}, {"key", "%"}});
  std::vector<SeenEvent> presses = character_presses(events);
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].keysym, xcb_keysym_t{XK_percent});
  EXPECT_NE(presses[0].detail, percent_key);
  for (xcb_keysym_t keysym : recorder_.keysyms_of(presses[0].detail)) EXPECT_EQ(keysym, 0u);
  EXPECT_EQ(recorder_.keycode_of(XK_percent), 0);
  EXPECT_EQ(recorder_.keysyms_of(percent_key), without);
}

TEST_F(ApplyInput, WithoutAnXServerEventsAreDroppedUntilThereIsOneAgain) {
  const json move = {{"kind", "mouse"}, {"x", 300}, {"y", 300}};
  recorder_.warp_pointer(10, 10);
  {
    veltrok::testing::ScopedEnv unset{"DISPLAY", nullptr};
    EXPECT_FALSE(open_input());
    apply_input(move, kScreen, kScreen);
  }
  {
    veltrok::testing::ScopedEnv nowhere{"DISPLAY", ":65000"};
    EXPECT_FALSE(open_input());
    apply_input(move, kScreen, kScreen);
  }
  EXPECT_EQ(recorder_.pointer().x, 10);
  apply(move);
  EXPECT_EQ(recorder_.pointer().x, 300);
}

// An X server that lacks the XTEST extension.
class XServerWithoutXtest {
 public:
  XServerWithoutXtest() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int child_fd = fcntl(fds[1], F_DUPFD, 10);  // not close-on-exec: Xvfb writes its display number there
    close(fds[1]);
    process_ = veltrok::testing::spawn_process({"Xvfb", "-displayfd", std::to_string(child_fd), "-extension", "XTEST",
                                                "-nolisten", "tcp", "-noreset"});
    close(child_fd);
    std::string number;
    bool got = veltrok::testing::read_until(fds[0], "\n", number, std::chrono::seconds(20));
    close(fds[0]);
    if (!got) throw std::runtime_error("Xvfb without XTEST did not start");
    display_ = ":" + number.substr(0, number.find('\n'));
  }
  ~XServerWithoutXtest() { veltrok::testing::stop_process(process_); }
  XServerWithoutXtest(const XServerWithoutXtest&) = delete;
  XServerWithoutXtest& operator=(const XServerWithoutXtest&) = delete;
  const std::string& display() const { return display_; }

 private:
  veltrok::testing::ChildProcess process_;
  std::string display_;
};

TEST(OpenInput, FailsWhenTheServerHasNoXtest) {
  XServerWithoutXtest server;
  veltrok::testing::ScopedEnv display{"DISPLAY", server.display().c_str()};
  Result<InputFacility> opened = open_input();
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().text(), ::testing::HasSubstr("XTEST"));
  apply_input({{"kind", "key"}, {"key", "a"}}, kScreen, kScreen);  // dropped quietly
}

}  // namespace
}  // namespace veltrok
