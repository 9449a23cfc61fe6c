# Matches the test-file pattern but defines no test, and no statement in it can make one: it must
# never be imported (its import would fail on the name below, which the standard library's os
# module does not have; an import of a project module would send the file to the import).
from os import helpers_sentinel_was_imported


def make_payload():
    return {}
