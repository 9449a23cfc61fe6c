"""A small ledger: accounts, transfers between them, interest and a CSV export."""

import csv
import os
import warnings


class InsufficientFunds(Exception):
    pass


class Ledger:
    def __init__(self, currency=None):
        self.currency = currency or os.environ.get("LEDGER_CURRENCY", "EUR")
        self.balances = {}
        self.closed = False

    def open(self, name, amount=0):
        if name in self.balances:
            raise ValueError(f"account {name!r} exists")
        self.balances[name] = amount

    def transfer(self, source, target, amount):
        if amount <= 0:
            raise ValueError(f"amount must be positive, not {amount}")
        if self.balances[source] < amount:
            raise InsufficientFunds(source)
        self.balances[source] -= amount
        self.balances[target] += amount

    def with_interest(self, name, rate, years):
        return self.balances[name] * (1 + rate) ** years

    def total(self):
        warnings.warn("total() is deprecated; use sum(balances.values())", DeprecationWarning)
        return sum(self.balances.values())

    def print_statement(self):
        for name, amount in sorted(self.balances.items()):
            print(f"{name}: {amount} {self.currency}")

    def export_csv(self, path):
        with open(path, "w", newline="") as f:
            writer = csv.writer(f)
            for name, amount in sorted(self.balances.items()):
                writer.writerow([name, amount])

    def close(self):
        self.closed = True
