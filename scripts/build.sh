#!/usr/bin/env bash
# Builds the simulated board and the tests; the host build builds or refreshes the firmware
# image (the size-optimised one, in build/firmware) first.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
