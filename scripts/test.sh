#!/usr/bin/env bash
# Everything a fresh machine needs to run every test: set-up, firmware build, simulator build,
# then ctest (simulator models, image structure, the image on the simulated board).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
ctest --preset host "$@"
