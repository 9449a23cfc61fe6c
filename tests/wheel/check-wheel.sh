#!/usr/bin/env bash
# Checks a built wheel the way a machine without the build's -dev packages would use it:
# installs it offline into a fresh virtualenv in a scratch directory, checks that the extension
# loads nothing from outside the wheel but the base system, that it carries no debug information
# and the licence of everything it vendors, and runs a small project serially and on 2 workers.
#
# usage: check-wheel.sh PYTHON WHEEL
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 PYTHON WHEEL" >&2; exit 2; }
python=$1
wheel=$(realpath "$2")

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Nothing of the development set-up may leak into the checks.
unset PYTHONPATH PYTHONHOME VIRTUAL_ENV LD_LIBRARY_PATH LD_PRELOAD QUORVEL_LOG
export PATH="$scratch/venv/bin:/usr/local/bin:/usr/bin:/bin"

"$python" -m venv "$scratch/venv"
# --no-index: the wheel must install on its own, with nothing fetched or built.
"$scratch/venv/bin/python" -m pip install -q --no-index --no-deps "$wheel"
site=$("$scratch/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')

shopt -s nullglob
modules=("$site"/quorvel/_quorvel*.so)
[ ${#modules[@]} -eq 1 ] || { echo "FAIL: expected one extension module, found: ${modules[*]}" >&2; exit 1; }
module=${modules[0]}

# Every library the extension loads is one of the wheel's own or part of every Linux base system.
base_system='^(linux-vdso\.so\.[0-9]+|ld-linux-x86-64\.so\.[0-9]+|libc\.so\.6|libm\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1)$'
site_real=$(realpath "$site")
from_wheel=0
while read -r name arrow path _; do
  [ -n "$name" ] || continue
  if [ "$arrow" != "=>" ]; then
    path=$name  # the loader and the vDSO are listed without "=>"
  fi
  if [ "$path" = "not" ]; then
    fail "the extension needs $name, which is not found"
  elif [[ "$(realpath -m "$path")" == "$site_real"/* ]]; then
    from_wheel=$((from_wheel + 1))
  elif [[ ! "$(basename "$name")" =~ $base_system ]]; then
    fail "the extension loads $name from $path, outside the wheel and the base system"
  fi
done < <(ldd "$module")
[ "$from_wheel" -gt 0 ] || fail "the extension loads none of the wheel's vendored libraries"

# Type checkers read the test-author API only from a package that says it is typed.
[ -f "$site/quorvel/py.typed" ] || fail "the wheel has no quorvel/py.typed marker"

# A release build: no debug sections, no static symbol table.
if readelf -S --wide "$module" | grep -qE ' \.(debug_[a-z_]+|symtab) '; then
  fail "the installed extension is not stripped (it has debug sections or a symbol table)"
fi

# Each vendored library is listed with its Debian package, whose licence text is in the wheel.
dist_info=("$site"/quorvel-*.dist-info)
vendored_list=${dist_info[0]}/licenses/VENDORED.txt
for lib in "$site"/quorvel.libs/*; do
  package=$(awk -F'\t' -v f="$(basename "$lib")" '$1 == f { print $3 }' "$vendored_list" 2>/dev/null || true)
  if [ -z "$package" ]; then
    fail "vendored $(basename "$lib") is not listed in $vendored_list"
  elif [ ! -s "${dist_info[0]}/licenses/$package/copyright" ]; then
    fail "vendored $(basename "$lib") comes without the licence of $package"
  fi
done

# A small project, run from outside the source tree: a TOML configuration, a fixture, a
# parametrization with non-ASCII ids, an async test, a mark filter and a failure to render.
project=$scratch/project
mkdir -p "$project/tests"
cat > "$project/pyproject.toml" <<'EOF'
[project]
name = "wheelcheck"
version = "0.1.0"

[tool.quorvel]
markers = ["slow: tests that take a while"]
EOF
cat > "$project/conftest.py" <<'EOF'
import quorvel as qor


@qor.fixture(lifetime="module")
def numbers():
    yield [1, 2, 3]
EOF
cat > "$project/tests/test_basic.py" <<'EOF'
import quorvel as qor


@qor.mark.parametrize("word, length", [("abc", 3), ("ünïcödé", 7), ("日本", 2)])
def test_length(word, length):
    assert len(word) == length, "length in code points"


def test_fixture(numbers: qor.Fixture[list]):
    assert sum(numbers) == 6, "fixture values sum to 6"


@qor.mark.slow
def test_marked_slow():
    assert "quorvel".upper() == "QUORVEL", "upper-cases"


async def test_async():
    assert True, "async tests run"
EOF
cat > "$project/tests/test_fails.py" <<'EOF'
def test_wrong():
    assert 1 + 1 == 3, "arithmetic is broken on purpose"
EOF

# run_project EXPECTED_SUMMARY ARGS...: the run must fail (one test fails on purpose), name the
# failure and end with EXPECTED_SUMMARY.
run_project() {
  local expected=$1 out rc=0
  shift
  out=$(cd "$project" && quorvel run --color never "$@" "$project" 2>&1) || rc=$?
  if [ "$rc" -ne 1 ] || ! grep -qF "$expected" <<< "$out" \
     || ! grep -qF "arithmetic is broken on purpose" <<< "$out"; then
    fail "quorvel run $* exited with $rc; expected exit 1 and \"$expected\"; it printed:"
    echo "$out" >&2
  fi
}
run_project "1 failed · 6 passed" --serial
run_project "1 failed · 5 passed" -n 2 -E 'not mark(slow)'

version=$(cd "$scratch" && quorvel --version 2>&1) || fail "quorvel --version failed: $version"
[[ "$version" == "quorvel "* ]] || fail "quorvel --version printed: $version"

echo "$(basename "$wheel"): $(du -k "$wheel" | cut -f1) KiB; installed extension: $(du -k "$module" | cut -f1) KiB"

# The README gives the wheel's size; the figure must be the one this build makes (within 10%), so
# that it cannot go stale unnoticed.
readme=$(dirname "$0")/../../README.md
stated=$(grep -oE '\(([0-9]+\.[0-9]+) MB; the platform tag' "$readme" | grep -oE '[0-9]+\.[0-9]+' || true)
actual=$(stat -c %s "$wheel")
if [ -z "$stated" ]; then
  fail "README.md states no wheel size (\"(N.N MB; the platform tag ...\")"
elif ! awk -v s="$stated" -v a="$actual" 'BEGIN { m = a / 1e6; exit !(m >= s * 0.9 && m <= s * 1.1) }'; then
  fail "README.md says the wheel is $stated MB; this build made $(awk -v a="$actual" 'BEGIN { printf "%.2f", a / 1e6 }') MB"
fi
if [ "$failures" -ne 0 ]; then
  echo "wheel check: $failures failure(s)" >&2
  exit 1
fi
echo "wheel check passed"
