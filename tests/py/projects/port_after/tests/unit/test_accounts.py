import quorvel as qor

from ledger import Ledger


@qor.fixture
def ledger() -> Ledger:
    return Ledger(currency="EUR")


class TestAccounts:
    def test_open_starts_at_zero(self, ledger: qor.Fixture[Ledger]):
        ledger.open("carol")
        assert ledger.balances["carol"] == 0, "a new account is empty"

    def test_open_twice_is_refused(self, ledger: qor.Fixture[Ledger]):
        ledger.open("carol")
        try:
            ledger.open("carol")
        except ValueError:
            pass
        else:
            raise AssertionError("opening an account twice must raise ValueError")

    @qor.mark.skip(reason="accounts cannot be renamed yet")
    def test_rename(self, ledger: qor.Fixture[Ledger]):
        ledger.rename("carol", "caroline")
