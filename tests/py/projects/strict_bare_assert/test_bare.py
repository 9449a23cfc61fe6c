def test_sum():
    assert 1 + 1 == 2


def test_with_message():
    assert 2 + 2 == 4, "arithmetic"
