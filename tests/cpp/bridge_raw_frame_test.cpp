/*
 * Exercises read_raw_frame, which reads the file, lineno, name, line and locals attributes of a
 * Python object into a C++ frame, together with the text and error helpers it relies on.
 * frame_from starts the embedded interpreter if needed and builds each frame as a
 * types.SimpleNamespace from a Python expression. The tests cover the lineno range accepted and
 * the exception raised by each malformed attribute. They also check that no Python error is left
 * pending and that lone surrogates become U+FFFD. Finally they check how PyError fetches, restores
 * and recognises a KeyboardInterrupt, whether raised directly or behind another error.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/py.h"
#include "bridge/raw_frame.h"
#include "embedded_python.h"

namespace py = pybind11;
using quorvel::bridge::read_raw_frame;

namespace {

// ns is bound to SimpleNamespace, so each case spells its attributes as keyword arguments, and a
// keyword left out becomes a missing attribute.
py::object frame_from(const char* python_expr) {
  quorvel::testing::ensure_python();
  py::dict scope;
  scope["ns"] = py::module_::import("types").attr("SimpleNamespace");
  return py::eval(python_expr, scope);
}

}  // namespace

TEST(BridgeRawFrame, ReadsAllFiveAttributes) {
  // lineno=True reads as 1 because bool is an int subclass in Python. Locals must be a sequence of
  // two-string tuples.
  auto frame = read_raw_frame(
      frame_from("ns(file='a.py', lineno=True, name='t', line='x = 1', locals=[('x', '1'), ('y', 'é')])"));
  ASSERT_TRUE(frame);
  EXPECT_EQ("a.py", frame->file);
  EXPECT_EQ(1u, frame->lineno);
  EXPECT_EQ("t", frame->name);
  EXPECT_EQ("x = 1", frame->line);
  ASSERT_EQ(2u, frame->locals.size());
  EXPECT_EQ("é", frame->locals[1].value);

  // 2**64-1 is 18446744073709551615, the largest unsigned 64-bit value, and it is accepted. Empty
  // strings and an empty tuple of locals are valid too.
  auto big = read_raw_frame(frame_from("ns(file='', lineno=2**64-1, name='', line='', locals=())"));
  ASSERT_TRUE(big);
  EXPECT_EQ(18446744073709551615ull, big->lineno);
}

TEST(BridgeRawFrame, FailsWithThePythonException) {
  struct Case {
    const char* expr;
    PyObject* exception;
  };
  // A missing attribute raises AttributeError, and a negative lineno or 2**64 raises
  // OverflowError. Bytes, None, a float lineno, a list pair, a three-item tuple, an int value, a
  // str or a dict as locals each raise TypeError.
  const Case cases[] = {
      {"ns(file='a', lineno=1, name='t', line='l')", PyExc_AttributeError},
      {"ns(lineno=1, name='t', line='l', locals=[])", PyExc_AttributeError},
      {"ns(file=b'a', lineno=1, name='t', line='l', locals=[])", PyExc_TypeError},
      {"ns(file='a', lineno=-1, name='t', line='l', locals=[])", PyExc_OverflowError},
      {"ns(file='a', lineno=2**64, name='t', line='l', locals=[])", PyExc_OverflowError},
      {"ns(file='a', lineno=12.0, name='t', line='l', locals=[])", PyExc_TypeError},
      {"ns(file='a', lineno=1, name=None, line='l', locals=[])", PyExc_TypeError},
      {"ns(file='a', lineno=1, name='t', line='l', locals=[['x', '1']])", PyExc_TypeError},
      {"ns(file='a', lineno=1, name='t', line='l', locals=[('x', '1', '2')])", PyExc_TypeError},
      {"ns(file='a', lineno=1, name='t', line='l', locals=[('x', 1)])", PyExc_TypeError},
      {"ns(file='a', lineno=1, name='t', line='l', locals='ab')", PyExc_TypeError},
      {"ns(file='a', lineno=1, name='t', line='l', locals={'x': '1'})", PyExc_TypeError},
  };
  for (auto& c : cases) {
    auto frame = read_raw_frame(frame_from(c.expr));
    ASSERT_FALSE(frame) << c.expr;
    // matches compares the stored exception against a type, so the exact Python class is checked,
    // not just that some failure occurred.
    EXPECT_TRUE(frame.error().matches(c.exception)) << c.expr << ": " << frame.error().display();
    // A failed read must leave no exception pending in the interpreter; the exception lives only
    // in the returned error.
    EXPECT_FALSE(PyErr_Occurred()) << c.expr;
  }
}

TEST(BridgeRawFrame, StopsAtTheFirstFailingAttribute) {
  // lineno is read before name, so the overflow wins over the missing name.
  auto frame = read_raw_frame(frame_from("ns(file='a', lineno=-1)"));
  ASSERT_FALSE(frame);
  EXPECT_TRUE(frame.error().matches(PyExc_OverflowError));
}

TEST(BridgeText, LoneSurrogatesReadAsReplacementCharacters) {
  // What os.fsdecode makes of a file name that is not UTF-8, wherever the core reads text.
  const std::string fffd = "\xEF\xBF\xBD";
  auto frame = read_raw_frame(
      frame_from("ns(file='caf\\udce9.py', lineno=1, name='t', line='\\udce9', locals=[('x', '\\ud83d\\ude00 ok')])"));
  ASSERT_TRUE(frame);
  EXPECT_EQ("caf" + fffd + ".py", frame->file);
  EXPECT_EQ(fffd, frame->line);
  EXPECT_EQ(fffd + fffd + " ok", frame->locals[0].value);

  // to_text replaces only the surrogate; the é that follows stays the valid UTF-8 bytes C3 A9.
  EXPECT_EQ("a" + fffd + "b\xC3\xA9", quorvel::bridge::to_text(py::eval("'a\\udce9b\\u00e9'")));
  EXPECT_EQ("plain", quorvel::bridge::to_text(py::str("plain")));

  py::exec("def _raise():\n    raise ValueError('missing caf\\udce9')\n", py::globals());
  // guarded turns a Python exception raised inside the lambda into an error value. Its display
  // text goes through the same surrogate replacement.
  auto failed = quorvel::bridge::guarded([] { return py::globals()["_raise"]().ptr() != nullptr; });
  ASSERT_FALSE(failed);
  EXPECT_EQ("ValueError: missing caf" + fffd, failed.error().display());
}

TEST(BridgePyError, FetchRestoreAndTheMissingException) {
  quorvel::testing::ensure_python();
  using quorvel::bridge::PyError;
  // A failed call that set no exception still gives one to report and to raise.
  ASSERT_FALSE(PyErr_Occurred());
  // With no exception set, fetch still produces a SystemError, so a caller always has something to
  // report or raise.
  PyError none = PyError::fetch();
  EXPECT_TRUE(none.matches(PyExc_SystemError));
  EXPECT_EQ("SystemError: a call into Python failed without setting an exception", none.display());

  // Raised again, it is the same exception object, normalised, with its traceback.
  py::exec("def _interrupt():\n    raise KeyboardInterrupt('stop')\n", py::globals());
  auto failed = quorvel::bridge::guarded([] { return py::globals()["_interrupt"]().ptr() != nullptr; });
  ASSERT_FALSE(failed);
  const PyError& error = failed.error();
  EXPECT_TRUE(error.is_keyboard_interrupt());
  EXPECT_FALSE(none.is_keyboard_interrupt());
  EXPECT_EQ("KeyboardInterrupt", error.type_name());
  // restore sets the exception pending again, and the next fetch takes that same value object
  // along with its traceback, which leaves nothing pending.
  error.restore();
  PyError again = PyError::fetch();
  EXPECT_EQ(error.value.get(), again.value.get());
  EXPECT_TRUE(again.traceback);
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(BridgePyError, AKeyboardInterruptBehindAnotherErrorIsFound) {
  quorvel::testing::ensure_python();
  using quorvel::bridge::PyError;
  // Ctrl+C while a class body's __set_name__ runs reaches Python 3.11 code as a RuntimeError;
  // an error only raised while handling another one does not count unless that one was Ctrl+C.
  py::exec(R"(
class _Named:
    def __set_name__(self, owner, name):
        raise KeyboardInterrupt

def _wrapped():
    class Owner:
        attr = _Named()

def _during():
    try:
        raise KeyboardInterrupt
    except KeyboardInterrupt:
        raise ValueError('while stopping')

def _plain():
    try:
        raise OSError('first')
    except OSError as e:
        raise RuntimeError('second') from e

def _looped():
    a, b = RuntimeError('a'), RuntimeError('b')
    a.__context__, b.__context__ = b, a
    raise a
)",
           py::globals());
  struct Case {
    const char* function;
    bool interrupted;
  };
  // _wrapped is a KeyboardInterrupt surfacing through a class body, and _during is an error raised
  // while handling Ctrl+C; both count as interrupted. _plain chains two ordinary errors. _looped
  // makes two errors each other's __context__, so the search must stop without finding an
  // interrupt.
  for (const Case& c : {Case{"_wrapped", true}, Case{"_during", true}, Case{"_plain", false}, Case{"_looped", false}}) {
    auto failed = quorvel::bridge::guarded([&] { return py::globals()[c.function]().ptr() != nullptr; });
    ASSERT_FALSE(failed) << c.function;
    // None of the outer errors is itself a KeyboardInterrupt; only stems_from_keyboard_interrupt
    // looks behind the raised error.
    EXPECT_FALSE(failed.error().is_keyboard_interrupt()) << c.function;
    EXPECT_EQ(c.interrupted, failed.error().stems_from_keyboard_interrupt()) << c.function;
  }
  EXPECT_FALSE(PyErr_Occurred());
}
