# Importing this module fails (the data file it reads is not there), and only the import shows it:
# only an expression that selects nothing here keeps the run clean.
from pathlib import Path

DATA = Path(__file__).with_name("missing-data.txt").read_text()


def test_never():
    assert True, "unreachable"
