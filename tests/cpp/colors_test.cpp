/*
 * Tests the colour helpers: the exact escape sequences each colour function puts around text, how
 * display_width counts terminal columns, and how fit_width cuts text. StdoutAs swaps standard
 * output for a pseudo-terminal or /dev/null and sets NO_COLOR and TERM for the span of one check.
 * This lets stdout_color_support be asked under each combination, with everything put back when
 * the object is destroyed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "colors/colors.h"
#include "colors/terminal.h"
#include "colors/width.h"

using namespace quorvel::colors;

// Each function takes text and an on/off flag. When on, the result is the listed prefix, then the
// text, then ESC[0m. For example, color_fail("x", true) gives ESC[31m ESC[1m x ESC[0m, with the
// colour code ahead of the bold or dim attribute.
TEST(Colors, ExactSequencesColourBeforeAttribute) {
  struct Case {
    std::string (*fn)(std::string_view, bool);
    const char* prefix;
  } cases[] = {
      {color_fail, "\x1b[31m\x1b[1m"},
      {color_pass, "\x1b[32m\x1b[1m"},
      {color_skip, "\x1b[33m\x1b[1m"},
      {color_warn, "\x1b[33m"},
      {color_timeout, "\x1b[38;5;11m"},
      {color_error_token, "\x1b[35m\x1b[1m"},
      {color_blue, "\x1b[34m"},
      {color_cyan, "\x1b[36m"},
      {color_dim_cyan, "\x1b[36m\x1b[2m"},
      {color_bold_cyan, "\x1b[36m\x1b[1m"},
      {color_dim_green, "\x1b[32m\x1b[2m"},
      {color_bold_white, "\x1b[37m\x1b[1m"},
      {color_dim, "\x1b[2m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(c.prefix) + "x\x1b[0m", c.fn("x", true));
    // The reset is written even for nothing, and off means byte-for-byte unchanged.
    EXPECT_EQ(std::string(c.prefix) + "\x1b[0m", c.fn("", true));
    // With the flag off, text that already holds escape sequences passes through untouched;
    // nothing is stripped.
    EXPECT_EQ("\x1b[1mkept\x1b[0m", c.fn("\x1b[1mkept\x1b[0m", false));
  }
}

TEST(Width, EscapesTakeNoColumnsAndWideCharactersTwo) {
  EXPECT_EQ(0u, display_width(""));
  EXPECT_EQ(3u, display_width("abc"));
  EXPECT_EQ(3u, display_width(color_fail("abc", true)));
  // Each of these two ideographs takes two columns, so the pair measures 4.
  EXPECT_EQ(4u, display_width("日本"));
  EXPECT_EQ(1u, display_width("é"));
  // A precomposed é and an e followed by a combining accent both measure one column.
  EXPECT_EQ(1u, display_width("e\u0301"));  // combining accent adds nothing
  // An OSC title sequence ended by BEL is skipped whole, leaving only "ab" to count.
  EXPECT_EQ(2u, display_width("\x1b]0;title\a"
                              "ab"));
  EXPECT_EQ("abc", strip_ansi(color_dim_cyan("abc", true)));
  // char_count counts code points, so "éx" is 2 even though é takes two bytes in UTF-8.
  EXPECT_EQ(2u, char_count("éx"));
}

TEST(Width, FitKeepsWholeCharacters) {
  EXPECT_EQ("ab", fit_width("abcdef", 2));
  // Cutting never splits a character: the second ideograph would need columns 3 and 4, so only the
  // first fits in 3.
  EXPECT_EQ("日", fit_width("日本", 3));
  // An escape before the cut is kept and costs no columns, and no reset is added after the cut.
  EXPECT_EQ("\x1b[31mab", fit_width("\x1b[31mabc", 2));
  EXPECT_EQ("abc", fit_width("abc", 10));
}

namespace {

// Points standard output at a pseudo-terminal (or at /dev/null) and sets NO_COLOR and TERM for
// one check; everything is put back when it ends.
class StdoutAs {
 public:
  // Flushes first so buffered output still reaches the real stdout, then keeps a duplicate of
  // descriptor 1 for the destructor. For a terminal, it opens a new pseudo-terminal master and
  // then its slave side as the target. If any step fails, target_ stays -1 and ready() reports
  // false.
  StdoutAs(bool terminal, const char* no_color, const char* term) {
    std::fflush(stdout);
    saved_out_ = ::dup(STDOUT_FILENO);
    if (terminal) {
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
        target_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    } else {
      target_ = ::open("/dev/null", O_WRONLY);
    }
    if (target_ >= 0) ::dup2(target_, STDOUT_FILENO);
    // The old values are saved before being overwritten. A null argument unsets the variable
    // instead of setting it.
    keep("NO_COLOR", saved_no_color_);
    keep("TERM", saved_term_);
    put("NO_COLOR", no_color);
    put("TERM", term);
  }
  ~StdoutAs() {
    // Flushing again sends anything written during the check to the target before descriptor 1 is
    // restored. Variables that were unset beforehand are unset again.
    std::fflush(stdout);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::close(saved_out_);
    if (target_ >= 0) ::close(target_);
    if (master_ >= 0) ::close(master_);
    put("NO_COLOR", saved_no_color_ ? saved_no_color_->c_str() : nullptr);
    put("TERM", saved_term_ ? saved_term_->c_str() : nullptr);
  }
  bool ready() const { return target_ >= 0; }

 private:
  // Leaves `into` empty when the variable is unset, which the destructor reads as "unset it
  // again".
  static void keep(const char* name, std::optional<std::string>& into) {
    if (const char* v = std::getenv(name)) into = v;
  }
  static void put(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // -1 marks a descriptor that was never opened, so the destructor closes only what was actually
  // opened.
  int saved_out_ = -1, master_ = -1, target_ = -1;
  std::optional<std::string> saved_no_color_, saved_term_;
};

}  // namespace

TEST(Terminal, ColourNeedsATerminalThatIsNotDumbAndNoNoColor) {
  struct Case {
    bool terminal;
    const char* no_color;
    const char* term;
    bool expected;
  } cases[] = {
      {true, nullptr, "xterm-256color", true},
      {true, nullptr, nullptr, true},
      {true, "", "xterm", true},  // an empty NO_COLOR does not count
      {true, "1", "xterm", false},
      {true, nullptr, "dumb", false},
      {false, nullptr, "xterm", false},
  };
  for (const auto& c : cases) {
    bool got;
    {
      // The inner scope destroys StdoutAs before EXPECT_EQ runs, so a failure message goes to the
      // real stdout.
      StdoutAs out(c.terminal, c.no_color, c.term);
      ASSERT_TRUE(out.ready());
      got = stdout_color_support();
    }
    EXPECT_EQ(c.expected, got) << "terminal=" << c.terminal << " NO_COLOR=" << (c.no_color ? c.no_color : "(unset)")
                               << " TERM=" << (c.term ? c.term : "(unset)");
  }
  // Forcing lasts for the process and overrides every check; nothing else here reads it.
  force_color_on();
  // Every check points the other way here: not a terminal, NO_COLOR set to 1, and TERM set to
  // dumb.
  StdoutAs out(false, "1", "dumb");
  EXPECT_TRUE(stdout_color_support());
}
