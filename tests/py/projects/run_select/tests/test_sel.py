import os

import quorvel as qor


def record(name):
    with open(os.environ["QUORVEL_EVENTS"], "a") as f:
        f.write(name + "\n")


@qor.mark.parametrize("n", [1, 2])
def test_x(n):
    record(f"test_x[{n}]")


def test_xy():
    record("test_xy")


def test_flip():
    record("test_flip")
    assert os.environ.get("FLIP_PASSES") == "1", "fails until FLIP_PASSES=1"
