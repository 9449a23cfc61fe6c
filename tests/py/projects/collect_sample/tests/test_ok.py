import quorvel as qor


@qor.mark.slow
def test_status(client: qor.Fixture[dict]):
    assert client["status"] == 200, "the stand-in client answers 200"


def test_plain():
    assert 1 + 1 == 2, "arithmetic holds"
