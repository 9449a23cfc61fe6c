#pragma once
// The check a rewritten assert makes, and the error it raises from the assert's own frame.
//
// `assert a == b, msg` runs as the one expression `None is not _quorvel_check(a, b, "==") < (msg)`:
// a chained comparison keeps the check's outcome on the frame's own value stack while the message
// is evaluated, and evaluates the message only when the first link holds, that is when the check
// failed. The outcome of a failed check compares with the message by raising the assert's error.
// An assert without a message runs as `None is not _quorvel_check(a, b, "==") <= None`: the other
// operator says there is none, which no message (an empty one included) could say.
// No name is bound anywhere, in a function, a generator suspended in its message or a class body,
// and nothing outlives the statement: a message that raises drops the outcome with the stack.

struct _object;

namespace quorvel::bridge {

/// `assert_check(error, no_rhs)` of the extension module: the check function rewritten asserts
/// call, holding the error type a failed assert raises and the marker of an assert of a single
/// value. The check, `check(left, right, op)` or `check(value)`, makes the comparison by its
/// operator text ("==", "not in", ...) or the truth test, and gives None when it holds; else an
/// object that, compared with the message by `<`, raises `error(left, right, op, msg)` (for a
/// value: `error(value, no_rhs, "", msg)`), and by `<=` the same without `msg`, as a `raise`
/// statement in the assert's frame would: no frame of its own joins the traceback.
_object* assert_check(_object* self, _object* const* args, long nargs);

}  // namespace quorvel::bridge
