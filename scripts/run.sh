#!/usr/bin/env bash
# Set-up, then builds what a run needs (the firmware image and vornak-sim, not the tests) and
# runs the image on the simulated board. Without arguments it runs for five virtual seconds;
# any arguments go to vornak-sim instead, for example `--duration 2s --identity 0x21`, or
# `--duration 0` to run until Ctrl-C (all options: build/host/sim/vornak-sim --help).
# `--image FILE.elf` runs another image, e.g. `--image build/firmware-debug/vornak.elf`; when
# FILE is in a preset's build directory, that build is configured and refreshed first.
set -euo pipefail
cd "$(dirname "$0")/.."

image=build/firmware/vornak.elf
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --image) [ $# -ge 2 ] || { echo "run.sh: --image needs a file" >&2; exit 2; }; image=$2; shift 2 ;;
    --image=*) image=${1#--image=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ ${#args[@]} -eq 0 ]; then args=(--duration 5s); fi

scripts/setup.sh >&2
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset host >/dev/null
if [ "$image" = build/firmware/vornak.elf ]; then
  cmake --build --preset host -j "$jobs" --target vornak-sim firmware >&2
else
  cmake --build --preset host -j "$jobs" --target vornak-sim >&2
  dir=$(dirname "$image")
  preset=$(basename "$dir")
  if [ "$(dirname "$dir")" = build ] && grep -q "\"name\": \"$preset\"" CMakePresets.json; then
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs" >&2
  fi
fi
exec build/host/sim/vornak-sim "${args[@]}" "$image"
