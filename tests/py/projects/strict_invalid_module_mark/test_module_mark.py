import quorvel as qor

qor_mark = [qor.mark.inprocess, "slow"]


def test_marked():
    assert True, "always"
