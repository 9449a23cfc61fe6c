import quorvel as qor


@qor.fixture(lifetime="module")
def numbers():
    values = [1, 2, 3]
    yield values
