#!/bin/sh
# A wine prefix for running the Windows build (skarvell-static.exe and
# test_skarvell-static.exe) quickly and silently, without a display.
#
#   eval "$(scripts/wine-env.sh [PREFIX])"
#   $SKARVELL_WINE build-win/test_skarvell-static.exe 127.0.0.1 27800
#
# PREFIX defaults to $WINEPREFIX, else build-win/wine-prefix. The prefix is
# initialised on first use only (about 10-15 s; later calls return at once).
# Prints the variables to use as shell export lines. Needs Debian's wine and
# wine64 (64-bit only: no wine32 is needed).
set -eu

prefix=${1:-${WINEPREFIX:-build-win/wine-prefix}}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)

if [ -x /usr/lib/wine/wine64 ]; then
    wine=/usr/lib/wine/wine64
else
    wine=$(command -v wine)
fi

export WINEPREFIX="$prefix"
export WINEARCH=win64
# No debug channels, and no prompts to install Mono or Gecko.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# A marker written after a complete initialisation, so that an interrupted
# one is done again.
ready="$prefix/.skarvell-prefix-ready"
if [ ! -f "$ready" ]; then
    # wineboot complains on stderr that the 32-bit part is missing; the
    # prefix it leaves is complete for 64-bit programs.
    "$wine" wineboot --init >/dev/null 2>&1 || true
    wineserver -w
    if [ ! -f "$prefix/system.reg" ]; then
        echo "wine-env: could not initialise the wine prefix $prefix" >&2
        exit 1
    fi
    touch "$ready"
fi

for var in WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES; do
    eval "value=\$$var"
    echo "export $var=\"$value\""
done
echo "export SKARVELL_WINE=\"$wine\""
