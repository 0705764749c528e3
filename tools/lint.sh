#!/bin/sh
# Style checks over the whole tree, configured at the root: ruff (pyproject.toml)
# for Python, clang-format (.clang-format) for every tracked C++ file.
set -e
cd "$(dirname "$0")/.."
RUFF="${RUFF:-ruff}"
"$RUFF" check .
"$RUFF" format --check .
git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "lint: clean"
