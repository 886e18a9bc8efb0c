#!/usr/bin/env bash
# Runs the Windows build on Wine, in a fresh prefix that is removed afterwards: the engine installs
# kestrel.inf for root\kestrel through Wine's SetupAPI, Wine's Plug and Play loads Kestrel.sys, a
# control program talks to the bus, ports 9 and 10 get the port function driver stand-in and carry
# bytes between them, and the engine's commands report on the bus and edit a class's filters. The
# images' signatures are checked first, and last Setup's install button is clicked on a virtual X
# server in a copy of the fresh prefix. With --screenshot FILE, Setup.exe /Enable also runs on a
# virtual X server and its window is saved as a PNG (and Setup's install form and result box
# beside it).
#   windows/wine-run.sh [--screenshot FILE] [BUILD_DIR]   (default build-windows)
# One line a step (passed, FAILED, or skipped with its reason), then "wine: N passed, N failed,
# N skipped"; exits non-zero when a step failed. A program's non-zero exit, a wrong engine result
# or line, and an unimplemented function or unhandled exception in Wine's output fail a step.
# WINE_RUN_KEEP=1 keeps the folder (prefix, programs, Wine's log).
set -euo pipefail
cd "$(dirname "$0")/.."
screenshot=""
if [ "${1:-}" = "--screenshot" ]; then
    screenshot="$(realpath -m "$2")"
    shift 2
fi
build="$(realpath "${1:-build-windows}")"

# The one step of the driver Wine 8.0 cannot carry, skipped with its reason (docs/windows.md's
# table of what runs where lists it).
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
# Wine's reports of errors and of stubs, which the steps read, whatever the caller's setting.
export WINEDEBUG="err+all,fixme+all${WINEDEBUG:+,$WINEDEBUG}"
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

# run PROGRAM ARGS...: runs a program in the run folder, bounded; its output lands in $out
# (without CRs, UTF-16LE decoded when RUN_UTF16 is set), what Wine reported meanwhile in $err.
out="$work/out"
err="$work/err"
run() {
    local status=0
    (cd "$work/run" && timeout 120 wine "$@" >"$out.raw" 2>"$err") || status=$?
    cat "$err" >>"$log"
    if [ -n "${RUN_UTF16:-}" ]; then
        iconv -f UTF-16LE -t UTF-8 <"$out.raw" | tr -d '\r' >"$out"
    else
        tr -d '\r' <"$out.raw" >"$out"
    fi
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
# stub ROUTINE: whether Wine reported, during the last program, that ROUTINE did not do what it
# was asked (its "fixme" lines: a stub, or a case it does not handle).
stub() {
    grep -Eq "fixme:[a-z]+:$1 " "$err"
}

timeout 300 wine wineboot -i >>"$log" 2>&1 || { fail "creating the prefix"; exit 1; }
timeout 60 wineserver -w
# Services started during the prefix's creation do not load drivers installed afterwards.
timeout 30 wineserver -k || true
# Setup's buttons run on a machine of their own, on which nothing is installed yet.
cp -a "$work/prefix" "$work/setup-prefix"
pass "creating the prefix"

mkdir -p "$work/run"
cp "$build"/package/* "$build"/engine_run.exe "$build"/bus_check.exe "$build"/Plover.sys \
    "$work/run/"
cp package/Plover.inf "$work/run/"

# The engine installs the bus; Plug and Play loads Kestrel.sys.
step_install() {
    RUN_UTF16=1 step "engine: install kestrel.inf root\\kestrel" \
        engine_run.exe install kestrel.inf 'root\kestrel' || true
}
# A control program finds the bus and talks to it.
step_bus() {
    step "bus: found by its interface, version 0x2001, no ports" bus_check.exe /noports || true
}
# The port function driver stand-in, staged as Setup stages the port function driver.
step_stage() {
    step "staging the port function driver stand-in" bus_check.exe /stage || true
}
# A null-modem pair of ports through the bus and the stand-in.
step_ports() {
    step "ports 9 and 10: plugged in, enumerated, named, opened, written and read both ways, counted, unplugged and gone" \
        bus_check.exe || true
}
step_eject() {
    skip "$skip_eject"
}

# The images' signatures: Kestrel.sys and Setup.exe carry a valid signature by the build's test
# certificate, and a copy with one byte changed fails the check.
step_signatures() {
    local cert="$build/signing/kestrel-test.crt" image bad=""
    for image in Kestrel.sys Setup.exe; do
        if ! osslsigncode verify -CAfile "$cert" -in "$build/package/$image" >"$out" 2>&1 ||
            ! grep -q '^Signature verification: ok' "$out"; then
            bad="$bad $image"
            sed 's/^/    /' "$out"
        fi
    done
    cp "$build/package/Kestrel.sys" "$work/tampered.sys"
    # A byte of the code, well past the headers and before the signature.
    printf '\xcc' | dd of="$work/tampered.sys" bs=1 seek=4096 conv=notrunc status=none
    if osslsigncode verify -CAfile "$cert" -in "$work/tampered.sys" >/dev/null 2>&1; then
        bad="$bad (a changed Kestrel.sys still verifies)"
    fi
    if [ -z "$bad" ]; then
        pass "signatures: Kestrel.sys and Setup.exe are signed by the build's test certificate"
    else
        fail "signatures:$bad"
    fi
}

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
step_setup_buttons() {
    if setup_buttons; then
        pass "Setup.exe /Enable /Install: インストール clicked on a virtual X server; Setup installed the bus and said so"
    else
        fail "Setup.exe /Enable /Install: clicking インストール on a virtual X server"
    fi
}

# engine ARGS...: one engine command; its result code lands in $result.
engine() {
    result=0
    engine_command="$*"
    RUN_UTF16=1 run engine_run.exe "$@" || result=$?
}
# check WHAT EXPECTED PATTERN [ROUTINE]: the last engine command ended with EXPECTED and printed
# a line matching PATTERN; skipped instead when it did not and Wine reported ROUTINE, which the
# engine calls for it, as a stub.
check() {
    local what="$1" expected="$2" pattern="$3" routine="${4:-}"
    local name="engine: $engine_command: $what"
    checked=""
    if [ "$result" -eq "$expected" ] && grep -Eq -- "$pattern" "$out"; then
        pass "$name (result $result)"
        checked=yes
    elif [ -n "$routine" ] && stub "$routine"; then
        skip "$name: Wine 8.0's $routine is a stub for this call (result $result)"
    else
        fail "$name (result $result, expected $expected and a line matching '$pattern')"
    fi
}
# The engine's reports and edits on Wine's SetupAPI, then its removal of the bus.
step_engine_commands() {
    local bus=': Kestrel virtual serial port bus$'
    engine find 'root\kestrel'
    check "the bus's device line" 0 "$bus"
    check "the count" 0 '^1 matching devices\.$'
    check "the instance ID" 0 '^ROOT\\SYSTEM\\0000 ' CM_Get_Device_ID_ExW
    engine findall 'root\kestrel'
    check "the bus's device line" 0 "$bus"
    check "the count" 0 '^1 matching devices\.$'
    engine status 'root\kestrel'
    check "the name" 0 'Name: Kestrel virtual serial port bus$'
    check "the driver running" 0 '^The device is running\.$' CM_Get_DevNode_Status_Ex
    engine hwids 'root\kestrel'
    check "the hardware ID" 0 '^ +root\\kestrel$'
    engine stack 'root\kestrel'
    check "the setup class" 0 '^Setup class: \{4D36E97D-E325-11CE-BFC1-08002BE10318\} System$'
    check "the service" 0 '^ +Kestrel$'
    engine driverfiles 'root\kestrel'
    check "the driver's file" 0 'Kestrel\.sys' SetupDiBuildDriverInfoList
    engine classfilter Ports upper +Kestrel
    check "the filter added" 1 '^    Kestrel$'
    engine classfilter Ports upper '!Kestrel'
    check "the filter taken away" 1 '^Class filters changed'
    engine classfilter Ports upper
    if grep -q 'Kestrel' "$out"; then
        fail "engine: $engine_command: no filter left (result $result)"
    else
        check "no filter left" 0 '^Class filters unchanged\.$'
    fi
    engine remove 'root\kestrel'
    check "the bus removed" 0 ': Removed$' SetupDiSetClassInstallParamsW
    if [ -n "$checked" ]; then
        engine find 'root\kestrel'
        check "the bus gone" 0 '^No matching device\.$'
    fi
}

step_signatures
step_install
step_bus
step_stage
step_ports
step_eject
step_engine_commands
step_setup_buttons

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
        # (head may close the pipe early: no failure of the run for that)
        window="$(xwininfo -root -tree | grep 'Wrenlink' | head -n 1 | awk '{print $1}' || true)"
        mkdir -p "$(dirname "$screenshot")"
        import -window "$window" "$screenshot"
        pass "Setup.exe /Enable shows its form on a virtual X server (screenshot $screenshot)"
    fi
    kill "$setup" 2>/dev/null || true
fi

timeout 30 wineserver -k 2>/dev/null || true
if grep -Eai 'unimplemented function|unhandled exception|unhandled page fault' "$log" >"$out"; then
    sed 's/^/    /' "$out"
    fail "Wine reported no unimplemented function and no unhandled exception"
else
    pass "Wine reported no unimplemented function and no unhandled exception"
fi
echo "wine: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
