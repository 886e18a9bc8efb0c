# Sourced by the build scripts.

# The compiler cache's folder; cmake/ccache.cmake takes the same default.
ccache_dir() {
    echo "${KESTREL_CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrel-ccache}"
}

# stage NAME COMMAND...: runs COMMAND and prints its wall time; with KESTREL_STAGE_TIMES set,
# also appends "NAME<TAB>SECONDS" to that file (.ci/run prints the table).
stage() {
    local name="$1" start=$SECONDS
    shift
    "$@"
    local took=$((SECONDS - start))
    echo "== $name: ${took} s"
    if [ -n "${KESTREL_STAGE_TIMES:-}" ]; then
        printf '%s\t%s\n' "$name" "$took" >>"$KESTREL_STAGE_TIMES"
    fi
}
