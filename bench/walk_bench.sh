#!/usr/bin/env bash
# Times the home-directory walk against `find HOME -type d` on a synthetic
# home of about 220,000 directories (500 node_modules trees, 50 virtual
# environments), with a warm page cache.
#
#   bench/walk_bench.sh [RUNS]       (default 5 timed runs of each)
#
# BUILD_DIR selects the build directory (default build-walkbench beside this
# script's repository); TMPDIR where the synthetic home is made.
set -euo pipefail

runs=${1:-5}
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-walkbench}

source "$repo/bench/build.sh"
bench_build "$build" walk_bench
driver=$build/bench/walk_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/walk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
home=$work/home

echo "generating synthetic home in $home"
"$driver" generate "$home"
echo "find sees $(find "$home" -type d | wc -l) directories (home included)"

now_ns() { date +%s%N; }

# time_cmd NAME CMD...: one warm-up run, then $runs timed runs; prints the
# best and median wall time in milliseconds and leaves the median in $median.
time_cmd() {
    local name=$1; shift
    "$@" >/dev/null
    local times=() t0 t1
    for ((i = 0; i < runs; i++)); do
        t0=$(now_ns); "$@" >/dev/null; t1=$(now_ns)
        times+=($(( (t1 - t0) / 1000 )))
    done
    local sorted
    sorted=$(printf '%s\n' "${times[@]}" | sort -n)
    local best med
    best=$(head -1 <<<"$sorted")
    med=$(sed -n "$(( (runs + 1) / 2 ))p" <<<"$sorted")
    awk -v n="$name" -v b="$best" -v m="$med" 'BEGIN { printf "%-24s best %8.1f ms   median %8.1f ms\n", n, b / 1000, m / 1000 }'
    median=$med
}

echo "processors: $(nproc)   timed runs: $runs"
echo "walk items (automatic): $("$driver" walk "$home" automatic | sed 's/ ms=.*//')"
time_cmd "find -type d" find "$home" -type d; find_us=$median
time_cmd "walk_home automatic" "$driver" walk "$home" automatic; auto_us=$median
time_cmd "walk_home serial" "$driver" walk "$home" serial; serial_us=$median
awk -v f="$find_us" -v a="$auto_us" -v s="$serial_us" \
    'BEGIN { printf "find / automatic walk: %.2fx   find / serial walk: %.2fx   (medians)\n", f / a, f / s }'
