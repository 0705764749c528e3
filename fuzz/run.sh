#!/bin/sh
# Builds one libFuzzer target with clang (the library instrumented too) and
# runs it for SECONDS on its corpus: its own corpus in build/fuzz/corpus/ (kept
# between runs), the small seeds in fuzz/seeds/FORMAT/, the files of past
# findings in tests/fuzz_findings/FORMAT/ and the real files of other tools in
# $KIVO_REALDATA/FORMAT and $KIVO_REALDATA/generated/FORMAT (read in place),
# (msh/ for gmsh) with the dictionary fuzz/dict/FORMAT.dict. FORMAT is the word after "fuzz_"
# in the target's name (fuzz_ply_ascii: ply). Findings go to build/fuzz/findings/.
#
#   fuzz/run.sh TARGET SECONDS [libFuzzer options...]
#   fuzz/run.sh --list     the targets
#   fuzz/run.sh --build    builds every target (then KIVO_FUZZ_PREBUILT=1 skips the build)
set -eu
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${KIVO_FUZZ_BUILD:-build/fuzz}
configure_and_build() {
  cmake -S . -B "$build" -DKIVO_FUZZ=ON -DKIVO_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="${CXX:-clang++}" >/dev/null
  cmake --build "$build" --target "$@" -j "${KIVO_FUZZ_JOBS:-2}" >/dev/null
}
case "${1:-}" in
--list)
  for source in fuzz/fuzz_*.cpp; do basename "$source" .cpp; done
  exit 0 ;;
--build)
  # Target names are file names without spaces: word splitting is wanted here.
  # shellcheck disable=SC2046
  configure_and_build $(for source in fuzz/fuzz_*.cpp; do basename "$source" .cpp; done)
  exit 0 ;;
esac
[ $# -ge 2 ] || { echo "usage: fuzz/run.sh TARGET SECONDS [libFuzzer options...]" >&2; exit 2; }
target=$1 seconds=$2
shift 2
[ -f "fuzz/$target.cpp" ] || { echo "no fuzz target fuzz/$target.cpp" >&2; exit 2; }
format=$(echo "$target" | sed 's/^fuzz_\([^_]*\).*/\1/')
realdata=${KIVO_REALDATA:-$repo/../shared/realdata}
[ -n "${KIVO_FUZZ_PREBUILT:-}" ] || configure_and_build "$target"

corpus="$build/corpus/$target"
mkdir -p "$corpus" "$build/findings"
set -- -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$build/findings/$target-" "$@"
[ -f "fuzz/dict/$format.dict" ] && set -- -dict="fuzz/dict/$format.dict" "$@"
set -- "$@" "$corpus"
[ -d "fuzz/seeds/$format" ] && set -- "$@" "fuzz/seeds/$format"
[ -d "tests/fuzz_findings/$format" ] && set -- "$@" "tests/fuzz_findings/$format"
# The real files of a format sit under the format's name or, for Gmsh, its suffix.
for folder in "$format" $([ "$format" = gmsh ] && echo msh); do
  [ -d "$realdata/$folder" ] && set -- "$@" "$realdata/$folder"
done
[ -d "$realdata/generated/$format" ] && set -- "$@" "$realdata/generated/$format"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  exec "$build/$target" "$@"
