import os

import quorvel as qor


def event(text):
    with open(os.environ["QUORVEL_EVENTS"], "a") as f:
        f.write(text + "\n")


def test_three(proc: qor.Fixture[str], pkg: qor.Fixture[str], mod: qor.Fixture[str], each: qor.Fixture[str]):
    event("run b::test_three")
