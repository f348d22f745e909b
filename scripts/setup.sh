#!/usr/bin/env bash
# Installs the Debian packages that the firmware build, the simulated board and the tests need.
# Packages already present are skipped; sudo is used when not running as root.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libunicorn-dev libelf-dev libcli11-dev libgtest-dev googletest
  openocd     # the real board: flashing and the gdb server through its on-board probe
  sigrok-cli  # an independent I2C and UART decoder that reads back the simulator's VCD files
  gdb-multiarch  # the debugger the simulator's gdb server is tested with
  clang libclang-rt-14-dev  # libFuzzer for the in-process fuzz targets (scripts/fuzz.sh)
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi

echo "setup: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
