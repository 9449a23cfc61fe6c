import quorvel as qor


@qor.mark.parametrize("case", [{"n": 1}, {"n": 2}])
def test_positive(case):
    assert case["n"] > 0, "positive"
