#!/usr/bin/env bash
# Times `collect --probe node` on homes of many projects that share one real
# npm tree: one `npm install` of 11 small packages whose versions conflict
# (27 packages, 8 of them nested inside others), copied into 500, 1000, 2000
# and 4000 projects, so that each package of the tree is seen in as many
# places as there are copies.
#
#   bench/shared_tree_bench.sh [RUNS] [COPIES...]   (default 3 runs; 500 1000 2000 4000)
#
# For each number of copies: the cold run (the scan cache removed before
# each run), the warm run (the cache filled by the cold runs), the warm
# run's share of the cold one and the peak memory; at the end, how the times
# grew from the fewest copies to the most. Goals: warm at most 35% of cold,
# and no growth faster than the number of copies.
#
# A copy holds the tree's folders, its manifests and what lies directly in
# each node_modules folder (the lock file): everything the collector reads
# or lists. npm (and the registry, or its cache in NPM_CACHE) is needed once.
# The program runs as nobody, pinned to 8 processors (bench/measure.sh).
# BUILD_DIR selects the build directory (default build-nodebench); TMPDIR
# where the tree is made.
set -euo pipefail

runs=${1:-3}
shift || true
copies=("$@")
[[ ${#copies[@]} -gt 0 ]] || copies=(500 1000 2000 4000)
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-nodebench}

command -v npm >/dev/null || { echo "shared_tree_bench: npm is required" >&2; exit 1; }

source "$repo/bench/build.sh"
source "$repo/bench/measure.sh"
bench_build "$build" nimbrel-endpoint-cli

bench_setup shared-tree-bench "$build/cli/nimbrel-endpoint-cli"
work=$bench_work
home=$work/home

template=$work/template
mkdir -p "$template"
echo '{"name":"fixture","version":"1.0.0","private":true}' >"$template/package.json"
echo "installing the shared tree with npm"
(cd "$template" && HOME="$work/npm-home" npm_config_update_notifier=false npm_config_cache="${NPM_CACHE:-$work/npm-cache}" \
    npm install --no-audit --no-fund --ignore-scripts --loglevel=error \
    debug@2.6.9 ms@2.1.3 chalk@2.4.2 supports-color@7.2.0 ansi-styles@4.3.0 http-errors@2.0.0 \
    on-finished@2.4.1 statuses@1.5.0 depd@1.1.2 escape-html@1.0.3 range-parser@1.2.1 >/dev/null)
tree=$work/tree
(cd "$template" && find node_modules -type d -print0 | while IFS= read -r -d '' d; do mkdir -p "$tree/$d"; done
 find node_modules \( -name package.json -o -path '*node_modules/.package-lock.json' \) -type f -print0 |
     while IFS= read -r -d '' f; do cp -p "$f" "$tree/$f"; done)
echo "tree: $(find "$tree" -name package.json | wc -l) manifests" \
    "($(find "$tree" -path '*/node_modules/*/node_modules/*' -name package.json | wc -l) nested)," \
    "$(find "$tree" -type d | wc -l) folders"

made=0
# add_copies N: the home holds N projects, each with a copy of the tree.
add_copies() {
    for ((; made < $1; made++)); do
        local project
        project=$home/code/group-$((made % 40))/project-$made
        mkdir -p "$project"
        cp -a "$tree/node_modules" "$project/"
        echo '{"name":"project","version":"1.0.0"}' >"$project/package.json"
    done
    chown -R 65534:65534 "$work"
}

echo "processors: $(nproc), program pinned to: ${bench_pin:-all}   timed runs: $runs"
printf '%7s %10s %10s %8s %10s %10s\n' copies "cold s" "warm s" warm/cold "cold MB" "warm MB"
first_cold="" first_warm="" first_n=""
for n in "${copies[@]}"; do
    add_copies "$n"
    bench_run /dev/null collect --probe node --no-cache --dry-run  # warms the page cache
    cold_walls=() warm_walls=() cold_peak=0 warm_peak=0
    for ((i = 0; i < runs; i++)); do
        bench_clear_cache
        bench_run /dev/null collect --probe node --dry-run
        cold_walls+=("$wall")
        cold_peak=$(bench_max "$cold_peak" "$peak")
    done
    for ((i = 0; i < runs; i++)); do
        bench_run /dev/null collect --probe node --dry-run
        warm_walls+=("$wall")
        warm_peak=$(bench_max "$warm_peak" "$peak")
    done
    cold=$(bench_median "${cold_walls[@]}")
    warm=$(bench_median "${warm_walls[@]}")
    awk -v n="$n" -v c="$cold" -v w="$warm" -v cp="$cold_peak" -v wp="$warm_peak" \
        'BEGIN { printf "%7d %10.3f %10.3f %8.3f %10.1f %10.1f\n", n, c, w, w / c, cp, wp }'
    if [[ -z $first_n ]]; then first_n=$n first_cold=$cold first_warm=$warm; fi
done
awk -v n0="$first_n" -v n="$n" -v c0="$first_cold" -v c="$cold" -v w0="$first_warm" -v w="$warm" \
    'BEGIN { printf "from %d to %d copies (x%.1f): cold x%.2f, warm x%.2f\n", n0, n, n / n0, c / c0, w / w0 }'
