import quorvel as qor


@qor.fixture
def settings() -> dict:
    return {"debug": True}
