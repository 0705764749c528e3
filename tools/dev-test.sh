#!/bin/sh
# Builds the library and the extension module out of tree, stages them as a
# package and runs the module's tests against the staged copy (no install).
# KIVO_SANITIZE=1 builds with AddressSanitizer in its own directory.
set -e
cd "$(dirname "$0")/.."
if [ -n "$KIVO_SANITIZE" ]; then
  build=/tmp/build-module-asan stage=/tmp/stage-module-asan sanitize=ON
else
  build=/tmp/build-module stage=/tmp/stage-module sanitize=OFF
fi
cmake -S . -B "$build" -G Ninja -DKIVO_BUILD_PYTHON=ON -DKIVO_SANITIZE=$sanitize \
  -DPython_EXECUTABLE="$(which python3)" >/dev/null
ninja -C "$build"
rm -rf "$stage" && mkdir -p "$stage/kivo"
cp kivo/*.py "$build"/libkivo.so "$build"/libkivopython*.so "$stage/kivo/"
if [ -n "$KIVO_SANITIZE" ]; then
  export LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
  export ASAN_OPTIONS=detect_leaks=0
fi
(cd /tmp && PYTHONPATH="$stage" python3 -c "import kivo; assert kivo.__file__.startswith('$stage'), kivo.__file__")
PYTHONPATH="$stage" pytest tests/module "$@"
