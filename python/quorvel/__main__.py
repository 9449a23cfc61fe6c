"""Console entry point: ``quorvel ...`` and ``python -m quorvel ...``."""

import sys


def main() -> None:
    import os

    # Left by a measured run that started this one from a test: they tell that run's workers
    # where to measure into, and this run's workers must not add to its report.
    for name in [n for n in os.environ if n.startswith("QUORVEL_COV_")]:
        del os.environ[name]
    # Ctrl+C before the run takes over its handling (while the core loads), as the run returns
    # or while the process ends after it: the process ends quietly, with the run's own code
    # once there is one, else as interrupted.
    code = 2
    try:
        # What the end of the run needs, imported before any test runs: a test may narrow
        # sys.path or remove quorvel's modules from sys.modules.
        from quorvel._bridge import _exit, _os_exit, _spare

        if sys.argv[1:2] == ["run"]:
            # Forked before the core loads: the run's workers, should it start some, are forked
            # from that interpreter, which is ready by then (see _spare).
            _spare.fork()
        import quorvel._quorvel as _quorvel

        _os_exit.mark_runner()

        # The run's warnings go where it started, whatever a test did to descriptor 2.
        try:
            warnings_fd = os.dup(2)
            # A child a test forks must not keep the run's standard error open: closed in a
            # child the interpreter forks, pointed at the null device in one the C library forks
            # (which runs no interpreter hook).
            os.register_at_fork(after_in_child=lambda: os.close(warnings_fd))
            _quorvel.parent_only(warnings_fd)
        except OSError:
            warnings_fd = 2
        code = _quorvel.run(sys.argv[1:])
        _spare.let_go()

        def warn(text: str) -> None:
            if sys.stderr is not None:
                sys.stderr.flush()
            try:
                os.write(warnings_fd, f"warning: {text}\n".encode(errors="replace"))
            except OSError:
                pass

        # The run has printed, written its reports and saved the cache. The exit handlers run as
        # the interpreter runs them, whatever the tests left running: one of them may be what
        # stops it (a server the suite ends, a process pool shut down).
        _exit.run_exit_handlers(code, warn=warn)
        leftovers = _exit.Leftovers()
        if leftovers.any_to_warn_of():
            # The interpreter's exit would wait for them, maybe for ever, after the summary; a
            # worker's, which it told the run of, are named in the same line.
            warn(leftovers.warning())
        # What the interpreter's own finalisation adds (a full cyclic collection, freeing every
        # object one by one) is only time; the standard streams are flushed.
        _exit.end_now(code)
    except KeyboardInterrupt:
        from quorvel._bridge import _exit

        spare = sys.modules.get("quorvel._bridge._spare")
        if spare is not None:
            spare.let_go()  # forked, then interrupted before the run took it
        _exit.end_now(code)


if __name__ == "__main__":
    main()
