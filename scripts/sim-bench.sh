#!/usr/bin/env bash
# Speed of the simulated board on the real image: simulated instructions per host second and
# the real-time factor (virtual seconds per host second), in the sampling loop and in the
# identity-error loop (--identity 0x21, which spends its time in HAL_Delay), each with and
# without idle skip-ahead. Figures come from vornak-sim's own summary line.
#
#   scripts/sim-bench.sh [--duration TIME] [SIMULATOR [IMAGE]]
# defaults: 5s, build/host/sim/vornak-sim, build/firmware/vornak.elf
set -euo pipefail
cd "$(dirname "$0")/.."

duration=5s
if [ "${1:-}" = "--duration" ]; then duration=$2; shift 2; fi
sim=${1:-build/host/sim/vornak-sim}
image=${2:-build/firmware/vornak.elf}
for f in "$sim" "$image"; do
  [ -f "$f" ] || { echo "sim-bench: $f not found (build it first: scripts/build.sh)" >&2; exit 2; }
done

printf '%-15s %-10s %10s %10s %13s %10s\n' loop "idle skip" virtual host "M instr/s" "real time"
run() {
  local label=$1 skip=$2; shift 2
  local args=(--duration "$duration" "$@")
  [ "$skip" = off ] && args+=(--no-idle-skip)
  local summary
  summary=$("$sim" "${args[@]}" "$image" 2>&1 >/dev/null | tail -n 1)
  # "vornak-sim: 5.000 s virtual, 420.0 M instructions, 1.234 s host, 4.1x real time, 0 violations"
  awk -v label="$label" -v skip="$skip" '
    {
      for (i = 1; i <= NF; i++) {
        if ($(i + 1) == "virtual,") { virt = $(i - 1) + 0; unit = $i }
        if ($(i + 1) == "M" && $(i + 2) == "instructions,") minstr = $i + 0
        if ($(i + 1) == "host,") host = $(i - 1) + 0
        if ($(i + 1) == "real") factor = $i
      }
      if (host <= 0) { print "sim-bench: cannot read: " $0 > "/dev/stderr"; exit 1 }
      printf "%-15s %-10s %8.3f %s %8.3f s %13.1f %10s\n", label, skip, virt, unit, host, minstr / host, factor
    }' <<<"$summary"
}

for skip in on off; do run sampling "$skip"; done
for skip in on off; do run "identity error" "$skip" --identity 0x21; done
