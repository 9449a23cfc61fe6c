"""Bounded stand-ins for sys.stdout and sys.stderr while the inspector owns the terminal.

A conftest that prints while the inspector loads fixtures would write over the full-screen
view; its output is held here instead (up to a limit) and shown after the terminal is back.
"""

from __future__ import annotations

import io

LIMIT = 64 * 1024


class BoundedText(io.TextIOBase):
    """Keeps the first LIMIT characters written; the rest are counted and dropped."""

    def __init__(self, limit: int = LIMIT) -> None:
        super().__init__()
        self._parts: list[str] = []
        self._size = 0
        self._limit = limit
        self.dropped = 0

    def writable(self) -> bool:
        return True

    def write(self, s: str) -> int:
        s = str(s)
        room = self._limit - self._size
        if room > 0:
            kept = s[:room]
            self._parts.append(kept)
            self._size += len(kept)
        self.dropped += max(0, len(s) - max(room, 0))
        return len(s)

    def getvalue(self) -> str:
        text = "".join(self._parts)
        if self.dropped:
            text += f"\n[{self.dropped} more characters of output dropped]\n"
        return text
