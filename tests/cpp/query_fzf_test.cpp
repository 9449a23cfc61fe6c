/*
 * Checks the fzf wiring for each resource: the argument list, the input lines it reads, and the
 * environment it runs in. Each input line is name, absolute file and line number joined by tabs,
 * which the arguments address as {1}, {2} and {3}: only the name is shown, {1} is previewed and
 * copied, and ctrl-e opens {2} at line {3} when both are present.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/fzf.h"
#include "temp_tree.h"

using namespace quorvel::query;
using quorvel::query::fzf::fzf_arguments;
using quorvel::query::fzf::fzf_environment;

namespace {

// Slot 3 is left empty and filled with each resource's preview command by the test below.
const std::vector<std::string> kCommon = {
    "--ansi",
    "--delimiter=\t",
    "--with-nth=1",
    "",  // the preview, per resource
    "--preview-window=right:50%:wrap",
    "--bind=ctrl-y:execute-silent(echo -n {1} | xclip -selection clipboard 2>/dev/null || echo -n {1} | pbcopy "
    "2>/dev/null)",
    "--bind=ctrl-e:execute(if [ -n {3} ]; then $EDITOR +{3} {2}; elif [ -n {2} ]; then $EDITOR {2}; fi)",
};

}  // namespace

TEST(QueryFzf, ArgumentsPerResource) {
  struct Case {
    ResourceKind kind;
    const char* preview;
    std::vector<std::string> rest;
  } cases[] = {
      {ResourceKind::Tests,
       "--preview=quorvel query tests --detail {1} --color always",
       // "--" keeps a selected name that begins with "-" from becoming an option.
       {"--multi", "--bind=enter:become(quorvel run -- {+1})", "--bind=ctrl-r:become(quorvel debug -- {1})",
        "--header=TAB select \u2502 ENTER run \u2502 ^R debug \u2502 ^Y copy \u2502 ^E edit"}},
      {ResourceKind::Fixtures,
       "--preview=quorvel query fixtures --detail {1} --color always",
       {"--bind=enter:execute(quorvel query fixtures --tree)", "--header=ENTER tree \u2502 ^Y copy \u2502 ^E edit"}},
      {ResourceKind::Marks,
       "--preview=quorvel query marks --detail {1} --color always",
       {"--bind=enter:become(printf '%s\\n' {1})", "--header=^Y copy \u2502 ^E edit"}},
      {ResourceKind::Plugins,
       "--preview=quorvel query plugins --detail {1} --color always",
       {"--bind=enter:become(printf '%s\\n' {1})", "--header=^Y copy"}},
  };
  // Copies the common list, fills the preview slot, then appends the resource's own binds and
  // header.
  for (const auto& c : cases) {
    auto expected = kCommon;
    expected[3] = c.preview;
    expected.insert(expected.end(), c.rest.begin(), c.rest.end());
    // Only tests take several selections, and only marks and plugins print the chosen name on
    // enter.
    EXPECT_EQ(expected, fzf_arguments(c.kind)) << resource_name(c.kind);
  }
}

TEST(QueryFzf, InputCarriesTheAbsoluteFileAndLineOfEachEntry) {
  TempTree tree;
  const auto test_file = tree.add("tests/test_a.py", "def test_a(): pass\n");
  // root is the base against which relative sources are made absolute.
  const auto root = tree.root();
  auto entry = [](std::initializer_list<std::pair<const char*, std::string>> init) {
    QueryEntry e;
    for (auto& [k, v] : init) e.set(k, v);
    return e;
  };
  // Marks take their file from used_in, where only the existing test file appears; plugins have no
  // source, so both fields stay empty.
  struct Case {
    ResourceKind kind;
    QueryEntry entry;
    std::string line;
  } cases[] = {
      // A relative source is joined to the root, so no name can reach the editor as an option.
      {ResourceKind::Tests, entry({{"name", "t"}, {"source", "tests/test_a.py"}, {"lineno", "3"}}),
       "t\t" + test_file.string() + "\t3\n"},
      {ResourceKind::Fixtures, entry({{"name", "f"}, {"source", test_file.string()}, {"lineno", ""}}),
       "f\t" + test_file.string() + "\t\n"},
      // A built-in fixture, or a file gone since it was listed: nothing to open.
      {ResourceKind::Fixtures, entry({{"name", "tmp_path"}, {"source", "<builtin>"}, {"lineno", "7"}}),
       "tmp_path\t\t\n"},
      {ResourceKind::Marks, entry({{"name", "m"}, {"used_in", test_file.string() + ",/elsewhere.py"}}),
       "m\t" + test_file.string() + "\t\n"},
      {ResourceKind::Plugins, entry({{"name", "p"}, {"protocol", "cli"}}), "p\t\t\n"},
  };
  // Each case feeds one entry and expects exactly one tab-separated line ending in a newline.
  for (const auto& c : cases) EXPECT_EQ(c.line, fzf::fzf_input({c.entry}, c.kind, root)) << c.line;
}

TEST(QueryFzf, TheInterpretersDirectoryLeadsPathOnlyWhenItHoldsTheCommand) {
  TempTree tree;
  // The interpreter file only has to exist; its directory is what is examined.
  const auto python = tree.add("venv/bin/python");
  const auto command = tree.add("venv/bin/quorvel", "#!/bin/sh\n");
  // The command must be executable for its directory to count as holding it.
  std::filesystem::permissions(command, std::filesystem::perms::owner_all);
  const std::string bin = (tree / "venv/bin").string();
  // An existing PATH gets the bin directory prepended with a colon; other variables pass through
  // unchanged and in order.
  EXPECT_EQ((std::vector<std::string>{"HOME=/h", "PATH=" + bin + ":/usr/bin"}),
            fzf_environment({"HOME=/h", "PATH=/usr/bin"}, python));
  // Without a PATH entry, one is appended holding only that directory.
  EXPECT_EQ((std::vector<std::string>{"HOME=/h", "PATH=" + bin}), fzf_environment({"HOME=/h"}, python));
  // An interpreter whose directory has no quorvel command, or an empty path, gives nullopt.
  EXPECT_EQ(std::nullopt, fzf_environment({"PATH=/usr/bin"}, tree.add("other/python")));
  EXPECT_EQ(std::nullopt, fzf_environment({"PATH=/usr/bin"}, ""));
}
