/*
 * Wraps text in ANSI SGR escape sequences for the reporters' fixed set of styles. Every public
 * function picks one foreground and one attribute set, then passes them with the caller's enabled
 * flag to a single helper. That helper returns the text unchanged when the flag is false.
 */
#include "colors/colors.h"

namespace quorvel::colors {
namespace {

// Bit flags, combined with | into the attrs argument of styled.
enum Attr : unsigned { kNone = 0, kBold = 1, kDim = 2 };

// A style is a foreground (basic 0-7, bright 8-15, or none) plus attributes; the sequences
// are written colour first, then bold, then dim, and every styled text ends with a reset.
std::string styled(std::string_view text, bool enabled, int fg, unsigned attrs) {
  if (!enabled) return std::string(text);
  std::string out;
  out.reserve(text.size() + 20);
  // Values 8 and up use the 256-colour form, so 11 gives ESC[38;5;11m.
  if (fg >= 8) {
    out += "\x1b[38;5;";
    out += std::to_string(fg);
    out += 'm';
  } else if (fg >= 0) {
    out += "\x1b[3";
    // Here fg is 0-7, so one digit is enough: red (1) gives ESC[31m.
    out += static_cast<char>('0' + fg);
    out += 'm';
  }
  if (attrs & kBold) out += "\x1b[1m";
  if (attrs & kDim) out += "\x1b[2m";
  out += text;
  // The reset is added whenever colour is enabled, even if no colour or attribute was written
  // before the text.
  out += "\x1b[0m";
  return out;
}

constexpr int kRed = 1, kGreen = 2, kYellow = 3, kBlue = 4, kMagenta = 5, kCyan = 6, kWhite = 7;
constexpr int kNoColour = -1;

}  // namespace

std::string color_fail(std::string_view t, bool e) { return styled(t, e, kRed, kBold); }
std::string color_pass(std::string_view t, bool e) { return styled(t, e, kGreen, kBold); }
std::string color_skip(std::string_view t, bool e) { return styled(t, e, kYellow, kBold); }
std::string color_warn(std::string_view t, bool e) { return styled(t, e, kYellow, kNone); }
// Yellow 3 plus 8 is 11, the bright yellow of the 256-colour palette.
std::string color_timeout(std::string_view t, bool e) { return styled(t, e, kYellow + 8, kNone); }
std::string color_error_token(std::string_view t, bool e) { return styled(t, e, kMagenta, kBold); }
std::string color_blue(std::string_view t, bool e) { return styled(t, e, kBlue, kNone); }
std::string color_cyan(std::string_view t, bool e) { return styled(t, e, kCyan, kNone); }
std::string color_dim_cyan(std::string_view t, bool e) { return styled(t, e, kCyan, kDim); }
std::string color_bold_cyan(std::string_view t, bool e) { return styled(t, e, kCyan, kBold); }
std::string color_dim_green(std::string_view t, bool e) { return styled(t, e, kGreen, kDim); }
std::string color_bold_white(std::string_view t, bool e) { return styled(t, e, kWhite, kBold); }
std::string color_dim(std::string_view t, bool e) { return styled(t, e, kNoColour, kDim); }

}  // namespace quorvel::colors
