"""Console entry point: ``quorvel ...`` and ``python -m quorvel ...``."""

import sys


def main() -> None:
    from quorvel import _quorvel

    code = _quorvel.run(sys.argv[1:])
    from quorvel._bridge import _exit

    leftovers = _exit.Leftovers()
    if leftovers:
        # The interpreter's exit would wait for them, maybe for ever, after the summary.
        if sys.stderr is not None:
            sys.stderr.write(f"warning: {leftovers.warning()}\n")
    # The run has printed, written its reports and saved the cache. What the interpreter's own
    # finalisation adds (a full cyclic collection, freeing every object one by one) is only
    # time; the exit handlers still run, and the standard streams are flushed.
    leftovers.leave(code)


if __name__ == "__main__":
    main()
