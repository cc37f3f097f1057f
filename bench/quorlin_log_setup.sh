# Sourced by the end-to-end shell benchmarks, from the repository's top folder, with
# $lines set (and $generator_options, further options of the log generator, if wanted):
# builds the release QuorlinCL in build-bench (or in the release tree QUORLIN_BENCH_BUILD
# names), generates a combined log of $lines lines (none for 0), and copies the shipped
# data directory. It sets work (a scratch folder removed on exit, holding access.log and
# data), program (the built QuorlinCL), same_pixels (the PNG comparer) and day_variant
# (which makes further days of a generated log from one generated day).
generator=${QUORLIN_LOG_GENERATOR:-../shared/tools/gen_combined_log.py}
[ -f "$generator" ] || generator=/work/shared/tools/gen_combined_log.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench_build=${QUORLIN_BENCH_BUILD:-build-bench}
cmake -S . -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLIN_BUILD_BENCH=ON > "$work/cmake.log"
cmake --build "$bench_build" -j3 --target QuorlinCL png_same_pixels log_day_variant > "$work/build.log"
if [ "$lines" -gt 0 ]; then python3 "$generator" -n "$lines" ${generator_options:-} -o "$work/access.log"; fi
cp -r VedIvuzidarInfo "$work/data"
program=$PWD/$bench_build/QuorlinCL
# Tells whether two PNG files show the same pixels (bench/tools/png_same_pixels.cpp).
same_pixels=$PWD/$bench_build/bench/png_same_pixels
# Another day of a generated log from one day of it (bench/tools/log_day_variant.cpp).
day_variant=$PWD/$bench_build/bench/log_day_variant
