#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cache/name_replacers.h"
#include "temp_tree.h"

using namespace quorvel::cache;
namespace fs = std::filesystem;

// Two runs that both changed the record: each one's change is made on the record as the other
// left it, not on the one it read.
TEST(NameReplacers, EachRunsChangeIsMadeOnTheRecordAsItIsNow) {
  TempTree tree;
  const fs::path root = tree.root();
  ASSERT_TRUE(write_name_replacers(root, {}, {"a.py", "b.py"}));
  // Run 1 read [a, b] and found c replacing names; run 2, which read the same, found a no longer
  // does and saved first.
  ASSERT_TRUE(write_name_replacers(root, {"a.py", "b.py"}, {"b.py"}));
  ASSERT_TRUE(write_name_replacers(root, {"a.py", "b.py"}, {"a.py", "b.py", "c.py"}));
  EXPECT_EQ((std::vector<std::string>{"b.py", "c.py"}), read_name_replacers(root));
  // The last file taken out removes the record.
  ASSERT_TRUE(write_name_replacers(root, {"b.py", "c.py"}, {}));
  EXPECT_FALSE(fs::exists(name_replacers_path(root)));
}
