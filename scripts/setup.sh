#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
#   scripts/setup.sh           the Linux build
#   scripts/setup.sh windows   also the Windows cross-build and its run on Wine
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
command -v ccache >/dev/null || need+=(ccache)
# The pseudo-terminal tests drive the simulator with pyserial, as a Linux serial program does.
/usr/bin/python3 -c "import serial" 2>/dev/null || need+=(python3-serial)
if [ "${1:-}" = windows ]; then
    command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
    command -v x86_64-w64-mingw32-windmc >/dev/null || need+=(binutils-mingw-w64-x86-64)
    command -v wine >/dev/null || need+=(wine)
    [ -x /usr/lib/wine/wine64 ] || need+=(wine64)
    [ -f /usr/share/wine/fonts/marlett.ttf ] || need+=(fonts-wine)
    command -v Xvfb >/dev/null || need+=(xvfb)
    command -v xwininfo >/dev/null || need+=(x11-utils)
    command -v import >/dev/null || need+=(imagemagick)
    # The scenario clicks Setup's buttons, and test-signs the images.
    command -v xdotool >/dev/null || need+=(xdotool)
    command -v osslsigncode >/dev/null || need+=(osslsigncode)
    command -v openssl >/dev/null || need+=(openssl)
    fc-list 2>/dev/null | grep -q IPAPGothic || need+=(fonts-ipafont-gothic)
fi
if [ ${#need[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
