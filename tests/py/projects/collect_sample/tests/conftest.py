import quorvel as qor


@qor.fixture()
def client() -> dict:
    return {"status": 200}
