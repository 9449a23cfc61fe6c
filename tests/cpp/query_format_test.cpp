/*
 * Checks the three renderings of query entries: tab-separated lines, padded columns followed by a
 * result count, and JSON Lines with sorted keys and escaped values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/format.h"

using namespace quorvel::query;

namespace {

QueryEntry entry(std::initializer_list<std::pair<const char*, std::string>> init) {
  QueryEntry e;
  for (auto& [k, v] : init) e.set(k, v);
  return e;
}

const std::vector<std::string> kName = {"name"};

}  // namespace

// An empty list gives "no results" in both text formats; after any rows, columnar adds a blank
// line and a singular or plural count.
TEST(QueryFormat, ZeroOneAndThreeEntries) {
  const std::vector<QueryEntry> none;
  const std::vector<QueryEntry> one = {entry({{"name", "a"}})};
  const std::vector<QueryEntry> three = {entry({{"name", "a"}}), entry({{"source", "x"}}), entry({{"name", "ccc"}})};
  struct Case {
    const std::vector<QueryEntry>& entries;
    std::string tab, columnar;
  } cases[] = {
      {none, "no results\n", "no results\n"},
      {one, "a\n", "a\n\n1 result\n"},
      {three, "a\n\nccc\n", "a\n\nccc\n\n3 results\n"},  // a missing field is an empty value
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tab, format_tab(c.entries, kName));
    EXPECT_EQ(c.columnar, format_columnar(c.entries, kName));
  }
  // JSON Lines prints nothing at all for no entries.
  EXPECT_EQ("", format_jsonl(none));
}

TEST(QueryFormat, SeveralColumnsArePaddedToTheWidestValueButTheLast) {
  const std::vector<QueryEntry> entries = {entry({{"name", "a"}, {"source", "s1"}}),
                                           entry({{"name", "long"}, {"source", "s2"}})};
  // name pads to the widest value, long, plus two spaces, so a is followed by five spaces; the
  // last column is never padded.
  EXPECT_EQ("a     s1\nlong  s2\n\n2 results\n", format_columnar(entries, {"name", "source"}));
  EXPECT_EQ("a\ts1\nlong\ts2\n", format_tab(entries, {"name", "source"}));
  // A tab inside a value is written as it is, and then reads as one more field.
  EXPECT_EQ("x\ty\n", format_tab({entry({{"name", "x\ty"}})}, kName));
}

// Keys come out in byte order whatever order they were set in; valid UTF-8 passes through and the
// stray 0xFF byte becomes U+FFFD.
TEST(QueryFormat, JsonLinesSortKeysAndEscapeData) {
  const std::vector<QueryEntry> entries = {
      entry({{"uses", "db"}, {"source", "s"}, {"name", "n\t\"q\"\x1b"}, {"mark", ""}, {"async", "false"}}),
      entry({{"name", "caf\xC3\xA9 bad\xFF"}}),
  };
  EXPECT_EQ("{\"async\":\"false\",\"mark\":\"\",\"name\":\"n\\t\\\"q\\\"\\u001b\",\"source\":\"s\",\"uses\":\"db\"}\n"
            "{\"name\":\"caf\xC3\xA9 bad\xEF\xBF\xBD\"}\n",
            format_jsonl(entries));
}
