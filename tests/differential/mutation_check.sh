#!/usr/bin/env bash
# Undoes mends one at a time (the patches of mutations/: the numbers in the key of a truth column,
# the strict step of a form on its lattice, the checks of a list longer than its declaration),
# rebuilds tessel, runs the default set of random models and checks that each mutant fails models
# that the unchanged build passes. A patch is taken back (and tessel rebuilt) on every exit.
# usage: tests/differential/mutation_check.sh [BUILD_DIR]   (MUTATION_PATCH=file for one mend only)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(git -C "$here" rev-parse --show-toplevel)
build=${1:-$root/build}
if [ -n "${MUTATION_PATCH:-}" ]; then patches=("$MUTATION_PATCH"); else patches=("$here"/mutations/*.patch); fi
tessel=$build/tessel/tessel_command/tessel
tmp=$(mktemp -d)
applied=""
cleanup() {
  if [ -n "$applied" ]; then git -C "$root" apply -R "$applied"; cmake --build "$build" -j6 --target tessel >/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
cd "$root"
for p in "${patches[@]}"; do git apply --check "$p"; done
cmake --build "$build" -j6 --target tessel >/dev/null
python3 "$here/run.py" --tessel "$tessel" --quiet --shrink 0 --summary "$tmp/base.json" >"$tmp/base.txt" || true
status=0
for p in "${patches[@]}"; do
  name=$(basename "$p" .patch)
  git apply "$p"
  applied=$p
  cmake --build "$build" -j6 --target tessel >/dev/null
  python3 "$here/run.py" --tessel "$tessel" --quiet --shrink 1 --summary "$tmp/$name.json" >"$tmp/$name.txt" || true
  git apply -R "$p"
  applied=""
  echo "== $name"
  python3 - "$tmp/base.json" "$tmp/$name.json" <<'PY' || status=1
import json, sys
ok = {"agrees", "listed refusal", "no solver"}
base, mut = (json.load(open(p)) for p in sys.argv[1:3])
caught = [(s, b, c) for s, r in mut.items() for b, c in r.items() if c not in ok and base.get(s, {}).get(b) in ok]
for s, b, c in caught[:20]:
    print("caught: seed %s on %s: %s" % (s, b, c))
print("%d results fail with the mend undone and pass without it" % len(caught))
sys.exit(0 if caught else 1)
PY
  grep -A12 "^==== SHRUNK" "$tmp/$name.txt" | head -30 || true
done
cmake --build "$build" -j6 --target tessel >/dev/null
exit $status
