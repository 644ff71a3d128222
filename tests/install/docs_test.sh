#!/usr/bin/env bash
# The README names every fuzz target that scripts/test runs (each tests/fuzz/fuzz_*.cpp
# is one target), so a new target cannot go unmentioned.
# Argument: source directory.
set -euo pipefail
src=$1
status=0
for f in "$src"/tests/fuzz/fuzz_*.cpp; do
    name=$(basename "$f" .cpp)
    grep -q "\`$name\`" "$src/README.md" || { echo "FAIL: README.md does not name the fuzz target $name" >&2; status=1; }
done
[ "$status" -eq 0 ] && echo "docs test passed"
exit "$status"
