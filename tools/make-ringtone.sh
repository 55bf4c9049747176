#!/usr/bin/env bash
# Builds resources/ring.wav: a soft two-note chime played twice, then a pause, so that the sound
# effect's endless loop gives a calm ring-ring rhythm. Plain 16-bit mono PCM at 16 kHz, the form
# Qt's sound effect reads without any media backend. It starts and ends in silence, so the loop
# has no seam. Needs sox; the output is the same on every run (no dither, repeatable random state).
set -euo pipefail
out=${1:-"$(dirname "$0")/../resources/ring.wav"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rate=16000

# One note: a sine with a quiet octave above it, a short attack and a long bell-like decay.
note() { # frequency seconds fade-out file
  sox -R -D -n -r "$rate" -c 1 -b 16 "$4" synth "$2" sine "$1" sine "$(($1 * 2))" remix 1v0.8,2v0.2 \
    fade q 0.01 "$2" "$3" gain -n -6
}
note 659 0.32 0.30 "$work/a.wav"   # E5
note 831 0.55 0.53 "$work/b.wav"   # G#5
sox -R -D -n -r "$rate" -c 1 -b 16 "$work/gap.wav" trim 0 0.12
sox -R -D -n -r "$rate" -c 1 -b 16 "$work/rest.wav" trim 0 1.6
sox -R -D "$work/a.wav" "$work/b.wav" "$work/gap.wav" "$work/a.wav" "$work/b.wav" \
  "$work/rest.wav" --comment "" -t wavpcm -e signed-integer -b 16 "$out"
