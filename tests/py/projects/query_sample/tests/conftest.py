import quorvel as qor


@qor.fixture(lifetime="process")
def db() -> dict:
    """Connection to the test database.

    Shared by every test of the run."""
    return {}


@qor.fixture(autouse=True)
async def audit() -> None:
    pass
