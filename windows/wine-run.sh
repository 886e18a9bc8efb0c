#!/usr/bin/env bash
# Runs the Windows build on Wine, in a fresh prefix that is removed afterwards: the engine installs
# kestrel.inf for root\kestrel through Wine's SetupAPI, Wine's Plug and Play loads Kestrel.sys,
# and a control program talks to the bus. With --screenshot FILE, Setup.exe /Enable also runs on
# a virtual X server and its window is saved as a PNG.
# Also: the images' signatures are checked, and Setup's install button is clicked on a virtual X
# server in a copy of the fresh prefix (the blocks below say how).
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
failed=0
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
# Setup's buttons run on a machine of their own, on which nothing is installed yet.
cp -a "$work/prefix" "$work/setup-prefix"

mkdir -p "$work/run"
cp "$build"/package/* "$build"/engine_run.exe "$build"/bus_check.exe "$work/run/"

# ---------------------------------------------------------------------------------------------
# The images' signatures: Kestrel.sys and Setup.exe carry a valid signature by the build's test
# certificate, and a copy with one byte changed fails the check.
signatures() {
    local cert="$build/signing/kestrel-test.crt" image bad=""
    for image in Kestrel.sys Setup.exe; do
        if ! osslsigncode verify -CAfile "$cert" -in "$build/package/$image" >"$work/verify" 2>&1 ||
            ! grep -q '^Signature verification: ok' "$work/verify"; then
            bad="$bad $image"
            cat "$work/verify" >&2
        fi
    done
    cp "$build/package/Kestrel.sys" "$work/tampered.sys"
    # A byte of the code, well past the headers and before the signature.
    printf '\xcc' | dd of="$work/tampered.sys" bs=1 seek=4096 conv=notrunc status=none
    if osslsigncode verify -CAfile "$cert" -in "$work/tampered.sys" >/dev/null 2>&1; then
        bad="$bad (a changed Kestrel.sys still verifies)"
    fi
    if [ -z "$bad" ]; then
        echo "passed: Kestrel.sys and Setup.exe are signed by the build's test certificate"
        passed=$((passed + 1))
    else
        echo "FAILED: signatures:$bad" >&2
        failed=$((failed + 1))
    fi
}
step "signatures: Kestrel.sys, Setup.exe"
signatures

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

# ---------------------------------------------------------------------------------------------
# Setup's buttons: on the copy of the fresh prefix, Setup.exe /Enable /Install runs on a virtual
# X server; インストール is clicked with xdotool, each box Setup shows is read (window_text.exe)
# and answered, and the bus must then answer a control program. With --screenshot FILE, the form
# and the result box are saved beside FILE (FILE-install.png, FILE-result.png).
setup_buttons() {
    (
        set +e
        export WINEPREFIX="$work/setup-prefix"
        local folder="$work/setup" own_x="" deadline=$((SECONDS + 60)) setup="" result=""
        local line window
        finish() {
            [ -n "$setup" ] && kill "$setup" 2>/dev/null
            wineserver -k 2>/dev/null
            [ -n "$own_x" ] && kill "$own_x" 2>/dev/null
        }
        trap finish EXIT
        fail() {
            echo "FAILED: Setup's インストール: $*" >&2
            tail -n 20 "$log" >&2
            exit 1
        }
        # What the desktop shows, one line a control (window_text.exe's format; Wine's C library
        # ends the lines in CR LF).
        desktop() { (cd "$folder" && timeout 20 wine window_text.exe 2>>"$log") | tr -d '\r'; }
        # first_box LISTING: the lines of the first window in the listing other than the form.
        first_box() {
            awk '/^window: / { if (box) exit; box = ($0 != "window: Wrenlink ﾄﾞﾗｲﾊﾞｰ ｲﾝｽﾄｰﾗｰ") }
                 box' "$1"
        }
        # click X,Y: one press of the left button there, as a user's.
        click() { xdotool mousemove "${1%,*}" "${1#*,}" click 1; }
        # shot NAME WINDOW_CAPTION: the window's picture beside the --screenshot file, once its
        # first paint has landed (a window is mapped before it is painted).
        shot() {
            [ -n "$screenshot" ] || return 0
            sleep 1
            local id
            id="$(xwininfo -root -tree | grep -F "\"$2\"" | head -n 1 | awk '{print $1}')"
            [ -n "$id" ] && import -window "$id" "${screenshot%.png}-$1.png"
        }
        if [ -z "${DISPLAY:-}" ]; then
            Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/setup-display" \
                >>"$log" 2>&1 &
            own_x=$!
            for _ in $(seq 100); do [ -s "$work/setup-display" ] && break; sleep 0.1; done
            [ -s "$work/setup-display" ] || fail "Xvfb did not start"
            export DISPLAY=":$(head -n 1 "$work/setup-display")"
        fi
        # The package folder as Setup finds it, the ports' INF beside the bus's.
        mkdir -p "$folder"
        cp "$build"/package/* "$build"/window_text.exe "$build"/bus_check.exe package/Plover.inf \
            "$folder/"
        # The Japanese faces and an unmanaged desktop, as for the form's screenshot.
        local nt='HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion' links
        # REG_MULTI_SZ "ipagp.ttf", "IPAPGothic": its UTF-16LE bytes, in hex.
        links="$(printf 'ipagp.ttf\0IPAPGothic\0\0' | iconv -f UTF-8 -t UTF-16LE |
            od -An -v -tx1 | tr -s ' \n' ',' | sed 's/^,//; s/,$//')"
        {
            printf 'Windows Registry Editor Version 5.00\r\n\r\n'
            printf '[%s\\FontSubstitutes]\r\n"ＭＳ Ｐゴシック"="IPAPGothic"\r\n\r\n' "$nt"
            printf '[%s\\FontLink\\SystemLink]\r\n"Tahoma"=hex(7):%s\r\n\r\n' "$nt" "$links"
            printf '[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\r\n"Managed"="N"\r\n'
        } | iconv -f UTF-8 -t UTF-16 >"$folder/faces.reg"
        (cd "$folder" && timeout 60 wine regedit /S faces.reg >>"$log" 2>&1) ||
            fail "regedit failed"
        (cd "$folder" && exec timeout 60 wine Setup.exe /Enable /Install >>"$log" 2>&1) &
        setup=$!
        # The form, once its インストール button is enabled.
        until desktop >"$work/desktop" &&
            line="$(grep -m 1 '^button: ｲﾝｽﾄｰﾙ(&I) at ' "$work/desktop")"; do
            [ "$SECONDS" -lt "$deadline" ] || fail "the form's ｲﾝｽﾄｰﾙ button never became enabled"
            sleep 0.2
        done
        shot install 'Wrenlink ﾄﾞﾗｲﾊﾞｰ ｲﾝｽﾄｰﾗｰ'
        click "${line##* at }"
        echo "clicked ｲﾝｽﾄｰﾙ(&I)"
        # Each box: its text is shown, a restart is declined, anything else is acknowledged with
        # OK. The run ends once the result box is answered and no box follows it.
        local quiet=0
        while :; do
            [ "$SECONDS" -lt "$deadline" ] || fail "no result box within 60 s"
            desktop >"$work/desktop"
            window="$(first_box "$work/desktop")"
            if [ -z "$window" ]; then
                # A box that follows the result (the restart question) is shown at once.
                [ -n "$result" ] && [ $((quiet += 1)) -ge 2 ] && break
                sleep 0.2
                continue
            fi
            quiet=0
            sed -n 's/^text: /box: /p' <<<"$window"
            if grep -q '^text: インストール処理は、' <<<"$window"; then
                result="$(sed -n 's/^text: //p' <<<"$window" | head -n 1)"
                shot result "$(sed -n 's/^window: //p' <<<"$window" | head -n 1)"
            fi
            if grep -q '^text: .*再起動を行いますか' <<<"$window"; then
                line="$(grep -m 1 -E '^button: .*(No|いいえ).* at ' <<<"$window")"
            else
                line="$(grep -m 1 -E '^button: .*OK.* at ' <<<"$window")"
            fi
            [ -n "$line" ] || fail "a box it cannot answer: $(tr '\n' ' ' <<<"$window")"
            click "${line##* at }"
            # Until this box goes (the next one may have its caption, not its text).
            for _ in $(seq 25); do
                desktop >"$work/desktop"
                [ "$(first_box "$work/desktop")" = "$window" ] || break
                sleep 0.1
            done
        done
        [ -n "$result" ] || fail "no result box"
        case "$result" in
            インストール処理は、正常終了しました*) ;;
            *) fail "Setup's result: $result" ;;
        esac
        (cd "$folder" && timeout 60 wine bus_check.exe /noports 2>>"$log") >"$work/bus" ||
            fail "the bus does not answer after Setup's install: $(tail -n 1 "$work/bus")"
        grep -q '^bus check passed' "$work/bus" || fail "bus_check.exe: $(tail -n 1 "$work/bus")"
        [ -z "$screenshot" ] || echo "screenshots: ${screenshot%.png}-install.png, -result.png"
    )
}
step "Setup.exe /Enable /Install: clicking インストール on a virtual X server"
if setup_buttons; then
    echo "passed: Setup installed the bus and said so"
    passed=$((passed + 1))
else
    failed=$((failed + 1))
fi

wineserver -k 2>/dev/null || true
if grep -Eai 'unimplemented function|unhandled' "$log" >&2; then
    echo "FAILED: Wine reported the lines above" >&2
    exit 1
fi
echo "wine: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
