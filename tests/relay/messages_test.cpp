/*
 * Tests the relay's JSON text layer. The builders must emit compact text with keys in sorted
 * order, a null for each absent optional field, and U+FFFD in place of invalid UTF-8, all without
 * throwing. The readers must never throw. parse_relay_text yields a null json on any failure. The
 * member and payload readers fall back to "", null or nullopt whenever a member is missing or has
 * the wrong type. Page payloads rename snake_case keys to camelCase. Some fields pass through raw,
 * others only when they are strings. Binary frames are re-encoded as standard base64.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "relay/frame_message.hpp"
#include "relay/messages.hpp"

namespace veltrok {
namespace {

using nlohmann::json;

// Gives depth levels of nesting, for example nested(2) is "[[]]". Wrapping the result in one more
// pair adds a level, so "[" + nested(kMaxRelayDepth - 1) + "]" sits exactly at the limit.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---- Builders ---------------------------------------------------------------

TEST(RelayBuilders, WriteCompactSortedText) {
  // 960.0 must be written as 960, since whole doubles become integers, while 540.5 stays
  // fractional.
  InputFields mouse{.kind = "mouse", .x = 960.0, .y = 540.5, .button = "left", .action = "down"};
  InputFields key_only{.kind = "key"};
  // -0.0 must be written as 0, and 1e20, beyond the integer range, as 1e+20.
  InputFields extremes{.kind = "mouse", .x = -0.0, .y = 1e20};
  // -2^63 fits a signed 64-bit integer and is written whole; +2^63 does not, so it stays a double.
  InputFields int64_edges{.kind = "mouse", .x = -9223372036854775808.0, .y = 9223372036854775808.0};
  struct Case {
    std::string built;
    std::string expected;
  };
  // Strings inside the messages, including whitespace and non-ASCII text, must come out unchanged.
  const Case cases[] = {
      {build_hello(std::nullopt, "host", "10.0.0.2"),
       R"({"agent_version":"0.1.0","hostname":"host","lan_ip":"10.0.0.2","os":"linux","os_family":"linux","token":null,"type":"hello"})"},
      {build_hello(std::string("tok"), "VELTROK-HOST", "127.0.0.1"),
       R"({"agent_version":"0.1.0","hostname":"VELTROK-HOST","lan_ip":"127.0.0.1","os":"linux","os_family":"linux","token":"tok","type":"hello"})"},
      {build_auth_response("s-1", true), R"({"accepted":true,"session_id":"s-1","type":"auth_response"})"},
      {build_auth_response("s-1", false), R"({"accepted":false,"session_id":"s-1","type":"auth_response"})"},
      {build_end(""), R"({"session_id":"","type":"end"})"},
      {build_connect(" 123 456\t789 ", "Técnico", true),
       R"({"target":" 123 456\t789 ","technician":"Técnico","type":"connect","view_only":true})"},
      {build_input("s", mouse),
       R"({"action":"down","button":"left","key":null,"kind":"mouse","session_id":"s","text":null,"type":"input","x":960,"y":540.5})"},
      {build_input("s", key_only),
       R"({"action":null,"button":null,"key":null,"kind":"key","session_id":"s","text":null,"type":"input","x":null,"y":null})"},
      {build_input("s", extremes),
       R"({"action":null,"button":null,"key":null,"kind":"mouse","session_id":"s","text":null,"type":"input","x":0,"y":1e+20})"},
      {build_input("s", int64_edges),
       R"({"action":null,"button":null,"key":null,"kind":"mouse","session_id":"s","text":null,"type":"input","x":-9223372036854775808,"y":9.223372036854776e+18})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
}

// Text from the machine or the page may be anything; building must not throw.
TEST(RelayBuilders, ReplaceInvalidUtf8InsteadOfThrowing) {
  std::string built;
  // 0xff and a lone lead byte 0xc3 are invalid UTF-8; each must become EF BF BD (U+FFFD).
  ASSERT_NO_THROW(built = build_hello(std::string("t\xff"), "host\xc3", "1.2.3.4"));
  const json parsed = parse_relay_text(built);
  ASSERT_TRUE(parsed.is_object()) << built;
  EXPECT_EQ(parsed["token"], "t\xEF\xBF\xBD");
  EXPECT_EQ(parsed["hostname"], "host\xEF\xBF\xBD");
  // The session id 0x80 is a lone continuation byte, and the message must still build and keep its
  // type.
  ASSERT_NO_THROW(built = build_input("\x80", InputFields{.kind = "key", .action = "down", .key = "\xfe"}));
  EXPECT_EQ(message_type(parse_relay_text(built)), "input");
}

// ---- Generic readers -----------------------------------------------------------

TEST(RelayReaders, ParseAndType) {
  struct Case {
    std::string text;
    bool parses;
    std::optional<std::string> type;
  };
  // message_type returns the "type" member only when it is a string inside an object. Trailing
  // text, a trailing comma, invalid UTF-8, an embedded NUL (the 21 bytes include '\0' and "{}"),
  // an out-of-range number and too deep nesting all fail to parse. Brackets inside a string do not
  // count toward the depth.
  const Case cases[] = {
      {R"({"type":"welcome"})", true, "welcome"},
      {R"({"type":"Welcome"})", true, "Welcome"},  // kept as sent, so it matches no handler
      {R"({ "veltrok_id" : "1", "type" : "session_ended" })", true, "session_ended"},
      {R"({"type":7})", true, std::nullopt},
      {R"({"type":null})", true, std::nullopt},
      {R"({"type":["welcome"]})", true, std::nullopt},
      {R"({"kind":"welcome"})", true, std::nullopt},
      {R"(["type","welcome"])", true, std::nullopt},
      {R"("welcome")", true, std::nullopt},
      {"null", true, std::nullopt},
      {"", false, std::nullopt},
      {"not json", false, std::nullopt},
      {R"({"type":"welcome")", false, std::nullopt},
      {R"({"type":"welcome"} {})", false, std::nullopt},
      {R"({"type":"welcome",})", false, std::nullopt},
      {"{\"type\":\"wel\xff\"}", false, std::nullopt},
      {std::string("{\"type\":\"welcome\"}\0{}", 21), false, std::nullopt},
      {R"({"type":"welcome","n":1e999})", false, std::nullopt},
      {"[" + nested(kMaxRelayDepth - 1) + "]", true, std::nullopt},
      {"[" + nested(kMaxRelayDepth) + "]", false, std::nullopt},
      {nested(200000), false, std::nullopt},
      {R"({"type":"frame","x":")" + std::string(500, '[') + R"(\"{{"})", true, "frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    json parsed;
    ASSERT_NO_THROW(parsed = parse_relay_text(c.text));
    // The literal "null" parses, but it yields the same null as a failure, so it is excluded from
    // the expected parse result.
    EXPECT_EQ(!parsed.is_null(), c.parses && c.text != "null");
    EXPECT_EQ(message_type(parsed), c.type);
  }
}

TEST(RelayReaders, TextAndRawMembers) {
  const json message = parse_relay_text(R"({"s":"text","n":5,"b":false,"z":null,"o":{"a":1},"e":""})");
  struct Case {
    const char* key;
    std::string text;
    json raw;
  };
  // text_member returns only string values and "" otherwise. raw_member returns the value as
  // stored, or null when the member is missing.
  const Case cases[] = {
      {"s", "text", "text"}, {"n", "", 5},           {"b", "", false},
      {"z", "", nullptr},    {"o", "", {{"a", 1}}},  {"e", "", ""},
      {"missing", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(text_member(message, c.key), c.text);
    EXPECT_EQ(raw_member(message, c.key), c.raw);
  }
  // A non-object gives "" and null, even an array that holds the key as an element.
  for (const json& not_object : {json(nullptr), json("s"), json::array({"s", "text"})}) {
    EXPECT_EQ(text_member(not_object, "s"), "");
    EXPECT_EQ(raw_member(not_object, "s"), nullptr);
  }
}

// ---- Agent side ----------------------------------------------------------------

TEST(RelayReaders, Welcome) {
  struct Case {
    const char* text;
    WelcomePayload payload;
    std::optional<std::string> token;
  };
  // veltrok_id must be a string: the number 123456789 gives "". The token is nullopt unless it is
  // a string, and an empty string stays "".
  const Case cases[] = {
      {R"({"type":"welcome","device_id":"d1","veltrok_id":"123456789","hostname":"h","token":"t"})",
       {"d1", "123456789", "h"}, "t"},
      {R"({"type":"welcome","device_id":"d1","veltrok_id":123456789,"hostname":"h"})", {"d1", "", "h"},
       std::nullopt},
      {R"({"type":"welcome","token":null,"hostname":["h"]})", {"", "", ""}, std::nullopt},
      {R"({"type":"welcome","token":42})", {"", "", ""}, std::nullopt},
      {R"({"type":"welcome","token":""})", {"", "", ""}, ""},
      {"not json", {"", "", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json message = parse_relay_text(c.text);
    EXPECT_EQ(read_welcome(message), c.payload);
    EXPECT_EQ(welcome_token(message), c.token);
  }
  // The page form uses camelCase keys.
  EXPECT_EQ(to_json(WelcomePayload{"d", "987654321", "h"}),
            (json{{"deviceId", "d"}, {"veltrokId", "987654321"}, {"hostname", "h"}}));
}

TEST(RelayReaders, SessionRequest) {
  struct Case {
    const char* text;
    json page_payload;
    bool view_only_true;
  };
  // sessionId is read as text, so 17 gives "". technician and viewOnly pass through raw, with null
  // when missing. view_only_true holds only for the boolean true, not "true" or 1.
  const Case cases[] = {
      {R"({"type":"session_request","session_id":"s1","technician":"Ana","view_only":false})",
       {{"sessionId", "s1"}, {"technician", "Ana"}, {"viewOnly", false}}, false},
      {R"({"type":"session_request","session_id":"s1","technician":"Ana","view_only":true})",
       {{"sessionId", "s1"}, {"technician", "Ana"}, {"viewOnly", true}}, true},
      {R"({"type":"session_request","session_id":"s1","technician":"Ana"})",
       {{"sessionId", "s1"}, {"technician", "Ana"}, {"viewOnly", nullptr}}, false},
      {R"({"type":"session_request","session_id":"s1","view_only":"true"})",
       {{"sessionId", "s1"}, {"technician", nullptr}, {"viewOnly", "true"}}, false},
      {R"({"type":"session_request","session_id":17,"technician":{"n":1},"view_only":1})",
       {{"sessionId", ""}, {"technician", {{"n", 1}}}, {"viewOnly", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const SessionRequest request = read_session_request(parse_relay_text(c.text));
    EXPECT_EQ(request_payload(request), c.page_payload);
    EXPECT_EQ(request.view_only_true, c.view_only_true);
  }
}

// ---- Console side ------------------------------------------------------------------

TEST(RelayReaders, ConsoleErrorText) {
  struct Case {
    const char* text;
    std::string shown;
  };
  // The reason is shown when it is a string, even an empty one. Otherwise the message is shown
  // when it is a string. When neither is a string, the fixed fallback text is shown.
  const Case cases[] = {
      {R"({"type":"error","reason":"offline","message":"m"})", "offline"},
      {R"({"type":"error","reason":5,"message":"Alvo desconhecido"})", "Alvo desconhecido"},
      {R"({"type":"session_denied","reason":null,"message":"recusado"})", "recusado"},
      {R"({"type":"session_denied","reason":"","message":"m"})", ""},
      {R"({"type":"error","reason":1,"message":2})", "Falha na sessão"},
      {R"({"type":"error"})", "Falha na sessão"},
      {"[1]", "Falha na sessão"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(console_error_text(parse_relay_text(c.text)), c.shown);
  }
}

TEST(RelayReaders, SessionReady) {
  struct Case {
    const char* text;
    std::optional<std::string> session;
    json page_payload;
  };
  // session_ready_id needs a string id. The page payload forwards all three members raw, with null
  // when missing.
  const Case cases[] = {
      {R"({"type":"session_ready","session_id":"s9","hostname":"h","veltrok_id":"123"})", "s9",
       {{"sessionId", "s9"}, {"hostname", "h"}, {"veltrokId", "123"}}},
      {R"({"type":"session_ready","session_id":9,"veltrok_id":123})", std::nullopt,
       {{"sessionId", 9}, {"hostname", nullptr}, {"veltrokId", 123}}},
      {R"({"type":"session_ready"})", std::nullopt,
       {{"sessionId", nullptr}, {"hostname", nullptr}, {"veltrokId", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json message = parse_relay_text(c.text);
    EXPECT_EQ(session_ready_id(message), c.session);
    EXPECT_EQ(console_ready_payload(message), c.page_payload);
  }
}

TEST(RelayReaders, TextFrameIsForwardedAsReceived) {
  struct Case {
    const char* text;
    json page_payload;
  };
  // Members are copied raw without type checks. jpeg_b64 becomes jpegB64, and null when absent.
  const Case cases[] = {
      {R"({"type":"frame","width":640,"height":480,"jpeg_b64":"/9j/"})",
       {{"width", 640}, {"height", 480}, {"jpegB64", "/9j/"}}},
      {R"({"type":"frame","width":"640","height":-1.5})",
       {{"width", "640"}, {"height", -1.5}, {"jpegB64", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_frame_payload(parse_relay_text(c.text)), c.page_payload);
  }
}

TEST(RelayReaders, BinaryFrameIsEncodedAsStandardBase64) {
  struct Case {
    std::vector<std::uint8_t> image;
    std::string base64;
  };
  // Standard alphabet with '+' and '/', and '=' padding to a multiple of 4: one byte gives two
  // '=', two bytes give one.
  const Case cases[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{0xfb, 0xff}, "+/8="},
      {{0x00, 0x01, 0x02, 0xff}, "AAEC/w=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base64);
    // 4294967295 is the largest 32-bit width; the payload must keep it as an unsigned number.
    const auto message = encode_jpeg_frame("s", 4294967295u, 1080, c.image);
    ASSERT_TRUE(message);
    const auto frame = read_frame_message(*message);
    ASSERT_TRUE(frame);
    const json payload = binary_frame_payload(*frame);
    EXPECT_EQ(payload, (json{{"width", 4294967295u}, {"height", 1080}, {"jpegB64", c.base64}}));
    EXPECT_TRUE(payload.at("width").is_number_unsigned());
  }
}

// What the program builds, it reads back as the same message.
TEST(RelayReaders, ReadBackWhatTheBuildersWrite) {
  const json hello = parse_relay_text(build_hello(std::nullopt, "h", "1.2.3.4"));
  EXPECT_EQ(message_type(hello), "hello");
  EXPECT_EQ(raw_member(hello, "token"), nullptr);
  const json input = parse_relay_text(build_input("s", InputFields{.kind = "mouse", .x = 1.0, .y = 2.0, .button = "left", .action = "up"}));
  // Nine members: type, session_id, kind, x, y, button, action, key and text, with the unset ones
  // present as null.
  EXPECT_EQ(input.size(), 9u);
  EXPECT_TRUE(input["x"].is_number_integer());
  EXPECT_EQ(text_member(input, "session_id"), "s");
  // dump_json of the parsed message must reproduce the builder's text byte for byte, key order and
  // number form included.
  EXPECT_EQ(dump_json(input), build_input("s", InputFields{.kind = "mouse", .x = 1.0, .y = 2.0, .button = "left", .action = "up"}));
}

}  // namespace
}  // namespace veltrok
