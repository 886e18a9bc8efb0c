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
    lacking="$(wine_lacks "$driver" | tr '\n' ' ')"
    echo "Kestrel.sys imports that Wine's ntoskrnl.exe lacks: $lacking"
    # Only the eject and the real-port filter may need what Wine lacks (docs/windows.md's table).
    [ "$lacking" = "IoGetDeviceAttachmentBaseRef IoRequestDeviceEject IoSetCompletionRoutineEx " ] ||
        fail "Kestrel.sys needs more of the kernel than Wine has: $lacking"
}
# wine_lacks IMAGE: the kernel routines an image imports that Wine's ntoskrnl.exe does not export,
# or exports only as a stub that fails when called.
wine_lacks() {
    local kernel=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/ntoskrnl.exe
    local imported exported stubs
    imported="$(x86_64-w64-mingw32-objdump -p "$1" | sed -n '/DLL Name: ntoskrnl.exe/,/^$/p' |
        awk -F'\t' 'NF >= 3 && $3 ~ /^ *[0-9]+ / { split($3, a, " "); print a[2] }' | sort -u)"
    exported="$(x86_64-w64-mingw32-objdump -p "$kernel" | sed -n '/Ordinal\/Name Pointer/,/^$/p' |
        sed -n 's/^\t\[ *[0-9]*\] //p' | sort -u)"
    stubs="$(x86_64-w64-mingw32-objdump -t "$kernel" | grep -o '__wine_stub_[A-Za-z0-9_]*' |
        sed 's/^__wine_stub_//' | sort -u)"
    comm -23 <(echo "$imported") <(comm -23 <(echo "$exported") <(echo "$stubs"))
}
stage "windows build" build
stage "wine" ./windows/wine-run.sh "$@" "$dir"
