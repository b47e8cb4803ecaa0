#!/usr/bin/env bash
# Runs a command on a private Xvfb display (chosen by the server itself, so parallel runs do
# not race for a number). Fails when Xvfb is missing: GUI tests are never skipped silently.
set -euo pipefail
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "run_under_xvfb: Xvfb is not installed (scripts/setup installs xvfb)" >&2
  exit 1
fi
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xpid=$!
trap 'kill "$xpid" 2>/dev/null || true; rm -f "$fifo"' EXIT
read -r -t 20 num <"$fifo" || { echo "run_under_xvfb: Xvfb did not start" >&2; exit 1; }
DISPLAY=":$num" "$@"
