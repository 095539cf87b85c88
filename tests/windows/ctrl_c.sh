#!/usr/bin/env bash
# Ctrl+C to vmx-render.exe in a sequence, as a terminal sends it: wine turns the SIGINT its
# process gets into the console's Ctrl+C event. The run must end as SIGINT ends it on Linux:
# exit 130, the one line that says how many frames were written, those frames whole, and no
# temporary file left. $1 wine-run, $2 its state file, $3 vmx-render.exe, $4 a PNG.
set -euo pipefail
wine_run=$1 state=$2 program=$3 picture=$4
[[ -x $program ]] || { echo "FAIL: $program is missing" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vmx-ctrl-c.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
mkdir "$work/in"
for n in $(seq 1 200); do cp "$picture" "$work/in/$n.png"; done

"$wine_run" exec "$state" "$program" --jobs 1 --blur 30 "$work/in" "$work/out/" </dev/null 2>"$work/err" &
run=$!
# A state it can see, the first frame written, never a time.
for _ in $(seq 1 2400); do
  [[ -e $work/out/1.png ]] && break
  kill -0 "$run" 2>/dev/null || break
  sleep 0.05
done
[[ -e $work/out/1.png ]] || { echo "FAIL: no frame was written" >&2; cat "$work/err" >&2; exit 1; }
kill -INT "$run"
code=0
wait "$run" || code=$?
failures=0
fail() { echo "FAIL: $1" >&2; failures=$((failures + 1)); }
[[ $code -eq 130 ]] || fail "exit code $code, not 130"
written=$(find "$work/out" -name '[0-9]*.png' | wc -l)
grep -qx "vmx-render: stopped by SIGINT; $written of 200 frames written" "$work/err" ||
  fail "standard error: $(cat "$work/err")"
[[ $(wc -l <"$work/err") -eq 1 ]] || fail "more than one line: $(cat "$work/err")"
[[ $written -lt 200 ]] || fail "every frame was written: the stop came too late to be seen"
leftovers=$(find "$work/out" -name '.vmx-*' | wc -l)
[[ $leftovers -eq 0 ]] || fail "$leftovers temporary files left"
# Every frame written is whole: the Windows build reads each one back.
for file in "$work"/out/*.png; do
  "$wine_run" exec "$state" "$program" --layer "$file" "$work/check.png" 2>>"$work/check-err" ||
    fail "$(basename "$file") is not a whole PNG: $(cat "$work/check-err")"
done
echo "$written frames written before the stop, none left half-written"
[[ $failures -eq 0 ]]
