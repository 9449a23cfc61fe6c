"""The values the core and the worker must agree on. The build writes the core's copy of them
(``worker_protocol.h``) from this file, so a change here reaches both sides at once.

Only plain ``NAME = literal`` assignments: the generator reads them without importing the package.
"""

# Written into every task line and result line; a different version on the other side is used
# with a warning, not refused.
PROTOCOL_VERSION = 12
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
# The `type` of the worker's control lines, each a kind of line of its own beside results,
# diagnostics and traces; none of them is shown to the user.
# A KeyboardInterrupt stopped the worker (a test raised it, or Ctrl+C reached the worker): the
# run stops as interrupted, as it does serially. No keys.
INTERRUPTED_TYPE = "interrupted"
# The worker has sent as many failing outcomes as the run's failure limit and stopped, tearing
# its fixtures down: the run stops at its failure limit. No keys.
FAILURE_LIMIT_TYPE = "failure_limit"
# The worker begins to tear down the fixtures of a scope, `scope` ("end_module(PATH)" and the
# like): the core gives the teardowns the bound a serial run gives them, and names the scope
# when they outlast it.
TEARDOWN_BEGUN_TYPE = "teardown_begun"
# Those teardowns are over. No keys.
TEARDOWN_ENDED_TYPE = "teardown_ended"
# The test the worker begins has a time limit of its own (a timeout mark), `seconds`, not the
# run's: the core gives the worker that long, and the grace, before it gives it up as silent.
TIME_LIMIT_TYPE = "time_limit"
# Tests left threads (`threads`, their names) or multiprocessing children (`children`) running
# as the worker ends: the run names them after its summary, with its own.
LEFTOVERS_TYPE = "leftovers"
# What the worker's fixtures took to set up and tear down, sent once they are all torn down:
# `fixtures`, one [name, setup ms, set-ups, teardown ms, teardowns] each. The run adds them to
# its own for its list of the slowest fixtures.
FIXTURE_TIMINGS_TYPE = "fixture_timings"
# The worker imported a file whose tests the module cache served (a task module marked `served`)
# and the import holds other tests than were served: `module_path`, `items`, every test the
# import holds in the module cache's stored form, `namespace_replaced`, whether the worker's
# imports replaced quorvel's public names, and `more`. None of the module's tests ran; the core
# sends those of them the run selects in a task of their own. Items that do not fit one line
# within the line cap come in parts, one line each, in order: every part but the last says
# `more` (true), and the core takes the tests once the last has come.
SERVED_CHANGED_TYPE = "served_changed"
# Such a file no longer imports: `module_path`, `message` and `in_file` (true for the file's own
# error, false for a collection error of the run): the run stops as at a collection error.
SERVED_BROKEN_TYPE = "served_broken"
# The worker's import of such a file holds the tests that were served, and the worker's code read
# environment variables up to it: `module_path` and `environ`, their names. The core adds to the
# file's entry those it does not record yet, each by its value at launch, as it does for an import
# in its own process; the file's tests run as sent. (A file whose tests differ sends its reads with
# its SERVED_CHANGED_TYPE lines, as `environ`.)
SERVED_READ_TYPE = "served_read"
# How long a worker of a run without a per-test time limit may stay silent before the core kills
# it, unless WATCHDOG_ENV says otherwise; the worker spaces its heartbeat to fit.
SILENCE_LIMIT_SECS = 600
# How long past a per-test time limit a test may run before the run gives it up (a worker is
# killed, the serial run ends): the limit itself stops most tests well within it.
LIMIT_GRACE_SECS = 30
# How long workers that the run stopped (Ctrl+C, the failure limit) have to tear their fixtures
# down, run their exit handlers and end before the run kills them with what their tests started.
STOP_GRACE_SECS = 3
# The outcomes the failure limit counts, by their result-line words; an unexpected pass counts
# as well when its xfail mark is strict.
FAILING_OUTCOMES = ("failed", "error", "timeout")
# The words of the keep-temporary-directory modes, in the order of the core's `KeepTmpMode`:
# the command line and `keep_tmp` in pyproject.toml take them, task lines carry them, and the
# executor refuses any other.
KEEP_TMP_MODES = ("cleanup", "failed", "always")
