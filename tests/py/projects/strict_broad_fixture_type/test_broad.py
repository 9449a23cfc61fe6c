from typing import Any

import quorvel as qor


def test_settings(settings: qor.Fixture[Any]):
    assert settings["debug"], "debug is on"
