#!/usr/bin/env bash
# Start-up benchmark of the kalto binary against a bare Qt Widgets window of the same size (the
# floor, tests/bench/bare_window; also shown with a label and a number field, the floor of any
# window with words). Each program is started RUNS times, alternating, with a fresh
# HOME, data and config tree (no saved session); the time from launch to the first expose of the
# main window, the time to the first input answered and the memory after start are taken, and
# medians are reported. A benchmark, not a test: it reports whether the targets (start within 1.5x
# the floor, idle RSS under 60 MB) are met.
#
#   tools/bench-startup.sh [--build DIR] [--runs N] [--settle SECONDS] [--offscreen] [--diagnose]
#                          [--cold-cache] [--calls N] [--no-ring]
#
#   --build DIR      build tree with src/app/kalto, tests/bench/bare_window and the e2e probe plugin
#                    (default: build)
#   --runs N         starts per program (default 10)
#   --settle S       idle time after the window is shown before the memory is read (default 3)
#   --offscreen      Qt's offscreen platform instead of an Xvfb display
#   --diagnose       also time the floor with one of kalto's start-up pieces added at a time
#                    (tests/bench/bare_window_parts; the shared libraries kalto links preloaded)
#   --cold-cache     a fresh XDG_CACHE_HOME for every start too (a first start: GStreamer then
#                    rebuilds its plugin registry); by default each program keeps its cache
#                    across its starts, as a user's does
#   --calls N        incoming calls of the ring benchmark (default 20)
#   --no-ring        the start-up figures only
#
# Then the ring benchmark (build/tests/bench/ring_bench, isolated with the provider's host names,
# a keyring on a private session bus and Xvfb): an incoming INVITE from baresip through Kamailio
# to the moment kalto, signed in, shows the call, rings and has its notification sent, with the
# split, beside a bare SIP phone's 180 Ringing (target: under 50 ms). Prefix the whole script
# with `taskset -c 0,1` for the figures of a 2-core machine.
#
# "Shown" is the first expose event of the main window: the bare program reports it itself, and
# kalto (unchanged) through the e2e probe plugin loaded with QT_PLUGIN_PATH. "Answered" is when a
# key press, sent to the window at that first expose as typed (through the X server; posted to the
# window when --offscreen), reaches a widget of the window: it waits for the first frame's paint
# and for everything the program queued for itself before it (kalto's work after its first frame:
# session, conversations screen, ring tone, SIP thread), which is when a user's first key or
# click would be handled. Both programs print the wall-clock times, compared with the shell's
# EPOCHREALTIME just before the launch. Memory is
# VmRSS (resident now, "idle RSS") and VmHWM (peak resident) from /proc after the settle time.
# Runs inside tools/run-isolated.sh (private network and HOME, and a private session bus, as on a
# desktop: without one, the first text a Qt window shows makes its accessibility bridge start
# dbus-launch, about 10 ms) and, unless
# --offscreen, on a private Xvfb; needs root like the tests.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=build runs=10 settle=3 offscreen=0 cold=0 diagnose=0 inner=0 calls=20 ring=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --offscreen) offscreen=1; shift ;;
    --cold-cache) cold=1; shift ;;
    --diagnose) diagnose=1; shift ;;
    --inner) inner=1; shift ;;
    --calls) calls=$2; shift 2 ;;
    --no-ring) ring=0; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
    *) echo "bench-startup: unknown option $1" >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)

if [ "$inner" = 0 ]; then
  args=(--build "$build" --runs "$runs" --settle "$settle" --inner)
  if [ "$cold" = 1 ]; then args+=(--cold-cache); fi
  if [ "$diagnose" = 1 ]; then args+=(--diagnose); fi
  if [ "$offscreen" = 1 ]; then
    "$here/run-isolated.sh" --session-bus -- "$0" "${args[@]}" --offscreen
  else
    "$here/run-isolated.sh" --session-bus -- "$source_dir/tests/peers/xvfb/with-xvfb.sh" -- "$0" "${args[@]}"
  fi
  [ "$ring" = 1 ] || exit 0
  ring_bench=$build/tests/bench/ring_bench
  [ -x "$ring_bench" ] || { echo "bench-startup: missing $ring_bench (build ring_bench)" >&2; exit 1; }
  echo
  hosts=$("$ring_bench" --hosts)
  # Its peers' chatter goes to a file; the figures are the last lines.
  log=$(mktemp /tmp/kalto-ring-bench.XXXXXX)
  if ! "$here/run-isolated.sh" --hosts "$hosts" --keyring -- \
    "$source_dir/tests/peers/xvfb/with-xvfb.sh" -- "$ring_bench" "$calls" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    rm -f "$log"
    exit 1
  fi
  sed -n '/^Incoming INVITE/,$p' "$log"
  rm -f "$log"
  exit 0
fi

kalto=$build/src/app/kalto
bare=$build/tests/bench/bare_window
plugins=$build/tests/e2e/e2e-plugins
for f in "$kalto" "$bare" "$plugins/generic/libkalto_e2e_probe.so"; do
  [ -e "$f" ] || { echo "bench-startup: missing $f (build kalto, bare_window and kalto_e2e_probe)" >&2; exit 1; }
done
if [ "$offscreen" = 1 ]; then
  export QT_QPA_PLATFORM=offscreen
  unset DISPLAY
fi
platform=${QT_QPA_PLATFORM:-xcb}

work=$(mktemp -d /tmp/kalto-bench.XXXXXX)
current_pid=""
cleanup() {
  if [ -n "$current_pid" ]; then kill -9 "$current_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

micros() { local t=${EPOCHREALTIME/[.,]/}; echo "$t"; }

# One start of `command...` under the label `name`: prints
# "<shown ms> <answered ms> <VmRSS kB> <VmHWM kB>".
# The cache directory is per label; NAME=VALUE words before the command go to its environment.
measure() {
  local name=$1 run=$2
  shift 2
  local dir=$work/$name-$run
  local cache=$work/$name-cache
  if [ "$cold" = 1 ]; then cache=$dir/cache; fi
  mkdir -p "$dir/home" "$dir/data" "$dir/config" "$cache" "$dir/run"
  chmod 700 "$dir/run"
  mkfifo "$dir/in"
  : >"$dir/err"
  exec 3<>"$dir/in"
  local start
  start=$(micros)
  env HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
    XDG_CACHE_HOME="$cache" XDG_RUNTIME_DIR="$dir/run" "$@" <&3 >"$dir/out" 2>"$dir/err" &
  current_pid=$!
  local shown="" answered="" waited=0
  while [ -z "$answered" ]; do
    # The answer first: once it is there, so is the line written before it.
    answered=$(sed -n 's/^\(kalto-e2e: \)\{0,1\}answered \([0-9]*\)$/\2/p' "$dir/err" | head -n1)
    shown=$(sed -n 's/^\(kalto-e2e: \)\{0,1\}shown \([0-9]*\)$/\2/p' "$dir/err" | head -n1)
    [ -n "$answered" ] && break
    if ! kill -0 "$current_pid" 2>/dev/null || [ "$waited" -ge 3000 ]; then
      if [ -z "$shown" ]; then
        echo "bench-startup: $name did not show its window; its output:" >&2
      else
        echo "bench-startup: $name did not answer the key sent at its first expose; its output:" >&2
      fi
      cat "$dir/err" >&2
      exit 1
    fi
    sleep 0.01
    waited=$((waited + 1))
  done
  sleep "$settle"
  local rss hwm
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$current_pid/status")
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$current_pid/status")
  echo quit >&3
  local i
  for i in $(seq 1 100); do
    kill -0 "$current_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -9 "$current_pid" 2>/dev/null || true
  wait "$current_pid" 2>/dev/null || true
  current_pid=""
  exec 3>&-
  echo "$(( (shown - start) / 1000 )) $(( (answered - start) / 1000 )) $rss $hwm"
}

median() { sort -n | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print int((v[NR/2]+v[NR/2+1])/2)}'; }

: >"$work/bare.txt"
: >"$work/text.txt"
: >"$work/kalto.txt"
# One warm-up start each fills the page cache, then the two programs alternate.
kalto_command=(QT_PLUGIN_PATH="$plugins" QT_QPA_GENERIC_PLUGINS=kaltoe2e:first-key "$kalto")
measure bare 0 "$bare" >/dev/null
measure text 0 "$bare" --text >/dev/null
measure kalto 0 "${kalto_command[@]}" >/dev/null
for run in $(seq 1 "$runs"); do
  measure bare "$run" "$bare" >>"$work/bare.txt"
  measure text "$run" "$bare" --text >>"$work/text.txt"
  measure kalto "$run" "${kalto_command[@]}" >>"$work/kalto.txt"
done

# Medians and ranges of one program's starts: "<shown ms> <answered ms> <idle RSS kB> <peak RSS kB>
# <shown min> <shown max> <answered min> <answered max>".
summary() {
  local file=$1
  local column
  for column in 1 2 3 4; do cut -d' ' -f"$column" "$file" | median; done | paste -s -d' ' | tr -d '\n'
  for column in 1 2; do
    echo -n " $(cut -d' ' -f"$column" "$file" | sort -n | head -n1) $(cut -d' ' -f"$column" "$file" | sort -n | tail -n1)"
  done
  echo
}
read -r bare_ms bare_in bare_rss bare_hwm bare_min bare_max bare_in_min bare_in_max < <(summary "$work/bare.txt")
read -r text_ms text_in text_rss text_hwm text_min text_max text_in_min text_in_max < <(summary "$work/text.txt")
read -r kalto_ms kalto_in kalto_rss kalto_hwm kalto_min kalto_max kalto_in_min kalto_in_max \
  < <(summary "$work/kalto.txt")

megabytes() { echo "$1 / 1024" | bc -l; }
ratio() { echo "scale=2; $1 / ($2 + ($2 == 0))" | bc -l; }
cache_kind=warm
if [ "$cold" = 1 ]; then cache_kind=cold; fi
printf 'Start-up to first shown window and to first input answered, %s runs each, platform %s, %s cache, %s s settle (medians)\n' \
  "$runs" "$platform" "$cache_kind" "$settle"
printf '%-12s %9s %12s %12s %12s %12s %12s\n' program "shown ms" "min..max" "answered ms" "min..max" \
  "idle RSS MB" "peak RSS MB"
row() {
  printf '%-12s %9s %12s %12s %12s %12.1f %12.1f\n' "$1" "$2" "$3..$4" "$5" "$6..$7" "$(megabytes "$8")" \
    "$(megabytes "$9")"
}
row bare_window "$bare_ms" "$bare_min" "$bare_max" "$bare_in" "$bare_in_min" "$bare_in_max" "$bare_rss" "$bare_hwm"
row "  with text" "$text_ms" "$text_min" "$text_max" "$text_in" "$text_in_min" "$text_in_max" "$text_rss" "$text_hwm"
row kalto "$kalto_ms" "$kalto_min" "$kalto_max" "$kalto_in" "$kalto_in_min" "$kalto_in_max" "$kalto_rss" "$kalto_hwm"
shown_ratio=$(ratio "$kalto_ms" "$bare_ms")
printf 'ratio kalto / floor: shown %s (target <= 1.5), answered %s; kalto idle RSS %.1f MB (target < 60)\n' \
  "$shown_ratio" "$(ratio "$kalto_in" "$bare_in")" "$(megabytes "$kalto_rss")"
# The same window with one label and a number field: the part of the gap that any window with
# words pays (the font configuration, the first glyphs, the input method, the accessibility bridge).
printf 'ratio kalto / floor with text: shown %s, answered %s, idle RSS %s\n' "$(ratio "$kalto_ms" "$text_ms")" \
  "$(ratio "$kalto_in" "$text_in")" "$(ratio "$kalto_rss" "$text_rss")"
ok=1
if [ "$(echo "$shown_ratio > 1.5" | bc -l)" = 1 ]; then ok=0; fi
if [ "$kalto_rss" -ge $((60 * 1024)) ]; then ok=0; fi
if [ "$ok" = 1 ]; then echo "targets: met"; else echo "targets: MISSED"; fi

[ "$diagnose" = 1 ] || exit 0
parts=$build/tests/bench/bare_window_parts
[ -x "$parts" ] || { echo "bench-startup: missing $parts" >&2; exit 1; }
# The shared libraries kalto links and the bare window does not: one executable, so all of them
# are loaded before its main() (the web engine is not among them: only the smoke test loads it).
extra_libs=$(comm -23 <(ldd "$kalto" | awk '/=> \// {print $3}' | sort -u) \
  <(ldd "$bare" | awk '/=> \// {print $3}' | sort -u) | paste -s -d:)
variants=(
  "floor|$bare"
  "floor + a label and a number field|$bare --text"
  "floor + kalto's linked libraries|LD_PRELOAD=$extra_libs $bare"
  "floor + Qt Multimedia linked|$parts"
  "  + AA_ShareOpenGLContexts|$parts --share-gl"
  "  + media player and audio output|$parts --media"
  "  + both|$parts --share-gl --media"
  "kalto|${kalto_command[*]}"
  "kalto without OpenGL (xcb)|QT_XCB_GL_INTEGRATION=none ${kalto_command[*]}"
)
echo
printf 'What start-up costs: %s runs each (medians)\n' "$runs"
printf '%-36s %10s %12s %12s\n' variant "shown ms" "answered ms" "idle RSS MB"
index=0
for variant in "${variants[@]}"; do
  label=${variant%%|*}
  read -r -a command <<<"${variant#*|}"
  index=$((index + 1))
  measure "v$index" 0 "${command[@]}" >/dev/null
  : >"$work/v$index.txt"
  for run in $(seq 1 "$runs"); do measure "v$index" "$run" "${command[@]}" >>"$work/v$index.txt"; done
  read -r ms answered rss _ < <(summary "$work/v$index.txt")
  printf '%-36s %10s %12s %12.1f\n' "$label" "$ms" "$answered" "$(megabytes "$rss")"
done
