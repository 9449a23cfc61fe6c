#include <string>

#include <gtest/gtest.h>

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
