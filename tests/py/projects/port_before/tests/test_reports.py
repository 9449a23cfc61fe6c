import csv

import pytest

from ledger import Ledger


def test_interest(book, rates):
    assert book.with_interest("alice", rates["savings"], 2) == pytest.approx(104.04)


def test_total_is_deprecated(book):
    with pytest.warns(DeprecationWarning, match="deprecated"):
        assert book.total() == 120


def test_statement(book, capsys):
    book.print_statement()
    assert capsys.readouterr().out == "alice: 100 EUR\nbob: 20 EUR\n"


def test_currency_from_environment(monkeypatch):
    monkeypatch.setenv("LEDGER_CURRENCY", "CHF")
    assert Ledger().currency == "CHF"


def test_export(book, tmp_path):
    target = tmp_path / "ledger.csv"
    book.export_csv(target)
    with open(target, newline="") as f:
        assert list(csv.reader(f)) == [["alice", "100"], ["bob", "20"]]
