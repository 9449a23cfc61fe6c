"""Console entry point: ``quorvel ...`` and ``python -m quorvel ...``."""

import sys


def main() -> None:
    from quorvel import _quorvel

    code = _quorvel.run(sys.argv[1:])
    from quorvel._bridge import _exit

    threads = _exit.stray_threads()
    if threads:
        # The interpreter's exit would wait for them, maybe for ever, after the summary.
        sys.stderr.write(f"warning: {_exit.stray_threads_warning(threads)}\n")
        _exit.leave(code)
    sys.exit(code)


if __name__ == "__main__":
    main()
