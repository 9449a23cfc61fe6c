import time

import quorvel as qor


@qor.mark.timeout(0.3)
def test_slow():
    time.sleep(5)


@qor.parametrize(n=[1, 2])
def test_kw(n, pkgdb: qor.Fixture[str]):
    assert n > 0 and pkgdb == "db"
