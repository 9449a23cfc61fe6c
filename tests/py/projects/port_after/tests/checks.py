"""Checks that pytest gave the tests, in plain Python."""

import contextlib
import re


@contextlib.contextmanager
def raises(kind, match=None):
    """Fails unless the block raises `kind`, with a message that `match` finds (a regex)."""
    try:
        yield
    except kind as e:
        if match is not None and not re.search(match, str(e)):
            raise AssertionError(f"{kind.__name__} raised, but {str(e)!r} does not match {match!r}")
    else:
        raise AssertionError(f"{kind.__name__} was not raised")
