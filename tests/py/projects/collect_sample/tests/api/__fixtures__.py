import quorvel as qor


@qor.fixture(lifetime="package")
def token() -> str:
    return "t0k"
