#!/usr/bin/env bash
# Runs the Windows build on Wine, in a fresh prefix that is removed afterwards: the engine installs
# kestrel.inf for root\kestrel through Wine's SetupAPI, Wine's Plug and Play loads Kestrel.sys,
# and a control program talks to the bus. With --screenshot FILE, Setup.exe /Enable also runs on
# a virtual X server and its window is saved as a PNG.
#   windows/wine-run.sh [--screenshot FILE] [BUILD_DIR]   (default build-windows)
# Fails on a non-zero exit of a program and on any unimplemented function or unhandled exception
# reported in Wine's output.
set -euo pipefail
cd "$(dirname "$0")/.."
screenshot=""
if [ "${1:-}" = "--screenshot" ]; then
    screenshot="$(realpath -m "$2")"
    shift 2
fi
build="$(realpath "${1:-build-windows}")"

# Steps that need a kernel call Wine 8.0 lacks, skipped with their reason (the README's table of
# what runs where lists them).
skip_ports="creating a port needs ExInitializeRundownProtection, which Wine's kernel lacks"

work="$(mktemp -d)"
xvfb=""
cleanup() {
    WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
log="$work/wine.log"
: > "$log"

passed=0
skipped=0
step() {
    echo "== $*"
}

# wine PROGRAM ARGS...: runs a program in the run folder, bounded; its output is shown.
run() {
    local status=0
    (cd "$work/run" && timeout 120 wine "$@" 2>>"$log") || status=$?
    if [ "$status" -ne 0 ]; then
        echo "FAILED: $1 exited with $status" >&2
        tail -n 40 "$log" >&2
        exit 1
    fi
    passed=$((passed + 1))
}

step "creating the prefix"
timeout 300 wine wineboot -i >>"$log" 2>&1
wineserver -w
# Services started during the prefix's creation do not load drivers installed afterwards.
wineserver -k || true

mkdir -p "$work/run"
cp "$build"/package/* "$build"/engine_run.exe "$build"/bus_check.exe "$work/run/"

step "engine: install kestrel.inf root\\kestrel"
run engine_run.exe install kestrel.inf 'root\kestrel'

step "bus: version, port count"
echo "SKIPPED: plugging port 7 in and unplugging it: $skip_ports"
skipped=$((skipped + 1))
run bus_check.exe /noports

if [ -n "$screenshot" ]; then
    step "Setup.exe /Enable on a virtual X server"
    # A session started without a display keeps its desktop without one: start a new session.
    wineserver -k || true
    # Xvfb picks a free display and writes its number once it accepts connections.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >>"$log" 2>&1 &
    xvfb=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    [ -s "$work/display" ] || { echo "FAILED: Xvfb did not start" >&2; exit 1; }
    export DISPLAY=":$(head -n 1 "$work/display")"
    # The dialogs' Japanese face and the menus' face, drawn with an installed Japanese font; Wine
    # draws the window's frame itself, as there is no window manager.
    substitutes='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes'
    timeout 60 wine reg add "$substitutes" /v 'ＭＳ Ｐゴシック' /d IPAPGothic /f >>"$log" 2>&1
    timeout 60 wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
        /v Tahoma /t REG_MULTI_SZ /d 'ipagp.ttf,IPAPGothic' /f >>"$log" 2>&1
    timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >>"$log" 2>&1
    (cd "$work/run" && timeout 120 wine Setup.exe /Enable >>"$log" 2>&1) &
    setup=$!
    shown=""
    for _ in $(seq 300); do
        if xwininfo -root -tree 2>/dev/null | grep -q 'Wrenlink'; then
            shown=yes
            break
        fi
        sleep 0.1
    done
    if [ -z "$shown" ]; then
        echo "FAILED: Setup's window never appeared" >&2
        tail -n 40 "$log" >&2
        exit 1
    fi
    # The window is mapped before it is painted: wait for the first paint to land.
    sleep 2
    window="$(xwininfo -root -tree | grep 'Wrenlink' | head -n 1 | awk '{print $1}')"
    mkdir -p "$(dirname "$screenshot")"
    import -window "$window" "$screenshot"
    echo "screenshot: $screenshot"
    passed=$((passed + 1))
    kill "$setup" 2>/dev/null || true
fi

wineserver -k 2>/dev/null || true
if grep -Eai 'unimplemented function|unhandled' "$log" >&2; then
    echo "FAILED: Wine reported the lines above" >&2
    exit 1
fi
echo "wine: $passed passed, 0 failed, $skipped skipped"
