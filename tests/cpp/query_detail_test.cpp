/*
 * Tests format_detail, which builds a text card for one query entry, and highlight_python, which
 * colours Python source. A card is a title framed by kRule, then one line per field aligned to a
 * column, with comma-separated values shown as dashed lists. For a test whose name points into a
 * readable file, the card ends with that function's listing cut from the file. Source files are
 * written into a TempTree so listings come from real files. Colour is checked by searching the
 * output for ANSI sequences and by stripping them back to the plain card.
 */
#include <gtest/gtest.h>

#include <string>

#include "colors/width.h"
#include "query/detail.h"
#include "query/highlight.h"
#include "temp_tree.h"

using namespace quorvel::query;

namespace {

// Calls set for each key and value in order. Values stay raw strings, such as comma lists, which
// format_detail splits later.
QueryEntry entry(std::initializer_list<std::pair<const char*, std::string>> init) {
  QueryEntry e;
  for (auto& [k, v] : init) e.set(k, v);
  return e;
}

// The rule string placed on both sides of every card's title.
const std::string kRule = "\u2500\u2500\u2500";

// One module holding every shape a listing has to end right on.
constexpr const char* kModule = "import quorvel as qor\n"
                                "\n"
                                "def test_gap():\n"
                                "    x = 1\n"
                                "\n"
                                "# a note about the next test\n"
                                "\n"
                                "@qor.mark.slow\n"
                                "@qor.mark.db\n"
                                "def test_decorated():\n"
                                "    return 2\n"
                                "\n"
                                "\n"
                                "@qor.fixture\n"
                                "def helper_fixture():\n"
                                "    pass\n"
                                "class TestK:\n"
                                "    def test_first(self):\n"
                                "        pass\n"
                                "    def test_last_in_class(self):\n"
                                "        if True:\n"
                                "            return 1\n"
                                "        # trailing comment inside\n"
                                "\n"
                                "class Helper:\n"
                                "    def test_hidden(self): pass\n"
                                "def test_one_liner(): return 3\n"
                                "async def test_last_in_file():\n"
                                "    await x\n"
                                "    return (1,\n"
                                "            2)";

}  // namespace

// The function is looked up by the part of the name after "::", and the expected listing starts at
// its def line. test_gap keeps the top-level comment that follows it and the blank line before
// that comment, while test_last_in_class drops its trailing indented comment. test_last_in_file
// ends without a newline in the file but gets one in the card. An empty expected listing means the
// card stops after its fields.
TEST(QueryDetail, ListingsEndWhereTheNextStatementBegins) {
  TempTree tree;
  const std::string path = tree.add("test_m.py", kModule).string();
  struct Case {
    const char* function;
    const char* listing;  // empty: the card has none
  } cases[] = {
      // The blank line before a comment is shown, the one after it dropped.
      {"test_gap", "def test_gap():\n    x = 1\n\n# a note about the next test\n"},
      // Listed from its def line; the next definition's decorators are not part of it.
      {"test_decorated", "def test_decorated():\n    return 2\n"},
      {"helper_fixture", "def helper_fixture():\n    pass\n"},
      {"test_first", "    def test_first(self):\n        pass\n"},
      {"test_last_in_class", "    def test_last_in_class(self):\n        if True:\n            return 1\n"},
      {"test_hidden", ""},  // a class not named Test... is not searched
      {"test_one_liner", "def test_one_liner(): return 3\n"},
      {"test_last_in_file", "async def test_last_in_file():\n    await x\n    return (1,\n            2)\n"},
      {"test_absent", ""},
  };
  for (const auto& c : cases) {
    // Colour is off, so the expected card is plain text.
    const std::string card =
        format_detail(entry({{"name", path + "::" + c.function}, {"source", path}}), ResourceKind::Tests, false);
    // Every card opens with the framed title and a blank line, then the source field padded to a
    // fixed column.
    const std::string head =
        kRule + " " + path + "::" + c.function + " " + kRule + "\n\n  source:       " + path + "\n";
    // When the listing is non-empty, it follows one further blank line.
    EXPECT_EQ(head + (*c.listing ? "\n" + std::string(c.listing) : ""), card) << c.function;
  }
}

TEST(QueryDetail, FieldsWithAndWithoutColour) {
  // async has an empty value and does not appear in the plain card, and neither does uses. name
  // becomes the title rather than a field line.
  const QueryEntry fixture = entry({{"name", "db"},
                                    {"description", "The database"},
                                    {"source", "/no/such/conftest.py"},
                                    {"shared", "true"},
                                    {"autouse", "false"},
                                    {"async", ""},
                                    {"uses", "a,,b"}});
  EXPECT_EQ(kRule + " db " + kRule +
                "\n\n"
                "  description:  The database\n"
                "  source:       /no/such/conftest.py\n"
                "  shared:       true\n"
                "  autouse:      false\n",
            format_detail(fixture, ResourceKind::Fixtures, false));

  // With colour on, the source path and the boolean values are wrapped in escape sequences.
  // strip_ansi must give back the plain card exactly, so colour only adds bytes and never changes
  // text or layout.
  const std::string coloured = format_detail(fixture, ResourceKind::Fixtures, true);
  EXPECT_NE(coloured.find("\x1b[34m/no/such/conftest.py\x1b[0m"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[32m\x1b[2mtrue\x1b[0m"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[2mfalse\x1b[0m"), std::string::npos);
  EXPECT_EQ(format_detail(fixture, ResourceKind::Fixtures, false), quorvel::colors::strip_ansi(coloured));

  // Several values become a list, empty pieces included; marks and plugins show their own keys.
  EXPECT_EQ(kRule + " slow " + kRule + "\n\n  used_in:\n    - a\n    - \n    - b\n",
            format_detail(entry({{"name", "slow"}, {"used_in", "a, ,b"}}), ResourceKind::Marks, false));
  // Colour also styles both rules, the title and each list dash. For the Plugins kind, protocol
  // prints as a dashed list under its key.
  EXPECT_EQ("\x1b[2m" + kRule + "\x1b[0m \x1b[36m\x1b[1mp\x1b[0m \x1b[2m" + kRule +
                "\x1b[0m\n\n  \x1b[2mprotocol:\x1b[0m\n    \x1b[2m-\x1b[0m reporter\n    \x1b[2m-\x1b[0m cli\n",
            format_detail(entry({{"name", "p"}, {"protocol", "reporter,cli"}}), ResourceKind::Plugins, true));
  // No name: the title says so, and there is no listing.
  EXPECT_EQ(kRule + " <unknown> " + kRule + "\n\n  mark:         slow\n",
            format_detail(entry({{"mark", "slow"}}), ResourceKind::Tests, false));
}

// With the fourth argument set, escape bytes in the file path and in the listed source are
// replaced by the replacement bytes. The card's own colouring around the string literal is kept.
TEST(QueryDetail, TerminalSafeCardsReplaceControlCharactersInData) {
  TempTree tree;
  // The directory name itself holds an escape byte, so the title and source path are checked as
  // well as the file's content.
  const std::string path = tree.add("d\x1b[31mred/test_esc.py", "def test_e():\n    s = '\x1b[2J'\n").string();
  const std::string card =
      format_detail(entry({{"name", path + "::test_e"}, {"source", path}}), ResourceKind::Tests, true, true);
  EXPECT_EQ(std::string::npos, card.find("\x1b[31mred")) << card;
  EXPECT_EQ(std::string::npos, card.find("\x1b[2J")) << card;
  // Only the escape byte is replaced; the rest of the sequence stays as visible text.
  EXPECT_NE(std::string::npos, card.find("d\xEF\xBF\xBD[31mred")) << card;
  EXPECT_NE(std::string::npos, card.find("\x1b[32m'\xEF\xBF\xBD[2J'\x1b[0m")) << card;
  // Without the flag, the bytes are the file's.
  EXPECT_NE(std::string::npos,
            format_detail(entry({{"name", path + "::test_e"}, {"source", path}}), ResourceKind::Tests, false)
                .find("'\x1b[2J'"));
}

// With colour off, the output must equal the input, including a byte that is not valid UTF-8, an
// unterminated string and empty input.
TEST(QueryHighlight, ColourOffIsTheInputByteForByte) {
  for (const char* text : {"def f():\n    return 1\n", "    indented(\n", "x = 'unterminated\n", "\xFF\x00 bad", ""}) {
    const std::string in(text);
    EXPECT_EQ(in, highlight_python(in, false));
  }
}

// Keywords, numbers, strings and decorators each get their own prefix, and every token is closed
// by end. Comments, names and operators stay plain. A decorator colours the at sign and the name
// after it separately, leaving the dotted rest plain. String prefixes such as rb and f are part of
// the coloured token.
TEST(QueryHighlight, TokensAndTheirColours) {
  const std::string kw = "\x1b[36m\x1b[1m", num = "\x1b[34m", str = "\x1b[32m", deco = "\x1b[36m\x1b[2m",
                    end = "\x1b[0m";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"    @qor.mark.slow\n    def f(self):\n        return None\n",
       "    " + deco + "@" + end + deco + "qor" + end + ".mark.slow\n    " + kw + "def" + end + " f(self):\n        " +
           kw + "return" + end + " " + kw + "None" + end + "\n"},
      {"x = 0x1F + 2.5j  # 3 'not a string'\ny = rb'\\x' f\"{x}\"\n",
       "x = " + num + "0x1F" + end + " + " + num + "2.5j" + end + "  # 3 'not a string'\ny = " + str + "rb'\\x'" + end +
           " " + str + "f\"{x}\"" + end + "\n"},
      // The at sign as an operator is coloured the same way, and so is the name after it.
      {"a @ b\n", "a " + deco + "@" + end + " " + deco + "b" + end + "\n"},
      // Soft keywords: match and case only where they open a match statement and its cases.
      {"match p:\n    case 1:\n        pass\nmatch = 1\ncase = 2\ntype = 3\n",
       kw + "match" + end + " p:\n    " + kw + "case" + end + " " + num + "1" + end + ":\n        " + kw + "pass" +
           end + "\nmatch = " + num + "1" + end + "\ncase = " + num + "2" + end + "\ntype = " + num + "3" + end + "\n"},
      // From a lexical error on, the rest is copied uncoloured.
      {"x = 1\ny = 'open\nz = 2\n", "x = " + num + "1" + end + "\ny = 'open\nz = 2\n"},
  };
  // The input is streamed on failure so the differing case is identified.
  for (const auto& c : cases) EXPECT_EQ(c.out, highlight_python(c.in, true)) << c.in;
}
