#pragma once
// Raising the error of a failed rewritten assert, from the assert's own frame, once the names the
// rewrite bound there are gone.

#include <array>
#include <string_view>

struct _object;

namespace quorvel::bridge {

/// The one name a rewritten assert binds while it runs: what `check_failed` gave, bound only once
/// the operands, the comparison and the truth test are all done, so that none of them raising
/// leaves it bound. A dunder name: a class body (an Enum's above all) takes it for an ordinary
/// attribute, never for a member, and the assert deletes it once it is done.
inline constexpr const char* kHiddenFailure = "__quorvel_f__";
inline constexpr std::array<std::string_view, 1> kHiddenNames = {kHiddenFailure};

/// `check_failed(left, right, op)` or `check_failed(value)` of the extension module: makes the
/// assert's check, a comparison by its operator text ("==", "not in", ...) or the truth of a
/// value, and gives None when it holds, else the error's first three arguments: the operands and
/// the operator, or the value, the module's `_quorvel_no_rhs` and "".
_object* check_failed(_object* self, _object* const* args, long nargs);

/// `raise_failed(left, right, op, msg)` of the extension module: makes the error of a failed
/// assert by calling `_QuorvelAssertionError` with the four arguments (a global of the calling
/// module, else a built-in name), unbinds the hidden names in the calling frame (the assert's) and
/// raises the error there, as a `raise` statement in that frame would: no frame of its own joins
/// the traceback. A passing assert deletes the names itself; a failing one cannot, since the
/// statement after the check never runs.
_object* raise_failed(_object* self, _object* const* args, long nargs);

}  // namespace quorvel::bridge
