#!/usr/bin/env bash
# The Windows build: cross-builds Kestrel.sys, Setup.exe and the Wine scenario's programs with
# mingw-w64 in build-windows/, checks the images, and runs the scenario on Wine.
#   scripts/windows.sh [--screenshot FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
./scripts/setup.sh windows
dir=build-windows

# imports IMAGE: the DLLs an image imports from, one a line, lower case.
imports() {
    x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z'
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
build() {
    cmake -S windows -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/windows/toolchain.cmake" >/dev/null
    cmake --build "$dir" -j "$(nproc)"
    driver="$dir/package/Kestrel.sys"
    headers="$(x86_64-w64-mingw32-objdump -p "$driver")"
    grep -q 'Subsystem.*(NT native)' <<<"$headers" || fail "Kestrel.sys is not a native image"
    others="$(imports "$driver" | grep -vx -e ntoskrnl.exe -e hal.dll || true)"
    [ -z "$others" ] || fail "Kestrel.sys imports from $others"
    sections="$(x86_64-w64-mingw32-objdump -h "$driver" | awk '{print $2}')"
    grep -qx PAGE <<<"$sections" && grep -qx INIT <<<"$sections" ||
        fail "Kestrel.sys has no PAGE or INIT section"
    for program in "$dir/package/Setup.exe" "$dir/engine_run.exe" "$dir/bus_check.exe" \
        "$dir/kestrel_panel.exe"; do
        others="$(imports "$program" | grep -vx -e kernel32.dll -e user32.dll -e gdi32.dll \
            -e advapi32.dll -e shell32.dll -e comctl32.dll -e setupapi.dll -e cfgmgr32.dll \
            -e newdev.dll -e winmm.dll -e msvcrt.dll || true)"
        [ -z "$others" ] || fail "$program needs $others"
    done
    echo "images: Kestrel.sys native, kernel imports only; programs need system DLLs only"
}
stage "windows build" build
stage "wine" ./windows/wine-run.sh "$@" "$dir"
