#!/usr/bin/env bash
# Builds one configuration and runs every test in it.
#   scripts/test.sh          default (optimised, assertions on), in build/
#   scripts/test.sh asan     AddressSanitizer + UBSan, in build-asan/
#   scripts/test.sh tsan     ThreadSanitizer, in build-tsan/
# Compiles through the machine's compiler cache when ccache is installed (cmake/ccache.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
config="${1:-default}"
case "$config" in
    default) dir=build; sanitize="" ;;
    asan) dir=build-asan; sanitize=asan ;;
    tsan) dir=build-tsan; sanitize=tsan ;;
    *) echo "usage: $0 [default|asan|tsan]" >&2; exit 2 ;;
esac
./scripts/setup.sh
jobs=$(nproc)
build() {
    cmake -S . -B "$dir" -DWINSIM_SANITIZE="$sanitize" >/dev/null
    cmake --build "$dir" -j "$jobs"
}
stage "$config build" build
stage "$config tests" ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
