"""`quorvel query` end to end on a sample project: listings, counts, JSON lines, detail cards,
expression errors and the fixture tree, into a pipe and on a terminal."""

import json
import os
import pty
import subprocess
import sys

import pytest

from run_support import Project, quorvel, write_project

WARNING = (
    "Warning: 'quorvel fixtures' is deprecated and will be removed in a future release. "
    "Use 'quorvel query fixtures' instead.\n"
)
RULE = "\u2500\u2500\u2500"


def quorvel_on_terminal(root, *args):
    """Runs with standard output on a pseudo-terminal; (exit code, stdout, stderr)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "quorvel", *args], cwd=root, stdin=subprocess.DEVNULL,
                            stdout=slave, stderr=subprocess.PIPE, env=dict(os.environ, TERM="xterm"))
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's other side closed
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    _, err = proc.communicate(timeout=60)
    return proc.returncode, out.decode().replace("\r\n", "\n"), err.decode()


@pytest.fixture
def sample(tmp_path):
    return Project("query_sample", tmp_path).root.resolve()


def stderr_of(root, resource):
    """What a query prints on standard error: the sample's test module that does not even parse is
    imported to list its tests, as `run` would, and named."""
    if resource != "tests":
        return ""
    return (f"warning: could not import {root}/tests/test_broken.py: "
            "SyntaxError: invalid syntax (test_broken.py, line 1)\n")


def sample_test_names(root):
    api = f"{root}/tests/test_api.py"
    return [f"{api}::test_add_cases", f"{api}::test_add", f"{api}::test_param", f"{api}::TestUsers::test_create",
            f"{api}::TestUsers::test_delete"]


LISTED = {
    "tests": sample_test_names,
    "fixtures": lambda root: ["tmp_path", "db", "audit", "clock"],
    "marks": lambda root: ["db", "slow", "unused"],
    "plugins": lambda root: ["local_plugin"],
}


@pytest.mark.parametrize("resource", LISTED)
def test_each_resource_is_listed_plainly_into_a_pipe_and_with_a_footer_on_a_terminal(sample, resource):
    names = LISTED[resource](sample)
    piped = quorvel("query", resource, cwd=sample)
    expected_err = stderr_of(sample, resource)
    assert (piped.returncode, piped.stderr, piped.stdout) == (0, expected_err, "".join(f"{n}\n" for n in names))
    code, out, err = quorvel_on_terminal(sample, "query", resource)
    footer = "1 result" if len(names) == 1 else f"{len(names)} results"
    assert (code, err, out) == (0, expected_err, "".join(f"{n}\n" for n in names) + f"\n{footer}\n")


@pytest.mark.parametrize(
    "args, out",
    [
        (["tests"], "5 tests\n"),
        (["tests", "-E", "mark(slow)"], "1 tests\n"),  # never singular
        (["tests", "-E", "name(zzz)"], "0 tests\n"),
        (["tests", "-E", "uses(=db) & !mark(slow)"], "1 tests\n"),
        (["fixtures", "-E", "autouse() & async()"], "1 fixtures\n"),
        (["fixtures", "-E", "shared()"], "1 fixtures\n"),
        (["marks", "-E", "used_in(test_api)"], "2 marks\n"),
        (["plugins", "-E", "protocol(activate)"], "1 plugins\n"),
    ],
)
def test_count(sample, args, out):
    result = quorvel("query", *args, "--count", cwd=sample)
    assert (result.returncode, result.stderr, result.stdout) == (0, stderr_of(sample, args[0]), out)


def test_json_lines_hold_every_field_as_text_with_sorted_keys(sample):
    def lines(*args):
        result = quorvel("query", *args, "--jsonl", cwd=sample)
        assert result.returncode == 0, result.stderr
        records = [json.loads(line, object_pairs_hook=lambda pairs: pairs) for line in result.stdout.splitlines()]
        for pairs in records:
            keys = [k for k, _ in pairs]
            assert keys == sorted(keys) and all(isinstance(v, str) for _, v in pairs)
        return [dict(pairs) for pairs in records]

    api = f"{sample}/tests/test_api.py"
    tests = lines("tests")
    assert tests[1] == {"async": "false", "lineno": "10", "mark": "slow", "name": f"{api}::test_add", "source": api}
    assert tests[3]["async"] == "true" and tests[2]["mark"] == "db"
    # With the session started, each test says which fixtures it uses; parametrised cases share theirs.
    used = {t["name"].rsplit("::", 1)[1]: set(t["uses"].split(",")) for t in lines("tests", "-E", "uses()")}
    assert used == {"test_add_cases": {"audit"}, "test_add": {"db", "audit"}, "test_param": {"db", "audit"},
                    "test_create": {"clock", "audit"}, "test_delete": {"audit"}}
    fixtures = {f["name"]: f for f in lines("fixtures")}
    assert fixtures["db"]["source"] == f"{sample}/tests/conftest.py"
    assert (fixtures["db"]["shared"], fixtures["db"]["description"]) == ("true", "Connection to the test database.")
    assert (fixtures["audit"]["autouse"], fixtures["audit"]["async"]) == ("true", "true")
    assert fixtures["clock"]["source"] == f"{sample}/local_plugin/__fixtures__.py"
    assert lines("marks") == [{"name": "db", "used_in": api}, {"name": "slow", "used_in": api},
                              {"name": "unused", "used_in": ""}]
    assert lines("plugins") == [{"name": "local_plugin", "protocol": "activate"}]
    assert lines("tests", "-E", "name(zzz)") == []


def test_detail_takes_an_exact_name_before_a_longer_one_that_contains_it(sample):
    api = f"{sample}/tests/test_api.py"
    exact = quorvel("query", "tests", "--detail", f"{api}::test_add", cwd=sample)
    assert (exact.returncode, exact.stderr) == (0, stderr_of(sample, "tests"))
    assert exact.stdout == (
        f"{RULE} {api}::test_add {RULE}\n\n"
        f"  source:       {api}\n"
        "  mark:         slow\n"
        "  async:        false\n\n"
        "def test_add(db: qor.Fixture[dict]):\n"
        "    assert db == {}\n"
    )
    # Otherwise the first name containing the text; --count and --jsonl give way to --detail.
    partial = quorvel("query", "tests", "--detail", "test_add", "--count", "--jsonl", cwd=sample)
    assert partial.stdout.startswith(f"{RULE} {api}::test_add_cases {RULE}\n")
    fixture = quorvel("query", "fixtures", "--detail", "db", "--color", "always", cwd=sample)
    assert "\x1b[2mdescription:\x1b[0m  Connection to the test database.\n" in fixture.stdout
    assert "\x1b[36m\x1b[1mdef\x1b[0m db() -> dict:\n" in fixture.stdout
    missing = quorvel("query", "tests", "--detail", "nothing", cwd=sample)
    assert (missing.returncode, missing.stdout, missing.stderr) == (
        4, "", "error: no tests matching 'nothing'\n" + stderr_of(sample, "tests"))


@pytest.mark.parametrize(
    "args, message",
    [
        (["tests", "-E", ""], "empty expression"),
        (["tests", "-E", "mark(a,b)"], "parse error: unexpected character ','"),
        (["tests", "-E", "mark"], "expected '(' after predicate name 'mark'"),
        (["tests", "-E", "shared()"], "predicate 'shared' is not valid for resource 'tests'"),
        (["marks", "-E", "uses(db)"], "predicate 'uses' is not valid for resource 'marks'"),
        (["fixtures", "-E", "name(/[/)"], "invalid regex pattern '[': missing ]: ["),
    ],
)
def test_expression_errors(sample, args, message):
    result = quorvel("query", *args, cwd=sample)
    assert (result.returncode, result.stdout) == (4, "")
    assert result.stderr.endswith(f"error: {message}\n")


def test_fixture_tree_follows_the_verbosity_setting(sample):
    conftest = f"{sample}/tests/conftest.py"
    plain = quorvel("query", "fixtures", "--tree", "--fzf", "-E", "bad(", cwd=sample)
    assert (plain.returncode, plain.stderr) == (0, "")
    assert plain.stdout == (
        "<builtin>\n└── tmp_path (test)\n"
        f"{conftest}\n├── db (process)\n└── audit (test, autouse)\n"
        f"{sample}/local_plugin/__fixtures__.py\n└── clock (test)\n"
    )
    pyproject = sample / "pyproject.toml"
    pyproject.write_text(pyproject.read_text() + 'verbosity = "full"\n')
    full = quorvel("query", "fixtures", "--tree", cwd=sample)
    assert f"{conftest}\n├── db (process)  line 5\n│   Connection to the test database.\n" in full.stdout


@pytest.mark.parametrize(
    "patch, code, out, err",
    [
        ("raise ValueError('no tree today')", 1, "", "Error rendering fixture tree: ValueError: no tree today\n"),
        ("return 'error: registry is empty'", 1, "", "error: registry is empty\n"),
        ("return 'errors are drawn as a tree'", 0, "errors are drawn as a tree\n", ""),
        ("return ''", 0, "", ""),
    ],
)
def test_fixture_tree_outcomes(tmp_path, patch, code, out, err):
    write_project(tmp_path, {
        "conftest.py": "from quorvel._bridge import fixture_lister\n"
                       f"def tree(registry, **kwargs):\n    {patch}\n"
                       "fixture_lister.tree_fixtures_from_registry = tree\n",
        "test_a.py": "def test_a(): pass\n",
    })
    result = quorvel("query", "fixtures", "--tree", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (code, out, err)


def test_python_answers_of_the_wrong_shape_fail_the_query(tmp_path):
    write_project(tmp_path, {
        "conftest.py": "from quorvel._bridge import query_bridge\n"
                       "query_bridge.plugin_entries = lambda registry: 'one plugin'\n"
                       "query_bridge.fixture_entries = lambda registry: [{'name': 1}]\n",
        "test_a.py": "def test_a(): pass\n",
    })
    plugins = quorvel("query", "plugins", cwd=tmp_path)
    assert (plugins.returncode, plugins.stderr) == (4, "error: TypeError: 'str' object cannot be converted to 'Sequence'\n")
    fixtures = quorvel("query", "fixtures", cwd=tmp_path)
    assert (fixtures.returncode, fixtures.stderr) == (4, "error: TypeError: 'int' object cannot be converted to 'PyString'\n")


def test_fixtures_warns_then_lists(sample):
    result = quorvel("fixtures", cwd=sample)
    assert (result.returncode, result.stderr, result.stdout) == (0, WARNING, "tmp_path\ndb\naudit\nclock\n")


def test_listed_names_are_node_ids_for_run(sample):
    names = quorvel("query", "tests", "-E", "name(~test_add)", cwd=sample).stdout.split()
    result = quorvel("run", *names, cwd=sample)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "2 passed" in result.stdout


def test_control_characters_in_data_never_reach_a_terminal(tmp_path):
    root = tmp_path.resolve()
    write_project(root, {"d\x1bred/test_esc.py": "def test_e():\n    s = '\x1b[2J'\n",
                         "d\x1bred/conftest.py": "import quorvel as qor\n@qor.fixture\ndef f() -> int:\n    return 1\n"})
    name = f"{root}/d\x1bred/test_esc.py::test_e"
    shown = name.replace("\x1b", "\ufffd")
    piped = quorvel("query", "tests", cwd=root)
    assert piped.stdout == f"{name}\n"  # a pipe gets the bytes as they are
    assert quorvel("query", "tests", "--color", "always", cwd=root).stdout == f"{shown}\n"
    assert json.loads(quorvel("query", "tests", "--jsonl", cwd=root).stdout)["name"] == name
    code, out, _ = quorvel_on_terminal(root, "query", "tests")
    assert (code, out) == (0, f"{shown}\n\n1 result\n")
    code, out, _ = quorvel_on_terminal(root, "query", "tests", "--detail", "test_e")
    assert "\x1b[2J" not in out and "\x1bred" not in out
    assert f"'\ufffd[2J'" in out
    # The fixture tree is for people only: never raw control characters, even into a pipe.
    tree = quorvel("query", "fixtures", "--tree", cwd=root).stdout
    assert "\x1b" not in tree and f"{root}/d\ufffdred/conftest.py\n\u2514\u2500\u2500 f (test)" in tree
