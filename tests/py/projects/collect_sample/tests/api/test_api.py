import quorvel as qor


def test_token(token: qor.Fixture[str]):
    assert token == "t0k", "the package fixture is visible"
