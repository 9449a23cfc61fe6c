#include <string>

#include <gtest/gtest.h>

#include "util/escape.h"
#include "util/utf8.h"

using namespace quorvel::util;

TEST(Utf8, LossyDecoding) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out, error;
  } cases[] = {
      {"plain ascii\n", "plain ascii\n", ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""},  // 2, 3, 4 bytes
      {"ok\xC0\xAF", "ok" + r + r, "invalid utf-8 sequence of 1 bytes from index 2"},  // overlong lead byte
      {"\xE0\x80\xAF", r + r + r, "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong three-byte form
      {"\xED\xA0\x80", r + r + r, "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r, "invalid utf-8 sequence of 1 bytes from index 0"},  // past U+10FFFF
      {"a\xF0\x9F\x98", "a" + r, "incomplete utf-8 byte sequence from index 1"},  // cut short: one replacement
      {"\xE2\x82x\xFF", r + "x" + r, "invalid utf-8 sequence of 2 bytes from index 0"},  // maximal subpart
      {"\x80", r, "invalid utf-8 sequence of 1 bytes from index 0"},                     // lone continuation byte
  };
  for (auto& c : cases) {
    LossyText got = decode_utf8_lossy(c.in);
    EXPECT_EQ(c.out, got.text) << c.in;
    EXPECT_EQ(c.error, got.error.value_or("")) << c.in;
    EXPECT_EQ(c.error.empty(), is_valid_utf8(c.in)) << c.in;
  }
}

TEST(QuoteDebug, EscapesControlsAndBytesThatAreNotUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a \"b\" \\ \n\t\x01", R"("a \"b\" \\ \n\t\u{1}")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},  // valid text stays as it is
      {"/p/bad\xFF/test_b.py", R"("/p/bad\xFF/test_b.py")"},
      {"\xED\xA0\x80", R"("\xED\xA0\x80")"},  // an encoded surrogate: three bytes, each escaped
      {"cut\xE2\x82", R"("cut\xE2\x82")"},
  };
  for (auto& c : cases) EXPECT_EQ(c.out, quote_debug(c.in)) << c.in;
}
