#!/usr/bin/env bash
# Speed of the simulated board on the real image, in three loops: the sampling loop, the
# identity-error loop (--identity 0x21, which spends its time in HAL_Delay) and a stalled bus
# (SCL held low from 100 ms: the driver's time-out polls), each with and without idle
# skip-ahead. For each: the median of RUNS runs of vornak-sim's own summary line (virtual
# time, host time, simulated instructions per host second, real-time factor). Then what one
# pass costs (from cpu-bench: instructions executed, scheduler events and how many of them
# ran folded, slices and idle proofs per sampling pass, i.e. per console line, and per
# virtual millisecond in the other loops) and, unless --no-suite, the wall time of the whole
# test suite.
#
#   scripts/sim-bench.sh [--duration TIME] [--runs N] [--no-suite] [SIMULATOR [IMAGE]]
# defaults: 3s, 5 runs, build/host/sim/vornak-sim, build/firmware/vornak.elf
set -euo pipefail
cd "$(dirname "$0")/.."

duration=3s
runs=5
suite=yes
while [ $# -gt 0 ]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --no-suite) suite=no; shift ;;
    *) break ;;
  esac
done
sim=${1:-build/host/sim/vornak-sim}
image=${2:-build/firmware/vornak.elf}
bench=$(dirname "$sim")/../tests/cpu-bench
for f in "$sim" "$image"; do
  [ -f "$f" ] || { echo "sim-bench: $f not found (build it first: scripts/build.sh)" >&2; exit 2; }
done

# One run: "virtual-seconds host-seconds M-instructions" from the summary line
# "vornak-sim: 5.000 s virtual, 420.0 M instructions, 1.234 s host, 4.1x real time, 0 violations".
one_run() {
  "$sim" "$@" "$image" 2>&1 >/dev/null | tail -n 1 | awk '
    {
      for (i = 1; i <= NF; i++) {
        if ($(i + 1) == "virtual,") { virt = $(i - 1) + 0; unit = $i }
        if ($(i + 1) == "M" && $(i + 2) == "instructions,") minstr = $i + 0
        if ($(i + 1) == "host,") host = $(i - 1) + 0
      }
      if (unit == "ms") virt /= 1000
      if (host <= 0) { print "sim-bench: cannot read: " $0 > "/dev/stderr"; exit 1 }
      print virt, host, minstr
    }'
}

printf '%-15s %-9s %9s %9s %11s %12s   (median of %s)\n' loop "idle skip" virtual host "M instr/s" "real time" "$runs"
measure() {
  local label=$1 skip=$2; shift 2
  local args=(--duration "$duration" "$@")
  [ "$skip" = off ] && args+=(--no-idle-skip)
  local i
  for ((i = 0; i < runs; i++)); do one_run "${args[@]}"; done |
    sort -n -k2 | awk -v label="$label" -v skip="$skip" -v runs="$runs" '
      { v[NR] = $1; h[NR] = $2; m[NR] = $3 }
      END {
        k = int((runs + 1) / 2)   # sorted by host time: the median run
        printf "%-15s %-9s %7.3f s %7.3f s %11.1f %11.1fx\n", label, skip, v[k], h[k], m[k] / h[k], v[k] / h[k]
      }'
}

for skip in on off; do measure sampling "$skip"; done
for skip in on off; do measure "identity error" "$skip" --identity 0x21; done
for skip in on off; do measure "stalled bus" "$skip" --fault scl-low@100ms; done

# The identity-error loop's own speed, without the boot and the first print: in a short run
# those dominate (the engine translates about 830 blocks once, by 1.1 s, at about 12 us each),
# so the figure above depends on the duration. Here each of RUNS pairs runs 2 s and 42 s and
# takes the 40 s between them over the extra host time; the median pair is shown.
for ((i = 0; i < runs; i++)); do
  read -r v1 h1 _ < <(one_run --duration 2s --identity 0x21)
  read -r v2 h2 _ < <(one_run --duration 42s --identity 0x21)
  awk -v v1="$v1" -v h1="$h1" -v v2="$v2" -v h2="$h2" 'BEGIN { print v2 - v1, h2 - h1 }'
done | sort -n -k2 | awk -v runs="$runs" '
  { v[NR] = $1; h[NR] = $2 }
  END {
    k = int((runs + 1) / 2)
    if (h[k] <= 0) { print "sim-bench: the 42 s run took no longer than the 2 s run" > "/dev/stderr"; exit 1 }
    printf "%-15s %-9s %7.3f s %7.3f s %11s %11.1fx   (from 2 s to 42 s)\n", "error loop", "on", v[k], h[k], "", v[k] / h[k]
  }'

if [ -x "$bench" ]; then
  echo
  echo "per pass (cpu-bench, 2 s virtual after 100 ms of bring-up):"
  "$bench" "$image" 2 | grep ' per '
fi

if [ "$suite" = yes ]; then
  echo
  start=$(date +%s.%N)
  if ctest --preset host -j 8 >/tmp/sim-bench-suite.$$ 2>&1; then status=green; else status=RED; fi
  end=$(date +%s.%N)
  printf 'whole test suite (ctest --preset host -j 8): %.1f s wall, %s\n' "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$status"
  grep -E 'tests passed|tests failed' /tmp/sim-bench-suite.$$ || true
  rm -f /tmp/sim-bench-suite.$$
fi
