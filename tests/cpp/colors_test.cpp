#include <gtest/gtest.h>

#include <string>

#include "colors/colors.h"
#include "colors/width.h"

using namespace quorvel::colors;

TEST(Colors, ExactSequencesColourBeforeAttribute) {
  struct Case {
    std::string (*fn)(std::string_view, bool);
    const char* prefix;
  } cases[] = {
      {color_fail, "\x1b[31m\x1b[1m"},        {color_pass, "\x1b[32m\x1b[1m"},
      {color_skip, "\x1b[33m\x1b[1m"},        {color_warn, "\x1b[33m"},
      {color_timeout, "\x1b[38;5;11m"},       {color_error_token, "\x1b[35m\x1b[1m"},
      {color_blue, "\x1b[34m"},               {color_cyan, "\x1b[36m"},
      {color_dim_cyan, "\x1b[36m\x1b[2m"},    {color_bold_cyan, "\x1b[36m\x1b[1m"},
      {color_dim_green, "\x1b[32m\x1b[2m"},   {color_bold_white, "\x1b[37m\x1b[1m"},
      {color_dim, "\x1b[2m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(c.prefix) + "x\x1b[0m", c.fn("x", true));
    // The reset is written even for nothing, and off means byte-for-byte unchanged.
    EXPECT_EQ(std::string(c.prefix) + "\x1b[0m", c.fn("", true));
    EXPECT_EQ("\x1b[1mkept\x1b[0m", c.fn("\x1b[1mkept\x1b[0m", false));
  }
}

TEST(Width, EscapesTakeNoColumnsAndWideCharactersTwo) {
  EXPECT_EQ(0u, display_width(""));
  EXPECT_EQ(3u, display_width("abc"));
  EXPECT_EQ(3u, display_width(color_fail("abc", true)));
  EXPECT_EQ(4u, display_width("日本"));
  EXPECT_EQ(1u, display_width("é"));
  EXPECT_EQ(1u, display_width("e\u0301"));  // combining accent adds nothing
  EXPECT_EQ(2u, display_width("\x1b]0;title\a" "ab"));
  EXPECT_EQ("abc", strip_ansi(color_dim_cyan("abc", true)));
  EXPECT_EQ(2u, char_count("éx"));
}

TEST(Width, FitKeepsWholeCharacters) {
  EXPECT_EQ("ab", fit_width("abcdef", 2));
  EXPECT_EQ("日", fit_width("日本", 3));
  EXPECT_EQ("\x1b[31mab", fit_width("\x1b[31mabc", 2));
  EXPECT_EQ("abc", fit_width("abc", 10));
}
