#!/usr/bin/env bash
# The project's main job: builds the simulator and Kestrel.sys, then runs the demonstration.
#   scripts/demo.sh                      the demonstration script, tools/wrenlink-sim/demo.sim
#   scripts/demo.sh ARGUMENTS...         wrenlink-sim with these arguments instead
#                                        (scripts, -c COMMAND, --help)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "Building wrenlink-sim and Kestrel.sys in build/ ..."
if ! { cmake -S . -B build -DWINSIM_SANITIZE= && cmake --build build -j "$(nproc)" \
        --target wrenlink-sim kestrel_image; } >"$log" 2>&1; then
    cat "$log"
    echo "the build failed" >&2
    exit 1
fi
[ $# -gt 0 ] || set -- tools/wrenlink-sim/demo.sim
echo
build/tools/wrenlink-sim "$@"
