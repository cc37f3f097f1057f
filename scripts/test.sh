#!/usr/bin/env bash
# Sets up, builds (with AddressSanitizer and UndefinedBehaviorSanitizer) and runs the
# whole test suite: the unit tests and the fuzz targets (a clang tree of their own,
# build-fuzz, each run briefly and repeatably over its corpus), in one CTest run that
# ends with its summary; the status is a failure when any test failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# No folder includes one above it in the stack (CONTRIBUTING.md).
bash scripts/check_layers.sh
jobs=$(nproc 2>/dev/null || echo 2)
# Both trees carry line tables only (-g1), not the full debug information: the sanitizers'
# reports still show each frame's function, file and line, and the compiles and links
# write half as much (configure a tree of your own with -g to inspect variables in gdb).
# The test programs are unity builds (QUORLIN_UNITY_BUILD): the sources of each are
# compiled in batches, which parse the headers they share once a batch; the same checks,
# for well under the processor time of one compile per source. The libraries are compiled
# one source at a time, as in the program a user builds.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORLIN_SANITIZE=ON \
      -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQUORLIN_BUILD_BENCH=OFF \
      -DQUORLIN_UNITY_BUILD=ON > build-test.log
# The fuzz targets: libFuzzer and the sanitizers need clang (Debian's clang-14, named as
# that package installs it); -O1 keeps the build short and the runs quick.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      "-DCMAKE_C_FLAGS_DEBUG=-g1 -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DQUORLIN_FUZZ=ON > build-fuzz.log
# The two trees build side by side, the fuzz tree at the lowest priority: it takes the
# processors that the test tree leaves idle (while its longest compiles and its links end
# the build) and all of them once that tree is built, without slowing it. The fuzz tree's
# output is shown once it is built.
nice -n 19 cmake --build build-fuzz -j "$jobs" > build-fuzz-build.log 2>&1 &
fuzz_build=$!
test_status=0
cmake --build build-test -j "$jobs" || test_status=$?
fuzz_status=0
wait "$fuzz_build" || fuzz_status=$?
cat build-fuzz-build.log
if [ "$test_status" -ne 0 ] || [ "$fuzz_status" -ne 0 ]; then
  echo "build failed: build-test status $test_status, build-fuzz status $fuzz_status" >&2
  exit 1
fi

# The sanitizer records the call stack of every allocation; the tests start the sanitized
# program hundreds of times and it allocates much, so ten frames (the default is 30) save
# a good share of its time while a report still shows where the memory came from.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:malloc_context_size=10
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Both trees' tests in one CTest run: the fuzz runs, each long and on one processor, then
# share the processors with the unit tests instead of coming after them.
mkdir -p build-all
echo "subdirs(\"$PWD/build-test\" \"$PWD/build-fuzz\")" > build-all/CTestTestfile.cmake
cd build-all
ctest --output-on-failure -j "$jobs" --timeout 300
