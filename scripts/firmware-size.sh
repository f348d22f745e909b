#!/usr/bin/env bash
# Benchmark, not a test: builds the firmware presets and prints, per build type, the flash the
# image occupies (vector table, code, constants and the .data load image) and its static RAM
# (data + bss), with the heap start _end. Bars at -Os: flash <= 10 KiB, static RAM
# <= 640 bytes.
#
# Build directories default to the presets' own; set VORNAK_SIZE_BUILD_ROOT to build elsewhere
# (one subdirectory per preset).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

printf '%-16s %-11s %12s %16s %12s\n' preset "build type" "flash bytes" "static RAM bytes" "_end"
for preset in firmware firmware-debug; do
  if [ -n "${VORNAK_SIZE_BUILD_ROOT:-}" ]; then
    dir="${VORNAK_SIZE_BUILD_ROOT}/${preset}"
    cmake --preset "$preset" -B "$dir" >/dev/null
  else
    dir="build/${preset}"
    cmake --preset "$preset" >/dev/null
  fi
  cmake --build "$dir" -j "$jobs" >/dev/null
  elf="$dir/vornak.elf"
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/CMakeCache.txt")

  # Flash: everything programmed, from the vector table to the end of the .data load image,
  # alignment padding included (the extent of vornak.bin). Static RAM: .data and .bss; the
  # heap and stack reserve is not counted.
  read -r data bss < <(arm-none-eabi-size -A -d "$elf" | awk '
    $1 == ".data" { data = $2 } $1 == ".bss" { bss = $2 } END { print data + 0, bss + 0 }')
  sidata=$(arm-none-eabi-nm "$elf" | awk '$3 == "_sidata" { print $1 }')
  flash=$(( 0x$sidata + data - 0x08000000 ))
  ram=$(( data + bss ))
  end=$(arm-none-eabi-nm "$elf" | awk '$3 == "_end" { print "0x" $1 }')
  printf '%-16s %-11s %12d %16d %12s\n' "$preset" "$build_type" "$flash" "$ram" "$end"
done
