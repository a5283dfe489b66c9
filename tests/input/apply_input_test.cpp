// apply_input against a private X server, observed by an ordinary X client.

#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "agent/input.hpp"
#include "platform/input.hpp"
#include "tests/input/x_recorder.hpp"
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

class PointerPositions : public ApplyInput, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(PointerPositions, LandWhereTheMappingSays) {
  const PositionCase& c = GetParam();
  recorder_.warp_pointer(200, 200);
  std::vector<SeenEvent> events = apply({{"kind", "mouse"}, {"x", c.x}, {"y", c.y}, {"action", "move"}}, c.frame);
  PointerState pointer = recorder_.pointer();
  EXPECT_EQ(pointer.x, c.expected_x);
  EXPECT_EQ(pointer.y, c.expected_y);
  EXPECT_FALSE(of_type(events, XCB_MOTION_NOTIFY).empty());
  EXPECT_THAT(button_events(events), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PointerPositions,
    ::testing::Values(
        // Halves round away from zero.
        PositionCase{kScreen, 2.5, 0.5, 3, 1},
        // A frame of width 0 leaves x unscaled; y is still scaled by its heights.
        PositionCase{{0, 1800}, 1000.4, 900, 1000, 450},
        // Every JSON number form: unsigned, negative (the server keeps the pointer on screen).
        PositionCase{kScreen, 700u, -5, 700, 0},
        // Far beyond the screen: held at its edge, never wrapped around by the
        // protocol's 16-bit coordinates.
        PositionCase{kScreen, 40000, 1e12, 1439, 899}, PositionCase{kScreen, -40000, -1e12, 0, 0}));

struct ButtonCase {
  json button;
  std::uint8_t expected;
};

class Buttons : public ApplyInput, public ::testing::WithParamInterface<ButtonCase> {};

json mouse_at(int x, int y, const char* action, const json& button) {
  json message = {{"kind", "mouse"}, {"x", x}, {"y", y}, {"action", action}};
  if (!button.is_discarded()) message["button"] = button;
  return message;
}

TEST_P(Buttons, DownPressesAndUpReleases) {
  const ButtonCase& c = GetParam();
  std::vector<SeenEvent> events = apply(mouse_at(300, 400, "down", c.button));
  EXPECT_THAT(button_events(events), ElementsAre(std::pair{XCB_BUTTON_PRESS, int{c.expected}}));
  EXPECT_EQ(held_buttons(), button_mask(c.expected));

  events = apply(mouse_at(300, 400, "up", c.button));
  EXPECT_THAT(button_events(events), ElementsAre(std::pair{XCB_BUTTON_RELEASE, int{c.expected}}));
  EXPECT_EQ(held_buttons(), 0);
}

TEST_P(Buttons, DblIsTwoClicksWithinTheDoubleClickInterval) {
  const ButtonCase& c = GetParam();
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

INSTANTIATE_TEST_SUITE_P(Cases, Buttons,
                         ::testing::Values(ButtonCase{json(json::value_t::discarded), 1}, ButtonCase{"left", 1},
                                           ButtonCase{"middle", 2}, ButtonCase{"right", 3},
                                           // Exact and case-sensitive: anything else is the left button.
                                           ButtonCase{"Right", 1}, ButtonCase{"MIDDLE", 1}, ButtonCase{3, 1}));

class MovesOnly : public ApplyInput, public ::testing::WithParamInterface<json> {};

TEST_P(MovesOnly, OtherActionsOnlyMoveThePointer) {
  recorder_.warp_pointer(10, 10);
  json message = {{"kind", "mouse"}, {"x", 640}, {"y", 480}, {"button", "right"}};
  if (!GetParam().is_discarded()) message["action"] = GetParam();
  std::vector<SeenEvent> events = apply(message);
  EXPECT_THAT(button_events(events), IsEmpty());
  PointerState pointer = recorder_.pointer();
  EXPECT_EQ(pointer.x, 640);
  EXPECT_EQ(pointer.y, 480);
  EXPECT_EQ(pointer.mask & kAnyButtonMask, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MovesOnly,
                         ::testing::Values(json("move"), json("other"), json("DOWN"), json(""), json(1), json(nullptr),
                                           json(json::value_t::discarded)));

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

class TypedKeys : public ApplyInput, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(TypedKeys, ArriveAsThatKeysym) {
  const KeyCase& c = GetParam();
  // "action" means nothing for keys.
  std::vector<SeenEvent> events = apply({{"kind", "key"}, {"key", c.key}, {"action", "down"}});
  std::vector<SeenEvent> presses = character_presses(events);
  ASSERT_EQ(presses.size(), 1u) << "key " << json(c.key).dump();
  EXPECT_EQ(presses[0].keysym, c.keysym);
  EXPECT_EQ((presses[0].state & XCB_MOD_MASK_SHIFT) != 0, c.shifted);
  EXPECT_EQ(of_type(events, XCB_KEY_RELEASE).size(), of_type(events, XCB_KEY_PRESS).size());
  EXPECT_THAT(button_events(events), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, TypedKeys,
                         ::testing::Values(KeyCase{"a", XK_a, false}, KeyCase{"A", XK_A, true},
                                           KeyCase{" ", XK_space, false}, KeyCase{"~", XK_asciitilde, true},
                                           KeyCase{"7", XK_7, false}, KeyCase{"Enter", XK_Return, false},
                                           KeyCase{"Tab", XK_Tab, false}, KeyCase{"Escape", XK_Escape, false},
                                           KeyCase{"Backspace", XK_BackSpace, false},
                                           // Control characters as one byte: the keys that type them.
                                           KeyCase{"\n", XK_Return, false}, KeyCase{"\t", XK_Tab, false},
                                           KeyCase{"\b", XK_BackSpace, false}));

class Ignored : public ApplyInput, public ::testing::WithParamInterface<json> {};

TEST_P(Ignored, NothingHappens) {
  recorder_.warp_pointer(10, 10);
  std::vector<SeenEvent> events = apply(GetParam());
  EXPECT_THAT(events, IsEmpty()) << GetParam().dump();
  EXPECT_EQ(recorder_.pointer().x, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Ignored,
    ::testing::Values(
        // Two bytes in UTF-8, though one character.
        json{{"kind", "key"}, {"key", "\u00e9"}}, json{{"kind", "key"}, {"key", "ArrowLeft"}},
        json{{"kind", "key"}, {"key", "Shift"}}, json{{"kind", "key"}, {"key", "Delete"}},
        json{{"kind", "key"}, {"key", "F1"}}, json{{"kind", "key"}, {"key", "enter"}},
        json{{"kind", "key"}, {"key", ""}}, json{{"kind", "key"}, {"key", "\x01"}},
        json{{"kind", "key"}, {"key", "\x7f"}}, json{{"kind", "key"}, {"key", 65}}, json{{"kind", "key"}}));

INSTANTIATE_TEST_SUITE_P(
    Kinds, Ignored,
    ::testing::Values(json{{"x", 300}, {"y", 300}, {"action", "down"}},
                      json{{"kind", 1}, {"x", 300}, {"y", 300}, {"action", "down"}},
                      json{{"kind", nullptr}, {"key", "a"}}, json{{"kind", "Mouse"}, {"x", 300}, {"y", 300}},
                      json{{"kind", "touch"}, {"x", 300}, {"y", 300}, {"action", "dbl"}},
                      json{{"kind", "keyboard"}, {"key", "a"}}, json::array({"mouse", 300, 300}), json(nullptr),
                      json("mouse")));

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

}  // namespace
}  // namespace veltrok
