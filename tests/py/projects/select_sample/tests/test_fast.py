import quorvel as qor


def test_one():
    assert True, "fine"


@qor.mark.parametrize("n", [1, 2])
def test_cases(n):
    assert n > 0, "positive"
