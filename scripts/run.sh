#!/usr/bin/env bash
# Set-up, build, then the firmware on the simulated board. Without arguments it runs for five
# virtual seconds; any arguments go to vornak-sim instead, for example
# `--duration 2s --identity 0x21`, or `--duration 0` to run until Ctrl-C
# (all options: build/host/sim/vornak-sim --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
scripts/build.sh >&2
if [ $# -eq 0 ]; then set -- --duration 5s; fi
exec build/host/sim/vornak-sim "$@" build/firmware/vornak.elf
