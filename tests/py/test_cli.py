"""The command line end to end: each subcommand through `python -m quorvel`."""

import shutil
import subprocess
import sys

import pytest



def quorvel(*args, cwd, prelude=None):
    if prelude is None:
        cmd = [sys.executable, "-m", "quorvel", *args]
    else:
        code = f"{prelude}\nimport sys\nfrom quorvel import _quorvel\nsys.exit(_quorvel.run({list(args)!r}))"
        cmd = [sys.executable, "-c", code]
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)


@pytest.fixture
def project(tmp_path):
    (tmp_path / "pyproject.toml").write_text("[tool.quorvel]\n")
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "test_a.py").write_text("def test_x():\n    assert True\n")
    return tmp_path


def test_help_and_version(tmp_path):
    top = quorvel("--help", cwd=tmp_path)
    assert top.returncode == 0 and top.stderr == ""
    listed = [line.split()[0] for line in top.stdout.split("Commands:\n")[1].split("\n\n")[0].splitlines()]
    assert listed == ["run", "debug", "query", "inspect", "env", "help"]
    assert quorvel("help", "query", cwd=tmp_path).stdout.endswith("  quorvel query tests --count                Just the count\n")
    for flag in ("-V", "--version"):
        version = quorvel(flag, cwd=tmp_path)
        assert (version.returncode, version.stdout) == (0, "quorvel 4.0.0\n")
    late = quorvel("run", "-V", cwd=tmp_path)
    assert late.returncode == 4 and late.stderr.startswith("error: unexpected argument '-V' found")


def test_unknown_option_is_reported_as_typed(tmp_path):
    result = quorvel("--bogus", cwd=tmp_path)
    assert result.returncode == 4
    assert result.stdout == ""
    assert result.stderr.startswith("error: unexpected argument '--bogus' found\n")
    assert "Usage: quorvel [OPTIONS] [COMMAND]" in result.stderr


@pytest.mark.parametrize(
    "args, first_line, usage",
    [
        (["bogus"], "unrecognized subcommand 'bogus'", "quorvel [OPTIONS] [COMMAND]"),
        (["qurey", "tests"], "unrecognized subcommand 'qurey' (did you mean 'query'?)", "quorvel [OPTIONS] [COMMAND]"),
        (["completions"], "the following required arguments were not provided:\n  <SHELL>", "quorvel completions <SHELL>"),
        (["debug", "--cov"], "unexpected argument '--cov' found", "quorvel debug [OPTIONS]"),
        (["run", "--no-use-gitignore"], "unexpected argument '--no-use-gitignore' found", "quorvel run [OPTIONS]"),
        (["run", "--maxfial", "2"], "unexpected argument '--maxfial' found (did you mean '--maxfail'?)",
         "quorvel run [OPTIONS]"),
    ],
    ids=["unknown-word", "near-miss", "missing-shell", "debug-option", "top-level-flag-late", "run-option"],
)
def test_the_retry_as_run_never_hides_what_was_wrong(project, args, first_line, usage):
    # Retried with "run" inserted, each would take its first word for a path and answer "no such path".
    result = quorvel(*args, cwd=project)
    assert (result.returncode, result.stdout) == (4, ""), result.stderr
    assert result.stderr.startswith(f"error: {first_line}\n\nUsage: {usage}"), result.stderr


def test_the_retry_as_run_still_takes_paths_and_options(project):
    (project / "bogus").mkdir()
    (project / "bogus" / "test_b.py").write_text("def test_b():\n    pass\n")
    for args in (["tests/", "-x"], ["-x", "tests"], ["bogus"], ["tests/test_a.py::test_x"]):
        result = quorvel(*args, cwd=project)
        assert (result.returncode, result.stderr) == (0, ""), args
        assert "1 passed" in result.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        (["run", "-x", "--maxfail", "0"], "-x and --maxfail both control when to stop after failures. Use one or the other."),
        (["--schedule", "random", "--serial"], "--schedule controls parallel worker ordering, which has no effect with --serial."),
        (["--show-locals", "--tb=line"], "--show-locals requires --tb=detail."),
        (["--show-internals", "--tb=no"], "--show-internals requires --tb=detail."),
        (["--cov-report=xml"], "--cov-report requires --cov."),
        (["-v", "--verbose=full"], "use -v/-vv or --verbose=LEVEL, not both."),
    ],
)
def test_run_option_conflicts(project, args, message):
    result = quorvel(*args, cwd=project)
    assert (result.returncode, result.stdout, result.stderr) == (4, "", f"error: {message}\n")


def test_run_reaches_the_pipeline(project):
    # A bare invocation is `run`.
    for args in ([], ["tests", "-x"], ["run", "tests/test_a.py::test_x"]):
        result = quorvel(*args, cwd=project)
        assert (result.returncode, result.stderr) == (0, "")
        assert "1 passed" in result.stdout
    coverage = quorvel("run", "--cov", cwd=project)
    assert (coverage.returncode, coverage.stderr) == (0, "")
    assert "TOTAL" in coverage.stdout


@pytest.mark.parametrize("args, listed", [([], False), (["--tips"], True), (["-v"], True)])
def test_tips_flag_reaches_the_summary(project, args, listed):
    # A passing assertion without a message: the summary counts it, and lists it when asked to.
    (project / "tests" / "test_a.py").write_text("def test_x():\n    assert 1 == 1\n")
    result = quorvel("run", *args, cwd=project)
    assert result.returncode == 0, result.stderr
    assert "1 assertions without messages" in result.stdout
    assert ("test_a.py:2" in result.stdout.split("assertions without messages")[1]) == listed


def test_arguments_that_are_not_utf8_are_a_usage_error(project):
    result = subprocess.run(
        [sys.executable.encode(), b"-m", b"quorvel", b"run", b"tests/\xff.py"], cwd=project, capture_output=True
    )
    assert result.returncode == 4
    assert result.stderr.startswith(b"error: invalid UTF-8 was detected in one or more arguments\n")


@pytest.mark.parametrize("text", [b"[tool.quorvel\n", b"[tool.quorvel]\ntimeout = 3\n# caf\xe9\n"],
                         ids=["syntax", "not-utf8"])
def test_invalid_toml_runs_with_defaults_and_warns(tmp_path, text):
    (tmp_path / "pyproject.toml").write_bytes(text)
    result = quorvel("run", cwd=tmp_path)
    assert result.returncode == 0
    (warning,) = result.stderr.splitlines()
    assert "pyproject.toml parse failed \u2014 running with default quorvel config" in warning


DEEP = 60_000


@pytest.mark.parametrize(
    "document",
    [
        "[tool.other]\n" + ".".join(["a"] * DEEP) + " = 1\n",
        "[" + ".".join(["a"] * DEEP) + "]\nx = 1\n",
        "[[" + ".".join(["a"] * (DEEP // 2)) + "]]\n" + ".".join(['"b.c"'] * (DEEP // 2)) + " = 1\n",
        "[tool.other]\nx = " + ("{" + ".".join(["a"] * 300) + " = ") * 200 + "1" + "}" * 200 + "\n",
    ],
    ids=["dotted-key", "header", "header-and-key", "inline-tables"],
)
def test_keys_nested_too_deep_run_with_defaults_and_warn(project, document):
    # Each is valid TOML that the TOML reader would build, walk and free by recursion.
    (project / "pyproject.toml").write_text('[tool.quorvel]\nplugins = ["gone"]\n' + document)
    (project / "tests" / "test_a.py").write_text("def test_x():\n    assert False\n")
    for args in (["run"], ["run", "-n", "2"], ["query", "tests"]):
        result = quorvel(*args, cwd=project)
        assert result.returncode == (0 if args[0] == "query" else 1), result.stderr
        (warning,) = result.stderr.splitlines()
        assert "pyproject.toml parse failed \u2014 running with default quorvel config" in warning
        assert "at most 256 are read" in warning
        assert "test_x" in result.stdout


def test_run_refuses_missing_paths(project):
    result = quorvel("run", "tests", "gone.py", "gone.py::test_x", cwd=project)
    assert result.returncode == 4
    assert result.stderr == (
        "error: no such path\n  gone.py\n\n"
        "A path that does not exist is a usage error, not an empty run.\n"
        "Nothing ran. See docs/user/reference/exit-codes.md.\n"
    )


def test_debug(project):
    conflict = quorvel("debug", "-vv", "--verbose", cwd=project)
    assert (conflict.returncode, conflict.stderr) == (4, "error: use -v/-vv or --verbose=LEVEL, not both.\n")
    started = quorvel("debug", "tests", cwd=project)
    assert (started.returncode, started.stderr) == (0, "")
    assert "1 passed" in started.stdout


def test_query(project):
    missing = quorvel("query", "tests", "nowhere", cwd=project)
    assert missing.returncode == 4 and missing.stderr.startswith("error: no such path\n  nowhere\n")
    started = quorvel("query", "tests", "tests", cwd=project)
    assert (started.returncode, started.stderr) == (0, "")
    assert started.stdout == f"{(project / 'tests' / 'test_a.py').resolve()}::test_x\n"
    help_text = quorvel("query", "-h", cwd=project).stdout
    assert help_text.endswith("  quorvel query tests --count                Just the count\n")


def test_fixtures_warns_after_the_path_check(project):
    missing = quorvel("fixtures", "nowhere", cwd=project)
    assert missing.returncode == 4 and "deprecated" not in missing.stderr
    started = quorvel("fixtures", cwd=project)
    assert started.returncode == 0
    assert started.stderr == (
        "Warning: 'quorvel fixtures' is deprecated and will be removed in a future release. "
        "Use 'quorvel query fixtures' instead.\n"
    )
    assert started.stdout == "tmp_path\n"


def test_inspect(project):
    # Through a pipe there is no terminal to take over: refused, the terminal untouched.
    result = quorvel("inspect", cwd=project)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.startswith("error: quorvel inspect needs an interactive terminal")


def test_env(tmp_path):
    result = quorvel("env", cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == ""
    lines = result.stdout.split("\n")
    assert lines[0] == "quorvel: 4.0.0 (git: unknown)"
    v = sys.version_info
    assert lines[1] == f"python: {v.major}.{v.minor}.{v.micro}"
    name, _, version = lines[2].partition(": ")
    assert name in ("g++", "clang++") and version[0].isdigit()
    assert lines[3].startswith("os: ") and lines[4] == ""


SHELL_CHECKS = {
    "bash": ["bash", "-n"],
    "zsh": ["zsh", "-n"],
    "fish": ["fish", "--no-execute"],
    "elvish": ["elvish", "-compileonly"],
}


@pytest.mark.parametrize("shell", ["bash", "elvish", "fish", "powershell", "zsh"])
def test_completions(tmp_path, shell):
    result = quorvel("completions", shell, cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == ""
    script = result.stdout
    for word in ("run", "no-use-gitignore", "workers", "cov-report"):
        assert word in script
    check = SHELL_CHECKS.get(shell)
    if check is None or shutil.which(check[0]) is None:
        pytest.skip(f"{shell} is not installed")
    if shell == "elvish":
        # The editor's namespace exists only in an interactive shell; stand in for it.
        script = "var completers = [&]\n" + script.replace(
            "edit:completion:arg-completer", "completers"
        ).replace("edit:complex-candidate", "put")
    path = tmp_path / f"quorvel.{shell}"
    path.write_text(script)
    checked = subprocess.run([*check, str(path)], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr


def test_bad_table_ends_the_process_after_flushing_python_streams(tmp_path):
    (tmp_path / "pyproject.toml").write_text("[tool.quorvel]\nworkers = 0\n")
    result = quorvel("run", cwd=tmp_path, prelude="print('buffered before the run', end='')")
    assert result.returncode == 4
    assert result.stdout == "buffered before the run"
    path = tmp_path.resolve() / "pyproject.toml"
    assert result.stderr.startswith(f"error: {path}: worker count must be at least 1 for key `workers`")
    assert result.stderr.count("\n") == 1


def test_legacy_key_is_refused(tmp_path):
    (tmp_path / "pyproject.toml").write_text("[tool.quorvel]\ndoctest_modules = true\n")
    result = quorvel("query", "tests", cwd=tmp_path)
    path = tmp_path.resolve() / "pyproject.toml"
    assert result.returncode == 4
    assert result.stderr == (
        f"error: {path}: `tool.quorvel.doctest_modules` is no longer supported; "
        "move settings under [tool.quorvel.doctest] instead\n"
    )


@pytest.mark.parametrize(
    "words, expected",
    [
        (["quorvel", "ru"], ["run"]),
        (["quorvel", "run", "--sch"], ["--schedule"]),
        (["quorvel", "run", "--schedule", ""], ["longest-first", "failed-first", "random"]),
        (["quorvel", "tests/", "--tb", "l"], ["line"]),
        (["quorvel", "query", "fi"], ["fixtures"]),
    ],
)
def test_bash_completion_offers_words(tmp_path, words, expected):
    script = quorvel("completions", "bash", cwd=tmp_path).stdout
    (tmp_path / "c.bash").write_text(script)
    quoted = " ".join(f"'{w}'" for w in words)
    driver = (
        f"source {tmp_path / 'c.bash'}\n"
        f"COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}\n"
        "_quorvel\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n"
    )
    result = subprocess.run(["bash", "-c", driver], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == expected
