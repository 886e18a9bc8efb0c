#!/bin/sh
# compile-launcher.sh CCACHE CACHE_DIR BASE_DIR COMPILER ARGS...
# Compiles through ccache, or directly when the cache folder cannot be created or written (ccache
# would refuse to compile then). A full cache evicts its oldest entries itself.
ccache="$1" dir="$2" base="$3"
shift 3
if mkdir -p "$dir" 2>/dev/null && [ -w "$dir" ]; then
    CCACHE_DIR="$dir" CCACHE_BASEDIR="$base" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=5G \
        CCACHE_SLOPPINESS=pch_defines,time_macros exec "$ccache" "$@"
fi
exec "$@"
