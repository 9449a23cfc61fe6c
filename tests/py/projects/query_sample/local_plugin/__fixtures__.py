import quorvel as qor


@qor.fixture
def clock() -> float:
    """A fixed point in time."""
    return 0.0
