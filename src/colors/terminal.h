#pragma once
// Whether the terminal behind standard output takes colour. Asked once per command by setup;
// the palette in colors.h never looks at the terminal itself.

namespace quorvel::colors {

/// Whether styled output on standard output may use colour: a terminal that is not "dumb",
/// with NO_COLOR unset or empty. Always true once force_color_on was called.
bool stdout_color_support();

/// Switches colour on for all styled output of the process, for the rest of its life.
void force_color_on();

}  // namespace quorvel::colors
