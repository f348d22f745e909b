#!/usr/bin/env bash
# Builds the in-process fuzz targets (the fuzz preset: clang with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each for SECONDS (default 600) from its committed
# seed corpus in tests/fuzz/corpus. Inputs that reach new code collect in build/fuzz/corpus;
# a failing input is left in build/fuzz/crashes and fails the script. Prints the executions
# per target. Without clang or its libFuzzer it says so and succeeds.
#   scripts/fuzz.sh [SECONDS]      (CI runs it with 30)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
jobs=$(nproc 2>/dev/null || echo 2)
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is not installed; skipped"
  exit 0
fi
cmake --preset fuzz >/dev/null
if ! grep -q '^VORNAK_HAVE_LIBFUZZER:INTERNAL=1' build/fuzz/CMakeCache.txt; then
  echo "fuzz: clang++ links no libFuzzer (libclang-rt-14-dev); skipped"
  exit 0
fi
cmake --build --preset fuzz -j "$jobs"

mkdir -p build/fuzz/crashes
status=0
for target in elf_loader sample_reader fault_spec options; do
  work=build/fuzz/corpus/$target
  mkdir -p "$work"
  log=build/fuzz/$target.log
  # The ELF seeds are a few KiB; longer inputs only slow the search.
  if build/fuzz/tests/fuzz/${target}_fuzz -max_total_time="$seconds" -max_len=16384 -timeout=10 \
       -print_final_stats=1 -artifact_prefix="build/fuzz/crashes/$target-" \
       "$work" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    result=ok
  else
    result="FAILED (see $log and build/fuzz/crashes)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz: $target: ${runs:-?} executions in ${seconds} s, $result"
done
exit $status
