#include <gtest/gtest.h>

#include "base/result.hpp"

namespace veltrok {
namespace {

TEST(ErrorText, ChainsCausesAfterColons) {
  struct Case {
    Error error;
    const char* text;
  };
  const Case cases[] = {
      {make_error("nenhum pedido"), "nenhum pedido"},
      {make_error("conectar agent WS", "Connection refused"), "conectar agent WS: Connection refused"},
      {with_context("conectar agent WS", make_error("tls handshake", "certificate verify failed")),
       "conectar agent WS: tls handshake: certificate verify failed"},
      {with_context("a", with_context("b", make_error("c", "d"))), "a: b: c: d"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail("not a digit", std::string(1, c));
  return c - '0';
}

TEST(Result, CarriesValueOrError) {
  auto good = parse_digit('7');
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "not a digit: x");

  Result<void> done = ok();
  EXPECT_TRUE(done);
  Result<void> failed = fail("sem sessão");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "sem sessão");
}

TEST(Result, HoldsStringValuesDistinctFromErrors) {
  // A Result<std::string> built from a string is a value, never an error.
  Result<std::string> r = std::string("token");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "token");
}

}  // namespace
}  // namespace veltrok
