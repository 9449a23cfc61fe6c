#include <gtest/gtest.h>

#include "diagnostic/render.h"

using quorvel::diagnostic::Diagnostic;
using quorvel::diagnostic::Label;
using quorvel::diagnostic::render;

TEST(DiagnosticRender, WithoutLabelsShowsNoSource) {
  EXPECT_EQ("error: empty expression", render({"empty expression", {}, std::nullopt}, ""));
  EXPECT_EQ("error: bad\n  help: do better", render({"bad", {}, "do better"}, "a(b)"));
}

TEST(DiagnosticRender, UnderlinesAlignWithWhatTheLineShows) {
  struct Case {
    const char* name;
    std::string source;
    Label label;
    const char* expected;
  };
  const Case cases[] = {
      {"ascii",
       "name(\"abc",
       {5, 4, "string starts here"},
       "error: m\n"
       "  ╭─\n"
       "1 │ name(\"abc\n"
       "  │      ━━━━ string starts here\n"
       "  ╰─"},
      // Columns count display cells, not bytes: é is one cell, 日 two.
      {"wide characters",
       "é日('x",
       {5, 2, "here"},
       "error: m\n"
       "  ╭─\n"
       "1 │ é日('x\n"
       "  │    ━━ here\n"
       "  ╰─"},
      // Tabs and control characters are shown so that they cannot break the frame.
      {"tab and controls",
       "\ta\r(b",
       {3, 2, ""},
       "error: m\n"
       "  ╭─\n"
       "1 │     a␍(b\n"
       "  │       ━━\n"
       "  ╰─"},
      // The line holding the span's start is shown; the underline stops at its end.
      {"later line",
       "a()\n& b(\"x\ny",
       {8, 4, "from here"},
       "error: m\n"
       "  ╭─\n"
       "2 │ & b(\"x\n"
       "  │     ━━ from here\n"
       "  ╰─"},
      // An empty span, or one at the very end, still gets a mark.
      {"empty span at end",
       "ab",
       {2, 0, "end"},
       "error: m\n"
       "  ╭─\n"
       "1 │ ab\n"
       "  │   ━ end\n"
       "  ╰─"},
      {"out of range",
       "ab",
       {9, 9, "end"},
       "error: m\n"
       "  ╭─\n"
       "1 │ ab\n"
       "  │   ━ end\n"
       "  ╰─"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, render({"m", {c.label}, std::nullopt}, c.source)) << c.name;
}

TEST(DiagnosticRender, GutterWidensForLaterLinesAndLabelsKeepSourceOrder) {
  std::string source;
  for (int i = 1; i <= 10; ++i) source += "line" + std::to_string(i) + "\n";
  const std::size_t line10 = source.find("line10");
  Diagnostic d{"m", {{line10, 6, "last"}, {source.find("line2"), 4, "second"}}, "h"};
  EXPECT_EQ("error: m\n"
            "   ╭─\n"
            " 2 │ line2\n"
            "   │ ━━━━ second\n"
            "10 │ line10\n"
            "   │ ━━━━━━ last\n"
            "   ╰─\n"
            "   help: h",
            render(d, source));
}
