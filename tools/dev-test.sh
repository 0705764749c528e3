#!/bin/sh
# Installs the package in editable mode (the build kept under build/) and runs
# the whole suite against it. KIVO_SANITIZE=1 builds with AddressSanitizer and
# UBSan into its own virtual environment (build/asan-venv) and runs the suite
# there with the sanitizer runtimes preloaded.
set -e
cd "$(dirname "$0")/.."
if [ -n "$KIVO_SANITIZE" ]; then
  venv=build/asan-venv
  [ -x "$venv/bin/python" ] || python3 -m venv --system-site-packages "$venv"
  # With the test extra: the suite runs on pytest-xdist and imports matplotlib
  # and dask, which the system's packages may not have.
  "$venv/bin/pip" install -q --no-build-isolation -e ".[test]" \
    -Cbuild-dir=build/asan -Ccmake.define.KIVO_SANITIZE=ON -Ccmake.build-type=RelWithDebInfo
  LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 "$venv/bin/python" -m pytest "$@"
else
  pip install -q --no-build-isolation -e . -Cbuild-dir=build/editable
  python -m pytest "$@"
fi
