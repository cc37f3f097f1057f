#!/usr/bin/env bash
# The include check of the source tree's layers: every folder under src/ sits on one
# layer of the stack below, and a file may include headers only of folders on its own
# layer or lower. Prints each include that reaches up (and each folder the stack does
# not place) and exits with status 1 when there is any, 0 otherwise.
#
#   scripts/check_layers.sh [SRC_DIR [FOLDER...]]
#
# SRC_DIR defaults to the src/ folder next to this script; with FOLDERs only the files of
# those folders are checked. Tests (tests/) may include anything and are not checked.
set -euo pipefail
src_dir=${1:-"$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/src"}
shift || true
exec python3 - "$src_dir" "$@" <<'PY'
import os, re, sys

# The stack, lowest first; folders on one line form one layer. Keep CONTRIBUTING.md's
# drawing and the layered link of CMakeLists.txt in step with it.
STACK = [
    ["platform"],
    ["core", "config"],       # the runtime
    ["tarvic"],               # the language: parser, evaluator, its own built-ins
    ["control"],              # progress, task log, tasks, scheduler, clean-up
    ["net"],                  # network clients
    ["log"],                  # log entries and formats, log sources
    ["tables"],               # table engine and SSQL
    ["database"],             # profile database and SQL back ends
    ["log_processing"],       # reading logs into the database
    ["report"],
    ["web"],
    ["program"],              # entry point, action dispatcher and handlers
    ["service"],              # the service wrapper (an executable of its own)
]
LAYER = {folder: level for level, folders in enumerate(STACK) for folder in folders}

src = sys.argv[1]
only = set(sys.argv[2:])
if not os.path.isdir(src):
    sys.exit("check_layers: no folder " + src)
folders = sorted(f for f in os.listdir(src) if os.path.isdir(os.path.join(src, f)))
include = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]')
problems = []
for folder in folders:
    if only and folder not in only:
        continue
    if folder not in LAYER:
        problems.append("src/%s: a folder the stack does not place (add it to scripts/check_layers.sh)" % folder)
        continue
    for root, _, files in os.walk(os.path.join(src, folder)):
        for name in sorted(files):
            path = os.path.join(root, name)
            shown = os.path.relpath(path, os.path.dirname(os.path.abspath(src)))
            with open(path, errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = include.match(line)
                    if not match:
                        continue
                    target = match.group(2)
                    first = target.split("/")[0]
                    # <net/if.h> and the like are the system's headers, unless src/ has one.
                    if match.group(1) == "<" and not os.path.exists(os.path.join(src, target)):
                        continue
                    if ".." in target.split("/"):
                        problems.append("%s:%d: climbs out of its folder: %s" % (shown, number, line.strip()))
                    elif "/" in target and first in LAYER and LAYER[first] > LAYER[folder]:
                        problems.append("%s:%d: %s (layer %d) includes %s (layer %d): %s" % (
                            shown, number, folder, LAYER[folder], first, LAYER[first], line.strip()))
for problem in problems:
    print(problem)
if problems:
    print("%d upward include(s) or unplaced folder(s)" % len(problems))
    sys.exit(1)
PY
