"""Whether this process takes the exact road.

The test suite's exact-roads switch (not a user setting) turns every fast road off: the core
reads it once per run, sets ``exact`` here in its own process before the first module loads, and
hands it to every worker with each task. Nothing reads the environment for it: a test that
changes the environment changes nothing of the run. On the exact road the loader keeps no
compiled code and compiles every module through the tree, and every test goes through the
executor's full road, one call of ``run_test`` each.
"""

exact = False
