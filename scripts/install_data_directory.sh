#!/usr/bin/env bash
# Installs the shipped data directory (first argument) into an installed one (second
# argument): shipped files that are missing or changed are copied in, except the files
# the installation keeps for itself (its preferences, users, schedule, system settings
# and profiles, as the Administration pages and the set-up save them), which are copied
# only when they are missing. Files the installation added stay as they are.
set -euo pipefail
from=$1
to=$2
mkdir -p "$to"
(cd "$from" && find . -type f -print0) | while IFS= read -r -d '' file; do
  file=${file#./}
  case "$file" in
    preferences.cfg | users.cfg | schedule.cfg | system.cfg | profiles/*)
      if [ -e "$to/$file" ]; then continue; fi
      ;;
  esac
  if ! cmp -s "$from/$file" "$to/$file"; then
    mkdir -p "$to/$(dirname "$file")"
    cp -p "$from/$file" "$to/$file"
  fi
done
