"""`quorvel query` on fixtures that `run` gives tests from `__fixtures__.py` files and package
`__init__.py` files: each form of the listing shows them with their file, as it shows those of
conftest files, without importing a test module; those of test modules stay unlisted."""

import json
import os
import subprocess
import sys

import pytest

from run_support import write_project

# Importing a test module leaves a file behind: a fixture query never does.
IMPORTED = 'import pathlib\npathlib.Path(__file__).with_suffix(".imported").write_text("")\n'

FILES = {
    "tests/__fixtures__.py": (
        "import quorvel as qor\n\n\n"
        "@qor.fixture(lifetime=\"process\")\n"
        "def base() -> int:\n"
        '    """The value everything starts from."""\n'
        "    return 1\n\n\n"
        "@qor.fixture(autouse=True)\n"
        "def audit() -> None:\n"
        "    pass\n"
    ),
    "tests/conftest.py": "import quorvel as qor\n\n\n@qor.fixture\ndef conf() -> int:\n    return 2\n",
    "tests/test_a.py": IMPORTED + (
        "import quorvel as qor\n\n\n"
        "def test_a(base: qor.Fixture[int], conf: qor.Fixture[int]):\n"
        "    assert base + conf == 3\n"
    ),
    "tests/pkg/__init__.py": (
        "import quorvel as qor\n\n\n"
        "@qor.fixture(lifetime=\"package\")\n"
        "def pkg(base: qor.Fixture[int]) -> int:\n"
        "    return base + 10\n"
    ),
    "tests/pkg/test_b.py": IMPORTED + (
        "import quorvel as qor\n\n\n"
        "@qor.fixture\n"
        "def local() -> int:\n"
        "    return 0\n\n\n"
        "def test_b(pkg: qor.Fixture[int], local: qor.Fixture[int]):\n"
        "    assert pkg + local == 11\n"
    ),
    "tests/plain/test_c.py": IMPORTED + "def test_c():\n    pass\n",
}


def query(root, *args):
    return subprocess.run([sys.executable, "-m", "quorvel", *args], cwd=root, capture_output=True, text=True,
                          timeout=60)


@pytest.fixture
def project(tmp_path):
    return write_project(tmp_path, FILES)


def jsonl(root):
    return "\n".join(json.dumps({k: v for k, v in json.loads(line).items() if k in ("name", "source", "uses")})
                     for line in root)


# What each form prints, {root} standing for the project. Every form lists the fixture modules'
# fixtures with their file, and none lists the test module's own fixture `local`.
FORMS = [
    (["query", "fixtures"], "tmp_path\nconf\nbase\naudit\npkg\n"),
    (["fixtures"], "tmp_path\nconf\nbase\naudit\npkg\n"),
    (["query", "fixtures", "--count"], "5 fixtures\n"),
    (["query", "fixtures", "--tree"],
     "<builtin>\n└── tmp_path (test)\n"
     "{root}/tests/conftest.py\n└── conf (test)\n"
     "{root}/tests/__fixtures__.py\n├── base (process)\n└── audit (test, autouse)\n"
     "{root}/tests/pkg/__init__.py\n└── pkg (package) <- base\n"),
    (["query", "fixtures", "--jsonl", "-E", "!name(tmp_path)"],
     '{{"name": "conf", "source": "{root}/tests/conftest.py", "uses": ""}}\n'
     '{{"name": "base", "source": "{root}/tests/__fixtures__.py", "uses": ""}}\n'
     '{{"name": "audit", "source": "{root}/tests/__fixtures__.py", "uses": ""}}\n'
     '{{"name": "pkg", "source": "{root}/tests/pkg/__init__.py", "uses": "base"}}'),
    (["query", "fixtures", "-E", "uses(base)"], "pkg\n"),
    (["query", "fixtures", "--detail", "base"],
     "─── base ───\n\n"
     "  description:  The value everything starts from.\n"
     "  source:       {root}/tests/__fixtures__.py\n"
     "  shared:       true\n  autouse:      false\n  async:        false\n\n"
     "def base() -> int:\n"
     '    """The value everything starts from."""\n'
     "    return 1\n"),
    (["query", "fixtures", "--detail", "pkg"],
     "─── pkg ───\n\n"
     "  source:       {root}/tests/pkg/__init__.py\n"
     "  shared:       true\n  autouse:      false\n  async:        false\n\n"
     "def pkg(base: qor.Fixture[int]) -> int:\n"
     "    return base + 10\n"),
]


@pytest.mark.parametrize("args, expected", FORMS, ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_every_form_lists_the_fixtures_of_fixture_modules_without_importing_a_test_module(project, args, expected):
    result = query(project, *args)
    assert result.returncode == 0, result.stderr
    out = jsonl(result.stdout.splitlines()) if "--jsonl" in args else result.stdout
    assert out == expected.format(root=project)
    assert not list(project.rglob("*.imported")), "a fixture query imported a test module"
    assert "local" not in result.stdout


def test_uses_of_tests_reaches_through_fixture_modules_as_run_does(project):
    def uses(fixture):
        result = query(project, "query", "tests", "-E", f"uses(={fixture})")
        assert (result.returncode, result.stderr) == (0, "")
        return sorted(line.rsplit("::", 1)[1] for line in result.stdout.splitlines())

    # test_b asks for base only through pkg; the autouse fixture reaches every test below it.
    assert uses("base") == ["test_a", "test_b"]
    assert uses("audit") == ["test_a", "test_b", "test_c"]
    assert uses("local") == ["test_b"]
    assert query(project, "run").returncode == 0


@pytest.mark.parametrize("file, code, stdout, stderr", [
    # A broken __fixtures__.py is a collection error, as for run.
    ("tests/__fixtures__.py", 3, "RuntimeError: broken", ""),
    # A broken __init__.py is a warning; the other fixtures are still listed.
    ("tests/pkg/__init__.py", 0, "tmp_path\nconf\nbase\naudit\n",
     "warning: {root}/tests/pkg/__init__.py could not be imported, so any fixtures it declares are not "
     "registered: RuntimeError: broken\n"),
])
def test_a_fixture_module_that_fails_to_import(project, file, code, stdout, stderr):
    path = project / file
    path.write_text(path.read_text() + "\nraise RuntimeError('broken')\n")
    result = query(project, "query", "fixtures")
    assert result.returncode == code, result.stdout + result.stderr
    assert stdout in result.stdout
    assert result.stderr == stderr.format(root=project)


def test_query_shows_the_definition_a_run_uses_when_two_plugins_define_one_name(tmp_path):
    plugin = ("import quorvel as qor\n\n\n@qor.fixture\ndef shared() -> str:\n"
              '    """From {name}."""\n    return "{name}"\n')
    files = {f"site/{name}/__init__.py": "" for name in ("plug_a", "plug_b")}
    files.update({f"site/{name}/__fixtures__.py": plugin.format(name=name) for name in ("plug_a", "plug_b")})
    files["tests/test_x.py"] = ("import quorvel as qor\n\n\ndef test_which(shared: qor.Fixture[str]):\n"
                                "    assert shared == 'plug_b', shared\n")
    root = write_project(tmp_path, files, 'plugins = ["plug_a", "plug_b"]\n')
    env = {**os.environ, "PYTHONPATH": str(root / "site")}
    env.pop("QUORVEL_LOG", None)

    def quorvel(*args):
        result = subprocess.run([sys.executable, "-m", "quorvel", *args], cwd=root, env=env, capture_output=True,
                                text=True, timeout=60)
        assert result.returncode == 0, result.stdout + result.stderr
        return result.stdout

    assert "1 passed" in quorvel("run")
    used = str(root / "site" / "plug_b" / "__fixtures__.py")
    detail = quorvel("query", "fixtures", "--detail", "shared")
    assert "From plug_b." in detail and used in detail and "plug_a" not in detail
    listed = [json.loads(line) for line in quorvel("query", "fixtures", "--jsonl").splitlines()]
    assert [(e["name"], e["source"]) for e in listed if e["name"] == "shared"] == [("shared", used)]
    assert "plug_a" not in quorvel("query", "fixtures", "--tree")
