"""What a plugin module uses to declare its options.

    import dataclasses
    from quorvel.plugin import Cli, CliExtension, option

    @dataclasses.dataclass
    class AcmeConfig:
        level: int = option(Cli(help="How much acme does", short="L"), default=1)

    quorvel_cli_extension = CliExtension(prefix="acme", config_type=AcmeConfig)

A field's source says where its value may come from: ``Conf()`` the ``plugin_settings`` table
only, ``Cli(help=..., short=...)`` also the command line (``--acme-level``), ``Both(help=...,
short=..., env=...)`` also an environment variable.
"""

from ._bridge._plugin_config import Both, Cli, CliExtension, Conf, option

__all__ = ["Both", "Cli", "CliExtension", "Conf", "option"]
