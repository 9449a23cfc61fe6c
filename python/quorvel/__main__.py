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
        leftovers.leave(code)
    sys.exit(code)


if __name__ == "__main__":
    main()
