#!/bin/sh
# clang-tidy (.clang-tidy) over every source file of the library, on a
# compilation database of its own under build/tidy (or $KIVO_TIDY_BUILD).
set -e
cd "$(dirname "$0")/.."
build=${KIVO_TIDY_BUILD:-build/tidy}
cmake -S . -B "$build" -DKIVO_BUILD_PYTHON=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_CXX_COMPILER="${CXX:-clang++}" >/dev/null
git ls-files -z 'kivo_library/*.cpp' |
  xargs -0 -n 1 -P "${KIVO_TIDY_JOBS:-2}" clang-tidy -p "$build" --quiet 2>/dev/null # stderr: counts of suppressed warnings
echo "tidy: clean"
