#!/bin/sh
# Style checks over the whole tree, configured at the root: ruff (pyproject.toml)
# for Python, clang-format (.clang-format) for every tracked C++ file, shellcheck
# for every shell script.
set -e
cd "$(dirname "$0")/.."
RUFF="${RUFF:-ruff}"
"$RUFF" check .
"$RUFF" format --check .
git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run -Werror
# Every shell script: the .sh files and the extensionless CI entry point.
{ git ls-files -z '*.sh'; printf '%s\0' .ci/run; } | xargs -0 shellcheck
echo "lint: clean"
