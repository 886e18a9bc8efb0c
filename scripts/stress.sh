#!/usr/bin/env bash
# Runs kestrel-stress for MINUTES (default 10) in the default build, with new seeds each time
# (printed): fuzz seeds of 5000 steps, every removal scenario, and a soak of a fifth of the time,
# four runs at a time. Ends with a table: requests sent, seeds, bug checks, host crashes, hangs,
# leaks, bytes sent, received, declared lost and undeclared lost. Each run's output and every
# failure's reproducer are kept in build/stress/.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-10}"
./scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target kestrel-stress >/dev/null
stress="$PWD/build/tools/kestrel-stress"
out="$PWD/build/stress"
rm -rf "$out" && mkdir -p "$out"
export KESTREL_STRESS_OUT="$out"

base=$(( $(date +%s) % 1000000 * 1000 ))
echo "seeds from $base on; output in $out"
deadline=$(( $(date +%s) + minutes * 60 ))
soak=$(( minutes * 12 ))
"$stress" soak "$base" "$soak" >"$out/soak-$base.log" 2>&1 &
scenarios=(unplug eject surprise surprise-bus disable remove restart rebalance sleep detach uninstall)
n=0
while [ "$(date +%s)" -lt "$deadline" ]; do
    seed=$(( base + n ))
    if (( n % 4 == 3 )); then
        scenario=${scenarios[$(( n / 4 % ${#scenarios[@]} ))]}
        "$stress" df "$seed" "$scenario" >"$out/df-$scenario-$seed.log" 2>&1 &
    else
        "$stress" fuzz "$seed" 5000 >"$out/fuzz-$seed.log" 2>&1 &
    fi
    n=$(( n + 1 ))
    while [ "$(jobs -rp | wc -l)" -ge 4 ]; do sleep 0.2; done
done
wait

# The table, from every run's STATS and RESULT lines.
cat "$out"/*.log | awk '
    /^STATS / { for (i = 2; i <= NF; i++) { split($i, kv, "="); sum[kv[1]] += kv[2] } }
    /^RESULT / { seeds++ }
    /^RESULT .*bug check/ { bugchecks++ }
    /^RESULT .*host crash/ { crashes++ }
    /^RESULT .*hang/ { hangs++ }
    /^RESULT .*check failed/ { failed++ }
    END {
        printf "%-22s %14s\n", "", "this run"
        printf "%-22s %14d\n", "requests sent", sum["requests"]
        printf "%-22s %14d\n", "seeds", seeds
        printf "%-22s %14d\n", "bug checks", bugchecks
        printf "%-22s %14d\n", "host crashes", crashes
        printf "%-22s %14d\n", "hangs", hangs
        printf "%-22s %14d\n", "other failed checks", failed
        printf "%-22s %14d\n", "leaks", sum["leaks"]
        printf "%-22s %14d\n", "bytes sent", sum["sent"]
        printf "%-22s %14d\n", "bytes received", sum["received"]
        printf "%-22s %14d\n", "bytes declared lost", sum["declared_lost"]
        printf "%-22s %14d\n", "bytes undeclared lost", sum["undeclared_lost"]
    }'
grep -l "^RESULT .*FAILED" "$out"/*.log 2>/dev/null | sed 's/^/failed: /' || true
