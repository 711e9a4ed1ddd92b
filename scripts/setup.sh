#!/usr/bin/env bash
# Prepares this checkout: Debian packages for the build and tests, .venv with Python 3.13, the pinned
# dependencies, and korvane itself built from source. Safe to run again; pip's cache serves repeats.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# Eigen for the statistics kernel; GoogleTest for the native tests; a virtual display for the window tests.
missing=()
for pkg in g++ make libeigen3-dev libgtest-dev xvfb xauth; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

if [ ! -x .venv/bin/python ]; then
  py=""
  for cand in "${KORVANE_PYTHON:-}" python3.13 "$(PYENV_VERSION=3.13.0 pyenv which python3.13 2>/dev/null || true)"; do
    if [ -n "$cand" ] && PYENV_VERSION=3.13.0 "$cand" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
      py=$cand; break
    fi
  done
  [ -n "$py" ] || { echo "setup: Python 3.13 not found (set KORVANE_PYTHON)" >&2; exit 1; }
  PYENV_VERSION=3.13.0 "$py" -m venv .venv
fi

pip=(.venv/bin/python -m pip --disable-pip-version-check -q)
"${pip[@]}" install -r requirements/build.txt -r requirements/runtime.txt -r requirements/test.txt \
  2> >(grep -v "^WARNING: Location" >&2)
"${pip[@]}" install --no-deps -r requirements/models.txt -r requirements/test-models.txt -r requirements/export.txt \
  2> >(grep -v "^WARNING: Location" >&2)
# Build against the tools just installed; the fixed build folder makes rebuilds incremental. This is
# the developer's and CI's build: the native tests too (scripts/run-tests runs them), and warnings
# are errors (the compiler is the one this setup installs); KORVANE_WERROR=OFF lifts that.
"${pip[@]}" install --no-build-isolation --no-deps -C cmake.define.KORVANE_WERROR="${KORVANE_WERROR:-ON}" \
  -C cmake.define.KORVANE_NATIVE_TESTS=ON . 2> >(grep -v "^WARNING: Location" >&2)
