import quorvel as qor

from ledger import Ledger


@qor.fixture(lifetime="process")
def rates() -> dict:
    return {"savings": 0.02, "loan": 0.05}


@qor.fixture
def book() -> Ledger:
    ledger = Ledger()
    ledger.open("alice", 100)
    ledger.open("bob", 20)
    yield ledger
    ledger.close()
