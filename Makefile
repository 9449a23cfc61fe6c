# Set-up is idempotent: each step leaves a stamp and is skipped when its inputs have not changed.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
BUILD  := build/py
STAMPS := build/stamps

# QUORVEL_WERROR=ON turns compiler warnings into errors (`.ci/run` sets it); it reaches the
# module's build through pip and, since they share the build directory, the tests and tools.
QUORVEL_WERROR ?= OFF
CMAKE_DEFINES := QUORVEL_BUILD_TESTS=ON QUORVEL_WERROR=$(QUORVEL_WERROR)
# ctest runs every C++ test in its own process, several at once.
CTEST_JOBS ?= $(shell nproc)

SOURCES := $(shell find src python -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.py' \) 2>/dev/null) \
           CMakeLists.txt pyproject.toml cmake/exports.map

.PHONY: all setup deps run test cpp-test py-test oracle bench clean FORCE

all: setup

setup: $(STAMPS)/installed

deps: $(STAMPS)/deps

$(STAMPS)/deps: scripts/install-deps.sh
	@mkdir -p $(STAMPS)
	./scripts/install-deps.sh
	@touch $@

$(STAMPS)/venv: $(STAMPS)/deps requirements-dev.txt
	[ -x $(PY) ] || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

# Rewritten only when the CMake settings change, so that a new setting triggers a reinstall.
$(STAMPS)/cmake-defines: FORCE
	@mkdir -p $(STAMPS)
	@echo '$(CMAKE_DEFINES)' | cmp -s - $@ || echo '$(CMAKE_DEFINES)' > $@

# The CMake build directory is kept between runs, so a reinstall rebuilds only what changed.
$(STAMPS)/installed: $(STAMPS)/venv $(STAMPS)/cmake-defines $(SOURCES)
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PY) -m pip install -q --no-build-isolation --no-deps \
	  $(foreach d,$(CMAKE_DEFINES),--config-settings=cmake.define.$(d)) .
	@touch $@

# A relative path on the command line is taken below the project's root directory, so the
# demo is named by its absolute path.
run: setup
	$(VENV)/bin/quorvel run $(CURDIR)/examples/demo

cpp-test: setup
	$(VENV)/bin/cmake --build $(BUILD) --target quorvel_tests
	$(VENV)/bin/ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(CTEST_JOBS)

py-test: setup
	$(PY) -m pytest -q tests/py

# Our Python parser against the host interpreter's ast module, over the interpreter's library.
oracle: setup
	$(VENV)/bin/cmake --build $(BUILD) --target astdump
	$(PY) tests/oracle/ast_oracle.py

test: cpp-test py-test oracle

bench: setup
	$(PY) -m pip install -q pytest-xdist  # the peer of parallel_bench
	$(VENV)/bin/cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
	  -DQUORVEL_BUILD_BENCH=ON -DQUORVEL_WERROR=$(QUORVEL_WERROR) -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
	$(VENV)/bin/cmake --build build/bench
	@echo "benchmarks built in build/bench; see bench/README.md"

clean:
	rm -rf build

# --- Formatting and lint ------------------------------------------------------------------------
# The tree predates .clang-format and is not clean under it, so `make format` formats only the
# C++ files you changed (against HEAD, untracked ones too), or the ones named with FILES=...;
# the format check stays out of `make lint` until a whole-tree reformat is done on its own.
CLANG_FORMAT ?= clang-format
CLANG_TIDY   ?= clang-tidy-16
RUN_CLANG_TIDY ?= run-clang-tidy-16
LINT_JOBS ?= $(shell nproc)
FORMAT_FILES = $(if $(FILES),$(FILES),$(shell { git diff --name-only HEAD; git ls-files --others --exclude-standard; } \
                 | grep -E '^(src|tests/cpp|bench|tools)/.*\.(cpp|h)$$' | sort -u))

.PHONY: format lint lint-py lint-cpp
format:
	@files='$(FORMAT_FILES)'; for f in $$files; do [ -f "$$f" ] && echo "$$f"; done | xargs -r $(CLANG_FORMAT) -i --style=file

lint: lint-py lint-cpp

lint-py: setup
	$(VENV)/bin/ruff check python
	$(VENV)/bin/mypy

# clang-tidy reads the compile database of the module's build (the same flags the compiler got).
# The generated table of character names is one long string literal, which clang's -Wpedantic
# refuses and the compiler we build with accepts.
lint-cpp: setup
	$(RUN_CLANG_TIDY) -clang-tidy-binary $(CLANG_TIDY) -p $(BUILD) -j $(LINT_JOBS) -quiet \
	  -extra-arg=-Wno-overlength-strings '$(CURDIR)/src/' \
	  > $(BUILD)/clang-tidy.log 2>&1 || { grep -E 'warning:|error:' $(BUILD)/clang-tidy.log; exit 1; }
