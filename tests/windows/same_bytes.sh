#!/usr/bin/env bash
# vmx-render.exe (under wine) and the Linux vmx-render on one picture, one row of settings at a
# time: the two files must be byte for byte the same. Every row runs on both vector paths. $1 wine-run, $2 its state file, $3 vmx-render.exe, $4 the Linux vmx-render, $5 a PNG.
set -euo pipefail
wine_run=$1 state=$2 windows=$3 linux=$4 picture=$5
for program in "$windows" "$linux"; do
  [[ -x $program ]] || { echo "FAIL: $program is missing (build it first)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vmx-same-bytes.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

table=(
  ""
  "--angle 123.456"
  "--angle -1000.25 --distance 7.5"
  "--angle 45 --distance 0"
  "--angle 200 --distance 299 --blur 0"
  "--distance 12 --blur 7"
  "--blur 2 --intensity 100"
  "--blur 50 --intensity 37"
  "--quality draft --angle 33.3 --distance 9.9"
  "--downsample 2 --angle 77 --distance 20 --blur 11"
  "--downsample 3"
  "--layer --angle 10 --distance 4 --blur 5"
  "--blend multiply --color #203040 --opacity 60"
  "--layer --quality draft --downsample 2"
)
# A sweep of angles at a long distance: where mingw's cos and sin differ from glibc's in the
# last place, the rounded offset must still be the same.
for k in $(seq 0 47); do
  table+=("--layer --distance 287.5 --angle $(awk -v k="$k" 'BEGIN { printf "%.3f", k * 7.77 - 183.3 }')")
done
failures=0
rows=0
for simd in "" 1; do
  for settings in "${table[@]}"; do
    rows=$((rows + 1))
    # shellcheck disable=SC2086
    VMX_NO_SIMD=$simd "$linux" $settings "$picture" "$work/linux.png"
    # shellcheck disable=SC2086
    WINEDEBUG=-all VMX_NO_SIMD=$simd "$wine_run" exec "$state" "$windows" $settings "$picture" "$work/windows.png"
    if ! cmp -s "$work/linux.png" "$work/windows.png"; then
      echo "FAIL: ${settings:-the defaults}${simd:+ (VMX_NO_SIMD=1)}: the files differ" >&2
      failures=$((failures + 1))
    fi
    rm -f "$work/linux.png" "$work/windows.png"
  done
done
echo "$rows settings, $failures differing"
[[ $failures -eq 0 ]]
