import quorvel as qor


def event(text):
    with open(os.environ["QUORVEL_EVENTS"], "a") as f:
        f.write(text + "\n")

import os


@qor.fixture(lifetime="package")
def pkg():
    event("setup package")
    yield "k"
    event("teardown package")
