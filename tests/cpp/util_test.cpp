/*
 * Tests the text utilities: lossy UTF-8 decoding and validation, trimming, pluralising, stdout
 * ordering, three escaping functions, and TOML nesting depth. The UTF-8 tests pin the decoder's
 * error messages and require the separately written validator to agree with the decoder, both on
 * chosen inputs and by exhaustive search over first and second bytes. The escape tests contrast
 * three behaviours: quote_debug quotes and escapes, escape_controls escapes only controls and bad
 * bytes, and terminal_safe replaces instead of escaping.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "util/escape.h"
#include "util/output.h"
#include "util/text.h"
#include "util/toml_parse.h"
#include "util/utf8.h"

using namespace quorvel::util;

// Each ill-formed piece becomes one r. A bad lead byte followed by continuation bytes therefore
// gives one r per byte, while a sequence cut short at the end gives a single r. The error
// describes only the first problem and its byte index, and an empty error means the validator must
// accept the input.
TEST(Utf8, LossyDecoding) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out, error;
  } cases[] = {
      {"plain ascii\n", "plain ascii\n", ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""},  // 2, 3, 4 bytes
      {"ok\xC0\xAF", "ok" + r + r, "invalid utf-8 sequence of 1 bytes from index 2"},        // overlong lead byte
      {"\xE0\x80\xAF", r + r + r, "invalid utf-8 sequence of 1 bytes from index 0"},         // overlong three-byte form
      {"\xED\xA0\x80", r + r + r, "invalid utf-8 sequence of 1 bytes from index 0"},         // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r, "invalid utf-8 sequence of 1 bytes from index 0"},  // past U+10FFFF
      {"a\xF0\x9F\x98", "a" + r, "incomplete utf-8 byte sequence from index 1"},         // cut short: one replacement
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

// The validator and the lossy decoder read UTF-8 with separate code; they must agree on every
// lead byte, every second byte and the edges of the ranges after it.
TEST(Utf8, ValidatorAgreesWithTheLossyDecoder) {
  // The tails values and the three fourth bytes are fixed picks. Combined with every first and
  // second byte, this makes 256 × 256 × 11 × 3 byte arrays, each checked at lengths 2, 3 and 4.
  // ASSERT_EQ stops at the first disagreement and prints the bytes in hex.
  const unsigned char tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (unsigned b0 = 0; b0 < 256; ++b0) {
    for (unsigned b1 = 0; b1 < 256; ++b1) {
      for (unsigned char b2 : tails) {
        for (unsigned char b3 : {0x41, 0x80, 0xBF}) {
          const char bytes[] = {static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2),
                                static_cast<char>(b3)};
          for (std::size_t len : {2, 3, 4}) {
            std::string_view text(bytes, len);
            ASSERT_EQ(!decode_utf8_lossy(text).error, is_valid_utf8(text))
                << std::hex << b0 << ' ' << b1 << ' ' << unsigned{b2} << ' ' << unsigned{b3} << " len " << len;
          }
        }
      }
    }
  }
}

TEST(Utf8, EdgesOfTheWellFormedRanges) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"\x7F", true},
      {"\xC2\x80", true},
      {"\xC1\xBF", false},  // two-byte floor
      {"\xE0\xA0\x80", true},
      {"\xE0\x9F\xBF", false},
      {"\xED\x9F\xBF", true},  // below surrogates
      {"\xEE\x80\x80", true},
      {"\xEF\xBF\xBF", true},
      {"\xF0\x90\x80\x80", true},  // U+10000
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xF5\x80\x80\x80", false},
      {"\xC3", false},
      {"\xE2\x82", false},
      {"\xEF\xBF\xBFx\xC3\xA9", true},
  };
  // The rows sit just inside or just outside the limits of the well-formed ranges, as their
  // comments mark. A lead byte with nothing after it, or a sequence missing its last byte, is
  // invalid.
  for (const auto& c : cases) EXPECT_EQ(c.valid, is_valid_utf8(c.text)) << quote_debug(c.text);
}

TEST(Text, TrimTakesOffOnlyTheGivenCharacters) {
  struct Case {
    std::string_view in, chars, trimmed, trimmed_end;
  } cases[] = {
      {"  a b \t\n", kAsciiSpace, "a b", "  a b"},
      {"\v\f\r x \r", kAsciiSpace, "x", "\v\f\r x"},
      {" \t\n ", kAsciiSpace, "", ""},
      {"", kAsciiSpace, "", ""},
      {"\ta=b\n ", " \t", "a=b\n", "\ta=b\n"},  // a line break is not a blank here
      {"\xC2\xA0x\xC2\xA0", kAsciiSpace, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
  };
  // Only bytes in the given set are removed, and only from the ends, so a multi-byte space stays.
  // trim_end leaves the start untouched.
  for (const auto& c : cases) {
    EXPECT_EQ(c.trimmed, trim(c.in, c.chars)) << quote_debug(c.in);
    EXPECT_EQ(c.trimmed_end, trim_end(c.in, c.chars)) << quote_debug(c.in);
  }
}

TEST(Text, TrimUnicodeTakesOffWhiteSpaceCharactersWhole) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {" \t slow \n", "slow"},
      {"\xC2\xA0"
       "db\xE3\x80\x80",
       "db"},                              // no-break space and ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x"},      // line separator, next line
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"x\xA0", "x\xA0"},                  // a lone continuation byte stays
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  // trim_unicode removes whole white-space characters from both ends and stops at the first other
  // character or stray byte.
  for (const auto& c : cases) EXPECT_EQ(c.out, trim_unicode(c.in)) << quote_debug(c.in);
}

TEST(Text, Plural) {
  // plural gives "s" for 0 and 2, and an empty string for 1.
  EXPECT_EQ("s", plural(0));
  EXPECT_EQ("", plural(1));
  EXPECT_EQ("s", plural(2));
}

// Text that stdio still buffers must come out before what goes to the descriptor directly.
TEST(Output, KeepsOrderWithBufferedStdio) {
  testing::internal::CaptureStdout();
  std::fputs("a", stdout);
  // write_stdout has to let stdio's buffered "a" out first, otherwise the captured text would not
  // read abc.
  quorvel::util::write_stdout("b");
  std::fputs("c", stdout);
  std::fflush(stdout);
  EXPECT_EQ("abc", testing::internal::GetCapturedStdout());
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

TEST(EscapeControls, EscapesOnlyWhatCanSteerATerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"t/test_\xC3\xA9 \"x\" \\y.py", "t/test_\xC3\xA9 \"x\" \\y.py"},  // quotes, backslashes, accents stay
      {"a\nb\tc\x1B[2J\x7F", R"(a\nb\tc\u{1b}[2J\u{7f})"},
      {"csi\xC2\x9B"
       "31m nbsp\xC2\xA0",
       "csi\\u{9b}31m nbsp\xC2\xA0"},  // C1 controls too, not U+00A0
      {"bad\xFF", R"(bad\xFF)"},
  };
  for (auto& c : cases) EXPECT_EQ(c.out, escape_controls(c.in)) << c.in;
}

TEST(TerminalSafe, ReplacesWhatATerminalWouldObey) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"d\x1b[31mred/test_esc.py", "d\xEF\xBF\xBD[31mred/test_esc.py"},
      {"tab\tand\nnewline stay", "tab\tand\nnewline stay"},
      {std::string("nul\0bell\a cr\r del\x7F", 18), "nul\xEF\xBF\xBD"
                                                    "bell\xEF\xBF\xBD cr\xEF\xBF\xBD del\xEF\xBF\xBD"},
      {"c1 \xC2\x9B"
       "31m and \xC2\x85",
       "c1 \xEF\xBF\xBD"
       "31m and \xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xC2\xA0 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xC2\xA0 \xF0\x9F\x98\x80"},  // printable text, NBSP included
      {"raw \x9B byte", "raw \xEF\xBF\xBD byte"},
  };
  // Controls other than tab and newline, C1 controls and stray bytes each become one replacement
  // sequence. The explicit length of 18 keeps the embedded NUL in the input.
  for (auto& c : cases) EXPECT_EQ(c.out, terminal_safe(c.in)) << quote_debug(c.in);
}

TEST(TomlNestingDepth, CountsKeysHeadersAndContainers) {
  using quorvel::util::toml_nesting_depth;
  // The depth adds up dotted key parts, header parts and nested containers, so [a.b.c] followed by
  // d.e.f = 1 gives 3 + 3 = 6. Dots inside a comment, a quoted key or a string, even a multi-line
  // one, add nothing.
  EXPECT_EQ(0u, toml_nesting_depth(""));
  EXPECT_EQ(1u, toml_nesting_depth("a = 1.5 # x.y.z\n"));
  EXPECT_EQ(3u, toml_nesting_depth("[tool.quorvel]\nx = 1\n"));
  EXPECT_EQ(2u, toml_nesting_depth("\"a.b.c\" = 'd.e.f'\nb.'c.d' = \"\"\"\n[x.y.z.w.v]\n\"\"\"\n"));
  EXPECT_EQ(6u, toml_nesting_depth("[[a.b]]\nc = [[1.0, 2.0], {d = 'x.y'}]\n"));
  EXPECT_EQ(5u, toml_nesting_depth("t = { a.b = { c = 1 }, d = [ # ]}\n 1 ] }\n[e.f.g.h.i]\n"));
  EXPECT_EQ(6u, toml_nesting_depth("[a.b.c]\nd.e.f = 1\n"));
  // Invalid text is measured as far as it goes and always ends the scan.
  EXPECT_EQ(5u, toml_nesting_depth("a.b.c.d = [ } ] = { ] \"\n'''"));
  EXPECT_EQ(1u, toml_nesting_depth("= ] } , [[ { \"\"\" \\"));
  std::string dotted = "x";
  for (int i = 1; i < 60000; ++i) dotted += ".x";
  // All 60000 dotted parts are counted, and parse_toml rejects the same text with an error that
  // gives that depth and the limit of 256.
  EXPECT_EQ(60000u, toml_nesting_depth(dotted + " = 1"));
  std::string error;
  EXPECT_FALSE(quorvel::util::parse_toml(dotted + " = 1", &error));
  EXPECT_EQ("keys, tables and arrays nest 60000 levels deep; at most 256 are read", error);
}
