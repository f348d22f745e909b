#!/usr/bin/env bash
# Builds the firmware image (size-optimised, the one that is flashed and tested) and then the
# simulated board and the tests against that fresh image.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset firmware >/dev/null
cmake --build --preset firmware -j "$jobs"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
