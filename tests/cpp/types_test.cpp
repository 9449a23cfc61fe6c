#include <gtest/gtest.h>

#include "types/item.h"
#include "types/node_id.h"

using namespace quorvel::types;

TEST(NodeId, Compose) {
  EXPECT_EQ("tests/test_a.py::test_x", NodeId::make("tests/test_a.py", "test_x", std::nullopt).view());
  EXPECT_EQ("tests/test_a.py::test_x[1-2]", NodeId::make("tests/test_a.py", "test_x", "1-2").view());
  EXPECT_EQ("tests/test_a.py::test_x[]", NodeId::make("tests/test_a.py", "test_x", "").view());
}
