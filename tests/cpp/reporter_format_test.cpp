/*
 * Unit tests for the reporter's text formatters: the value diff printed under a failed comparison,
 * collection repr recognition and pretty-printing, field diff tables, the boxed failure block, fix
 * hints, and the width, padding and line-splitting helpers. Each test passes literal inputs and
 * compares the exact output string, with colour off unless styling itself is under test. The
 * expected strings fix spacing to the column, so a change to any prefix or indent shows up here
 * first.
 */
#include <gtest/gtest.h>

#include <string>

#include "colors/colors.h"
#include "reporter/format/diagnostic.h"
#include "reporter/format/diff.h"
#include "reporter/format/suggestions.h"
#include "reporter_records.h"

using namespace quorvel::reporter::format;
using namespace reporter_records;
using quorvel::config::TbStyle;

// The caret sits under the first differing character, after the 9-column "- left:  " prefix. For
// "abc" against "abd" the index is 2, so the caret line has 11 spaces. For "é" against "éx" it has
// 10, because é counts as one character even though it is two bytes. A non-equality operator
// prints no caret, and equal sides give an empty diff.
TEST(Diff, ShortFormCaretCountsCharacters) {
  struct Case {
    const char* left;
    const char* right;
    const char* op;
    std::string expected;
  } cases[] = {
      {"abc", "abd", "==", "- left:  abc\n+ right: abd\n           ^\n"},
      {"abc", "abcd", "==", "- left:  abc\n+ right: abcd\n            ^\n"},
      {"é", "éx", "==", "- left:  é\n+ right: éx\n          ^\n"},
      {"1", "2", "<", "- left:  1\n+ right: 2\n"},
      {"same", "same", "==", ""},
      {"", "", "!=", ""},
  };
  // Streaming c.left labels a failing case with its input.
  for (const auto& c : cases) EXPECT_EQ(c.expected, fmt_diff(c.left, c.right, c.op, false)) << c.left;
}

// Unchanged elements get a two-space prefix and changed ones "- " or "+ ", each element indented
// inside the brackets and ending with a comma.
TEST(Diff, CollectionsCompareOneElementPerLine) {
  EXPECT_EQ("  [\n    1,\n-   2,\n+   3,\n  ]\n", fmt_diff("[1, 2]", "[1, 3]", "==", false));
  // Only equality pretty-prints; other operators keep the short form.
  EXPECT_EQ("- left:  [1, 2]\n+ right: [1, 3]\n", fmt_diff("[1, 2]", "[1, 3]", "!=", false));
  // Texts with line breaks are diffed line by line, whichever side is longer.
  EXPECT_EQ("  a\n- b\n+ c\n", fmt_diff("a\nb", "a\nc", "==", false));
  // The left side has more lines, so b and d show as removals around the kept c. Neither trailing
  // newline adds an empty line.
  EXPECT_EQ("  a\n- b\n  c\n- d\n", fmt_diff("a\nb\nc\nd\n", "a\nc\n", "==", false));
  // Multi-line texts get the line diff under "!=" too, unlike the collections above.
  EXPECT_EQ("  a\n+ b\n  c\n", fmt_diff("a\nc\n", "a\nb\nc\n", "!=", false));
}

// Dict entries are sorted by key before diffing, so 'c', 'a', 'b' on the left lines up with 'a',
// 'b', 'c' on the right and only 'b' differs.
TEST(Diff, DictEntriesLineUpWhateverTheirInsertionOrder) {
  struct Case {
    const char* left;
    const char* right;
    std::string expected;
  } cases[] = {
      {"{'c': 3, 'a': 1, 'b': 2}", "{'a': 1, 'b': 5, 'c': 3}",
       "  {\n    'a': 1,\n-   'b': 2,\n+   'b': 5,\n    'c': 3,\n  }\n"},
      // A key or value holding a comma or colon stays one entry.
      {"{'x': (1, 2), 'a:b': {'k': 1}}", "{'a:b': {'k': 2}, 'x': (1, 2)}",
       "  {\n-   'a:b': {'k': 1},\n+   'a:b': {'k': 2},\n    'x': (1, 2),\n  }\n"},
      // Sets and lists keep their order, texts with colons included.
      {"{'b:2', 'a:1'}", "{'a:1'}", "  {\n-   'b:2',\n    'a:1',\n  }\n"},
      {"[('b', 2), ('a', 1)]", "[('a', 1), ('b', 2)]", "  [\n-   ('b', 2),\n    ('a', 1),\n+   ('b', 2),\n  ]\n"},
  };
  // All cases use "==", since only equality pretty-prints collections.
  for (const auto& c : cases) EXPECT_EQ(c.expected, fmt_diff(c.left, c.right, "==", false)) << c.left;
}

// Each line is coloured on its own: unchanged lines dim, removals in the fail colour and additions
// in the pass colour, with the newlines left uncoloured between them.
TEST(Diff, MultiLineDiffStylesEachLine) {
  using namespace quorvel::colors;
  EXPECT_EQ(color_dim("  a", true) + "\n" + color_fail("- b", true) + "\n" + color_pass("+ c", true) + "\n",
            fmt_multi_line_diff("a\nb\n", "a\nc\n", true));
}

// Brackets must open and close as a matching pair. A trailing "..." (a cut-off repr) and a quoted
// string are rejected, and frozenset counts only when it wraps a non-empty set.
TEST(Diff, CollectionReprRecognition) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"[1, 2]", true},  {"()", true}, {"{}", true},           {"[1, ...]", false},
      {"[1, 2)", false}, {"x", false}, {"frozenset()", false}, {"frozenset({1, 2})", true},
      {"'[1]'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, is_collection_repr(c.text)) << c.text;
}

// Commas inside quotes or nested brackets do not split. An empty element still yields a "," line,
// a trailing comma adds no empty element, an escaped quote does not end the string, and
// whitespace-only contents come back unchanged.
TEST(Diff, PrettyPrintSplitsOnlyTopLevelCommas) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"['a,b', (1, 2)]", "[\n  'a,b',\n  (1, 2),\n]"},
      {"[1, , 2]", "[\n  1,\n  ,\n  2,\n]"},
      {"(1, 2,)", "(\n  1,\n  2,\n)"},
      {"['x\\'y', 3]", "[\n  'x\\'y',\n  3,\n]"},
      {"frozenset({1, 2})", "frozenset({\n  1,\n  2,\n})"},
      {"[  ]", "[  ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, pretty_print_collection(c.text)) << c.text;
}

// The type name is the repr text before "(", or "dataclass" when there is none. Names are padded
// to the longest name plus two: "label" is 5, so "x" is followed by 6 spaces.
TEST(Diff, FieldDiffTableNamesTheType) {
  std::vector<quorvel::types::FieldDiff> diffs{{"x", "1", "2"}, {"label", "'a'", "'b'"}};
  EXPECT_EQ("field diffs (Point):\n  x      1 != 2\n  label  'a' != 'b'\n",
            fmt_field_diffs(diffs, "Point(x=1, label='a')", false));
  EXPECT_EQ("field diffs (dataclass):\n  x      1 != 2\n  label  'a' != 'b'\n",
            fmt_field_diffs(diffs, "no parens", false));
  // No diffs give no table at all, heading included.
  EXPECT_EQ("", fmt_field_diffs({}, "Point(x=1)", false));
}

// The block the terminal and CI reporters print for a failure; their tests take it from here.
TEST(FailureBlock, FailedEqualityOfShortValues) {
  FailureDiagnostic d;
  d.message = "AssertionError";
  d.file = "tests/test_math.py";
  d.lineno = 12;
  d.source_line = "assert add(1, 2) == 4";
  d.comparison = ComparisonDetail{"3", "4", "==", {}};
  // The copy is taken before the frame is added, so the two diagnostics differ only in that frame.
  FailureDiagnostic with_frame = d;
  // The frame at the failure location is not part of the trace.
  with_frame.frames.push_back(Frame{"tests/test_math.py", 12, "test_add", "assert add(1, 2) == 4", {{"x", "3"}}});
  // Both give the same block, so a frame at the failure's own file and line never reaches the
  // trace.
  for (const auto& diagnostic : {d, with_frame}) {
    auto block = fmt_diagnostic_block(item("tests/test_math.py::test_add"), TestOutcome::failed(diagnostic),
                                      TbStyle::Detail, false, false);
    EXPECT_EQ("      ┌ tests/test_math.py:12\n"
              "      │\n"
              "      │  assert add(1, 2) == 4\n"
              "      │\n"
              "      │  - left:  3\n"
              "      │  + right: 4\n"
              "      │           ^\n"
              "      │\n"
              "      └ AssertionError\n",
              block)
        << diagnostic.frames.size() << " frames";
  }
}

TEST(FailureBlock, ParametersLocalsTraceAndHint) {
  FailureDiagnostic d;
  d.message = "TypeError: object int can't be used in 'await' expression\nsecond line";
  d.file = "t.py";
  d.lineno = 5;
  d.source_line = "await f()";
  d.frames.push_back(Frame{"t.py", 5, "test_a", "await f()", {}});  // no locals: skipped in search
  d.frames.push_back(Frame{"t.py", 5, "test_a", "await f()", {{"n", "1"}}});
  d.frames.push_back(Frame{"lib.py", 9, "helper", "", {{"k", "'v'"}}});
  d.frames.push_back(Frame{"lib.py", 20, "inner", "raise X", {}});
  auto it = item("t.py::test_a", "1-2");
  it.param_values = {{"a", "1"}, {"b", "2"}};
  // The locals "n = 1" under the source line come from the second frame. The trace lists only the
  // lib.py frames: one with an empty source line shows only its locals, deeper indented, and one
  // without locals shows only its source. The await hint is picked from the TypeError text. The
  // message's second line continues after the closing "└" line.
  auto block = fmt_diagnostic_block(it, TestOutcome::failed(d), TbStyle::Detail, true, false);
  EXPECT_EQ("      ┌ t.py:5\n"
            "      │\n"
            "      │  a = 1, b = 2\n"
            "      │\n"
            "      │  await f()\n"
            "      │    n = 1\n"
            "      │\n"
            "      │  trace\n"
            "      │    lib.py:9 in helper\n"
            "      │        k = 'v'\n"
            "      │\n"
            "      │    lib.py:20 in inner\n"
            "      │      raise X\n"
            "      │\n"
            "      │  hint: The test is async but a fixture returned a non-awaitable value. Mark the "
            "fixture as `async def` or make the test synchronous.\n"
            "      │\n"
            "      └ TypeError: object int can't be used in 'await' expression\n"
            "      │  second line\n",
            block);
}

TEST(FailureBlock, PartsLeftOutAndOtherStyles) {
  // Show-locals without a source line shows no failing-frame locals.
  FailureDiagnostic d;
  d.file = "t.py";
  d.lineno = 3;
  d.frames.push_back(Frame{"t.py", 3, "test_a", "", {{"n", "1"}}});
  // With no message, the closing corner stands alone.
  EXPECT_EQ("      ┌ t.py:3\n      │\n      └\n",
            fmt_diagnostic_block(item("t.py::test_a"), TestOutcome::failed(d), TbStyle::Detail, true, false));

  // An operator with one side empty shows only the left value.
  auto one_sided = compared("", "4", "==", "boom");
  // A diagnostic with no file prints no "┌" header line.
  EXPECT_EQ("      │  left:  \n      │\n      └ boom\n",
            fmt_diagnostic_block(item("t.py::a"), one_sided, TbStyle::Detail, false, false));
  // An empty operator labels the single value "value:".
  auto bare = compared("x", "", "", "boom");
  EXPECT_EQ("      │  value: x\n      │\n      └ boom\n",
            fmt_diagnostic_block(item("t.py::a"), bare, TbStyle::Detail, false, false));

  // A timeout prints only its closing message line.
  EXPECT_EQ("      └ took too long\n",
            fmt_diagnostic_block(item("t.py::a"), timeout("took too long"), TbStyle::Detail, false, false));
  // The Line and No styles print no block for a failure.
  for (auto tb : {TbStyle::Line, TbStyle::No})
    EXPECT_EQ("", fmt_diagnostic_block(item("t.py::a"), failed("x"), tb, false, false));
  EXPECT_EQ("", fmt_diagnostic_block(item("t.py::a"), passed(), TbStyle::Detail, false, false));
}

// An empty message or a skipped outcome gets no hint. When a message matches both the
// shared-fixture text and the await text, the await hint wins.
TEST(FailureBlock, SharedFixtureHintAndPriority) {
  EXPECT_EQ(std::nullopt, suggest_fix(failed("")));
  EXPECT_EQ(std::nullopt, suggest_fix(skipped("shared fixture")));
  EXPECT_NE(std::string::npos, suggest_fix(errored("SharedFixtureMutationError: no"))->find("shared=False"));
  EXPECT_NE(std::string::npos, suggest_fix(failed("shared fixture; cannot be used in 'await'"))->find("async def"));
}

// With the flag false or the middle value 0, the width is 80. Otherwise a third value of 200 gives
// 100 and a third value of 60 gives 60.
TEST(Layout, SeparatorWidthAndPadding) {
  EXPECT_EQ(100u, sep_width_for(true, 50, 200));
  EXPECT_EQ(60u, sep_width_for(true, 50, 60));
  EXPECT_EQ(80u, sep_width_for(false, 50, 200));
  EXPECT_EQ(80u, sep_width_for(true, 0, 120));
  EXPECT_EQ(80u, sep_width());  // tests run with standard output redirected

  // Padding counts visible columns: colour codes add none and each CJK character counts two, so
  // "日本" fills 4 of 5 columns. Longer text is returned uncut.
  EXPECT_EQ("ab   ", pad_to("ab", 5));
  EXPECT_EQ(quorvel::colors::color_cyan("ab", true) + "   ", pad_to(quorvel::colors::color_cyan("ab", true), 5));
  EXPECT_EQ("日本 ", pad_to("日本", 5));
  EXPECT_EQ("abcdef", pad_to("abcdef", 3));
}

TEST(Layout, TextLines) {
  // A trailing "\r\n" or "\n" ends the last line without adding an empty one, while the blank line
  // between "a" and "b" is kept. The views point into the literal passed in.
  EXPECT_EQ((std::vector<std::string_view>{"a", "b"}), text_lines("a\r\nb\n"));
  EXPECT_EQ((std::vector<std::string_view>{"a", "", "b"}), text_lines("a\n\nb"));
  EXPECT_TRUE(text_lines("").empty());
}
