import sys
import time
import warnings

import quorvel as qor


def test_pass():
    assert True


def test_fail():
    assert 1 == 2, "numbers differ"


def test_error():
    raise RuntimeError("boom")


@qor.mark.skip(reason="not now")
def test_skip():
    assert False, "never runs"


@qor.mark.xfail(reason="known bug")
def test_xfail():
    assert False, "still broken"


@qor.mark.xfail(reason="fixed meanwhile")
def test_xpass():
    assert True


@qor.mark.xfail(reason="fixed meanwhile", strict=True)
def test_xpass_strict():
    assert True


@qor.mark.timeout(1)
def test_timeout():
    time.sleep(5)


def test_warned():
    warnings.warn("careful", UserWarning)


def test_exit():
    sys.exit(3)


def test_after_exit():
    assert True
