#!/usr/bin/env bash
# Times a cold `collect --probe node,python` (no scan cache yet) against a
# warm one (the cache filled by the cold run) on the synthetic home of
# walk_bench (about 220,000 directories, 500 node_modules trees, 50 virtual
# environments). The program runs as an unprivileged user with HOME and
# XDG_CACHE_HOME inside the temporary tree, and a PATH without package
# managers, so only the home counts.
#
#   bench/collect_bench.sh [RUNS]     (default 3 timed runs of each)
#
# BUILD_DIR selects the build directory (default build-walkbench); TMPDIR
# where the synthetic home is made.
set -euo pipefail

runs=${1:-3}
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-walkbench}

source "$repo/bench/build.sh"
bench_build "$build" walk_bench nimbrel-endpoint-cli

work=$(mktemp -d "${TMPDIR:-/tmp}/collect-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
home=$work/home
mkdir -p "$work/bin"
cp "$build/cli/nimbrel-endpoint-cli" "$work/bin/"
"$build/bench/walk_bench" generate "$home" >/dev/null

run_as=()
if [[ $(id -u) -eq 0 ]]; then
    chown -R 65534:65534 "$home"
    run_as=(/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi

collect() {
    env -i HOME="$home" XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" \
        PATH="$work/bin" "${run_as[@]}" "$work/bin/nimbrel-endpoint-cli" \
        collect --dry-run --probe node,python "$@" >/dev/null
}

now_ns() { date +%s%N; }
ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t / 1000000 }'; }

collect --no-cache   # warm the page cache
cold=() warm=()
for ((i = 0; i < runs; i++)); do
    rm -rf "$home/.cache/NimbrelLabs"
    t0=$(now_ns); collect; t1=$(now_ns)
    cold+=($((t1 - t0)))
    t0=$(now_ns); collect; t1=$(now_ns)
    warm+=($((t1 - t0)))
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
c=$(median "${cold[@]}"); w=$(median "${warm[@]}")
echo "processors: $(nproc)   runs: $runs"
echo "cold collect --probe node,python: median $(ms "$c") ms"
echo "warm collect --probe node,python: median $(ms "$w") ms"
awk -v c="$c" -v w="$w" 'BEGIN { printf "warm / cold: %.3f\n", w / c }'
