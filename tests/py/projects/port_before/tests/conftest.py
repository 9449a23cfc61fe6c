import pytest

from ledger import Ledger


@pytest.fixture(scope="session")
def rates():
    return {"savings": 0.02, "loan": 0.05}


@pytest.fixture
def book():
    ledger = Ledger()
    ledger.open("alice", 100)
    ledger.open("bob", 20)
    yield ledger
    ledger.close()


@pytest.fixture(params=["alice", "bob"])
def holder(request, book):
    return request.param
