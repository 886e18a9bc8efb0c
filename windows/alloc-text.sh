#!/usr/bin/env bash
# Compiler launcher for the driver's sources: compiles one file with each routine in a section
# of its own, then moves the routines the file names in `#pragma alloc_text(PAGE|INIT, ...)` into
# the PAGE and INIT sections, which GCC's compiler ignores the pragma for. The linker gathers
# same-named sections, so the image has the pageable and discardable code where the kit puts it.
#   alloc-text.sh OBJCOPY COMPILER ARGS...
set -euo pipefail
objcopy="$1"
shift
"$@"
object="" source=""
while [ $# -gt 0 ]; do
    case "$1" in
        -o) object="$2"; shift ;;
        -c) source="$2"; shift ;;
    esac
    shift
done
[ -n "$object" ] && [ -n "$source" ] || exit 0
objdump="${objcopy%objcopy}objdump"
sections="$("$objdump" -h "$object" | awk '{print $2}')"
renames=()
while read -r section routine; do
    # A routine the pragma names but the object lacks would silently stay in .text.
    if ! grep -qxF ".text\$$routine" <<<"$sections"; then
        echo "$source: $routine, named for $section, is not a routine of this file" >&2
        rm -f "$object"
        exit 1
    fi
    renames+=(--rename-section ".text\$$routine=$section")
done < <(sed -nE 's/^[[:space:]]*#pragma[[:space:]]+alloc_text\((PAGE|INIT),[[:space:]]*([A-Za-z_][A-Za-z0-9_]*)\).*/\1 \2/p' "$source")
if [ ${#renames[@]} -gt 0 ]; then
    "$objcopy" "${renames[@]}" "$object"
fi
