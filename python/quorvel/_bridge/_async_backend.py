"""Async backends: what runs ``async def`` tests and fixtures.

"asyncio" is built in. Plugins offer others through their registry's ``async_backends`` (a
mapping from name to a factory taking no arguments).
"""

from __future__ import annotations

TYPE_CHECKING = False  # typing is not imported at run time: it costs every run its start-up

if TYPE_CHECKING:
    from typing import Any, Awaitable
    import asyncio

from contextvars import ContextVar

from ._runners import TestTimeout, guard_others_tasks
from ._stdlib import load

# The tasks started by the coroutine run whose context this is: a task (or callback) copies the
# context it is made in, so what a test's tasks start in turn is filed with the test as well.
_STARTED_BY: ContextVar[Any] = ContextVar("quorvel_started_by", default=None)


# How long a task cut short by an interrupt may take to clean up.
_INTERRUPT_GRACE_SECS = 1.0


def _run_for_a_moment(asyncio: Any, loop: Any, task: Any, seconds: float) -> None:
    """Run the loop until ``task`` has ended or ``seconds`` have passed on the real clock. The
    loop's own clock is the time module's, which a test may have frozen: a wait timed on it
    would never end, and a task that ignores its cancellation would hold the interrupted run
    for good. A timer thread's wait is the kernel's, which no such library reaches."""
    threading = load("threading")
    enough = loop.create_future()

    def stop_waiting() -> None:
        if not enough.done():
            enough.set_result(None)

    def from_timer() -> None:
        try:
            loop.call_soon_threadsafe(stop_waiting)
        except RuntimeError:  # the loop has closed meanwhile: nobody waits
            pass

    timer = threading.Timer(seconds, from_timer)
    timer.daemon = True
    timer.start()
    try:
        loop.run_until_complete(asyncio.wait([task, enough], return_when=asyncio.FIRST_COMPLETED))
    finally:
        timer.cancel()
        if not enough.done():
            enough.cancel()


class AsyncioBackend:
    """Runs coroutines on one event loop kept for the whole process, so that values of
    long-lived async fixtures stay usable in later tests."""

    name = "asyncio"

    def __init__(self) -> None:
        self._loop: asyncio.AbstractEventLoop | None = None
        # The time-out for which the limit stopped the loop (see ``run``), until raised.
        self._stopped_for: TestTimeout | None = None

    def run(self, awaitable: Awaitable[Any]) -> Any:
        # Loaded on first use: most suites have no async test, and the event loop's modules
        # cost more to import than a small suite takes to run.
        asyncio = load("asyncio")

        if self._loop is None or self._loop.is_closed():
            self._loop = asyncio.new_event_loop()
        loop = self._loop
        asyncio.set_event_loop(loop)
        factory = loop.get_task_factory()
        if not isinstance(factory, _TaskFactory):
            factory = _TaskFactory(asyncio, factory)
            loop.set_task_factory(factory)
        # A time limit ends only what this coroutine started, and what those tasks started in
        # turn: not the tasks of earlier code (a long-lived fixture's server), nor those that
        # code makes while this coroutine runs (each `wait_for` of its loop is a task).
        earlier = asyncio.all_tasks(loop)
        # Weak: a task the test left running keeps this set, and must not keep the results of
        # every task the test started alive with it.
        started: Any = load("weakref").WeakSet()
        token = _STARTED_BY.set(started)
        try:
            task = asyncio.ensure_future(awaitable, loop=loop)
        finally:
            _STARTED_BY.reset(token)
        started.discard(task)
        filed = factory.filed

        def others_task(timeout: TestTimeout) -> bool:
            # The limit passed while a task ran that is neither this coroutine's nor one it
            # started: raised there, the time-out would end that task (a long-lived fixture's
            # server), and every later test that needs it would fail. The loop stops after this
            # step instead, and the time-out is raised here, out of the loop, as when it comes
            # while the loop waits.
            current = asyncio.current_task(loop)
            if current is None:
                # A callback (a fixture's `call_later` ticker, a protocol's `data_received`) runs
                # in the context it was scheduled in: one that names another run is that run's
                # code. Outside any run's context (the loop waiting) the time-out is raised here.
                owner = _STARTED_BY.get()
                if owner is None or owner is started:
                    return False
                self._stopped_for = timeout
                loop.stop()
                return True
            if current is task or current in started:
                return False
            if current not in earlier and current not in filed:
                return False  # made while this ran by no run's code: this run's own (_finish_started)
            self._stopped_for = timeout
            loop.stop()
            return True

        previous = guard_others_tasks(others_task)
        try:
            return self._until(loop, task)
        except TestTimeout as e:
            if not task.done():
                self._finish_cancelled(asyncio, loop, task, e)
            self._finish_started(asyncio, loop, earlier, started, filed)
            raise
        except BaseException:
            # An interrupt ends the run: the task gets a moment to clean up, no more.
            if not task.done():
                task.cancel()
                try:
                    _run_for_a_moment(asyncio, loop, task, _INTERRUPT_GRACE_SECS)
                except BaseException:  # noqa: BLE001 - the error being raised is the one to report
                    pass
                if not task.done():
                    self._abandon(asyncio, loop)
            raise
        finally:
            guard_others_tasks(previous)

    def _until(self, loop: Any, awaitable: Any) -> Any:
        """``loop.run_until_complete(awaitable)``; when the time limit stopped the loop while
        another's task ran, its time-out is raised (see ``run``)."""
        self._stopped_for = None
        try:
            return loop.run_until_complete(awaitable)
        except RuntimeError:
            timeout, self._stopped_for = self._stopped_for, None
            if timeout is None:
                raise
            raise timeout from None

    def call_sync(self, fn: Any, kwargs: dict[str, Any]) -> Any:
        """Call a sync test. Once a coroutine has run, the loop is the current one and the test
        may drive it itself: when its limit passes, the tasks it left pending there are ended
        as an async test's are, not resumed inside a later test."""
        loop = self._loop
        if loop is None or loop.is_closed():
            return fn(**kwargs)
        asyncio = load("asyncio")
        earlier = asyncio.all_tasks(loop)
        factory = loop.get_task_factory()
        filed = factory.filed if isinstance(factory, _TaskFactory) else ()

        def others_task(timeout: TestTimeout) -> bool:
            # As in ``run``: the limit passed while the test drove the loop and another's task
            # or callback (a long-lived fixture's) ran; the loop stops after it, and the test's
            # `run_until_complete` ends with the time-out.
            if not loop.is_running():
                return False
            current = asyncio.current_task(loop)
            if current is None:
                if _STARTED_BY.get() is None:
                    return False
            elif current not in earlier and current not in filed:
                return False
            self._stopped_for = timeout
            loop.stop()
            return True

        self._stopped_for = None
        previous = guard_others_tasks(others_task)
        try:
            try:
                return fn(**kwargs)
            except RuntimeError:
                timeout, self._stopped_for = self._stopped_for, None
                if timeout is None:
                    raise
                raise timeout from None
        except TestTimeout:
            if not loop.is_running() and isinstance(factory, _TaskFactory):
                self._finish_started(asyncio, loop, earlier, (), factory.filed)
            raise
        finally:
            guard_others_tasks(previous)

    def _finish_cancelled(self, asyncio: Any, loop: Any, task: Any, timeout: TestTimeout) -> None:
        """Cancel the task a time limit cut short and run the loop until it has ended: its
        cleanup (``finally`` and ``async with`` exits) must not resume inside a later test. Each
        time the limit passes once more the task is cancelled again, as sync code gets the
        time-out again. What the cleanup raised is kept on ``timeout`` for the test's report."""
        task.cancel()
        while not task.done():
            try:
                self._until(loop, asyncio.wait([task]))
            except TestTimeout:
                task.cancel()
            except BaseException:
                # Ctrl+C while it cleans up: the run ends; no later test may run on a loop that
                # still holds the task.
                if not task.done():
                    self._abandon(asyncio, loop)
                raise
        if not task.cancelled():
            error = task.exception()
            if error is not None and not isinstance(error, TestTimeout):
                timeout.cleanup_error = error

    def _finish_started(self, asyncio: Any, loop: Any, earlier: set[Any], started: Any, filed: Any) -> None:
        """Cancel the tasks a timed-out coroutine started (``create_task``) and run them to their
        end, as its own task was: left pending they would resume inside a later test. A task
        started while they clean up is theirs too, and ends with them. A task made while it ran
        that no run's context names (a thread's callback, a loop without the factory) is taken
        to be its own too: only another run's tasks are known not to be."""
        def pending() -> set[Any]:
            made = asyncio.all_tasks(loop) - earlier
            return {t for t in made if t in started or t not in filed}

        while left := pending():
            for t in left:
                t.cancel()
            try:
                self._until(loop, asyncio.wait(left))
            except TestTimeout:
                pass  # the limit passed again: cancel what is still running once more
            except BaseException:
                if any(not t.done() for t in left):
                    self._abandon(asyncio, loop)
                raise

    def _abandon(self, asyncio: Any, loop: Any) -> None:
        # Closing it would need the task to end; later coroutines get a loop of their own.
        if self._loop is loop:
            self._loop = None
            asyncio.set_event_loop(None)

    def close(self) -> None:
        loop, self._loop = self._loop, None
        if loop is None or loop.is_closed():
            return
        asyncio = load("asyncio")

        try:
            pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
            for t in pending:
                t.cancel()
            if pending:
                loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            asyncio.set_event_loop(None)
            loop.close()


class _TaskFactory:
    """The loop's task factory: a task is filed with the coroutine run whose code (or whose
    tasks' code) made it, as the context it was made in tells; callbacks that code scheduled
    run in that context too. The factory the loop had before still makes the task."""

    def __init__(self, asyncio: Any, inner: Any) -> None:
        self._asyncio = asyncio
        self._inner = inner
        # Every task filed with some run.
        self.filed = load("weakref").WeakSet()

    def __call__(self, loop: Any, coro: Any, context: Any = None) -> Any:
        if self._inner is not None:
            task = self._inner(loop, coro) if context is None else self._inner(loop, coro, context=context)
        else:
            task = self._asyncio.Task(coro, loop=loop, context=context)
        started = _STARTED_BY.get() if context is None else context.get(_STARTED_BY)
        if started is not None:
            started.add(task)
            self.filed.add(task)
        return task


def resolve_backend(name: str, registry: Any) -> Any:
    """The backend called ``name``: built in, or offered by a loaded plugin."""
    if name == "asyncio":
        return AsyncioBackend()
    offered = getattr(registry, "async_backends", None) or {}
    factory = offered.get(name)
    if factory is None:
        known = ", ".join(["asyncio", *sorted(offered)])
        raise ValueError(f"unknown async backend '{name}' (available: {known}; others come from plugins)")
    return factory()
