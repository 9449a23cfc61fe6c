import os

# The sample projects are test suites for quorvel, not for pytest.
collect_ignore = ["projects"]

# Under the exact-road switch quorvel takes none of its fast roads: left set from outside, it
# would hide their faults from every test of the suite.
os.environ.pop("QUORVEL_EXACT_ROADS", None)
