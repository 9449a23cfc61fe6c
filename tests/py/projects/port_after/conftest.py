# quorvel always loads the conftest.py of the root directory, and loading it puts this directory
# on sys.path: the tests can import ledger.
