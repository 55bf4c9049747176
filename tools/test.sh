#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#  - build/       the whole program with g++ and every test;
#  - build-asan/  the Qt-free layers with clang under AddressSanitizer and UndefinedBehaviorSanitizer,
#                 plus bounded libFuzzer runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$top/tools/install-deps.sh"

cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j "$jobs"

CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKALTO_WITH_QT=OFF -DKALTO_SANITIZE=ON -DKALTO_FUZZ=ON -DKALTO_BENCHMARKS=OFF >/dev/null
cmake --build "$top/build-asan" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

status=0
(cd "$top/build" && ctest --output-on-failure -j "$jobs") || status=1
(cd "$top/build-asan" && ctest --output-on-failure -j "$jobs") || status=1
exit $status
