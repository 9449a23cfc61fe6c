"""Async backends: what runs ``async def`` tests and fixtures.

"asyncio" is built in. Plugins offer others through their registry's ``async_backends`` (a
mapping from name to a factory taking no arguments).
"""

from __future__ import annotations

TYPE_CHECKING = False  # typing is not imported at run time: it costs every run its start-up

if TYPE_CHECKING:
    from typing import Any, Awaitable
    import asyncio

from ._stdlib import load


class AsyncioBackend:
    """Runs coroutines on one event loop kept for the whole process, so that values of
    long-lived async fixtures stay usable in later tests."""

    name = "asyncio"

    def __init__(self) -> None:
        self._loop: asyncio.AbstractEventLoop | None = None

    def run(self, awaitable: Awaitable[Any]) -> Any:
        # Loaded on first use: most suites have no async test, and the event loop's modules
        # cost more to import than a small suite takes to run.
        asyncio = load("asyncio")

        if self._loop is None or self._loop.is_closed():
            self._loop = asyncio.new_event_loop()
        loop = self._loop
        asyncio.set_event_loop(loop)
        task = asyncio.ensure_future(awaitable, loop=loop)
        try:
            return loop.run_until_complete(task)
        except BaseException:
            # A time limit or an interrupt can leave the task pending; cancel it so that it
            # does not run on during the next test.
            if not task.done():
                task.cancel()
                try:
                    loop.run_until_complete(asyncio.wait([task], timeout=1.0))
                except BaseException:  # noqa: BLE001 - the error being raised is the one to report
                    pass
            raise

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
