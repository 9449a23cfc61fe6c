import os

import quorvel as qor

LOG = os.environ.get("QUORVEL_SAMPLE_LOG")


def log(text: str) -> None:
    if LOG:
        with open(LOG, "a") as f:
            f.write(text + "\n")


@qor.fixture(lifetime="process")
def resource() -> dict:
    log("resource up")
    yield {"items": [1, 2]}
    log("resource down")


@qor.fixture(lifetime="module")
def counter(resource: qor.Fixture[dict]) -> list:
    log("counter up")
    yield []
    log("counter down")
