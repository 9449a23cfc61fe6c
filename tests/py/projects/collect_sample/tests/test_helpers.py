# Matches the test-file pattern but defines no test: it must never be imported.
raise RuntimeError("test_helpers.py was imported")


def make_payload():
    return {}
