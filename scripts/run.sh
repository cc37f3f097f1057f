#!/usr/bin/env bash
# Sets up, builds and runs the main job: QuorlinCL on the shipped data directory.
# Without arguments it lists the profiles (-a list_profiles) and runs the shipped
# configuration-defined action (-a show_installation), whose Tarvic code prints the
# installation; with arguments it runs QuorlinCL with them (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > build.log
cmake --build build -j "$jobs" --target QuorlinCL
# The data directory next to the program gets the shipped files again (what the runs
# added there, such as TaskLog, stays).
cmake -E copy_directory VedIvuzidarInfo build/VedIvuzidarInfo
if [ "$#" -gt 0 ]; then
  exec ./build/QuorlinCL "$@"
fi
echo "== QuorlinCL -a list_profiles"
./build/QuorlinCL -a list_profiles
echo "== QuorlinCL -a show_installation"
./build/QuorlinCL -a show_installation
echo "== The task log (build/VedIvuzidarInfo/TaskLog), last lines"
tail -n 4 build/VedIvuzidarInfo/TaskLog
