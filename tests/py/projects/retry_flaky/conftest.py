from pathlib import Path

import quorvel as qor

LOG = Path(__file__).with_name("fixture.log")


@qor.fixture(lifetime="process")
def resource() -> str:
    with LOG.open("a") as f:
        f.write("up\n")
    yield "ready"
    with LOG.open("a") as f:
        f.write("down\n")
