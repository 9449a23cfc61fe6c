import quorvel as qor


@qor.mark.skip
def test_later():
    assert False, "never runs"


def test_now():
    assert True, "runs"
