# Importing this module fails; only an expression that selects nothing here keeps the run clean.
raise RuntimeError("imported")


def test_never():
    assert True, "unreachable"
