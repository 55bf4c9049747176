#!/usr/bin/env bash
# Runs a command on a fresh Xvfb display of its own and stops that server by pid afterwards.
#   with-xvfb.sh -- command [args...]
set -euo pipefail

while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; break ;;
    *) echo "with-xvfb: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "with-xvfb: no command" >&2; exit 2; }

work=$(mktemp -d /tmp/kalto-xvfb.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd picks a free display and writes its number once the server accepts clients.
# -noreset: a test may run several X clients one after the other, and the server's reset when the
# last one leaves can leave the next client waiting forever in XOpenDisplay on a busy machine.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x960x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=("$!")
if ! read -r -t 20 display <"$work/display"; then
  echo "with-xvfb: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb

status=0
"$@" || status=$?
exit "$status"
