import quorvel as qor


@qor.fixture
def number():
    return 7
