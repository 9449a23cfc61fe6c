import os

import quorvel as qor


def event(text):
    with open(os.environ["QUORVEL_EVENTS"], "a") as f:
        f.write(text + "\n")


@qor.fixture(lifetime="process")
def proc():
    event("setup process")
    yield "p"
    event("teardown process")


@qor.fixture(lifetime="task")
def task():
    event("setup task")
    yield "t"
    event("teardown task")


@qor.fixture(lifetime="module")
def mod():
    event("setup module")
    yield "m"
    event("teardown module")


@qor.fixture
def each():
    event("setup test")
    yield "e"
    event("teardown test")
