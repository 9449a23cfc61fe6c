import quorvel_sample_missing_dependency  # noqa: F401 - its import is what fails


def test_never_collected():
    pass
