#pragma once
// The check a rewritten assert makes, and the error it raises from the assert's own frame.
//
// `assert a == b, msg` runs as the one expression `None is not MARKER.check(a, b, "==") < (msg)`:
// a chained comparison keeps the check's outcome on the frame's own value stack while the message
// is evaluated, and evaluates the message only when the first link holds, that is when the check
// failed. The outcome of a failed check compares with the message by raising the assert's error.
// An assert without a message runs as `None is not MARKER.check(a, b, "==") <= None`: the other
// operator says there is none, which no message (an empty one included) could say.
// No name is bound anywhere, in a function, a generator suspended in its message or a class body,
// and nothing outlives the statement: a message that raises drops the outcome with the stack.
//
// MARKER is the string constant `kCheckMarker`. Once the module is compiled, `bind` puts the
// check object in its place among the constants of every code object, so the assert reaches its
// check by no name at all: whatever the globals or builtins a function runs with (a function
// rebuilt over a dict of its own, builtins emptied by a test), the check is there.

#include <string_view>

struct _object;

namespace quorvel::bridge {

/// The string constant rewritten asserts call their check on, before `bind` replaces it: a text
/// no test module has reason to hold (it starts with a NUL character).
inline constexpr std::string_view kCheckMarker{"\0quorvel-assert-check", sizeof("\0quorvel-assert-check") - 1};
/// The method of the check object a rewritten assert calls.
inline constexpr const char* kCheckMethod = "check";

/// `assert_check(no_rhs)` of the extension module: the check object, holding the marker of an
/// assert of a single value. Its methods:
/// - `check(left, right, op)` or `check(value)` makes the comparison by its operator text ("==",
///   "not in", ...) or the truth test, and gives None when it holds; else an object that, compared
///   with the message by `<`, raises `AssertionError(msg)`, and by `<=` `AssertionError()`, as the
///   assert statement would, from the assert's frame: no frame of its own joins the traceback. The
///   error is exactly the built-in type; it carries the operands in an object of its instance
///   dict that pickles (and deep-copies) as None, so the error pickles wherever plain Python's does.
/// - `bind(code)` replaces the marker among the constants of the code and of every code object
///   nested in it by the check object, in place (the code is fresh from the compiler or from the
///   cache, and not yet run), and gives the code.
/// - `operands(exc)` gives `(left, right, op, has_msg)` of an error a failed check raised, with
///   `no_rhs` and "" for right and op of a value, or None for any other exception.
_object* assert_check(_object* self, _object* const* args, long nargs);

}  // namespace quorvel::bridge
