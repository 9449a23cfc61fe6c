"""Plugins end to end: the options they declare, their reporters and their activation, with the
sample plugin package `acmeplug` on PYTHONPATH."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from run_support import Project, write_project


class Acme(Project):
    def __init__(self, tmp_path):
        super().__init__("acmeplug", tmp_path)
        self.site = self.root / "site"

    def env(self, **extra):
        env = super().env(ACME_EVENTS=str(self.events_file), PYTHONPATH=str(self.site), **extra)
        for name in ("ACME_TOKEN", "ACME_RATIO", "ACME_RAISE"):
            if name not in extra:
                env.pop(name, None)
        if "QUORVEL_LOG" in extra:
            env["QUORVEL_LOG"] = extra["QUORVEL_LOG"]
        return env

    def quorvel(self, *args, cwd=None, **env):
        self.events_file.unlink(missing_ok=True)
        return subprocess.run([sys.executable, "-m", "quorvel", *args], cwd=cwd or self.root, env=self.env(**env),
                              capture_output=True, text=True, timeout=120)

    def heard(self, kind):
        return [data for k, data in map(json.loads, self.events()) if k == kind]


@pytest.fixture
def acme(tmp_path):
    return Acme(tmp_path)


PASS = "tests/test_acme.py::test_pass"


@pytest.mark.parametrize(
    ("args", "env", "cli_values"),
    [
        (["--acme-level", "5"], {}, {"level": 5}),
        (["--acme-level=5"], {}, {"level": 5}),
        (["-L", "5", "--acme-ratio", "2.5"], {}, {"level": 5, "ratio": 2.5}),
        (["--acme-fast"], {}, {"fast": True}),
        (["--acme-fast=no"], {}, {"fast": True}),
        # A separate value is taken whatever it looks like; the path after it stays a path.
        (["--acme-name", "-x", PASS], {}, {"name": "-x"}),
        (["--acme-name="], {}, {"name": ""}),
        # The flag last has no value: it is dropped, and so is nothing else.
        ([PASS, "--acme-level"], {}, {}),
        # No plugin option on the command line: the parse succeeds and the environment is read.
        ([], {"ACME_TOKEN": "t0k"}, {"token": "t0k"}),
        (["--acme-token", "cli", "--acme-level", "2"], {"ACME_TOKEN": "env"}, {"token": "cli", "level": 2}),
        # An option on the command line leaves the environment variables of the others read.
        (["--acme-level", "2"], {"ACME_TOKEN": "t0k", "ACME_RATIO": "0.5"}, {"token": "t0k", "level": 2, "ratio": 0.5}),
    ],
)
def test_option_values_reach_the_plugin(acme, args, env, cli_values):
    result = acme.quorvel("run", "-E", "name(test_pass)", *args, **env)
    assert result.returncode == 0, result.stderr
    assert "1 passed" in result.stdout
    (activated,) = acme.heard("activate")
    assert activated["cli_values"] == cli_values
    # Merged into the plugin's settings, beside what the table sets.
    assert activated["settings"] == {"color": "green", **cli_values}


@pytest.mark.parametrize(
    ("args", "env", "error"),
    [
        (["--acme-level", "abc"], {}, "invalid value 'abc' for '--acme-level': expected an integer"),
        (["-L", "1.5"], {}, "invalid value '1.5' for '--acme-level': expected an integer"),
        (["--acme-level=99999999999999999999"], {}, "invalid value '99999999999999999999' for '--acme-level'"),
        (["-n", "2", "--acme-ratio", "x"], {}, "invalid value 'x' for '--acme-ratio': expected a number"),
        # From the environment the variable is named and the value is not shown.
        ([], {"ACME_RATIO": "s3cret"}, "invalid value in the environment variable ACME_RATIO for '--acme-ratio"),
        (["-L", "2"], {"ACME_RATIO": "s3cret"}, "invalid value in the environment variable ACME_RATIO"),
    ],
    ids=["text", "fraction", "beyond-64-bits", "float-text-workers", "env", "env-beside-an-option"],
)
def test_a_number_option_refuses_what_is_no_number_of_its_type(acme, args, env, error):
    result = acme.quorvel("run", *args, **env)
    assert (result.returncode, result.stdout) == (4, ""), result.stdout + result.stderr
    assert result.stderr.startswith(f"error: {error}"), result.stderr
    assert "s3cret" not in result.stderr
    assert acme.heard("activate") == []


@pytest.mark.parametrize(
    ("args", "env", "table", "expected"),
    [
        (["--acme-ratio", "inf"], {}, "", "inf"),
        (["--acme-ratio=-Infinity"], {}, "", "-inf"),
        (["--acme-ratio", "1e999"], {}, "", "inf"),
        (["-n", "2", "--acme-ratio", "nan"], {}, "", "nan"),
        ([], {"ACME_RATIO": "NaN"}, "", "nan"),
        ([], {}, "ratio = -inf", "-inf"),
        (["-n", "2"], {}, "ratio = nan", "nan"),
    ],
    ids=["cli-inf", "cli-minus-infinity", "cli-overflow", "cli-nan-workers", "env-nan", "table-inf",
         "table-nan-workers"],
)
def test_non_finite_floats_reach_the_plugin_as_floats(acme, args, env, table, expected):
    (acme.root / "pyproject.toml").write_text(
        f'[tool.quorvel]\nplugins = ["acmeplug"]\n\n[tool.quorvel.plugin_settings.acmeplug]\n{table}\n')
    result = acme.quorvel("run", "-E", "name(test_pass)", *args, **env)
    assert result.returncode == 0, result.stderr
    activations = acme.heard("activate")
    # The host, and with -n the worker, get the value as float(text) reads it.
    assert len(activations) >= 2 if "-n" in args else len(activations) == 1
    assert {repr(a["settings"]["ratio"]) for a in activations} == {expected}
    if not table:
        assert repr(activations[0]["cli_values"]["ratio"]) == expected


@pytest.mark.parametrize("args", [["run"], ["run", "-n", "2"], ["query", "tests"]], ids=["serial", "workers", "query"])
def test_a_setting_that_is_not_utf8_is_a_usage_error_before_any_plugin_loads(acme, args):
    # The environment may hold any bytes; the value is named by its key, never shown.
    result = acme.quorvel(*args, ACME_TOKEN="s3cret\udcff")
    assert (result.returncode, result.stdout) == (4, ""), result.stderr
    assert result.stderr == "error: plugin setting 'acmeplug.token' holds text that is not valid UTF-8\n"
    assert acme.heard("activate") == []


def test_cli_prefix_renames_the_options(acme):
    (acme.root / "pyproject.toml").write_text(
        '[tool.quorvel]\nplugins = ["acmeplug"]\n\n[tool.quorvel.plugin_settings.acmeplug]\ncli_prefix = "alt"\n')
    renamed = acme.quorvel("run", PASS, "--alt-level", "3")
    assert renamed.returncode == 0, renamed.stderr
    assert acme.heard("activate")[0]["cli_values"] == {"level": 3}
    old = acme.quorvel("run", PASS, "--acme-level", "3")
    assert old.returncode == 4
    assert "unexpected argument '--acme-level' found" in old.stderr


@pytest.mark.parametrize(
    ("spoil", "why"),
    [
        (b"# caf\xe9\n", "the file is not valid UTF-8"),
        (b"z = " + b"[" * 300 + b"]" * 300 + b"\n", "at most 256 are read"),
        (b"z = [\n", "parse failed"),
    ],
)
def test_a_plugin_option_refused_because_the_table_is_unreadable_says_why(acme, spoil, why):
    with open(acme.root / "pyproject.toml", "ab") as f:
        f.write(spoil)
    result = acme.quorvel("run", PASS, "--acme-level", "3")
    assert (result.returncode, result.stdout) == (4, "")
    # The refusal alone would hide that the plugins were never read.
    warning, refusal = result.stderr.split("error: ", 1)
    assert "pyproject.toml parse failed" in warning and why in warning, result.stderr
    assert refusal.startswith("unexpected argument '--acme-level' found")
    # Help stays as it is.
    helped = acme.quorvel("run", "--help")
    assert (helped.returncode, helped.stderr) == (0, "")


@pytest.mark.parametrize(
    ("args", "first_line"),
    [
        (["--help"], "A fast Python test runner"),
        (["-h"], "A fast Python test runner"),
        (["run", "--help"], "Run tests (default when no subcommand is given)"),
        # An option of the plugin beside the help request changes nothing.
        (["run", "--help", "--acme-fast"], "Run tests (default when no subcommand is given)"),
        (["debug", "--acme-level", "3", "--help"], "Interactive debugger session"),
        (["query", "--acme-fast", "-h"], "Query tests, fixtures, marks, or plugins"),
        (["help", "query"], "Query tests, fixtures, marks, or plugins"),
    ],
)
def test_help_lists_plugin_options_without_values(acme, args, first_line):
    result = acme.quorvel(*args, ACME_TOKEN="s3cret")
    assert (result.returncode, result.stderr) == (0, ""), args
    assert result.stdout.startswith(first_line + "\n")
    assert "  -L, --acme-level <acme.level>  How much acme does\n" in result.stdout
    assert "      --acme-fast                Skip the slow parts\n" in result.stdout
    assert "API token [env: ACME_TOKEN=]\n" in result.stdout
    assert "s3cret" not in result.stdout
    # The layout closes a help that lists plugin options with a blank line, on every command.
    assert result.stdout.endswith("\n\n") and not result.stdout.endswith("\n\n\n"), result.stdout[-200:]


@pytest.mark.parametrize(
    ("args", "usage"),
    [
        (["env", "--acme-fast"], "quorvel env"),
        (["--acme-fast", "env"], "quorvel env"),
        (["completions", "bash", "--acme-fast"], "quorvel completions <SHELL>"),
        (["inspect", "-L", "3"], "quorvel inspect [OPTIONS] [NAME]"),
        (["inspect", "--acme-level=3"], "quorvel inspect [OPTIONS] [NAME]"),
    ],
)
def test_plugin_options_are_refused_by_commands_that_do_not_take_them(acme, args, usage):
    result = acme.quorvel(*args)
    assert (result.returncode, result.stdout) == (4, "")
    given = next(a for a in args if a.startswith("-"))
    assert result.stderr.startswith(f"error: unexpected argument '{given}' found\n\nUsage: {usage}"), result.stderr
    # The help of those commands does not offer them either.
    helped = acme.quorvel(args[0] if args[0] != "--acme-fast" else "env", "--help")
    assert helped.returncode == 0 and "acme" not in helped.stdout


@pytest.mark.parametrize("args", [["--version"], ["--version", "--acme-fast"], ["--acme-fast", "-V"],
                                  ["--acme-level", "3", "--version"]])
def test_version_beside_plugin_options(acme, args):
    result = acme.quorvel(*args)
    assert (result.returncode, result.stdout, result.stderr) == (0, "quorvel 4.0.0\n", "")


def test_unknown_options_stay_errors(acme):
    result = acme.quorvel("run", "--acme-level", "1", "--acme-bogus")
    assert result.returncode == 4
    assert result.stderr.startswith("error: unexpected argument '--acme-bogus' found\n")
    late = acme.quorvel("run", "--acme-fast", "--version")
    assert late.returncode == 4
    assert late.stderr.startswith("error: unexpected argument '--version' found\n\nUsage: quorvel run")


def test_a_bare_run_that_begins_with_a_path_takes_plugin_options(acme):
    result = acme.quorvel("tests/", "--acme-level", "5", "-x")
    assert result.returncode == 2, result.stderr  # the sample's failing test stops the run
    assert acme.heard("activate")[0]["cli_values"] == {"level": 5}


def test_options_work_from_a_subdirectory(acme):
    result = acme.quorvel("run", "--acme-level", "5", cwd=acme.root / "tests")
    assert result.returncode == 1, result.stderr  # the sample's failing test
    assert acme.heard("activate")[0]["cli_values"] == {"level": 5}


def _plugin(root, module, prefix, fields):
    body = "\n".join(f"    {f}" for f in fields)
    (root / f"{module}.py").write_text(textwrap.dedent(f"""\
        import dataclasses
        from quorvel.plugin import Cli, CliExtension, option

        @dataclasses.dataclass
        class Config:
        {body}

        quorvel_cli_extension = CliExtension(prefix={prefix!r}, config_type=Config)
    """))


@pytest.mark.parametrize(
    ("plugins", "message"),
    [
        ({"p_one": ("same", ["a: int = option(Cli(help='a'), default=0)"]),
          "p_two": ("same", ["b: int = option(Cli(help='b'), default=0)"])},
         "plugin CLI prefix conflict: plugins '{}' and '{}' both use prefix 'same'"),
        ({"p_one": ("acme", ["loud: bool = option(Cli(help='loud', short='v'), default=False)"])},
         "plugin CLI option conflict: '-v' (--acme-loud) of plugin 'p_one' is also the built-in option "
         "'-v' of 'quorvel run'"),
        ({"p_one": ("cov", ["report: str = option(Cli(help='r'), default='')"])},
         "plugin CLI option conflict: '--cov-report' of plugin 'p_one' is also the built-in option "
         "'--cov-report' of 'quorvel run'"),
        ({"p_one": ("a-b", ["c: int = option(Cli(help='c'), default=0)"]),
          "p_two": ("a", ["b_c: int = option(Cli(help='bc'), default=0)"])},
         "plugin CLI option conflict: '--a-b-c' of plugin '{}' is also '--a-b-c' of plugin '{}'"),
    ],
    ids=["prefix", "short-v", "cov-report", "between-plugins"],
)
def test_declarations_that_cannot_work_are_usage_errors(tmp_path, plugins, message):
    for module, (prefix, fields) in plugins.items():
        _plugin(tmp_path, module, prefix, fields)
    table = f"plugins = {json.dumps(list(plugins))}\n"
    write_project(tmp_path, {"tests/test_x.py": "def test_x():\n    assert True, 'runs'\n"}, table)
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    names = list(plugins)
    # Which of two plugins is met first depends on the order discovery keeps them in.
    expected = {f"error: {message.format(*names)}\n", f"error: {message.format(*reversed(names))}\n"}
    for args in (["run"], ["run", "--help"], ["run", "--a-b-c", "1"]):
        result = subprocess.run([sys.executable, "-m", "quorvel", *args], cwd=tmp_path, env=env,
                                capture_output=True, text=True, timeout=120)
        assert (result.returncode, result.stdout) == (4, ""), args
        assert result.stderr in expected, args


OWN_SOURCES = """\
import dataclasses
import json
import os

from quorvel.plugin import Both, Cli, CliExtension, option


class Conf:  # of the plugin's own, with nothing to read
    pass


{classes}


@dataclasses.dataclass
class Config:
    level: int = option({source}, default=1)
    color: str = option(Conf(), default="red")


quorvel_cli_extension = CliExtension(prefix="own", config_type=Config)


def quorvel_activate(settings, cli_values):
    with open(os.environ["OWN_EVENTS"], "a") as f:
        f.write(json.dumps(cli_values) + "\\n")
"""


@pytest.mark.parametrize(
    ("classes", "source", "env_read"),
    [
        ("class Flag(Cli):\n    pass", 'Flag(help="How far", short="L")', False),
        # Named Cli: its env is never read, however it would answer.
        ("class Cli:\n    help = 'How far'\n    short = 'L'\n\n    @property\n    def env(self):\n"
         "        raise RuntimeError('env was read')", "Cli()", False),
        ("class Both:\n    help = 'How far'\n    short = 'L'\n    env = 'OWN_LEVEL'", "Both()", True),
        # A subclass of Both under another name is read as any other source: no environment.
        ("class Env(Both):\n    pass", 'Env(help="How far", short="L", env="OWN_LEVEL")', False),
        # An extension of the plugin's own: any object with a prefix and a config_type.
        ("class CliExtension:\n    def __init__(self, prefix, config_type):\n"
         "        self.prefix, self.config_type = prefix, config_type", 'Cli(help="How far", short="L")', False),
    ],
    ids=["cli-subclass", "own-cli", "own-both", "both-subclass", "own-extension"],
)
def test_sources_are_read_by_their_class_name(tmp_path, classes, source, env_read):
    (tmp_path / "p_own.py").write_text(OWN_SOURCES.format(classes=classes, source=source))
    write_project(tmp_path, {"tests/test_x.py": "def test_x():\n    assert True, 'runs'\n"}, 'plugins = ["p_own"]\n')
    events = tmp_path / "events.txt"

    def quorvel(*args, **env):
        events.unlink(missing_ok=True)
        result = subprocess.run([sys.executable, "-m", "quorvel", *args], cwd=tmp_path, capture_output=True,
                                text=True, timeout=120,
                                env=dict(os.environ, PYTHONPATH=str(tmp_path), OWN_EVENTS=str(events), **env))
        assert result.returncode == 0, (args, result.stderr)
        return result

    assert "  -L, --own-level <own.level>  How far" in quorvel("run", "--help").stdout
    assert ("[env: OWN_LEVEL=]" in quorvel("run", "--help").stdout) is env_read
    quorvel("run", "-L", "3", OWN_LEVEL="9")
    assert json.loads(events.read_text()) == {"level": 3}
    quorvel("run", OWN_LEVEL="9")
    assert json.loads(events.read_text()) == ({"level": 9} if env_read else {})


@pytest.mark.parametrize("where", ["settings", "declaration"])
def test_a_prefix_that_begins_with_a_hyphen_is_refused(acme, where):
    if where == "settings":
        (acme.root / "pyproject.toml").write_text(
            '[tool.quorvel]\nplugins = ["acmeplug"]\n\n[tool.quorvel.plugin_settings.acmeplug]\ncli_prefix = "-"\n')
    else:
        (acme.site / "minus.py").write_text(textwrap.dedent("""\
            import dataclasses
            from quorvel.plugin import Cli, CliExtension, option

            @dataclasses.dataclass
            class Config:
                level: int = option(Cli(help="How much"), default=1)

            quorvel_cli_extension = CliExtension(prefix="-", config_type=Config)
        """))
        (acme.root / "pyproject.toml").write_text('[tool.quorvel]\nplugins = ["minus"]\n')
    plugin = "acmeplug" if where == "settings" else "minus"
    # The flag the help would have shown, the one the parser would have taken, and none.
    for args in (["run", "--help"], ["run", PASS, "--level", "3"], ["run", PASS, "----level", "3"], ["run", PASS]):
        result = acme.quorvel(*args)
        assert (result.returncode, result.stdout) == (4, ""), (args, result.stdout)
        assert result.stderr.startswith(
            f"error: plugin CLI option '----level' of plugin '{plugin}' is not a valid option name: its prefix '-' "
            "must begin with an ASCII letter or digit"), (args, result.stderr)


@pytest.mark.parametrize(
    ("declaration", "message"),
    [
        ('quorvel_cli_extension = {"prefix": "bad"}',
         "quorvel_cli_extension, a value of type dict, has no attribute prefix"),
        ("quorvel_cli_extension = CliExtension(prefix=5, config_type=Config)",
         "quorvel_cli_extension.prefix must be a str, got a value of type int"),
        ('quorvel_cli_extension = CliExtension(prefix="bad", config_type=dict)',
         "config_type must be a dataclass, got the class dict"),
        ('quorvel_cli_extension = CliExtension(prefix="bad", config_type=Config())',
         "config_type must be a dataclass, got a value of type Config"),
        ('Config.__dataclass_fields__["level"].metadata = {"source": "cli"}\n'
         'quorvel_cli_extension = CliExtension(prefix="bad", config_type=Config)',
         "field 'level': its source, a value of type str, has no attribute help"),
        ('Config.__dataclass_fields__["level"].metadata = {"source": Cli(help=3)}\n'
         'quorvel_cli_extension = CliExtension(prefix="bad", config_type=Config)',
         "field 'level': help must be a str, got a value of type int"),
        ('Config.__dataclass_fields__["level"].metadata = {"source": Both(help="h", env=["BAD"])}\n'
         'quorvel_cli_extension = CliExtension(prefix="bad", config_type=Config)',
         "field 'level': env must be a str, got a value of type list"),
        ('Config.__annotations__["level"] = "Missing"\n'
         'quorvel_cli_extension = CliExtension(prefix="bad", config_type=Config)',
         "the field types of config_type Config cannot be read: NameError: name 'Missing' is not defined"),
    ],
    ids=["not-an-extension", "prefix", "not-a-dataclass", "dataclass-instance", "source", "help", "env",
         "annotation"],
)
def test_malformed_declarations_are_named_before_any_test_runs(tmp_path, declaration, message):
    (tmp_path / "p_bad.py").write_text(textwrap.dedent("""\
        import dataclasses

        from quorvel.plugin import Both, Cli, CliExtension, option


        @dataclasses.dataclass
        class Config:
            level: int = option(Cli(help="level"), default=1)


        """) + declaration + "\n")
    write_project(tmp_path, {"tests/test_x.py": "import pathlib\n\n\ndef test_x():\n"
                                                "    pathlib.Path('ran').touch()\n"}, 'plugins = ["p_bad"]\n')
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    # Without plugin options the parse succeeds; with one, it fails first and the plugins are asked.
    for args in (["run"], ["run", "--bad-level", "2"], ["run", "-n", "2"]):
        result = subprocess.run([sys.executable, "-m", "quorvel", *args], cwd=tmp_path, env=env,
                                capture_output=True, text=True, timeout=120)
        assert (result.returncode, result.stdout) == (4, ""), (args, result.stderr)
        assert result.stderr == f"error: plugin 'p_bad': {message}\n", args
        assert not (tmp_path / "ran").exists()


@pytest.mark.parametrize("mode", ["--serial", "-n2"])
def test_option_values_never_reach_output_or_logs(acme, mode):
    for args, env, cli_values in (
        (["--acme-name", "n4me-secret"], {}, {"name": "n4me-secret"}),
        ([], {"ACME_TOKEN": "t0ken-secret"}, {"token": "t0ken-secret"}),
    ):
        result = acme.quorvel("run", mode, "--retries", "1", *args, QUORVEL_LOG="trace", **env)
        assert result.returncode == 1
        for secret in ("n4me-secret", "t0ken-secret"):
            assert secret not in result.stdout + result.stderr
        assert acme.heard("activate")[0]["cli_values"] == cli_values


@pytest.mark.parametrize("mode", ["--serial", "-n2"])
def test_reporter_hears_every_result_in_the_host_only(acme, mode):
    result = acme.quorvel("run", mode, "--retries", "1")
    assert result.returncode == 1, result.stderr
    assert len(acme.heard("reporter")) == 1  # workers never build reporters
    completed = [(e["item"], e["outcome"]) for e in acme.heard("completed")]
    assert sorted(completed) == sorted([
        ("test_pass", "passed"), ("test_fail", "failed"), ("test_skip", "skipped"),
        ("test_flaky", "failed"), ("test_flaky", "flaky"),
    ])
    assert completed.index(("test_flaky", "failed")) < completed.index(("test_flaky", "flaky"))
    assert {e["item"] for e in acme.heard("started")} == {"test_pass", "test_fail", "test_skip", "test_flaky"}
    assert acme.heard("finish") == [{"collect_errors": 0, "interrupted": False}]
    assert len(acme.heard("audit")) >= 3  # the plugin's autouse fixture ran for every test that ran


def test_raising_reporter_warns_and_keeps_the_exit_code(acme):
    result = acme.quorvel("run", ACME_RAISE="completed")
    assert result.returncode == 1
    warnings = [line for line in result.stderr.splitlines() if "Plugin reporter test_completed error" in line]
    assert len(warnings) == 4
    assert any("RuntimeError: acme cannot take test_pass" in line for line in warnings)
    assert acme.heard("finish") == [{"collect_errors": 0, "interrupted": False}]


def test_reporter_that_cannot_be_made_is_left_out_with_a_warning(acme):
    result = acme.quorvel("run", ACME_RAISE="factory")
    assert result.returncode == 1
    assert "plugin reporters unavailable; reporting without them" in result.stderr
    assert "RuntimeError: acme has no reporter today" in result.stderr
    assert acme.heard("finish") == []


def test_reporter_factory_returning_none_warns_once(acme):
    result = acme.quorvel("run", ACME_RAISE="none")
    assert result.returncode == 1
    warnings = [line for line in result.stderr.splitlines() if "acmeplug" in line or "Plugin reporter" in line]
    assert len(warnings) == 1, result.stderr
    assert "plugin acmeplug: quorvel_reporter returned None" in warnings[0]


def test_ctrl_c_in_a_reporters_test_started_runs_no_test(acme):
    result = acme.quorvel("run", "--serial", ACME_RAISE="interrupt-started")
    assert result.returncode == 2, result.stderr
    assert acme.heard("audit") == [] and acme.heard("completed") == []
    assert acme.heard("finish") == [{"collect_errors": 0, "interrupted": True}]


@pytest.mark.parametrize("mode", ["--serial", "-n2"])
@pytest.mark.parametrize("when", ["failed", "flaky"])
def test_ctrl_c_in_a_reporter_stops_the_run(acme, mode, when):
    result = acme.quorvel("run", mode, "--retries", "1", ACME_RAISE=f"interrupt-{when}")
    assert result.returncode == 2, result.stderr
    assert acme.heard("finish") == [{"collect_errors": 0, "interrupted": True}]
    if when == "failed":
        # Stopped at the first failure: no retry happens.
        assert ("test_flaky", "flaky") not in [(e["item"], e["outcome"]) for e in acme.heard("completed")]


@pytest.mark.timing
@pytest.mark.parametrize("stuck", [
    # Past its limit with the alarm blocked, sleeping: the interpreter lock is free, so the plugin
    # hears the timeout and the end of the run.
    "time.sleep(300)",
    # Holding the interpreter lock in C: the plugin sits the report out, and the run still ends
    # with its summary rather than a crash.
    "ctypes.PyDLL(None).sleep(300)",
], ids=["lock-free", "lock-held"])
def test_a_run_the_guard_ends_reports_to_plugins_only_under_the_interpreter_lock(acme, stuck):
    (acme.root / "tests" / "test_stuck.py").write_text(
        "import ctypes\nimport signal\nimport time\n\n\ndef test_stuck():\n"
        f"    signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGALRM}})\n    {stuck}\n")
    result = acme.quorvel("run", "--serial", "--timeout", "1", "tests/test_stuck.py")
    assert result.returncode == 2, result.stdout + result.stderr
    assert "did not stop within 30s more" in result.stdout, result.stdout + result.stderr
    heard = (acme.heard("completed"), acme.heard("finish"))
    if stuck.startswith("time"):
        assert heard == ([{"item": "test_stuck", "outcome": "timeout"}], [{"collect_errors": 0, "interrupted": True}])
    else:
        assert heard == ([], [])

