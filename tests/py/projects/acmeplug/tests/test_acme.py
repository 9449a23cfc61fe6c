from pathlib import Path

import quorvel as qor

FAILED_ONCE = Path(__file__).with_name("failed_once")


def test_pass():
    assert True, "passes"


def test_fail():
    assert 1 == 2, "fails"


@qor.mark.skip(reason="not today")
def test_skip():
    assert False, "never runs"


def test_flaky():
    if not FAILED_ONCE.exists():
        FAILED_ONCE.write_text("")
        assert False, "the first attempt fails"
