# Matches the test-file pattern but defines no test, and no statement in it can make one: it must
# never be imported (its import would fail on the module below, which does not exist).
import helpers_sentinel_was_imported


def make_payload():
    return {}
