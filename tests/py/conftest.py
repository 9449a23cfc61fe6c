# The sample projects are test suites for quorvel, not for pytest.
collect_ignore = ["projects"]
