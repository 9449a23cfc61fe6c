import quorvel as qor


@qor.fixture
def forgotten() -> int:
    return 0
