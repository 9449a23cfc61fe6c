from pathlib import Path

import quorvel as qor

FAILED_ONCE = Path(__file__).with_name("failed_once")


def test_flaky(resource: qor.Fixture[str]):
    if not FAILED_ONCE.exists():
        FAILED_ONCE.write_text("")
        assert False, "the first attempt fails"


def test_steady():
    assert True, "always passes"
