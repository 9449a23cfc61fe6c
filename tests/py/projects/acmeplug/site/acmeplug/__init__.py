"""A plugin with options, a reporter, an autouse fixture and an activation hook; it appends what
it hears to the file named by ACME_EVENTS, one JSON list per line."""

import dataclasses
import json
import os

from quorvel.plugin import Both, Cli, CliExtension, Conf, option


@dataclasses.dataclass
class AcmeConfig:
    level: int = option(Cli(help="How much acme does", short="L"), default=1)
    ratio: float = option(Both(help="Share of the work", env="ACME_RATIO"), default=0.5)
    name: str = option(Cli(help="Who acme is"), default="")
    fast: bool = option(Cli(help="Skip the slow parts"), default=False)
    token: str = option(Both(help="API token", env="ACME_TOKEN"), default="")
    color: str = option(Conf(), default="red")


quorvel_cli_extension = CliExtension(prefix="acme", config_type=AcmeConfig)
quorvel_autouse = ["acme_audit"]


def record(kind, **data):
    path = os.environ.get("ACME_EVENTS")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps([kind, data]) + "\n")


def quorvel_activate(settings, cli_values):
    record("activate", settings=settings, cli_values=cli_values)


class Reporter:
    def test_started(self, *, item):
        if os.environ.get("ACME_RAISE") == "interrupt-started":
            raise KeyboardInterrupt
        record("started", item=item.rsplit("::", 1)[-1])

    def test_completed(self, *, item, outcome, duration_ms):
        name = item.rsplit("::", 1)[-1]
        if os.environ.get("ACME_RAISE") == "completed":
            raise RuntimeError(f"acme cannot take {name}")
        if os.environ.get("ACME_RAISE") == f"interrupt-{outcome}":
            raise KeyboardInterrupt
        assert isinstance(duration_ms, float)
        record("completed", item=name, outcome=outcome)

    def finish(self, *, collect_errors, interrupted):
        record("finish", collect_errors=collect_errors, interrupted=interrupted)


def quorvel_reporter(settings):
    if os.environ.get("ACME_RAISE") == "factory":
        raise RuntimeError("acme has no reporter today")
    if os.environ.get("ACME_RAISE") == "none":
        return None
    record("reporter", pid=os.getpid())
    return Reporter()
