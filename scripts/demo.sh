#!/usr/bin/env bash
# The project's main job: builds the simulator and Kestrel.sys, then runs the demonstration.
#   scripts/demo.sh                      the whole story on a fresh PC:
#                                        wrenlink-sim --fresh tools/wrenlink-sim/demo.sim
#   scripts/demo.sh ARGUMENTS...         wrenlink-sim with these arguments instead
#                                        (scripts, -c COMMAND, --image KESTREL.SYS, --help)
set -euo pipefail
# Paths are given from where the user stands; everything below runs from the repository root.
here=$PWD
args=()
while [ $# -gt 0 ]; do
    case $1 in
        -c)
            args+=("$1")
            [ $# -lt 2 ] || { args+=("$2"); shift; }
            ;;
        --image)
            args+=("$1")
            if [ $# -ge 2 ]; then
                case $2 in /*) args+=("$2") ;; *) args+=("$here/$2") ;; esac
                shift
            fi
            ;;
        -*) args+=("$1") ;;
        /*) args+=("$1") ;;
        *) args+=("$here/$1") ;;
    esac
    shift
done
cd "$(dirname "$0")/.."
./scripts/setup.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "Building wrenlink-sim and Kestrel.sys in build/ ..."
if ! { cmake -S . -B build -DWINSIM_SANITIZE= && cmake --build build -j "$(nproc)" \
        --target wrenlink-sim kestrel_image kestrel_package setup_image; } >"$log" 2>&1; then
    cat "$log"
    echo "the build failed" >&2
    exit 1
fi
[ ${#args[@]} -gt 0 ] || args=(--fresh tools/wrenlink-sim/demo.sim)
echo
build/tools/wrenlink-sim "${args[@]}"
