import os

import quorvel as qor

from checks import raises
from ledger import InsufficientFunds, Ledger


@qor.mark.parametrize("amount, alice, bob", [(10, 90, 30), (100, 0, 120)])
def test_transfer_moves_money(book: qor.Fixture[Ledger], amount, alice, bob):
    book.transfer("alice", "bob", amount)
    assert book.balances == {"alice": alice, "bob": bob}, "the amount moved"


def test_overdraft_is_refused(book: qor.Fixture[Ledger]):
    with raises(InsufficientFunds) as excinfo:
        book.transfer("bob", "alice", 21)
    assert excinfo.value.args == ("bob",), "the account that lacks the money"
    assert book.balances["bob"] == 20, "nothing moved"


@qor.mark.parametrize("amount", [0, -5])
def test_amount_must_be_positive(book: qor.Fixture[Ledger], amount):
    with raises(ValueError, match="must be positive"):
        book.transfer("alice", "bob", amount)


@qor.mark.parametrize("holder", ["alice", "bob"])
def test_every_holder_can_receive(book: qor.Fixture[Ledger], holder):
    before = book.balances[holder]
    book.transfer("alice" if holder == "bob" else "bob", holder, 1)
    assert book.balances[holder] == before + 1, "one more"


needs_rates = (qor.mark.skip(reason="needs the rates service")
               if "LEDGER_RATES_URL" not in os.environ else qor.mark.network)


@qor.mark.network
@needs_rates
def test_live_exchange_rate():
    assert os.environ["LEDGER_RATES_URL"].startswith("https://"), "a secure URL"
