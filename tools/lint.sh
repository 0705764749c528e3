#!/bin/sh
# Style checks, configured at the root: ruff (pyproject.toml) for Python,
# clang-format (.clang-format) for C++. Until the whole tree has had its
# formatting pass, they check the files listed here; then the lists become
# the whole tree ("." and every *.cpp, *.hpp, *.h).
set -e
cd "$(dirname "$0")/.."
PYTHON_FILES="tests/library/test_parallel.py tests/library/test_fuzz_findings.py fuzz/make_seeds.py
  bench/bench_text_memory.py"
CPP_FILES="kivo_library/core/parallel.hpp kivo_library/core/parallel.cpp kivo_library/core/driver.cpp
  kivo_library/drivers/registry.cpp fuzz/fuzz_ply_ascii.cpp fuzz/fuzz_ply_binary.cpp fuzz/fuzz_dat_ascii.cpp
  fuzz/fuzz_dat_binary.cpp"
RUFF="${RUFF:-ruff}"
"$RUFF" check $PYTHON_FILES
"$RUFF" format --check $PYTHON_FILES
clang-format --dry-run -Werror $CPP_FILES
echo "lint: clean"
