#!/usr/bin/env bash
# Builds the data path's benchmarks in build/ and runs them all, one after the other: a table of
# the figures beside their goals on standard output, and the same figures as JSON in
# build/bench/results.json (the path is printed last). Each benchmark's own output is kept in
# build/bench/<name>.log. Takes about a minute and a half once built.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
need=()
command -v jq >/dev/null || need+=(jq)
command -v column >/dev/null || need+=(bsdextrautils)
if [ ${#need[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi

benches=(latency throughput cpu plugin find scale)
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target "${benches[@]/#/kestrel_bench_}" >/dev/null

out="$PWD/build/bench"
figures="$out/results.jsonl"
: >"$figures"
started=$(date +%s)
for name in "${benches[@]}"; do
    echo "running $name ..."
    if ! KESTREL_BENCH_RESULTS="$figures" "$out/kestrel_bench_$name" >"$out/$name.log" 2>&1; then
        cat "$out/$name.log" >&2
        echo "benchmark $name failed" >&2
        exit 1
    fi
done
seconds=$(($(date +%s) - started))

jq -s --arg date "$(date -u +%Y-%m-%dT%H:%M:%SZ)" --arg host "$(uname -n)" \
    --argjson cpus "$(nproc)" --argjson seconds "$seconds" \
    '{date: $date, host: $host, cpus: $cpus, seconds: $seconds, figures: .}' \
    "$figures" >"$out/results.json"

echo
{
    printf 'figure\tvalue\tgoal\tresult\n'
    jq -r '.figures[] | [.what,
        ((.value * 1000 | round / 1000 | tostring) + " " + .unit),
        (.goal // "-"),
        (if .met == null then "" elif .met then "met" else "NOT MET" end)] | @tsv' \
        "$out/results.json"
} | column -t -s $'\t'
echo
echo "notes:"
jq -r '.figures[] | select(.note != "") | "  \(.id): \(.note)"' "$out/results.json"
echo
echo "benchmarks ran ${seconds} s; JSON: $out/results.json"
