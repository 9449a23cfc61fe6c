import contextlib
import csv
import io
import math
import os
import warnings
from pathlib import Path
from unittest import mock

import quorvel as qor

from ledger import Ledger


def test_interest(book: qor.Fixture[Ledger], rates: qor.Fixture[dict]):
    assert math.isclose(book.with_interest("alice", rates["savings"], 2), 104.04), "two years at 2%"


def test_total_is_deprecated(book: qor.Fixture[Ledger]):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert book.total() == 120, "the sum of the balances"
    assert [w.category for w in caught] == [DeprecationWarning], "one deprecation warning"
    assert "deprecated" in str(caught[0].message), "the warning says so"


def test_statement(book: qor.Fixture[Ledger]):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        book.print_statement()
    assert out.getvalue() == "alice: 100 EUR\nbob: 20 EUR\n", "one line per account"


def test_currency_from_environment():
    with mock.patch.dict(os.environ, {"LEDGER_CURRENCY": "CHF"}):
        assert Ledger().currency == "CHF", "read from LEDGER_CURRENCY"


def test_export(book: qor.Fixture[Ledger], tmp_path: qor.Fixture[Path]):
    target = tmp_path / "ledger.csv"
    book.export_csv(target)
    with open(target, newline="") as f:
        assert list(csv.reader(f)) == [["alice", "100"], ["bob", "20"]], "one row per account"
