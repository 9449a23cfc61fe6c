import quorvel as qor
from conftest import log


@qor.fixture(lifetime="package")
def pkgdb() -> str:
    log("pkgdb up")
    yield "db"
    log("pkgdb down")
