#!/usr/bin/env bash
# Sets up, builds (with AddressSanitizer and UndefinedBehaviorSanitizer) and runs the
# whole test suite: the unit tests, then the fuzz targets (a clang tree of their own,
# build-fuzz, each run briefly and repeatably over its corpus). Ends with CTest's summary;
# the status is a failure when either part failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORLIN_SANITIZE=ON \
      -DQUORLIN_BUILD_BENCH=OFF > build-test.log
cmake --build build-test -j "$jobs"
# The fuzz targets: libFuzzer and the sanitizers need clang (Debian's clang-14, named as
# that package installs it); -O1 keeps the build short and the runs quick.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      "-DCMAKE_C_FLAGS_DEBUG=-g -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DQUORLIN_FUZZ=ON > build-fuzz.log
cmake --build build-fuzz -j "$jobs"

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
(cd build-test && ctest --output-on-failure -j "$jobs" --timeout 300) || status=1
(cd build-fuzz && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
exit $status
