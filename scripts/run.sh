#!/usr/bin/env bash
# Builds the product and runs the simulated machine with the modem and every
# driver, showing the timeline. Usage: scripts/run.sh [modemhost options]
#   default configuration: config/machine.reg (see README for the options);
#   --config config/machine-pbl.reg holds the modem in its boot loader until
#   the program downloads a boot image through the control device
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target modemhost drivers >/dev/null
exec build/release/tools/modemhost --drivers build/release/drivers "$@"
