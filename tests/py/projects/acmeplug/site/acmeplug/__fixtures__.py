import quorvel as qor

from acmeplug import record


@qor.fixture
def acme_audit() -> None:
    record("audit")
