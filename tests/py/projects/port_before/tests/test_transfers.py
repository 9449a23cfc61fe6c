import os

import pytest

from ledger import InsufficientFunds


@pytest.mark.parametrize("amount, alice, bob", [(10, 90, 30), (100, 0, 120)])
def test_transfer_moves_money(book, amount, alice, bob):
    book.transfer("alice", "bob", amount)
    assert book.balances == {"alice": alice, "bob": bob}


def test_overdraft_is_refused(book):
    with pytest.raises(InsufficientFunds) as excinfo:
        book.transfer("bob", "alice", 21)
    assert excinfo.value.args == ("bob",)
    assert book.balances["bob"] == 20


@pytest.mark.parametrize("amount", [0, -5])
def test_amount_must_be_positive(book, amount):
    with pytest.raises(ValueError, match="must be positive"):
        book.transfer("alice", "bob", amount)


def test_every_holder_can_receive(book, holder):
    before = book.balances[holder]
    book.transfer("alice" if holder == "bob" else "bob", holder, 1)
    assert book.balances[holder] == before + 1


@pytest.mark.network
@pytest.mark.skipif("LEDGER_RATES_URL" not in os.environ, reason="needs the rates service")
def test_live_exchange_rate():
    assert os.environ["LEDGER_RATES_URL"].startswith("https://")
