import quorvel_sample_missing_dependency  # noqa: F401


def test_never_collected():
    pass
