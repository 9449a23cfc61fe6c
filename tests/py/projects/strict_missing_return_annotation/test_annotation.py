import quorvel as qor


def test_number(number: qor.Fixture[int]):
    assert number == 7, "seven"
