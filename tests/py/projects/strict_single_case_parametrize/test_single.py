import quorvel as qor


@qor.mark.parametrize("n", [3])
def test_odd(n):
    assert n % 2 == 1, "odd"
