#!/usr/bin/env bash
# Times a cold `collect --probe node` and a cold `collect --probe
# node,python` (no scan cache yet) against `fdfind -u -t d` listing the same
# synthetic home of about 220,000 directories (500 node_modules trees, 50
# virtual environments), in the same run and with a warm page cache; also
# the home walk alone (walk_home with a trivial visitor) and `find -type d`.
#
#   bench/walk_bench.sh [RUNS]       (default 5 timed runs of each)
#
# Goals: the cold node collect at most 60% of fd, node and python together
# under 100%. fd-find (a Debian package) is installed when missing. The
# program runs as an unprivileged user (nobody) pinned to 8 processors, and
# fd with the same pinning (bench/measure.sh). BUILD_DIR selects the build
# directory (default build-walkbench beside this script's repository);
# TMPDIR where the synthetic home is made.
set -euo pipefail

runs=${1:-5}
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-walkbench}

if ! command -v fdfind >/dev/null; then
    echo "installing fd-find" >&2
    sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends fd-find >/dev/null ||
        { "${sudo[@]}" apt-get update -q >/dev/null &&
          "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends fd-find >/dev/null; }
fi

source "$repo/bench/build.sh"
source "$repo/bench/measure.sh"
bench_build "$build" walk_bench nimbrel-endpoint-cli
driver=$build/bench/walk_bench

bench_setup walk-bench "$build/cli/nimbrel-endpoint-cli"
work=$bench_work
home=$work/home
rmdir "$home"

echo "generating synthetic home in $home"
"$driver" generate "$home"
chown -R 65534:65534 "$work"
echo "find sees $(find "$home" -type d | wc -l) directories (home included)"

# time_cmd NAME CMD...: one warm-up run, then $runs timed runs; prints the
# best and median wall time in milliseconds and leaves the median (µs) in
# $median.
time_cmd() {
    local name=$1; shift
    "$@" >/dev/null
    local times=() t0 t1
    for ((i = 0; i < runs; i++)); do
        t0=${EPOCHREALTIME/./}; "$@" >/dev/null; t1=${EPOCHREALTIME/./}
        times+=($((t1 - t0)))
    done
    local sorted best
    sorted=$(printf '%s\n' "${times[@]}" | sort -n)
    best=$(head -1 <<<"$sorted")
    median=$(sed -n "$(( (runs + 1) / 2 ))p" <<<"$sorted")
    awk -v n="$name" -v b="$best" -v m="$median" 'BEGIN { printf "%-28s best %8.1f ms   median %8.1f ms\n", n, b / 1000, m / 1000 }'
}

# A cold collect of the probes PROBES (default node): the scan cache removed
# first, so every tree is scanned and stored.
cold_collect() {
    bench_clear_cache
    bench_run /dev/null collect --probe "${1:-node}" --dry-run
}

echo "processors: $(nproc), pinned to: ${bench_pin:-all}   timed runs: $runs"
echo "walk items (automatic): $("$driver" walk "$home" automatic | sed 's/ ms=.*//')"
time_cmd "fdfind -u -t d" fdfind -u -t d . "$home"; fd_us=$median
time_cmd "collect --probe node (cold)" cold_collect; collect_us=$median
time_cmd "collect --probe node,python" cold_collect node,python; both_us=$median
time_cmd "find -type d" find "$home" -type d
time_cmd "walk_home automatic" "$driver" walk "$home" automatic
awk -v f="$fd_us" -v c="$collect_us" -v b="$both_us" \
    'BEGIN { printf "cold collect / fd: %.3f, with python: %.3f   (medians)\n", c / f, b / f }'
