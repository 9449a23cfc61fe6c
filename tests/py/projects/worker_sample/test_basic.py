import sys
import warnings
from dataclasses import dataclass

import quorvel as qor


@dataclass
class Point:
    x: int
    y: int


def test_pass(resource: qor.Fixture[dict]):
    print("noise on stdout")
    assert resource["items"] == [1, 2]


def test_fail_compare():
    assert Point(1, 2) == Point(1, 3)


def test_error():
    raise RuntimeError("boom")


@qor.mark.skip(reason="not today")
def test_skipped():
    raise AssertionError("never runs")


@qor.mark.xfail(reason="known bug")
def test_xfail():
    assert 1 == 2


@qor.mark.parametrize("a, b", [(1, 2), (3, 4)], ids=["small", "big"])
def test_param(a, b):
    assert a < b


def test_warns():
    warnings.warn("old api", DeprecationWarning)


def test_mutates_shared(resource: qor.Fixture[dict]):
    resource["items"].append(3)


class TestGroup:
    def test_method(self, counter: qor.Fixture[list]):
        assert counter == []


async def test_async():
    import asyncio

    await asyncio.sleep(0)
    sys.stdout.write("async noise\n")


def test_locals():
    value = 41
    assert value == 42


def test_reads_stdin():
    assert sys.stdin.read() == ""
