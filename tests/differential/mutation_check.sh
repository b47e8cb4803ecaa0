#!/usr/bin/env bash
# Undoes one mend (by default: the numbers in the key of a truth column, so that x >= 1 and x >= 2
# share one column), rebuilds tessel, runs the default set of random models and checks that it
# fails models the unchanged build passes. The patch is taken back on every exit.
# usage: tests/differential/mutation_check.sh [BUILD_DIR]   (MUTATION_PATCH=file for another mend)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(git -C "$here" rev-parse --show-toplevel)
build=${1:-$root/build}
patch=${MUTATION_PATCH:-$here/mutations/truth_key_numbers.patch}
tessel=$build/tessel/tessel_command/tessel
tmp=$(mktemp -d)
cd "$root"
git apply --check "$patch"
cmake --build "$build" -j6 --target tessel >/dev/null
python3 "$here/run.py" --tessel "$tessel" --quiet --shrink 0 --summary "$tmp/base.json" >"$tmp/base.txt" || true
git apply "$patch"
trap 'git -C "$root" apply -R "$patch"; cmake --build "$build" -j6 --target tessel >/dev/null; rm -rf "$tmp"' EXIT
cmake --build "$build" -j6 --target tessel >/dev/null
python3 "$here/run.py" --tessel "$tessel" --quiet --shrink 1 --summary "$tmp/mutant.json" >"$tmp/mutant.txt" || true
status=0
python3 - "$tmp/base.json" "$tmp/mutant.json" <<'PY' || status=$?
import json, sys
ok = {"agrees", "listed refusal", "no solver"}
base, mut = (json.load(open(p)) for p in sys.argv[1:3])
caught = [(s, b, c) for s, r in mut.items() for b, c in r.items() if c not in ok and base.get(s, {}).get(b) in ok]
for s, b, c in caught[:20]:
    print("caught: seed %s on %s: %s" % (s, b, c))
print("%d results fail with the mend undone and pass without it" % len(caught))
sys.exit(0 if caught else 1)
PY
grep -A12 "^==== SHRUNK" "$tmp/mutant.txt" | head -40 || true
exit $status
