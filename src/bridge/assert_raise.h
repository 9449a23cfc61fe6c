#pragma once
// Raising the error of a failed rewritten assert, from the assert's own frame, once the names the
// rewrite bound there are gone.

#include <array>
#include <string_view>

struct _object;

namespace quorvel::bridge {

/// The names a rewritten assert binds while it runs: the left and right operands of a comparison
/// and the value of any other test. Dunder names: a class body (an Enum's above all) takes them
/// for ordinary attributes, never for members, and the assert deletes them once it is done.
inline constexpr const char* kHiddenLeft = "__quorvel_l__";
inline constexpr const char* kHiddenRight = "__quorvel_r__";
inline constexpr const char* kHiddenValue = "__quorvel_v__";
inline constexpr std::array<std::string_view, 3> kHiddenNames = {kHiddenLeft, kHiddenRight, kHiddenValue};

/// `raise_failed(left, right, op, msg)` of the extension module: makes the error of a failed
/// assert by calling `_QuorvelAssertionError` with the four arguments (a global of the calling
/// module, else a built-in name), unbinds the hidden names in the calling frame (the assert's) and
/// raises the error there, as a `raise` statement in that frame would: no frame of its own joins
/// the traceback. A passing assert deletes the names itself; a failing one cannot, since the
/// statement after the check never runs.
_object* raise_failed(_object* self, _object* const* args, long nargs);

}  // namespace quorvel::bridge
