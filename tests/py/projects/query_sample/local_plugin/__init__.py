"""A plugin living in the project: it offers a fixture and an activation hook."""


def quorvel_activate(settings, cli_values):
    pass
