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

# The one step Wine 8.0 cannot carry, skipped with its reason (the README's table of what runs
# where lists it).
skip_eject="ejecting a port: Wine 8.0's ntoskrnl.exe only stubs IoRequestDeviceEject, and no other kernel routine asks Plug and Play to eject a device"

work="$(mktemp -d)"
xvfb=""
cleanup() {
    WINEPREFIX="$work/prefix" timeout 30 wineserver -k 2>/dev/null || true
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
    [ -n "${WINE_RUN_KEEP:-}" ] && echo "kept: $work" || rm -rf "$work"
}
trap cleanup EXIT
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
log="$work/wine.log"
: > "$log"

passed=0
failed=0
skipped=0
pass() {
    echo "passed: $*"
    passed=$((passed + 1))
}
fail() {
    echo "FAILED: $*"
    failed=$((failed + 1))
}
skip() {
    echo "skipped: $*"
    skipped=$((skipped + 1))
}

# wine PROGRAM ARGS...: runs a program in the run folder, bounded; its output lands in $out.
out="$work/out"
run() {
    local status=0
    (cd "$work/run" && timeout 120 wine "$@" >"$out" 2>>"$log") || status=$?
    tr -d '\r' <"$out" >"$out.txt"
    mv "$out.txt" "$out"
    sed 's/^/    /' "$out"
    return "$status"
}
# step NAME PROGRAM ARGS...: one step, passed when the program exits with 0.
step() {
    local name="$1" status=0
    shift
    run "$@" || status=$?
    if [ "$status" -eq 0 ]; then pass "$name"; else fail "$name (exit $status)"; fi
    return "$status"
}

timeout 300 wine wineboot -i >>"$log" 2>&1 || { fail "creating the prefix"; exit 1; }
timeout 60 wineserver -w
# Services started during the prefix's creation do not load drivers installed afterwards.
timeout 30 wineserver -k || true
pass "creating the prefix"

mkdir -p "$work/run"
cp "$build"/package/* "$build"/engine_run.exe "$build"/bus_check.exe "$build"/Plover.sys \
    "$work/run/"
cp package/Plover.inf "$work/run/"

step "engine: install kestrel.inf root\\kestrel" engine_run.exe install kestrel.inf 'root\kestrel' || true
step "bus: found by its interface, version 0x2001, no ports" bus_check.exe /noports || true
step "staging the port function driver stand-in" bus_check.exe /stage || true
step "ports 9 and 10: plugged in, enumerated, opened, written and read both ways, counted, unplugged and gone" \
    bus_check.exe || true
skip "$skip_eject"

# engine COMMAND... EXPECTED_CODE PATTERN: an engine command, its result code and a line.
engine() {
    local expect="$1" pattern="$2" status=0
    shift 2
    run engine_run.exe "$@" || status=$?
    if [ "$status" -ne "$expect" ]; then
        fail "engine: $* (result $status, expected $expect)"
    elif ! grep -Eq "$pattern" "$out"; then
        fail "engine: $* (no line matching '$pattern')"
    else
        pass "engine: $* (result $status)"
    fi
}
engine 0 '^ROOT\\SYSTEM\\0000' find 'root\kestrel'
engine 0 '^ROOT\\SYSTEM\\0000' findall 'root\kestrel'
engine 0 'running|started|Driver is running' status 'root\kestrel'
engine 0 'root\\kestrel' hwids 'root\kestrel'
engine 0 '[Kk]estrel' stack 'root\kestrel'
engine 0 '[Kk]estrel\.sys' driverfiles 'root\kestrel'
engine 0 'KestrelProbe|[Uu]pper' classfilter Ports upper '+KestrelProbe'
engine 0 '.' classfilter Ports upper '-KestrelProbe'
engine 0 'removed|Removed' remove 'root\kestrel'
engine 0 'No matching|0 matching|^$' find 'root\kestrel'

if [ -n "$screenshot" ]; then
    # A session started without a display keeps its desktop without one: start a new session.
    timeout 30 wineserver -k || true
    # Xvfb picks a free display and writes its number once it accepts connections.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >>"$log" 2>&1 &
    xvfb=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    [ -s "$work/display" ] || { fail "Xvfb did not start"; exit 1; }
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
        tail -n 40 "$log" | sed 's/^/    /'
        fail "Setup.exe /Enable shows its form on a virtual X server"
    else
        # The window is mapped before it is painted: wait for the first paint to land.
        sleep 2
        window="$(xwininfo -root -tree | grep 'Wrenlink' | head -n 1 | awk '{print $1}')"
        mkdir -p "$(dirname "$screenshot")"
        import -window "$window" "$screenshot"
        pass "Setup.exe /Enable shows its form on a virtual X server (screenshot $screenshot)"
    fi
    kill "$setup" 2>/dev/null || true
fi

timeout 30 wineserver -k 2>/dev/null || true
if grep -Eai 'unimplemented function|unhandled' "$log" >"$out"; then
    sed 's/^/    /' "$out"
    fail "Wine reported no unimplemented function and no unhandled exception"
else
    pass "Wine reported no unimplemented function and no unhandled exception"
fi
echo "wine: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
