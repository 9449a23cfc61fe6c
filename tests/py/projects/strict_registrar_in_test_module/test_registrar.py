import quorvel as qor


@qor.fixture
def word() -> str:
    return "hello"


def test_word(word: qor.Fixture[str]):
    assert word == "hello", "greeting"
