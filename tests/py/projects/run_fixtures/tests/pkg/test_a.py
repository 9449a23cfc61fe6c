import os

import quorvel as qor


def event(text):
    with open(os.environ["QUORVEL_EVENTS"], "a") as f:
        f.write(text + "\n")


def test_one(proc: qor.Fixture[str], task: qor.Fixture[str], pkg: qor.Fixture[str], mod: qor.Fixture[str],
             each: qor.Fixture[str]):
    event("run a::test_one")
    assert False, "fails on purpose"


def test_two(proc: qor.Fixture[str], task: qor.Fixture[str], pkg: qor.Fixture[str], mod: qor.Fixture[str],
             each: qor.Fixture[str]):
    event("run a::test_two")
