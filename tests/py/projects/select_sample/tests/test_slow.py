import quorvel as qor

qor_mark = qor.mark.slow


def test_slow_one():
    assert True, "fine"
