"""The extension module's contract as Python sees it."""

import subprocess
import sys

import pytest

from quorvel import _quorvel


def test_module_surface():
    assert _quorvel.__doc__ == ""
    names = [n for n in vars(_quorvel) if not n.startswith("__")]
    assert names == ["run", "rewrite_asserts", "builtin_markers", "python_files", "trace", "assert_check", "parent_only",
                     "end_with_parent"]
    assert _quorvel.run.__text_signature__ == "(args)"
    assert _quorvel.rewrite_asserts.__text_signature__ == "(source, filename)"
    assert _quorvel.builtin_markers.__text_signature__ == "()"
    assert _quorvel.python_files.__text_signature__ == "(rootdir)"
    assert _quorvel.trace.__text_signature__ == "(level, module, message)"
    assert _quorvel.assert_check.__text_signature__ == "(no_rhs)"
    assert _quorvel.parent_only.__text_signature__ == "(fd)"
    assert _quorvel.end_with_parent.__text_signature__ == "()"
    assert _quorvel.trace.__doc__ == (
        "Emit a tracing event from Python bridge code.\n\n"
        "Called directly by Python for developer-level traces on the serial path.\n"
        'Worker subprocesses use LDJSON `{"type": "trace"}` instead.'
    )


def test_builtin_markers_returns_a_fresh_list():
    first = _quorvel.builtin_markers()
    assert first == ["skip", "xfail", "timeout", "inprocess"]
    first.append("x")
    assert _quorvel.builtin_markers() == ["skip", "xfail", "timeout", "inprocess"]


@pytest.mark.parametrize("bad", ["x", b"x", ["x", 1], [None], 3])
def test_run_refuses_non_string_sequences(bad):
    with pytest.raises(TypeError):
        _quorvel.run(bad)


@pytest.mark.parametrize(
    "call",
    [
        lambda: _quorvel.trace("warn", "m"),
        lambda: _quorvel.trace("warn", "m", 3),
        lambda: _quorvel.run(),
        lambda: _quorvel.run(args=[], extra=1),
        lambda: _quorvel.rewrite_asserts("x = 1"),
    ],
)
def test_argument_errors_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def _trace_in_child(env_value, level):
    code = f"from quorvel import _quorvel; _quorvel.trace({level!r}, 'pkg.mod', 'hello')"
    env = {"PATH": "/usr/bin:/bin"}
    if env_value is not None:
        env["QUORVEL_LOG"] = env_value
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stderr
    return proc.stderr


@pytest.mark.parametrize(
    "env_value, level, shown",
    [
        (None, "warn", True),
        (None, "info", False),
        (None, "warning", False),
        (None, "WARN", False),
        ("not a filter ===", "info", False),
        ("debug", "debug", True),
        ("debug", "warning", False),
        ("trace", "warning", True),
    ],
)
def test_trace_levels_follow_the_filter(env_value, level, shown):
    err = _trace_in_child(env_value, level)
    assert ("hello" in err) == shown
    if shown:
        assert "_quorvel" in err and "python_module=pkg.mod" in err


def test_only_the_init_function_is_exported():
    import shutil

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", _quorvel.__file__], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__quorvel"]
