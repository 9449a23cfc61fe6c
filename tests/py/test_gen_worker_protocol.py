"""tools/gen_worker_protocol.py: the core's copy of the worker protocol's constants is written
from the module the worker imports them from, value for value, and a module the generator
cannot carry over whole is refused rather than half copied."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "gen_worker_protocol.py"
PROTOCOL = ROOT / "python" / "quorvel" / "_bridge" / "_protocol.py"


def generate(source: Path, out: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(TOOL), str(source), str(out)], capture_output=True, text=True)


def constants(header: str) -> dict[str, tuple[str, str]]:
    """C++ name -> (type, literal) of every constant the header declares."""
    found = re.findall(r"^inline constexpr (.+?) (k\w+) = (.+);$", header, re.MULTILINE)
    return {name: (cxx_type, literal) for cxx_type, name, literal in found}


def test_every_constant_the_worker_imports_reaches_the_core_with_its_value(tmp_path):
    from quorvel._bridge import _protocol

    out = tmp_path / "worker_protocol.h"
    assert generate(PROTOCOL, out).returncode == 0
    got = constants(out.read_text())
    expected = {
        "kProtocolVersion": ("std::uint32_t", str(_protocol.PROTOCOL_VERSION)),
        "kMaxLineBytes": ("std::size_t", str(_protocol.MAX_LINE_BYTES)),
        "kSilenceLimitSecs": ("std::uint64_t", str(_protocol.SILENCE_LIMIT_SECS)),
        "kLimitGraceSecs": ("std::uint64_t", str(_protocol.LIMIT_GRACE_SECS)),
        "kStopGraceSecs": ("std::uint64_t", str(_protocol.STOP_GRACE_SECS)),
        "kWatchdogEnvVar": ("const char*", f'"{_protocol.WATCHDOG_ENV}"'),
        "kInterruptedType": ("const char*", f'"{_protocol.INTERRUPTED_TYPE}"'),
        "kFailureLimitType": ("const char*", f'"{_protocol.FAILURE_LIMIT_TYPE}"'),
        "kTeardownBegunType": ("const char*", f'"{_protocol.TEARDOWN_BEGUN_TYPE}"'),
        "kTeardownEndedType": ("const char*", f'"{_protocol.TEARDOWN_ENDED_TYPE}"'),
        "kTimeLimitType": ("const char*", f'"{_protocol.TIME_LIMIT_TYPE}"'),
        "kLeftoversType": ("const char*", f'"{_protocol.LEFTOVERS_TYPE}"'),
        "kFailingOutcomes": ("std::array<std::string_view, 3>",
                             "{" + ", ".join(f'"{w}"' for w in _protocol.FAILING_OUTCOMES) + "}"),
    }
    for name, value in expected.items():
        assert got[name] == value, name
    # The values the two halves must agree on, as the protocol page gives them.
    assert (_protocol.SILENCE_LIMIT_SECS, _protocol.LIMIT_GRACE_SECS) == (600, 30)
    assert _protocol.FAILING_OUTCOMES == ("failed", "error", "timeout")
    # The installed module is the one the build read.
    assert Path(_protocol.__file__).read_text() == PROTOCOL.read_text()


def test_the_types_of_the_control_lines_are_distinct_and_none_is_a_kind_the_core_knows_already():
    from quorvel._bridge import _protocol

    types = [getattr(_protocol, n) for n in dir(_protocol) if n.endswith("_TYPE")]
    assert len(types) == 10 and len(set(types)) == 10
    assert not {"result", "diagnostic", "trace"} & set(types)


@pytest.mark.parametrize(("change", "refusal"), [
    # A constant the core needs is missing: the header would lack it.
    (lambda s: s.replace("LIMIT_GRACE_SECS = 30\n", ""), "expected exactly"),
    # One the generator does not know: the core would never see it.
    (lambda s: s + "EXTRA_SECS = 5\n", "expected exactly"),
    # Anything but NAME = literal: the generator reads the module without running it.
    (lambda s: s + "import os\n", "only NAME = value assignments"),
    (lambda s: s.replace('("failed", "error", "timeout")', 'tuple(["failed", "error", "timeout"])'),
     "FAILING_OUTCOMES is no literal"),
    # A list whose length is not the core's array's.
    (lambda s: s.replace('FAILING_OUTCOMES = ("failed", "error", "timeout")',
                         'FAILING_OUTCOMES = ("failed", "error")'), "must be a tuple as long as"),
    # A text C++ would read otherwise.
    (lambda s: s.replace('TIME_LIMIT_TYPE = "time_limit"', 'TIME_LIMIT_TYPE = "time\\\\limit"'), "unsupported text"),
])
def test_a_module_the_generator_cannot_carry_over_whole_is_refused(tmp_path, change, refusal):
    source = tmp_path / "_protocol.py"
    changed = change(PROTOCOL.read_text())
    assert changed != PROTOCOL.read_text()
    source.write_text(changed)
    out = tmp_path / "worker_protocol.h"
    run = generate(source, out)
    assert run.returncode != 0
    assert refusal in run.stderr
    assert not out.exists()
