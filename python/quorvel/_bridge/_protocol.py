"""The values the core and the worker must agree on. The build writes the core's copy of them
(``worker_protocol.h``) from this file, so a change here reaches both sides at once.

Only plain ``NAME = literal`` assignments: the generator reads them without importing the package.
"""

# Written into every task line and result line; a different version on the other side is used
# with a warning, not refused.
PROTOCOL_VERSION = 7
# The longest worker output line the core takes whole, its newline included; longer lines are
# cut there and lose their result, so the worker shortens a record's texts to stay within it.
MAX_LINE_BYTES = 10 * 1024 * 1024
# Whole seconds replacing the core's watchdog of a run without a per-test time limit; the
# worker reads it too and spaces its heartbeat to fit.
WATCHDOG_ENV = "QUORVEL_WORKER_WATCHDOG"
# `python -m quorvel._bridge.worker FORK_FLAG N` starts the interpreter that forks a run's N
# workers, each on the descriptors 3 + 2i (its tasks) and 4 + 2i (its output lines).
FORK_FLAG = "--fork"
# `python -P -m quorvel._bridge.worker PATH_FLAG ENTRY ...`: the entry the run's interpreter has
# first on sys.path (its script's directory, or the working directory for `-m`), which the
# worker puts there once it has imported what it needs. Absent when the run's has none (`-P`).
PATH_FLAG = "--path"
# The context of the diagnostic line a worker sends when a KeyboardInterrupt stopped it (a test
# raised it, or Ctrl+C reached the worker): the run stops as interrupted, as it does serially.
INTERRUPTED_CONTEXT = "interrupted"
# The context of the diagnostic line a worker sends as it begins to tear down a scope's fixtures
# (its message names the scope, "end_module(PATH)" and the like): the core gives the teardown
# the bound a serial run gives it, and names the scope when it outlasts that.
TEARDOWN_CONTEXT = "teardown"
# The context of the diagnostic line a worker sends as it begins a test whose own time limit (a
# timeout mark) is not the run's, the limit's seconds its message: the core gives the worker that
# long, and the grace, before it gives it up as silent.
LIMIT_CONTEXT = "time limit"
# The words of the keep-temporary-directory modes, in the order of the core's `KeepTmpMode`:
# the command line and `keep_tmp` in pyproject.toml take them, task lines carry them, and the
# executor refuses any other.
KEEP_TMP_MODES = ("cleanup", "failed", "always")
