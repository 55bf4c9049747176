#!/bin/sh
# run-fuzzer.sh FUZZER SEED_DIR: fuzz for a bounded time over a temporary copy of the seeds.
set -eu
fuzzer=$1
seeds=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kalto-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/corpus"
cp "$seeds"/* "$work/corpus/"
cd "$work"
"$fuzzer" -max_total_time=8 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$work/corpus"
