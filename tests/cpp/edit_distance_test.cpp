/*
 * Checks levenshtein, where a two-byte sequence against one letter costs a single edit. Also
 * checks closest_match, which returns the nearest candidate within the limit, the exact name
 * wherever it stands, the first listed on a tie ("dbs" before "db2"), and nothing when all are too
 * far.
 */
#include <gtest/gtest.h>

#include "edit_distance/edit_distance.h"

using quorvel::edit_distance::closest_match;
using quorvel::edit_distance::levenshtein;

TEST(EditDistance, Levenshtein) {
  EXPECT_EQ(0u, levenshtein("", ""));
  EXPECT_EQ(3u, levenshtein("", "abc"));
  EXPECT_EQ(1u, levenshtein("caf\xc3\xa9", "cafe"));
  EXPECT_EQ(3u, levenshtein("kitten", "sitting"));
  EXPECT_EQ(2u, levenshtein("usr", "used"));
}

TEST(EditDistance, ClosestMatch) {
  EXPECT_EQ(std::nullopt, closest_match("x", {}, 2));
  EXPECT_EQ("user", closest_match("usr", {"used", "user", "users"}, 2));
  EXPECT_EQ("dbs", closest_match("db", {"dbs", "db2"}, 2));
  EXPECT_EQ(std::nullopt, closest_match("abc", {"xyz"}, 2));
  EXPECT_EQ("same", closest_match("same", {"same", "sam"}, 2));
  EXPECT_EQ("same", closest_match("same", {"sam", "same"}, 2));
}
