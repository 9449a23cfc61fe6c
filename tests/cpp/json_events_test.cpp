/*
 * Checks that quorvel::json::read_events accepts and refuses the same texts as
 * nlohmann::json::sax_parse, and emits the same events for the texts it accepts. Both readers
 * drive a Recorder, which turns each callback into one text line, so two runs compare as two
 * strings. ours and theirs wrap the two readers and return the accept flag together with that log.
 * expect_same compares the flags always and the logs only when the text was accepted. The inputs
 * are a fixed list, thousands of randomly damaged copies of one document, and depth and locale
 * checks that only read_events faces.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/events.h"

using quorvel::json::read_events;

namespace {

// Writes every event as a line, so that two readers can be compared event by event.
struct Recorder {
  std::string log;
  // Current nesting level, raised by open and lowered by close.
  std::size_t depth = 0;
  // Stops the read at this depth, as the strict readers do.
  std::size_t max_depth = 1000;

  bool null() { return add("null"); }
  bool boolean(bool b) { return add(b ? "true" : "false"); }
  bool number_integer(std::int64_t n) { return add(fmt::format("int {}", n)); }
  bool number_unsigned(std::uint64_t n) { return add(fmt::format("uint {}", n)); }
  // Logs the double's raw bit pattern in hex rather than a decimal rendering, so values that
  // differ in the last bit, or 0.0 and -0.0, give different lines. The raw text argument is
  // ignored because the readers need only agree on the value.
  bool number_float(double d, const std::string&) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    return add(fmt::format("float {:x}", bits));
  }
  bool string(std::string& s) { return add("string " + s); }
  bool key(std::string& s) { return add("key " + s); }
  bool start_object(std::size_t) { return open("{"); }
  bool start_array(std::size_t) { return open("["); }
  bool end_object() { return close("}"); }
  bool end_array() { return close("]"); }
  // Any binary value stops the read as a failure.
  bool binary(nlohmann::json::binary_t&) { return false; }
  // A syntax error ends the read as a failure in both readers, with no further events.
  template <typename E>
  bool parse_error(std::size_t, const std::string&, const E&) {
    return false;
  }

  bool add(const std::string& line) {
    log += line;
    log += '\n';
    return true;
  }
  // The bracket is logged before the depth check, so a refused level still shows in the log. With
  // max_depth 2, the third nested '[' is logged, raises depth to 3 and returns false.
  bool open(const char* what) {
    add(what);
    return ++depth <= max_depth;
  }
  // Only opening a level can pass the limit, so closing lowers depth without checking it.
  bool close(const char* what) {
    --depth;
    return add(what);
  }
};

struct Verdict {
  bool ok;
  std::string log;
};

Verdict ours(const std::string& text, std::size_t max_depth = 1000) {
  Recorder r;
  r.max_depth = max_depth;
  bool ok = read_events(text, r);
  return {ok, r.log};
}

Verdict theirs(const std::string& text, std::size_t max_depth = 1000) {
  Recorder r;
  r.max_depth = max_depth;
  // The pointer range keeps embedded NUL bytes as part of the input instead of ending it there.
  bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &r);
  return {ok, r.log};
}

void expect_same(const std::string& text) {
  Verdict a = ours(text), b = theirs(text);
  // A failed ASSERT returns only from expect_same, so the caller's loop goes on to the next text.
  ASSERT_EQ(b.ok, a.ok) << "text: " << text;
  // A refused text may be refused a token earlier or later; an accepted one gives every event.
  if (a.ok) {
    EXPECT_EQ(b.log, a.log) << "text: " << text;
  }
}

}  // namespace

// The timing cache is read with this reader; it must accept and refuse what the general JSON
// parser does, token for token.
TEST(JsonEvents, AgreesWithTheGeneralParser) {
  // Covers empty input, stray and missing separators, unbalanced brackets, cut and misspelt
  // literals, numbers at and past the 64-bit integer and double limits, escapes including
  // surrogate halves alone and in pairs, raw control and NUL bytes in strings, raw high bytes,
  // prefixes in front of and behind a document, comments and duplicate keys.
  const std::vector<std::string> cases = {
      "",
      " ",
      "{}",
      "[]",
      " {\"a\" : [1, 2.5, -3, true, false, null, \"x\"] } \n",
      "{\"a\":1,}",
      "[1,]",
      "[,1]",
      "{,}",
      "{\"a\"}",
      "{\"a\":}",
      "{1:2}",
      "[1 2]",
      "{\"a\":1 \"b\":2}",
      "[]]",
      "[[]",
      "{}{}",
      "nul",
      "nulll",
      "tru",
      "True",
      "-",
      "-0",
      "-0.0",
      "0",
      "01",
      "00",
      "1.",
      ".5",
      "1e",
      "1e+",
      "1E-2",
      "1.5e308",
      "1e309",
      "-1e309",
      "1e-400",
      "123456789012345678901234567890",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "9223372036854775808",
      "+1",
      "0x10",
      "[1e5, 2E+5, 3e-0]",
      "\"\\u0041\\u00e9\\u20AC\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ude00\"",
      "\"\\ud83d\\u0041\"",
      "\"\\ud83dx\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"\\x\"",
      "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
      "\"a\tb\"",
      std::string("\"a\0b\"", 5),
      "\"\\u0000\"",
      "\"unterminated",
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xc0\x80\"",
      "\"\xed\xa0\x80\"",
      "\"\xef\xbf\xbf\"",
      "\"\xf4\x8f\xbf\xbf\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf0\x8f\xbf\xbf\"",
      "\"\xe0\x9f\xbf\"",
      "\"\xff\"",
      "\"\x80\"",
      "\xef\xbb\xbf{}",
      "\xef\xbb{}",
      "\xef{}",
      " \xef\xbb\xbf{}",
      "{} \xef\xbb\xbf",
      "/* c */ {}",
      std::string("{}\0", 3),
      "[\"a\", {\"b\": [[[]]], \"b\": {}}]",
      "\t\r\n[\t\r\n]\t\r\n",
      "\x0b[]",
      "[1]\x0c",
  };
  for (const std::string& text : cases) expect_same(text);
}

TEST(JsonEvents, AgreesOnDamagedDocuments) {
  const std::string doc = R"({"version": 2, "timings": {"t.py::a[\u00e9]": {"duration_ms": 1.25e-3, "age": 0,
      "last_outcome": null, "flaky_count": 18446744073709551615}}, "x": [-0, true, "\ud83d\ude00", {}]})";
  // Makes sure the undamaged document is accepted, so that the damaged copies start from a text
  // both readers read fully.
  ASSERT_TRUE(ours(doc).ok);
  expect_same(doc);
  // sizeof minus one drops the literal's terminating NUL but keeps the explicit one inside it, so
  // NUL is among the bytes the edits can insert.
  static const char kBytes[] = " \t\n{}[],:\"\\-+.0123456789eEtrufalsn\xc3\xa9\xff\0u";
  const std::string bytes(kBytes, sizeof kBytes - 1);
  // A fixed seed gives the same 4000 texts on every run, so a failure reproduces.
  std::mt19937 rng(19);
  for (int round = 0; round < 4000; ++round) {
    std::string text = doc;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // at runs from 0 to size inclusive, so an insertion or a cut can land at the very end.
      // Replacing and erasing skip at == size.
      const std::size_t at = rng() % (text.size() + 1);
      const char b = bytes[rng() % bytes.size()];
      switch (rng() % 4) {
        case 0:
          if (at < text.size()) text[at] = b;
          break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), b); break;
        case 2:
          if (at < text.size()) text.erase(at, 1);
          break;
        // Truncates at at. When at == size, the text stays as it is.
        default: text.resize(at); break;
      }
    }
    expect_same(text);
    // Stops at the first mismatch instead of reporting thousands of related failures.
    if (HasFailure()) return;
  }
}

TEST(JsonEvents, TheHandlerDecidesHowDeepADocumentMayGo) {
  // A deep document costs no native stack; a handler that refuses a level stops the read there.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // A limit of 400000, the text's length, is never reached by 200000 levels.
  EXPECT_TRUE(ours(deep, deep.size()).ok);
  // The 128th '[' raises depth to 128, which is more than 127, so open returns false and the read
  // fails.
  EXPECT_FALSE(ours(deep, 127).ok);
  // Exactly 127 levels pass, because the check is depth <= max_depth.
  EXPECT_TRUE(ours(std::string(127, '[') + std::string(127, ']'), 127).ok);
  // Numbers read the same under a locale whose decimal point is not '.'.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous ? previous : "C";
  // If neither locale is installed, the check is skipped. The previous locale is restored only
  // when one of them was set.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    // Floats are logged as bit patterns, so a conversion that stopped at the '.' would show up as
    // a different line.
    EXPECT_EQ(theirs("[2.5]").log, ours("[2.5]").log);
    std::setlocale(LC_NUMERIC, saved.c_str());
  }
}
