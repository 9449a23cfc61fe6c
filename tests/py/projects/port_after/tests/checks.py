"""Checks that pytest gave the tests, in plain Python."""

import re


class raises:
    """`with raises(Kind, match=regex) as caught:` fails unless the block raises `Kind` (a class or
    a tuple of classes) with a message that `match` finds; `caught.value` is the exception then,
    `caught.type` its class. Any other exception goes on. One object may be entered many times."""

    def __init__(self, kind, match=None):
        self.kind, self.pattern = kind, match
        self.value = self.type = self.tb = None

    def __enter__(self):
        self.value = self.type = self.tb = None
        return self

    def __exit__(self, kind, value, tb):
        if kind is None:
            names = self.kind if isinstance(self.kind, tuple) else (self.kind,)
            raise AssertionError(" or ".join(k.__name__ for k in names) + " was not raised")
        if not issubclass(kind, self.kind):
            return False
        self.value, self.type, self.tb = value, kind, tb
        if self.pattern is not None:
            self.match(self.pattern)
        return True

    def match(self, regex):
        """Fails unless `regex` finds the message of the exception caught."""
        if not re.search(regex, str(self.value)):
            raise AssertionError(
                f"{self.type.__name__} raised, but {str(self.value)!r} does not match {regex!r}")
        return True
